// The relaunch helper with real processes: the new executable starts only
// once the old process has ended, even while that one waits, unreaped, for
// its parent, and even when another process has taken the old one's pid.
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/relaunch.h"
#include "support/temp_home.h"

namespace tesk::app {
namespace {
namespace fs = std::filesystem;

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(path);
}

int pidfd_of(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A script that records its $0 in `started`.
fs::path recording_executable(const fs::path& at, const fs::path& started) {
    fs::create_directories(at.parent_path());
    std::ofstream(at) << "#!/bin/sh\necho \"$0\" > '" << started.string() << "'\n";
    fs::permissions(at, fs::perms::owner_all);
    return at;
}

TEST(Relaunch, StartsTheNewExecutableOnlyOnceTheOldProcessHasEnded) {
    const fs::path dir = tesk::testing::make_temp_dir("tesk-relaunch");
    const fs::path started = dir / "started";
    // A folder name a shell would split: the path travels as one argument.
    const fs::path executable = recording_executable(dir / "My Apps/bin/tesk", started);

    const pid_t old = fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        execlp("sleep", "sleep", "1", nullptr);
        _exit(127);
    }
    const int pidfd = pidfd_of(old);
    ASSERT_GE(pidfd, 0);
    start_after_exit(pidfd, executable);
    close(pidfd);
    EXPECT_FALSE(wait_for_file(started, std::chrono::milliseconds(500))) << "started while the old process ran";

    // Not reaped yet: a zombie counts as ended.
    EXPECT_TRUE(wait_for_file(started, std::chrono::seconds(5)));
    int status = 0;
    EXPECT_EQ(waitpid(old, &status, 0), old);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(started);
    std::string argument0;
    std::getline(in, argument0);
    EXPECT_EQ(argument0, executable.string());
    fs::remove_all(dir);
}

// Runs in the first process of a fresh pid namespace, where the test may
// choose pids: the old process ends, a newcomer takes its pid, and only then
// is the helper started. Returns 0 when the new executable started anyway.
int relaunch_after_pid_reuse(const fs::path& executable, const fs::path& started) {
    const pid_t old = fork();
    if (old < 0) return 10;
    if (old == 0) _exit(0);
    const int pidfd = pidfd_of(old);
    if (pidfd < 0) return 11;
    waitpid(old, nullptr, 0);

    clone_args args{};
    pid_t wanted = old;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    args.exit_signal = SIGCHLD;
    const long newcomer = syscall(SYS_clone3, &args, sizeof args);
    if (newcomer < 0) return 12;
    if (newcomer == 0) {
        pause();
        _exit(0);
    }
    start_after_exit(pidfd, executable);
    const bool ran = wait_for_file(started, std::chrono::seconds(10));
    kill(static_cast<pid_t>(newcomer), SIGKILL);
    waitpid(static_cast<pid_t>(newcomer), nullptr, 0);
    return ran ? 0 : 13;
}

void write_map(const char* file, const std::string& line) {
    std::ofstream(file) << line;
}

TEST(Relaunch, AnotherProcessWithTheOldPidDoesNotHoldTheNewOneBack) {
    const fs::path dir = tesk::testing::make_temp_dir("tesk-relaunch");
    const fs::path started = dir / "started";
    const fs::path executable = recording_executable(dir / "bin/tesk", started);
    const uid_t uid = getuid();
    const gid_t gid = getgid();

    // The namespace is made in a child of its own: this test process may
    // have threads, which unshare refuses.
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(77);
        write_map("/proc/self/setgroups", "deny");
        write_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        const pid_t first = fork();
        if (first < 0) _exit(9);
        if (first == 0) _exit(relaunch_after_pid_reuse(executable, started));
        int status = 0;
        waitpid(first, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 8);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespaces here";
    if (WEXITSTATUS(status) == 12) GTEST_SKIP() << "clone3 cannot choose a pid here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: set-up failed; 13: the new executable never started";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tesk::app
