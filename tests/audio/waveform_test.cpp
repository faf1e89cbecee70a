// The overlay's arithmetic and its show/show_processing/hide state machine,
// driven through a host whose timer the test fires by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "audio/waveform_model.h"
#include "audio/waveform_window.h"
#include "log_capture.h"

namespace tesk::audio {
namespace {

TEST(WaveformModelTest, LevelMapping) {
    struct Case {
        double raw, level;
    };
    // The expected values follow min(1, 6 * raw) to the power 0.6: 0.01 gives 0.06^0.6 = 0.18488,
    // and from 1/6 upwards the level stays at 1. Negative and NaN input must come out as 0.
    for (const Case& c : {Case{0.0, 0.0}, Case{1.0 / 6, 1.0}, Case{0.5, 1.0}, Case{0.01, 0.18488},
                          Case{0.05, 0.48559}, Case{-0.1, 0.0}, Case{NAN, 0.0}}) {
        EXPECT_NEAR(map_level(c.raw), c.level, 1e-5) << c.raw;
    }
}

TEST(WaveformModelTest, HeightMapping) {
    EXPECT_DOUBLE_EQ(bar_height(0.0), 1.5);
    EXPECT_DOUBLE_EQ(bar_height(1.0), 9.0);
    // Height grows linearly from 1.5 to 9: 1.5 + 0.15 * 7.5 = 2.625.
    EXPECT_DOUBLE_EQ(bar_height(0.15), 2.625);
}

// Index 15 is the newest entry and an end of the array, which smoothing leaves as it is; entry 14
// takes 0.2 of it.
TEST(WaveformModelTest, SmoothingOfTheNewestEntryTouchesOnlyItsNeighbour) {
    Levels levels{};
    levels[15] = 1.0;
    smooth_levels(levels);
    Levels expected{};
    expected[14] = 0.2;
    expected[15] = 1.0;
    for (int i = 0; i < BAR_COUNT; ++i) EXPECT_NEAR(levels[i], expected[i], 1e-12) << i;
}

TEST(WaveformModelTest, SmoothingRunsLeftToRightInPlace) {
    Levels levels{};
    levels[8] = 1.0;
    smooth_levels(levels);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(levels[i], 0.0) << i;
    EXPECT_NEAR(levels[7], 0.2, 1e-12);
    EXPECT_NEAR(levels[8], 0.64, 1e-12);
    EXPECT_NEAR(levels[9], 0.128, 1e-12);
    EXPECT_NEAR(levels[10], 0.0256, 1e-12);
    for (int i = 11; i < 15; ++i) EXPECT_NEAR(levels[i], levels[i - 1] * 0.2, 1e-15) << i;
    EXPECT_EQ(levels[15], 0.0);
}

TEST(WaveformModelTest, ProcessingAnimationAtTickZero) {
    EXPECT_NEAR(processing_level(0, 0), 0.4, 1e-12);
    // The last four bars rest exactly on the 0.08 floor, hence the exact comparison.
    for (int bar = 12; bar < 16; ++bar) EXPECT_EQ(processing_level(bar, 0), 0.08) << bar;
    for (long tick : {1L, 57L, 1000L}) {
        for (int bar = 0; bar < BAR_COUNT; ++bar) {
            const double level = processing_level(bar, tick);
            EXPECT_TRUE(level >= 0.08 && level <= 0.7) << bar << " " << tick;
        }
    }
}

// The threshold is exclusive: 0.15 itself still gets the faint colour, 0.1501 the strong one.
TEST(WaveformModelTest, RecordingColourSwitchesAboveFifteenPercent) {
    struct Case {
        Appearance appearance;
        double level;
        Rgba colour;
    };
    for (const Case& c : {Case{Appearance::Dark, 0.15, {1, 1, 1, 0.25}},
                          Case{Appearance::Dark, 0.1501, {1, 1, 1, 0.9}},
                          Case{Appearance::Light, 0.15, {0, 0, 0, 0.2}},
                          Case{Appearance::Light, 0.9, {0, 0, 0, 0.8}}}) {
        EXPECT_EQ(bar_colour(OverlayMode::Recording, c.appearance, c.level), c.colour) << c.level;
    }
    const Rgba processing = bar_colour(OverlayMode::Processing, Appearance::Light, 0.5);
    EXPECT_EQ(processing.r, 0.0);
    // While processing, opacity follows the level instead of switching: 0.2 + 0.5 * 0.7 = 0.55.
    EXPECT_NEAR(processing.a, 0.55, 1e-12);
    EXPECT_EQ(background_colour(Appearance::Dark), (Rgba{0.08, 0.08, 0.08, 0.92}));
    EXPECT_EQ(background_colour(Appearance::Light), (Rgba{0.95, 0.95, 0.95, 0.88}));
}

TEST(WaveformModelTest, BarsAreCentredInThePill) {
    // Bars are 1.5 wide and start 2.5 apart, so 16 of them span 15 * 2.5 + 1.5 = 39 and leave (64
    // - 39) / 2 = 12.5 on either side. Vertically a bar of height 1.5 starts at (16 - 1.5) / 2 =
    // 7.25.
    EXPECT_EQ(bar_rect(0, 0.0, WIN_WIDTH, WIN_HEIGHT), (RoundedRect{12.5, 7.25, 1.5, 1.5, 0.75}));
    EXPECT_EQ(bar_rect(15, 1.0, WIN_WIDTH, WIN_HEIGHT), (RoundedRect{50.0, 3.5, 1.5, 9.0, 0.75}));

    WaveformViewState view;
    view.mode = OverlayMode::Processing;
    const WaveformFrame frame = draw_waveform(view, Appearance::Dark);
    EXPECT_EQ(frame.background.rect, (RoundedRect{0, 0, 64, 16, 8}));
    EXPECT_NEAR(frame.bars[0].rect.height, bar_height(0.4), 1e-12);
    EXPECT_NEAR(frame.bars[0].colour.a, 0.2 + 0.4 * 0.7, 1e-12);
}

TEST(WaveformModelTest, PillSitsCentredBelowTheTopPanel) {
    // x centres the 64-wide pill: (1920 - 64) / 2 = 928. y lies 6 below the top of the second
    // rectangle, 27 + 6 = 33. The next case checks that a screen's own offset is added: 1920 + 608
    // = 2528.
    EXPECT_EQ(overlay_origin({0, 0, 1920, 1080}, {0, 27, 1920, 1053}), (ScreenPoint{928, 33}));
    EXPECT_EQ(overlay_origin({1920, 0, 1280, 800}, {1920, 0, 1280, 800}), (ScreenPoint{2528, 6}));
}

// Records what the overlay asks of its platform; the test fires the timers.
class FakeHost : public WaveformHost {
  public:
    uint64_t start_timer(double interval_s, std::function<void()> tick) override {
        intervals.push_back(interval_s);
        timers[++last_id] = std::move(tick);
        return last_id;
    }
    void cancel_timer(uint64_t id) override { timers.erase(id); }
    void present(const WaveformViewState& view) override {
        ++presents;
        shown_mode = view.mode;
    }
    void remove() override { ++removes; }
    void redraw(const WaveformViewState&) override { ++redraws; }

