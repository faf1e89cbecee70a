#include "app/run.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "app/desktop_entry.h"
#include "app/instance_channel.h"
#include "app/session_ways.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/resources.h"
#include "core/threads.h"
#include "core/version.h"
#include "hotkey/hotkey.h"

namespace tesk::app {
namespace fs = std::filesystem;
namespace {

auto logger() {
    static auto instance = logging::get("app");
    return instance;
}

// The crash log's descriptor, written only from the fatal-signal handler.
int crash_log_fd = -1;

// Async-signal-safe: writes what it can of the crashing thread's stack, then
// lets the default action end the process.
void on_fatal_signal(int signal_number) {
    if (crash_log_fd >= 0) {
        static const char header[] = "Fatal signal, stack of the crashing thread:\n";
        ssize_t ignored = write(crash_log_fd, header, sizeof header - 1);
        (void)ignored;
        void* frames[128];
        const int count = backtrace(frames, 128);
        backtrace_symbols_fd(frames, count, crash_log_fd);
        fsync(crash_log_fd);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Tesk's folders hold the history, the vocabulary and logs with what the user
// said: made the user's alone at every start, which also closes folders an
// older install created open.
void make_own_folders_private() {
    const auto paths = config::paths();
    for (const auto& folder : {paths.APP_SUPPORT_DIR, paths.LOG_DIR.parent_path(), paths.LOG_DIR}) {
        try {
            create_private_directory(folder);
        } catch (const FileWriteError& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
}

void install_crash_log(const fs::path& log_dir) {
    crash_log_fd = open((log_dir / "crash.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, PRIVATE_FILE_MODE);
    if (crash_log_fd >= 0) fchmod(crash_log_fd, PRIVATE_FILE_MODE);
    // backtrace() loads libgcc on first use, which is not safe inside a handler.
    void* warm_up[1];
    backtrace(warm_up, 1);
    for (int signal_number : {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL}) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal_number, &action, nullptr);
    }
}

void install_terminate_handler() {
    std::set_terminate([] {
        if (auto error = std::current_exception()) {
            logging::log_exception(*logger(), spdlog::level::critical, "Unhandled exception", error);
        }
        std::abort();
    });
}

// The single-instance lock's descriptor, released by the at-exit step.
int instance_lock_fd = -1;

void release_instance_lock() {
    stop_listening_for_instances();
    if (instance_lock_fd < 0) return;
    // The file itself stays. Were it removed, a launch that opened it just
    // before would lock the removed file while the next launch creates and
    // locks a new one under the same name: two instances. Only the process
    // id goes, since no instance runs under it any more (a stale one would
    // be harmless: the lock decides, not the content).
    [[maybe_unused]] const int truncated = ftruncate(instance_lock_fd, 0);
    flock(instance_lock_fd, LOCK_UN);
    close(instance_lock_fd);
    instance_lock_fd = -1;
}

enum class LockResult { acquired, held_by_another, failed };

// Takes the single-instance lock. Only a lock held by another process means
// "already running"; a lock file that cannot be opened or locked is an error
// of its own, reported as such.
LockResult take_instance_lock(const std::string& open_link) {
    const fs::path path = config::paths().LOCK_FILE;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Cannot open the lock file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return LockResult::failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) {
            std::fprintf(stderr, "Cannot lock %s: %s\n", path.c_str(), std::strerror(error));
            return LockResult::failed;
        }
        if (!open_link.empty()) {
            // The link carries a sign-in: losing it must not look like success.
            if (send_to_running_instance(open_link_request(open_link)) != "ok") {
                std::fprintf(stderr, "Tesk is running but did not take the link.\n");
                return LockResult::failed;
            }
        } else if (!send_to_running_instance(show_request())) {
            // The running instance brings its window to the front; one that
            // does not answer changes nothing here.
            logger()->warn("The running instance did not answer");
        }
        std::printf("Tesk is already running. (%s)\n", std::strerror(error));
        std::fflush(stdout);
        return LockResult::held_by_another;
    }
    const std::string pid = fmt::format("{}", getpid());
    if (ftruncate(fd, 0) != 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
        logger()->warn("Could not write the process id into {}", path.string());
    }
    fsync(fd);
    instance_lock_fd = fd;
    std::printf("Lock acquired.\n");
    std::fflush(stdout);
    std::atexit(release_instance_lock);
    return LockResult::acquired;
}

// SIGTERM ends the event loop, so that the process leaves through the normal
// exit path and its at-exit steps run. The handler only writes to a pipe
// (async-signal-safe, whichever thread the signal lands on); a waiting thread
// reads it and quits the loop.
int sigterm_pipe[2] = {-1, -1};

void on_sigterm(int) {
    const char byte = 1;
    ssize_t ignored = write(sigterm_pipe[1], &byte, 1);
    (void)ignored;
}

void route_sigterm_to(std::shared_ptr<platform::MainLoop> main_loop) {
    if (pipe2(sigterm_pipe, O_CLOEXEC) != 0) return;
    std::thread([main_loop] {
        char byte = 0;
        while (read(sigterm_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        main_loop->quit();
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int run(RunOptions options) {
    route_sigterm_to(options.platform.main_loop);
    if (!std::getenv("SSL_CERT_FILE")) {
        if (auto bundle = shipped_certificate_bundle()) setenv("SSL_CERT_FILE", bundle->c_str(), 0);
    }
    const fs::path log_dir = config::paths().LOG_DIR;
    make_own_folders_private();
    install_crash_log(log_dir);
    logging::install_log_writers(log_dir);
    install_terminate_handler();

    const fs::path executable = executable_path();
    const bool bundled = installed_share_dir().has_value();
    logger()->info("Running from: {} ({}), version {}", executable.string(), bundled ? "bundled" : "dev mode",
                   VERSION);
    logger()->info("{}", describe_session(options.platform.session));
    switch (take_instance_lock(options.open_link)) {
        case LockResult::acquired:
            break;
        case LockResult::held_by_another:
            return 0;
        case LockResult::failed:
            return 1;
    }
    // Only the instance that holds the lock reads and empties the crash log:
    // a second launch must not send, or race to empty, the running one's.
    if (options.upload_crash_reports) _safe_thread("upload_crash_reports", options.upload_crash_reports);
    if (auto share = installed_share_dir()) {
        try {
            if (register_self_managed_install(*share, executable)) {
                logger()->info("Registered the desktop entry of {}", executable.string());
            }
        } catch (const std::exception& e) {
            logger()->warn("Could not register the desktop entry: {}", e.what());
        }
    }

    auto delegate = options.make_delegate(options.platform);
    auto main_loop = options.platform.main_loop;
    std::weak_ptr<AppDelegate> weak = delegate;
    delegate->terminate = [weak, main_loop] {
        if (auto self = weak.lock()) self->applicationWillTerminate_();
        main_loop->quit();
    };
    main_loop->post([delegate] { delegate->applicationDidFinishLaunching_(); });
    // After the launch, so that the account manager exists to take the link.
    if (!options.open_link.empty()) {
        main_loop->post([delegate, link = options.open_link] { delegate->_handle_url_callback(link); });
    }
    listen_for_instances([weak, main_loop](const std::string& line) -> std::string {
        const auto request = parse_instance_request(line);
        if (!request) {
            logger()->warn("Refused an instance request that is neither a window request nor a tesk:// link");
            return "refused";
        }
        if (request->kind == InstanceRequest::Kind::hotkey) {
            // Answered at once: the binding that runs the command must not wait
            // for the recording to start, or for an alert the start may show.
            main_loop->post([command = request->hotkey_command] {
                if (!hotkey::run_hotkey_command(command)) logger()->info("A hotkey command arrived with no hotkey in force");
            });
            return "ok";
        }
        main_loop->post([weak, request = *request] {
            auto self = weak.lock();
            if (!self) return;
            self->showWindow_();
            if (request.kind == InstanceRequest::Kind::open_link) self->_handle_url_callback(request.link);
        });
        return "ok";
    });
    main_loop->run();

    // Tesk serves the clipboard after every paste and every copy from the
    // page; the desktop's clipboard manager keeps it once Tesk is gone.
    try {
        if (options.platform.pasteboard && options.platform.pasteboard->hand_over_at_exit()) {
            logger()->info("Handed the clipboard to the clipboard manager");
        }
    } catch (...) {
        logging::log_exception(*logger(), spdlog::level::warn, "Shutdown: failed to hand over the clipboard");
    }

    // At-exit steps, newest first: the autocorrect engine, then the lock.
    if (delegate->_autocorrect) delegate->_autocorrect->stop();
    release_instance_lock();
    return 0;
}

}  // namespace tesk::app
