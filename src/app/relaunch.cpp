#include "app/relaunch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tesk::app {
namespace {

// Only async-signal-safe calls from here on: the helper is forked from a
// process with many threads. A pid descriptor becomes readable once its
// process has exited, zombie or reaped.
[[noreturn]] void wait_then_exec(int pidfd, char* const argv[]) {
    pollfd waited{pidfd, POLLIN, 0};
    while (poll(&waited, 1, -1) < 0 && errno == EINTR) {
    }
    // The old process's descriptors (its X connection, its lock file) are not the new one's.
    close_range(3, ~0U, 0);
    execv(argv[0], argv);
    _exit(127);
}

}  // namespace

void start_after_exit(int pidfd, const std::filesystem::path& executable) {
    const std::string program = executable.string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};

    const pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        // A session of its own, and a grandchild that nobody waits for: the
        // helper outlives this process without becoming its zombie.
        setsid();
        const pid_t helper = fork();
        if (helper != 0) _exit(helper < 0 ? 1 : 0);
        wait_then_exec(pidfd, argv);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "could not start the relaunch helper");
    }
}

void start_after_this_process(const std::filesystem::path& executable) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) throw std::system_error(errno, std::generic_category(), "pidfd_open");
    try {
        start_after_exit(pidfd, executable);
    } catch (...) {
        close(pidfd);
        throw;
    }
    close(pidfd);
}

}  // namespace tesk::app
