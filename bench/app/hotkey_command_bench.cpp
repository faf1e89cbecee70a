// How long a compositor's key binding takes to reach the running Tesk: from
// starting `tesk-hotkey press` (what the Sway, Hyprland and river bindings
// run) to the request arriving on the instance channel, beside the same
// request sent by the whole `tesk` binary. What follows the arrival (the
// post to the UI thread, the recorder's start) is the X11 hotkey's path too.
//
//   hotkey_command_bench <tesk-hotkey binary> <tesk binary> [rounds, default 30]
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/instance_channel.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Arrivals {
  public:
    void arrived() {
        std::lock_guard guard(mutex_);
        last_ = Clock::now();
        changed_.notify_all();
    }
    std::optional<Clock::time_point> wait_after(Clock::time_point since) {
        std::unique_lock guard(mutex_);
        if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return last_ && *last_ >= since; }))
            return std::nullopt;
        return last_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> last_;
};

// Milliseconds from spawning `argv` to its request's arrival; the child is reaped after.
std::optional<double> one_round(const std::vector<std::string>& args, Arrivals& arrivals) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    const auto arrived = arrivals.wait_after(started);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!arrived) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*arrived - started).count();
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr, "usage: hotkey_command_bench <tesk-hotkey binary> <tesk binary> [rounds]\n");
        return 2;
    }
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
    // The channel reads its folder from the environment the process started
    // with: a private one (never a running Tesk's) is set, then the bench
    // starts again in it.
    const char* private_runtime = std::getenv("TESK_HOTKEY_BENCH_RUNTIME");
    if (!private_runtime) {
        const fs::path runtime = fs::temp_directory_path() / fmt::format("tesk-hotkey-bench-{}", getpid());
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        setenv("TESK_HOTKEY_BENCH_RUNTIME", runtime.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("HOME", runtime.c_str(), 1);
        execv("/proc/self/exe", argv);
        fmt::print(stderr, "cannot start again: {}\n", std::strerror(errno));
        return 1;
    }
    const fs::path runtime = private_runtime;

    Arrivals arrivals;
    if (!tesk::app::listen_for_instances([&arrivals](const std::string&) {
            arrivals.arrived();
            return std::string("ok");
        })) {
        fmt::print(stderr, "the instance channel could not listen\n");
        return 1;
    }
    struct Sender {
        const char* name;
        std::vector<std::string> args;
    };
    const Sender senders[] = {
        {"tesk-hotkey press", {argv[1], "press"}},
        {"tesk hotkey press", {argv[2], "hotkey", "press"}},
    };
    fmt::print("{:<20} {:>8} {:>8} {:>8}  (ms from the spawn to the request's arrival, {} rounds)\n", "sender",
               "median", "p90", "max", rounds);
    int failures = 0;
    for (const auto& sender : senders) {
        one_round(sender.args, arrivals);  // warm-up: the page cache
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            if (const auto ms = one_round(sender.args, arrivals)) {
                times.push_back(*ms);
            } else {
                ++failures;
            }
        }
        if (times.empty()) continue;
        fmt::print("{:<20} {:>8.1f} {:>8.1f} {:>8.1f}\n", sender.name, percentile(times, 0.5),
                   percentile(times, 0.9), *std::max_element(times.begin(), times.end()));
    }
    tesk::app::stop_listening_for_instances();
    fs::remove_all(runtime);
    return failures == 0 ? 0 : 1;
}
