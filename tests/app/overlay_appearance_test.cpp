/*
 * Checks the colour and the position of the recording pill on the headless platform, which keeps
 * the drawn frames and the window coordinates for inspection. The colour test sets the desktop's
 * preference, shows the overlay and runs the main loop before it reads the last frame. The
 * placement test only creates the overlay, since the position is already set by then.
 */
#include <gtest/gtest.h>

#include "app/audio_adapters.h"
#include "audio/waveform_model.h"
#include "platform/headless/headless_platform.h"

namespace tesk::app {
namespace {

struct AppearanceCase {
    platform::Appearance desktop;
    audio::Appearance picture;
};

class OverlayAppearanceTest : public ::testing::TestWithParam<AppearanceCase> {};

// The pill's background is the colour of the desktop's preference, not always dark.
TEST_P(OverlayAppearanceTest, PillFollowsTheDesktop) {
    auto p = platform::make_headless_platform();
    p.overlay->set_appearance(GetParam().desktop);
    auto overlay = make_overlay(
        p.as_platform(), [] { return 0.1; }, [] {});
    overlay->show();
    p.main_loop->run_pending();
    ASSERT_GT(p.overlay->frames_drawn(), 0);
    // The background is the first shape drawn; at() throws if the frame is empty.
    const auto& background = p.overlay->last_frame().shapes.at(0).colour;
    const auto expected = audio::background_colour(GetParam().picture);
    EXPECT_EQ(background.red, expected.r);
    EXPECT_EQ(background.green, expected.g);
    EXPECT_EQ(background.blue, expected.b);
    EXPECT_EQ(background.alpha, expected.a);
    overlay->hide();
    p.main_loop->run_pending();
}

// Centred on the monitor, just under the top panel.
TEST(OverlayPlacementTest, PillSitsCentredUnderTheTopPanel) {
    auto p = platform::make_headless_platform();
    // The monitor starts at x = 1920 and its work area 40 pixels down, so a placement that ignores
    // either offset fails.
    p.overlay->set_screen({{1920, 0, 1280, 1024}, {1920, 40, 1280, 984}});
    auto overlay = make_overlay(
        p.as_platform(), [] { return 0.0; }, [] {});
    EXPECT_EQ(p.overlay->x(), 1920 + (1280 - audio::WIN_WIDTH) / 2);
    EXPECT_EQ(p.overlay->y(), 40 + audio::MENU_BAR_GAP);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, OverlayAppearanceTest,
    ::testing::Values(AppearanceCase{platform::Appearance::light, audio::Appearance::Light},
                      AppearanceCase{platform::Appearance::dark, audio::Appearance::Dark}));

}  // namespace
}  // namespace tesk::app
