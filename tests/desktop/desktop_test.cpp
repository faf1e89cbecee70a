// The desktop application as a user starts it: the real tesk process in a
// fresh home on a private X server with a window manager, driven and read
// through X clients (xdotool, xprop, xwininfo, import).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/json_file.h"
#include "core/version.h"
#include "support/temp_home.h"
#include "tesk_process.h"
#include "x_session.h"

namespace tesk::testing {
namespace {
namespace fs = std::filesystem;

std::string percent_decoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = use_fresh_home();
        session = std::make_unique<XSession>();
        out = make_temp_dir("tesk-desktop");
        // The page's reports leave through "open a web address": a stand-in
        // xdg-open writes each address it is given on a line of its own.
        const fs::path bin = out / "bin";
        fs::create_directories(bin);
        opened = out / "opened.txt";
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
        setenv("TESK_RESOURCES",
               (fs::path(std::getenv("TESK_TEST_FIXTURES")) / "bridge_page").c_str(), 1);
        // No model download leaves the machine: the model host refuses at once.
        setenv("MODEL_HOST_URL", "http://127.0.0.1:9", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
    }

    // The page's reports so far, as JSON.
    std::vector<Json> reports() const {
        std::vector<Json> found;
        std::istringstream lines(read_file(opened).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            const auto query = line.find('?');
            if (query == std::string::npos) continue;
            found.push_back(Json::parse(percent_decoded(line.substr(query + 1)), nullptr, false));
        }
        return found;
    }

    bool wait_for_report(const std::string& phase, double timeout_s) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& report : reports()) {
                if (report.is_object() && report.value("phase", "") == phase) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    fs::path home;
    std::unique_ptr<XSession> session;
    fs::path out;
    fs::path opened;
};

TEST_F(DesktopTest, WindowShowsThePageAndTheBridgeRoundTrips) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const std::string info = x_tool({"xwininfo", "-id", window});
    EXPECT_NE(info.find("Width: 860"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 580"), std::string::npos) << info;
    EXPECT_NE(x_tool({"xprop", "-id", window, "WM_CLASS"}).find("\"tesk\", \"Tesk\""),
              std::string::npos);

    // The page asked for the vocabulary and received it with the correction
    // it added, quotes intact, beside the page-ready data; its reload was
    // refused, so the same page reported a second time.
    ASSERT_TRUE(wait_for_report("after-reload", 30))
        << read_file(opened).value_or("") << tesk.output();
    const auto all = reports();
    ASSERT_EQ(all.size(), 2u);
    const Json& first = all[0];
    EXPECT_EQ(first["phase"], "first");
    EXPECT_EQ(first["setAppVersion"], VERSION);
    EXPECT_EQ(first["loadHistoryFromDB"], Json::array());
    EXPECT_EQ(first["loadVocabulary"]["corrections"]["it's \"x\""], "it is") << first.dump();
    for (const char* call : {"populateMicDevices", "loadStatsFromDB", "loadSettings",
                             "setAutocorrectState", "onAuthStateChanged", "showOnboarding"}) {
        EXPECT_TRUE(first.contains(call)) << call << " missing from " << first.dump();
    }
    screenshot(window, "window-light");
    EXPECT_TRUE(tesk.output().find("Tesk ready.") != std::string::npos) << tesk.output();
}

// Closing only hides the window; a second launch brings it back to the
// front and ends at once, leaving the first instance running.
TEST_F(DesktopTest, ClosingHidesTheWindowAndASecondLaunchBringsItBack) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_report("first", 30));

    // openbox closes the active window on Alt+F4 with WM_DELETE_WINDOW.
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "alt+F4"});
    ASSERT_TRUE(wait_for_x_output({"xwininfo", "-id", window}, "IsUnMapped", 10));
    EXPECT_TRUE(tesk.running()) << tesk.output();

    TeskProcess second(out, {}, "second");
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_TRUE(second.output().starts_with("Tesk is already running. (")) << second.output();
    EXPECT_TRUE(wait_for_x_output({"xwininfo", "-id", window}, "IsViewable", 10));
    EXPECT_TRUE(wait_for_x_output({"xdotool", "getactivewindow"}, window, 10))
        << "the window is in front";
    EXPECT_TRUE(tesk.running());
}

TEST_F(DesktopTest, QuitShortcutEndsTheApp) {
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    ASSERT_TRUE(wait_for_report("first", 30));
    x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
    EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
    EXPECT_FALSE(fs::exists(home / ".tesk.lock")) << "the at-exit step removed the lock";
}

}  // namespace
}  // namespace tesk::testing
