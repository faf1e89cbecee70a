/*
 * Runs the run_probe program as a real process and judges it from outside: by its output, exit
 * status, lock file, logs and file modes. start_probe sends the output to a file, wait_for_text
 * polls that file until the probe is ready, and wait_exit collects the process after SIGTERM. Each
 * of these tests takes a fresh home before it starts a probe, because the child inherits the
 * environment and both sides must find the same files. The last test needs no process and feeds
 * request lines straight to the parser.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "app/command_line.h"
#include "app/instance_channel.h"
#include "core/json_file.h"
#include "support/file_lock.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// probe sees the home set up by the test.
extern char** environ;

namespace tesk::app {
namespace {
namespace fs = std::filesystem;

// A run_probe process with its standard output in a file.
struct Probe {
    pid_t pid = -1;
    fs::path output;

    // A file that cannot be read counts as empty, so the polling loops simply try again.
    std::string read_output() const { return read_file(output).value_or(""); }

    // Waits for the process to end; returns its exit status, or -1.
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // WNOHANG makes the call return at once, as waitpid has no timeout of its own. A
            // process ended by a signal gives -1, so a SIGTERM that was not handled cannot pass
            // for a normal exit with 0.
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A probe that overstays is killed and reaped, so that it does not hold its lock or linger
        // as a zombie. The -1 lies outside the exit statuses 0 to 255.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
};

// TESK_BUILD_DIR must be set in the environment of the test run.
fs::path probe_path() { return fs::path(std::getenv("TESK_BUILD_DIR")) / "tests/app/run_probe"; }

Probe start_probe(const fs::path& dir, const char* name, const std::string& link = "") {
    Probe probe;
    probe.output = dir / name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, probe.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The string has to live until posix_spawn returns, because argv points into it.
    const std::string program = probe_path().string();
    // Without a link the list already ends at its second entry, so the probe sees argc 1 and
    // starts with no link.
    char* argv[] = {const_cast<char*>(program.c_str()), link.empty() ? nullptr : const_cast<char*>(link.c_str()),
                    nullptr};
    EXPECT_EQ(posix_spawn(&probe.pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return probe;
}

bool wait_for_text(const Probe& probe, const std::string& text) {
    // 1000 tries of 20 ms give a slow start about 20 seconds.
    for (int i = 0; i < 1000; ++i) {
        if (probe.read_output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(RunTest, SecondInstanceExitsWhileFirstKeepsTheLockAndSigtermReleasesIt) {
    const fs::path home = tesk::testing::use_fresh_home();
    const fs::path out = tesk::testing::make_temp_dir();
    Probe first = start_probe(out, "first.txt");
    ASSERT_TRUE(wait_for_text(first, "Tesk ready.")) << first.read_output();
    // The lock line must come first, since the lock is taken before anything else is announced.
    EXPECT_TRUE(first.read_output().starts_with("Lock acquired.\n"));
    const fs::path lock = home / ".tesk.lock";
    // The lock file holds the bare process id without a line break.
    EXPECT_EQ(read_file(lock).value_or(""), std::to_string(first.pid));

    const fs::path uploads = home / "crash-uploads.txt";
    const std::string first_upload = std::to_string(first.pid) + "\n";
    // The upload may come after the ready line, so this waits up to about 10 seconds. The loop
    // itself checks nothing; the comparison after the second launch does.
    for (int i = 0; i < 500 && read_file(uploads).value_or("") != first_upload; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    Probe second = start_probe(out, "second.txt");
    EXPECT_EQ(second.wait_exit(), 0);
    // The reason in brackets is the system's text for EAGAIN, the error of a non-blocking lock
    // attempt on a file that is already locked. Exit status 0 means that finding another instance
    // is no failure.
    EXPECT_EQ(second.read_output(), "Tesk is already running. (Resource temporarily unavailable)\n");
    EXPECT_EQ(read_file(lock).value_or(""), std::to_string(first.pid)) << "the first keeps its lock";
    // The whole content is compared, so a line added by the second process would show.
    EXPECT_EQ(read_file(uploads).value_or(""), first_upload)
        << "only the instance holding the lock sends the crash log";

    // The id in the file is only text; this asks the kernel whether the lock is really held.
    EXPECT_FALSE(tesk::testing::flock_is_free(lock));

    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    // Status 0 shows that the signal led to an orderly exit, as death by the signal would give -1.
    EXPECT_EQ(first.wait_exit(), 0);
    // Released, never removed: a launch that had opened the file already
    // must contend for the same file as the next one.
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(tesk::testing::flock_is_free(lock)) << "the at-exit step released the lock";

    const std::string log = read_file(config::paths().LOG_DIR / "app.log").value_or("");
    EXPECT_NE(log.find("[tesk.app] Running from: "), std::string::npos) << log;
    EXPECT_NE(log.find(": applicationDidFinishLaunching_ STARTED\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(config::paths().LOG_DIR / "crash.log"));
}

// Under the usual umask Tesk's folders and logs are still the user's alone,
// and a start closes the ones an older install left open.
TEST(RunTest, OwnFoldersAndLogsAreTheUsersAlone) {
    // The probe inherits this mask. With 022 a plain create gives folders 0755 and files 0644, so
    // the modes expected below appear only if the application sets them itself.
    const tesk::testing::ScopedUmask desktop_mask(022);
    for (const bool older_install : {false, true}) {
        SCOPED_TRACE(older_install ? "older install" : "fresh install");
        tesk::testing::use_fresh_home();
        const auto paths = config::paths();
        // The parent of the log folder is listed too, because creating nested folders in one call
        // can leave the upper one with the default mode.
        const std::vector<fs::path> folders = {paths.APP_SUPPORT_DIR, paths.LOG_DIR.parent_path(), paths.LOG_DIR};
        if (older_install) {
            // These are made with the mask above and so start open to others. The second pass
            // therefore tests that a start tightens what already exists, not just what it creates.
            for (const auto& folder : folders) fs::create_directories(folder);
            for (const char* name : {"app.log", "hotkey.log", "crash.log"}) {
                std::ofstream(paths.LOG_DIR / name) << "older run\n";
            }
        }
        const fs::path out = tesk::testing::make_temp_dir();
        Probe probe = start_probe(out, "probe.txt");
        ASSERT_TRUE(wait_for_text(probe, "Tesk ready.")) << probe.read_output();
        for (const auto& folder : folders) EXPECT_EQ(tesk::testing::mode_of(folder), 0700u) << folder;
        for (const char* name : {"app.log", "hotkey.log", "crash.log"}) {
            EXPECT_EQ(tesk::testing::mode_of(paths.LOG_DIR / name), 0600u) << name;
        }
        ASSERT_EQ(kill(probe.pid, SIGTERM), 0);
        EXPECT_EQ(probe.wait_exit(), 0);
    }
}

// A lock file that cannot be opened is an error, not another instance.
TEST(RunTest, UnusableLockFileIsReportedAndFails) {
    const fs::path home = tesk::testing::use_fresh_home();
    const fs::path out = tesk::testing::make_temp_dir();
    fs::create_directory(home / ".tesk.lock");  // open(O_RDWR) fails with EISDIR, also for root
    Probe probe = start_probe(out, "probe.txt");
    // Status 1 sets this apart from the launch that finds another instance and ends with 0.
    EXPECT_EQ(probe.wait_exit(), 1);
    EXPECT_EQ(probe.read_output().find("already running"), std::string::npos)
        << probe.read_output();
}

// The value "secret-token" is a marker that the test later looks for in the logs.
const std::string SIGN_IN_LINK = "tesk://auth-callback#access_token=secret-token&expires_in=3600";

// Polls for up to about 10 seconds, since the text is written by another process and may arrive
// after the launch that caused it has ended.
bool log_contains(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        if (read_file(config::paths().LOG_DIR / "app.log").value_or("").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The desktop runs "tesk <link>" for a tesk:// link: a running instance takes
// it over the private channel and the second launch ends; with none running,
// Tesk starts and handles it itself. Either way the tokens never reach a log.
TEST(RunTest, LinkIsHandedToTheRunningInstanceOrHandledByANewOne) {
    tesk::testing::use_fresh_home();
    const fs::path out = tesk::testing::make_temp_dir();
    Probe first = start_probe(out, "first.txt");
    ASSERT_TRUE(wait_for_text(first, "Tesk ready.")) << first.read_output();

    Probe second = start_probe(out, "second.txt", SIGN_IN_LINK);
    // The second launch must end by itself; had it become an instance, this would time out and
    // give -1.
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(second.read_output().starts_with("Tesk is already running.")) << second.read_output();
    // The line break right after "auth-callback" matters: it proves that the part from '#' on was
    // cut off before logging.
    EXPECT_TRUE(log_contains("URL callback: tesk://auth-callback\n"));
    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    EXPECT_EQ(first.wait_exit(), 0);

    // No instance runs now: this launch becomes the instance and takes the link.
    fs::remove(config::paths().LOG_DIR / "app.log");
    Probe alone = start_probe(out, "alone.txt", SIGN_IN_LINK);
    ASSERT_TRUE(wait_for_text(alone, "Tesk ready.")) << alone.read_output();
    // app.log was deleted before this launch, so the match cannot stem from the first instance.
    EXPECT_TRUE(log_contains("URL callback: tesk://auth-callback\n"));
    ASSERT_EQ(kill(alone.pid, SIGTERM), 0);
    EXPECT_EQ(alone.wait_exit(), 0);

    // Runs after the last probe has ended, so nothing is still being written. It looks at each
    // file in the log folder, not at app.log alone.
    for (const auto& entry : fs::recursive_directory_iterator(config::paths().LOG_DIR)) {
        EXPECT_EQ(read_file(entry.path()).value_or("").find("secret-token"), std::string::npos) << entry.path();
    }
}

// The desktop's own key bindings run "tesk hotkey press|release|toggle": a
// running Tesk acts on its hotkey; with none running the command fails at
// once and starts nothing.
TEST(RunTest, HotkeyCommandsReachTheRunningInstanceAndNeverStartOne) {
    tesk::testing::use_fresh_home();
    const fs::path out = tesk::testing::make_temp_dir();
    std::ostringstream ignored, err;
    // The command runs inside the test process and its messages go to the two streams, so only its
    // return value and text are checked.
    EXPECT_EQ(run_command_line({"hotkey", "press"}, ignored, err), 1);
    EXPECT_EQ(err.str(), "tesk: Tesk is not running.\n");
    EXPECT_FALSE(fs::exists(config::paths().LOG_DIR / "app.log")) << "no Tesk was started";
    // No instance runs at this point either, yet the result is 2 and not 1: an unknown action is
    // refused before a running Tesk is looked for.
    EXPECT_EQ(run_command_line({"hotkey", "hold"}, ignored, err), 2);

    Probe running = start_probe(out, "running.txt");
    ASSERT_TRUE(wait_for_text(running, "Tesk ready.")) << running.read_output();
    const fs::path hotkey_log = config::paths().LOG_DIR / "hotkey.log";
    // The command's return value only says that the request was delivered. The log line shows that
    // the running instance acted on it, and it may take a moment to appear.
    const auto hotkey_logged = [&](const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (read_file(hotkey_log).value_or("").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    EXPECT_EQ(run_command_line({"hotkey", "press"}, ignored, err), 0) << err.str();
    EXPECT_TRUE(hotkey_logged(": hotkey PRESSED\n"));
    // The release follows a press that has already been logged, so the two requests cannot
    // overtake each other.
    EXPECT_EQ(run_command_line({"hotkey", "release"}, ignored, err), 0) << err.str();
    EXPECT_TRUE(hotkey_logged(": hotkey RELEASED\n"));
    ASSERT_EQ(kill(running.pid, SIGTERM), 0);
    EXPECT_EQ(running.wait_exit(), 0);
}

// Only a window request, a tesk:// link or a hotkey command on one line gets through.
TEST(InstanceRequestTest, ParsesOnlyWindowRequestsAndTeskLinks) {
    struct Case {
        std::string line;
        // Empty when the line must be refused.
        std::optional<InstanceRequest::Kind> kind;
        std::string link;
    };
    const Case cases[] = {
        {"show", InstanceRequest::Kind::show, ""},
        {open_link_request("tesk://auth-callback#a=1"), InstanceRequest::Kind::open_link, "tesk://auth-callback#a=1"},
        {open_link_request("https://example.com/tesk://"), std::nullopt, ""},
        {open_link_request("file:///etc/passwd"), std::nullopt, ""},
        {open_link_request("tesk://auth-callback\x1b[2J"), std::nullopt, ""},
        {open_link_request("tesk://auth-callback\rforged log line"), std::nullopt, ""},
        {"open-link", std::nullopt, ""},
        {"show ", std::nullopt, ""},
        {"hotkey press", InstanceRequest::Kind::hotkey, ""},
        {"hotkey release", InstanceRequest::Kind::hotkey, ""},
        {"hotkey toggle", InstanceRequest::Kind::hotkey, ""},
        {"hotkey hold", std::nullopt, ""},
        {"hotkey press\n", std::nullopt, ""},
        {"quit", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto request = parse_instance_request(c.line);
        // Stops the test on a mismatch, so past the next line both optionals are known to hold a
        // value and can be dereferenced.
        ASSERT_EQ(request.has_value(), c.kind.has_value()) << c.line;
        if (!request) continue;
        EXPECT_EQ(request->kind, *c.kind) << c.line;
        EXPECT_EQ(request->link, c.link) << c.line;
    }
}

}  // namespace
}  // namespace tesk::app
