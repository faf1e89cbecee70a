#pragma once
// The desktop tests' common ground: a private X session, a fresh home, the
// probe page in place of the application's page, and the page's reports.
// The page reports through the one native action that leaves the process,
// opening a web address: a stand-in xdg-open writes each address it is given
// on a line of a file.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json_file.h"
#include "core/settings.h"
#include "support/temp_home.h"
#include "tesk_process.h"
#include "x_session.h"

namespace tesk::testing {
namespace fs = std::filesystem;

inline std::string percent_decoded(const std::string& text) {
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

    // The first report that satisfies `wanted`, waiting up to `timeout_s`.
    std::optional<Json> wait_for_report(const std::function<bool(const Json&)>& wanted,
                                        double timeout_s) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& report : reports()) {
                if (report.is_object() && wanted(report)) return report;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::nullopt;
    }

    std::optional<Json> wait_for_phase(const std::string& phase, double timeout_s = 30) const {
        return wait_for_report([&](const Json& r) { return r.value("phase", "") == phase; },
                               timeout_s);
    }

    // The page-ready data and the answer to the page's own request arrived.
    std::optional<Json> wait_for_page_ready(double timeout_s = 30) const {
        return wait_for_report(
            [](const Json& r) {
                return r.contains("setAppVersion") && r.contains("loadVocabulary") &&
                       r.contains("showOnboarding");
            },
            timeout_s);
    }

    // The application's page as installed, plus the probe that reports what
    // it shows; `screen` is the one to show. Onboarding counts as done.
    void use_real_page(const std::string& screen) {
        const fs::path page = out / "page";
        const fs::path fixtures = std::getenv("TESK_TEST_FIXTURES");
        fs::copy(fixtures / ".." / ".." / ".." / "resources", page, fs::copy_options::recursive);
        const fs::path probe = fixtures / "page_probe" / "probe.js";
        fs::copy_file(probe, page / "probe.js");
        std::string html = read_file(page / "ui.html").value();
        // The page's policy allows scripts from its own files only.
        std::ofstream(page / "probe-screen.js") << "window.PROBE_SCREEN = \"" << screen << "\";\n";
        const std::string hook = "<script src=\"probe-screen.js\"></script>\n<script src=\"probe.js\"></script>\n</body>";
        html.replace(html.rfind("</body>"), 7, hook);
        std::ofstream(page / "ui.html") << html;
        setenv("TESK_RESOURCES", page.c_str(), 1);
        // Xvfb has no GPU: WebKit's accelerated compositing there leaves the
        // window's pixels behind the page, which screenshots would show.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        Settings settings = _load_settings();
        settings["_onboarding_completed"] = true;
        _persist_settings(settings);
    }

    // The probe's first report that satisfies `wanted`.
    std::optional<Json> wait_for_page(const std::function<bool(const Json&)>& wanted, double timeout_s = 30) const {
        return wait_for_report([&](const Json& r) { return r.value("probe", "") == "page" && wanted(r); },
                               timeout_s);
    }

    static void click(const std::string& window, const Json& at) {
        x_tool({"xdotool", "mousemove", "--window", window, at["x"].dump(), at["y"].dump(), "click", "1"});
    }

    fs::path home;
    std::unique_ptr<XSession> session;
    fs::path out;
    fs::path opened;
};

}  // namespace tesk::testing
