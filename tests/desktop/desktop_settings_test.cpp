// The settings screen's microphone controls in the desktop application with
// its own page: the level monitor the screen runs must leave a recording
// alone, the meter follows the microphone chosen, and a page slower than the
// page-ready watch still gets its data (and Tesk its update check) once.
#include <chrono>
#include <thread>

#include "core/version.h"
#include "dbus_menu.h"
#include "dictation_fixture.h"
#include "fakes/fake_backend.h"

namespace tesk::testing {
namespace {

bool shows(const Json& report, const char* screen) { return report["screen"] == std::string("screen-") + screen; }

// A recording started from the menu goes on while the user looks at the
// settings (whose level monitor starts) and comes back (whose monitor stops).
TEST_F(DesktopDictationTest, VisitingSettingsDuringARecordingKeepsRecording) {
    use_real_page("home");
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_page([](const Json& r) { return r["status"] == "Ready"; }, 120))
        << read_file(opened).value_or("") << tesk.output();
    const auto menu = DBusMenu::find(tesk.pid());
    ASSERT_TRUE(menu);

    ASSERT_TRUE(menu->click("Start Recording"));
    ASSERT_TRUE(wait_for_page([](const Json& r) { return r["stopShown"].get<bool>(); }, 10));
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+comma"});
    ASSERT_TRUE(wait_for_page([](const Json& r) { return shows(r, "settings") && r["stopShown"].get<bool>(); }, 10))
        << read_file(opened).value_or("");
    screenshot(window, "settings-during-recording");
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+1"});
    ASSERT_TRUE(wait_for_page([](const Json& r) { return shows(r, "home") && r["stopShown"].get<bool>(); }, 10))
        << read_file(opened).value_or("");

    microphone->play(CLIP);
    const size_t before_stop = reports().size();
    x_tool({"xdotool", "key", "alt+space"});  // a press and release of the hotkey ends it
    // Whatever became of the recording: the status line is back from processing.
    std::optional<Json> done;
    for (int waited_ms = 0; !done && waited_ms < 120000; waited_ms += 100) {
        const auto all = reports();
        for (size_t i = before_stop; i < all.size() && !done; ++i) {
            const Json& r = all[i];
            if (r.value("probe", "") != "page" || r["stopShown"].get<bool>()) continue;
            const std::string status = r["status"];
            if (status == "Ready" || status == "Error occurred" || status == "Microphone unavailable") done = r;
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    screenshot(window, "settings-visited-transcript");
    ASSERT_TRUE(done) << read_file(opened).value_or("") << tesk.output();
    const std::string log = read_file(config::paths().LOG_DIR / "app.log").value_or("");
    ASSERT_EQ((*done)["transcripts"].size(), 1u) << done->dump() << log;
    EXPECT_NE(lower((*done)["transcripts"][0].get<std::string>()).find("young man"), std::string::npos)
        << done->dump();
}

// The meter on the settings screen hears the microphone chosen there at once.
TEST_F(DesktopTest, ChoosingAMicrophoneMovesTheLevelMeterToIt) {
    TESK_REQUIRE(fs::exists(CLIP), "pocketsphinx-testdata is not installed");
    VirtualMicrophone microphone;
    microphone.add_second_microphone("Second-microphone");
    use_real_page("settings");
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const auto listed = wait_for_page([](const Json& r) {
        const auto& names = r["micDevices"];
        return shows(r, "settings") && std::find(names.begin(), names.end(), "Second-microphone") != names.end();
    });
    ASSERT_TRUE(listed) << read_file(opened).value_or("") << tesk.output();
    ASSERT_EQ((*listed)["micDevice"], "System default");

    // Chosen as a user does: scrolled to, the list opened, the last entry taken.
    const auto in_view = [](const Json& r) {
        const int y = r["micSelect"]["y"].get<int>();
        return shows(r, "settings") && y > 60 && y < 380;  // the meter below it in view too
    };
    // The newest report once the page has stopped moving (scrolling is smooth).
    const auto settled = [&]() -> std::optional<Json> {
        std::string previous;
        for (int polls = 0; polls < 50; ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto all = reports();
            const std::string latest = all.empty() ? "" : all.back().dump();
            if (!latest.empty() && latest == previous) return all.back();
            previous = latest;
        }
        return std::nullopt;
    };
    std::optional<Json> reachable;
    for (int turn = 0; turn < 20 && !(reachable && in_view(*reachable)); ++turn) {
        x_tool({"xdotool", "mousemove", "--window", window, "500", "300", "click", "5"});
        reachable = settled();
    }
    ASSERT_TRUE(reachable && in_view(*reachable)) << read_file(opened).value_or("");
    // The click opens the list and focuses the control; the keys then choose
    // on the closed control, as WebKit lets a user do.
    click(window, (*reachable)["micSelect"]);
    x_tool({"xdotool", "sleep", "0.5", "key", "Escape", "sleep", "0.3", "key", "End"});
    const auto chosen = wait_for_page([](const Json& r) { return r["micDevice"] == "Second-microphone"; }, 10);
    if (!chosen) screenshot(window, "microphone-not-chosen");
    ASSERT_TRUE(chosen) << read_file(opened).value_or("");

    std::thread speaker([&] { microphone.play(CLIP, "vspk2"); });
    const auto moving = wait_for_page(
        [](const Json& r) { return r["micDevice"] == "Second-microphone" && r["level"].get<int>() > 20; }, 10);
    screenshot(window, "microphone-second-level");
    speaker.join();
    EXPECT_TRUE(moving) << read_file(opened).value_or("")
                        << read_file(config::paths().LOG_DIR / "app.log").value_or("");
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
    EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
}

// A page that takes longer than the page-ready watch (1 s) still gets its
// data, and the routine runs once: one update check.
TEST_F(DesktopTest, SlowPageGetsItsDataAndOneUpdateCheck) {
    fakes::FakeBackend backend;
    const Json current = {{"version", std::string(VERSION)}};
    backend.script("check-update", {fakes::FakeBackend::json(200, current), fakes::FakeBackend::json(200, current)});
    setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", backend.anon_key().c_str(), 1);
    use_real_page("home");
    // Holds the page's load for 2.5 s, as a slow machine would.
    const fs::path page = out / "page";
    std::ofstream(page / "slow.js") << "const until = Date.now() + 2500; while (Date.now() < until) {}\n";
    std::string html = read_file(page / "ui.html").value();
    html.replace(html.rfind("</body>"), 7, "<script src=\"slow.js\"></script>\n</body>");
    std::ofstream(page / "ui.html") << html;

    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const auto shown = wait_for_page([](const Json& r) { return r["version"] != "—" && !r["version"].empty(); });
    ASSERT_TRUE(shown) << read_file(opened).value_or("") << tesk.output();
    EXPECT_EQ((*shown)["version"], std::string("version ") + VERSION);
    const std::string check = "/functions/v1/check-update";
    for (int waited_ms = 0; backend.requests_to(check).empty() && waited_ms < 20000; waited_ms += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    screenshot(window, "slow-page-loaded");
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
    EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();

    const std::string log = read_file(config::paths().LOG_DIR / "app.log").value_or("");
    EXPECT_NE(log.find("The page is still loading after 1 s"), std::string::npos) << "the page was not slow: " << log;
    EXPECT_EQ(backend.requests_to(check).size(), 1u) << log;
    unsetenv("SUPABASE_URL");
    unsetenv("SUPABASE_ANON_KEY");
}

}  // namespace
}  // namespace tesk::testing
