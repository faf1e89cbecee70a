/*
 * Samples the process's memory peak and thread count, logs what stands out and asks for memory to
 * be released when the figures are too high. Each check adds the peak to a bounded history, which
 * the growth test reads; the absolute limits look at the newest sample alone.
 */
#include "maintenance/health.h"

#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>

#include "core/logging.h"

namespace tesk::maintenance {

HealthSample sample_this_process() {
    HealthSample sample;
    rusage usage{};
    // Linux gives the peak in kilobytes.
    if (getrusage(RUSAGE_SELF, &usage) == 0) sample.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // Each entry of this folder is one thread. An error ends the loop and leaves the count reached
    // so far.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++sample.threads;
    }
    return sample;
}

void reclaim_memory() { malloc_trim(0); }

HealthMonitor::HealthMonitor(std::function<HealthSample()> sample, std::function<void()> reclaim)
    : sample_(std::move(sample)), reclaim_(std::move(reclaim)) {}

double HealthMonitor::check_health() {
    static auto logger = logging::get("health");
    const HealthSample sample = sample_();
    const double rss = sample.peak_rss_mb;
    _rss_history.push_back(rss);
    if (_rss_history.size() > _MAX_HISTORY) _rss_history.pop_front();
    if (_rss_history.size() >= GROWTH_WINDOW) {
        // Compares the newest figure with the one nine samples earlier: with 30 entries, index 29
        // against index 20. A rise from 400 to 460 MB exceeds 50 and warns.
        const double growth = _rss_history.back() - _rss_history[_rss_history.size() - GROWTH_WINDOW];
        if (growth > GROWTH_THRESHOLD_MB) {
            logger->warn("Memory GROWING: +{:.0f}MB over last 10min (RSS={:.0f}MB, threads={})", growth, rss,
                         sample.threads);
            reclaim_();
        }
    }
    if (sample.threads > THREAD_WARN)
        logger->warn("Thread count HIGH: {} (expected <={})", sample.threads, THREAD_WARN);
    // Exactly 800 MB still counts as high, not critical. A check that finds both growth and a
    // critical size reclaims twice.
    if (rss > RSS_CRITICAL_MB) {
        logger->critical("Memory CRITICAL: RSS={:.0f}MB (threshold={}MB), threads={}", rss,
                         static_cast<int>(RSS_CRITICAL_MB), sample.threads);
        reclaim_();
    } else if (rss > RSS_WARN_MB) {
        logger->warn("Memory HIGH: RSS={:.0f}MB (threshold={}MB), threads={}", rss, static_cast<int>(RSS_WARN_MB),
                     sample.threads);
    } else {
        logger->debug("Health OK: RSS={:.0f}MB, threads={}", rss, sample.threads);
    }
    return rss;
}

}  // namespace tesk::maintenance
