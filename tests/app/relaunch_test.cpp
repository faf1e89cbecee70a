// The relaunch helper with real processes: the new executable starts only
// once the old process has ended, even while that one waits, unreaped, for
// its parent.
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

TEST(Relaunch, StartsTheNewExecutableOnlyOnceTheOldProcessHasEnded) {
    const fs::path dir = tesk::testing::make_temp_dir("tesk-relaunch");
    // A folder name a shell would split: the path travels as one argument.
    fs::create_directories(dir / "My Apps/bin");
    const fs::path started = dir / "started";
    const fs::path executable = dir / "My Apps/bin/tesk";
    std::ofstream(executable) << "#!/bin/sh\necho \"$0\" > '" << started.string() << "'\n";
    fs::permissions(executable, fs::perms::owner_all);

    const pid_t old = fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        execlp("sleep", "sleep", "1", nullptr);
        _exit(127);
    }
    start_after_exit(old, executable);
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

}  // namespace
}  // namespace tesk::app
