// The health monitor's verdicts on scripted samples, read from its log.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/logging.h"
#include "maintenance/health.h"

namespace tesk::maintenance {
namespace {

// The monitor writes to the logger named "health", so the fixture adds its own sink there and
// compares the captured text, level included.
class HealthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
        sink->set_pattern("%l %v");
        logger = logging::get("health");
        // The sink writes into a member of this fixture, so TearDown has to detach it before the
        // stream is destroyed.
        logger->sinks().push_back(sink);
        previous_level = logger->level();
        // The "Health OK" lines are logged at debug level and would be filtered out at a higher
        // one.
        logger->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        // Removes the last sink, which is the fixture's own as long as a test adds none after it.
        logger->sinks().pop_back();
        logger->set_level(previous_level);
    }

    // Runs the checks on these samples; the log lines of the last one.
    std::string last_check(const std::vector<HealthSample>& samples) {
        size_t next = 0;
        // Each check takes one sample, in order. The list must not be empty, because the final
        // check below takes one in any case.
        HealthMonitor monitor([&] { return samples[next++]; }, [this] { ++reclaims; });
        for (size_t i = 0; i + 1 < samples.size(); ++i) monitor.check_health();
        // Drops the text of the earlier checks, which only build up history. The reclaim count is
        // not cleared and covers the whole run.
        lines.str("");
        figure = monitor.check_health();
        return lines.str();
    }

    std::ostringstream lines;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::shared_ptr<spdlog::logger> logger;
    spdlog::level::level_enum previous_level{};
    int reclaims = 0;
    double figure = 0;
};

TEST_F(HealthTest, VerdictsOnScriptedSamples) {
    // Gives times + 1 samples: with 9 the last one completes the ten needed to judge growth, with
    // 8 it does not.
    const auto repeated = [](HealthSample sample, size_t times, HealthSample last) {
        std::vector<HealthSample> samples(times, sample);
        samples.push_back(last);
        return samples;
    };
    // A growth or thread warning comes in addition to the "Health OK" line, while the high and
    // critical verdicts replace it. Memory is reclaimed on growth and at the critical level, but
    // not at the high one.
    const struct {
        const char* name;
        std::vector<HealthSample> samples;
        std::string log;
        int reclaims;
    } cases[] = {
        {"quiet", {{120, 30}}, "debug Health OK: RSS=120MB, threads=30\n", 0},
        {"peak grew 60 MB over ten samples",
         repeated({400, 30}, 9, {460, 30}),
         "warning Memory GROWING: +60MB over last 10min (RSS=460MB, threads=30)\n"
         "debug Health OK: RSS=460MB, threads=30\n",
         1},
        {"growth of exactly 50 MB is no leak", repeated({400, 30}, 9, {450, 30}), "debug Health OK: RSS=450MB, threads=30\n",
         0},
        {"nine samples are too few to judge growth", repeated({100, 30}, 8, {300, 30}),
         "debug Health OK: RSS=300MB, threads=30\n", 0},
        {"high", {{512.4, 30}}, "warning Memory HIGH: RSS=512MB (threshold=500MB), threads=30\n", 0},
        {"critical", {{900, 30}}, "critical Memory CRITICAL: RSS=900MB (threshold=800MB), threads=30\n", 1},
        {"threads above the limit", {{100, THREAD_WARN + 1}},
         "warning Thread count HIGH: 41 (expected <=40)\ndebug Health OK: RSS=100MB, threads=41\n", 0},
        {"threads at the limit", {{100, THREAD_WARN}}, "debug Health OK: RSS=100MB, threads=40\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reclaims = 0;
        EXPECT_EQ(last_check(c.samples), c.log);
        EXPECT_EQ(reclaims, c.reclaims);
        EXPECT_EQ(figure, c.samples.back().peak_rss_mb);
    }
}

// The growth test looks at the last ten of at most thirty samples.
TEST_F(HealthTest, GrowthIsMeasuredOverTheLastTenSamples) {
    std::vector<HealthSample> samples;
    // The last sample is 100 + 6 * 39 = 334 MB and the tenth from the end is 280 MB, which gives
    // the 54 MB expected below. Measured from the first sample it would be 234 MB.
    for (int i = 0; i < 40; ++i) samples.push_back({100.0 + 6.0 * i, 30});  // 54 MB per nine steps
    EXPECT_NE(last_check(samples).find("Memory GROWING: +54MB"), std::string::npos);
}

// This process, read the Linux way: the peak in MB, the main thread counted.
TEST(HealthSampleTest, ThisProcessHasAPeakAndItsThreads) {
    const HealthSample before = sample_this_process();
    // 64 << 20 bytes are 64 MB, and filling them with ones writes to the pages so that they count
    // towards the peak.
    std::vector<char> block(64 << 20, 1);  // touched: resident
    const HealthSample after = sample_this_process();
    // The bound of 60 leaves some slack below the 64 MB allocated. A figure in KB would pass here
    // but exceed the upper limit on the next line.
    EXPECT_GE(after.peak_rss_mb - before.peak_rss_mb, 60.0) << "a figure in MB, not in KB";
    EXPECT_LT(after.peak_rss_mb, 4096.0);
    EXPECT_GE(before.threads, 1);
    // Reading the block after the second sample keeps it in use until then.
    EXPECT_EQ(block[12345], 1);
}

}  // namespace
}  // namespace tesk::maintenance
