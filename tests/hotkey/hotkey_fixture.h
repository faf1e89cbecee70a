/*
 * Drives the hotkey module through a headless platform and records what it reports, so that tests
 * can compare events_ and notices_ with expected lists. A test registers through register_tagged,
 * sets the modifier state with hold, fires a key with press and moves the clock with tick. The
 * module keeps its state outside the fixture, hence the reset both before and after a test.
 */
#pragma once
// A fresh hotkey module on a headless platform with the manual clock, the
// hotkey log written to a temporary directory, and the callbacks recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "core/logging.h"
#include "hotkey/hotkey.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_home.h"

namespace tesk::hotkey {

class HotkeyFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_for_tests();
        log_dir_ = testing::make_temp_dir("tesk-hotkey-log");
        logging::install_log_writers(log_dir_);
        services_ = make_services(platform_.as_platform(), [this](const Json& refused, const Json& in_force) {
            notices_.push_back({refused, in_force});
        });
    }

    void TearDown() override {
        // The callbacks registered by register_tagged capture this fixture, so the module is reset
        // before the fixture goes away.
        reset_for_tests();
        logging::remove_log_writers();
        std::filesystem::remove_all(log_dir_);
    }

    std::string hotkey_log() const { return read_file(log_dir_ / "hotkey.log").value_or(""); }

    // Registers with callbacks that append "down<tag>" and "up<tag>" to events_.
    Registered register_tagged(const std::optional<Json>& setting, const std::string& tag = "") {
        // The tag is captured by value because the callbacks run after this call has returned.
        return register_hotkey(
            services_, [this, tag] { events_.push_back("down" + tag); },
            [this, tag] { events_.push_back("up" + tag); }, setting);
    }

    // Replaces the whole flag set, so hold(0) lets go of everything.
    void hold(std::uint64_t flags) { platform_.keyboard->set_modifier_flags(flags); }
    void tick(int polls = 1) { platform_.main_loop->advance(POLL_INTERVAL_S * polls); }
    bool press(std::uint32_t key_code, std::uint32_t carbon_mask) {
        return platform_.hot_keys->press(key_code, carbon_mask);
    }

    platform::HeadlessPlatform platform_ = platform::make_headless_platform();
    HotkeyServices services_;
    std::vector<std::string> events_;
    struct Notice {
        Json refused;
        Json in_force;
        bool operator==(const Notice&) const = default;
    };
    std::vector<Notice> notices_;
    std::filesystem::path log_dir_;
};

}  // namespace tesk::hotkey