    // Runs each pending timer once, in the order they were started. It walks a copy because a tick
    // may start or cancel timers, which would change the map during the loop.
    void fire() {
        auto copy = timers;
        for (auto& [id, tick] : copy) tick();
    }

    std::map<uint64_t, std::function<void()>> timers;
    std::vector<double> intervals;
    uint64_t last_id = 0;
    int presents = 0, removes = 0, redraws = 0;
    OverlayMode shown_mode = OverlayMode::Recording;
};

class WaveformWindowTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    double rms = 0.0;
    int ticks = 0;
    // Declared last so that it is built after the host and destroyed before the variables its
    // callbacks use.
    WaveformWindow window{host, [this] { return rms; }, [this] { ++ticks; }};
};

TEST_F(WaveformWindowTest, RecordingTickScrollsTheHistoryAndSmoothsTheView) {
    window.show();
    ASSERT_EQ(host->timers.size(), 1u);
    EXPECT_NEAR(host->intervals.back(), 1.0 / 30, 1e-12);
    // 1/6 is the smallest rms that maps to the full level 1.0.
    rms = 1.0 / 6;
    host->fire();
    EXPECT_EQ(window.levels()[15], 1.0);
    EXPECT_NEAR(window.view().levels[14], 0.2, 1e-12);
    EXPECT_EQ(window.levels()[14], 0.0);  // the history itself stays raw
    rms = 0.0;
    host->fire();
    // The second tick pushed the first reading one place to the left.
    EXPECT_EQ(window.levels()[14], 1.0);
    EXPECT_EQ(window.levels()[15], 0.0);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(host->redraws, 2);

    // A new recording starts from an empty history.
    window.show();
    for (double level : window.levels()) EXPECT_EQ(level, 0.0);
}

TEST_F(WaveformWindowTest, ProcessingTicksCountFromZeroAfterEachShow) {
    window.show_processing();
    EXPECT_EQ(host->shown_mode, OverlayMode::Processing);
    host->fire();
    host->fire();
    EXPECT_EQ(window.view().proc_tick, 2);
    window.show_processing();
    // One tick after the second show gives 1; a counter that carried on would give 3.
    host->fire();
    EXPECT_EQ(window.view().proc_tick, 1);
}

TEST_F(WaveformWindowTest, ShowAfterShowProcessingLeavesOneTimer) {
    window.show_processing();
    window.show();
    // A processing timer left running would be a second entry here.
    EXPECT_EQ(host->timers.size(), 1u);
    EXPECT_EQ(window.view().mode, OverlayMode::Recording);
    host->fire();
    EXPECT_EQ(ticks, 1);
}

TEST_F(WaveformWindowTest, HideStopsTheTickCallback) {
    window.show();
    host->fire();
    window.hide();
    EXPECT_TRUE(host->timers.empty());
    EXPECT_EQ(host->removes, 1);
    // With no timer left this fires nothing, so the count stays at the one tick before hide().
    host->fire();
    EXPECT_EQ(ticks, 1);
}

// The window has to catch what the callback throws: an escaping exception would leave fire() and
// fail the test. The second call shows that the timer survived the first failure.
TEST(WaveformWindowFailureTest, FailingTickCallbackIsLoggedAndTheAnimationGoesOn) {
    testing::LogCapture log;
    auto host = std::make_shared<FakeHost>();
    int calls = 0;
    WaveformWindow window(host, nullptr, [&] {
        ++calls;
        throw std::runtime_error("page gone");
    });
    window.show();
    host->fire();
    host->fire();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(window.levels()[15], 0.0);  // no level source reads as silence
    EXPECT_TRUE(log.contains("Overlay tick callback failed")) << log.text();
}

}  // namespace
}  // namespace tesk::audio
