#include "app/relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tesk::app {
namespace {

constexpr timespec POLL_INTERVAL = {0, 100'000'000};  // 0.1 s

// Only async-signal-safe calls from here on: the helper is forked from a
// process with many threads.
bool has_ended(pid_t pid, const char* stat_path) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A process that has exited but not been reaped still answers signal 0;
    // its state, after the name in parentheses, is then "Z".
    const int fd = open(stat_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buffer[512];
    const ssize_t size = read(fd, buffer, sizeof buffer);
    close(fd);
    for (ssize_t i = size - 1; i >= 0; --i) {
        if (buffer[i] == ')') return i + 2 < size && buffer[i + 2] == 'Z';
    }
    return false;
}

[[noreturn]] void wait_then_exec(pid_t waited_for, const char* stat_path, char* const argv[]) {
    while (!has_ended(waited_for, stat_path)) nanosleep(&POLL_INTERVAL, nullptr);
    // The old process's descriptors (its X connection, its lock file) are not the new one's.
    close_range(3, ~0U, 0);
    execv(argv[0], argv);
    _exit(127);
}

}  // namespace

void start_after_exit(pid_t waited_for, const std::filesystem::path& executable) {
    const std::string program = executable.string();
    const std::string stat_path = fmt::format("/proc/{}/stat", waited_for);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};

    const pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
        // A session of its own, and a grandchild that nobody waits for: the
        // helper outlives this process without becoming its zombie.
        setsid();
        const pid_t helper = fork();
        if (helper != 0) _exit(helper < 0 ? 1 : 0);
        wait_then_exec(waited_for, stat_path.c_str(), argv);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "could not start the relaunch helper");
    }
}

}  // namespace tesk::app
