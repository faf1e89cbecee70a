#pragma once
// The audio module's recorder and overlay behind the controller's ports.
// Same threads as the ports.

#include <memory>

#include "app/ports.h"
#include "platform/platform.h"

namespace tesk::app {

std::shared_ptr<RecorderPort> make_recorder();

// The overlay drawn through the platform's Overlay window, animated by the
// platform's main loop.
std::shared_ptr<OverlayPort> make_overlay(const platform::Platform& platform,
                                          std::function<double()> level_source,
                                          std::function<void()> on_tick);

// Opens, starts, stops and closes one microphone stream; false on any failure.
bool open_test_microphone_stream();

}  // namespace tesk::app
