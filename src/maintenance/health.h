#pragma once
// Watches the process for leaks: once a minute the peak resident size and
// the live thread count, with warnings when either looks wrong and a pass
// that returns free memory to the system when memory grows. UI thread.

#include <deque>
#include <functional>

namespace tesk::maintenance {

constexpr double RSS_WARN_MB = 500;
constexpr double RSS_CRITICAL_MB = 800;
// A quiet Tesk on Linux runs more threads than the 20 a macOS build would
// see: GLib's and GTK's own, WebKit's, the sound server client's and the
// speech engine's pool. The warning stands for threads that pile up beyond
// that.
constexpr int THREAD_WARN = 40;
constexpr size_t _MAX_HISTORY = 30;
constexpr size_t GROWTH_WINDOW = 10;
constexpr double GROWTH_THRESHOLD_MB = 50;

struct HealthSample {
    double peak_rss_mb = 0;
    int threads = 0;
};

// This process: the peak resident size (getrusage) and its live threads.
HealthSample sample_this_process();

// Gives memory the allocator holds but does not use back to the system.
void reclaim_memory();

class HealthMonitor {
  public:
    explicit HealthMonitor(std::function<HealthSample()> sample = sample_this_process,
                           std::function<void()> reclaim = reclaim_memory);

    // Takes a sample, logs what it finds (logger "tesk.health") and returns
    // the memory figure in MB.
    double check_health();

  private:
    std::function<HealthSample()> sample_;
    std::function<void()> reclaim_;
    std::deque<double> _rss_history;  // MB, oldest first
};

}  // namespace tesk::maintenance
