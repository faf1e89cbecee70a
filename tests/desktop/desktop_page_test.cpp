// The application's own page in the desktop application: its looks in light
// and dark, and signing in against a fake backend, through the browser's
// challenge and through a tesk:// link handed over by a second launch. A
// probe added to a copy of the page reports what it shows.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/settings.h"
#include "desktop_fixture.h"
#include "fakes/fake_backend.h"

namespace tesk::testing {
namespace {

class DesktopPageTest : public DesktopTest {
  protected:
    // The page as installed, plus the probe; `screen` is the one to show.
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
        Settings settings = _DEFAULT_SETTINGS();
        settings["_onboarding_completed"] = true;
        _persist_settings(settings);
    }

    std::optional<Json> wait_for_page(const std::function<bool(const Json&)>& wanted, double timeout_s = 30) const {
        return wait_for_report([&](const Json& r) { return r.value("probe", "") == "page" && wanted(r); },
                               timeout_s);
    }

    void click(const std::string& window, const Json& at) {
        x_tool({"xdotool", "mousemove", "--window", window, at["x"].dump(), at["y"].dump(), "click", "1"});
    }
};

TEST_F(DesktopPageTest, PageFollowsTheDesktopsLightOrDarkAppearance) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        if (dark) setenv("GTK_THEME", "Adwaita:dark", 1);
        use_real_page("home");
        TeskProcess tesk(out, {}, dark ? "dark" : "light");
        const std::string window = wait_for_window("Tesk", tesk.pid());
        ASSERT_FALSE(window.empty()) << tesk.output();
        const auto shown = wait_for_page([](const Json& r) { return r["version"] != "—"; });
        ASSERT_TRUE(shown) << read_file(opened).value_or("") << tesk.output();
        EXPECT_EQ((*shown)["dark"], dark) << shown->dump();
        EXPECT_EQ((*shown)["screen"], "screen-home");
        screenshot(window, dark ? "page-home-dark" : "page-home-light");
        x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
        EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
        fs::remove(opened);
        fs::remove_all(out / "page");
    }
    unsetenv("GTK_THEME");
}

// Sign in through the browser's challenge, sign out, then sign in again
// through the link the website's callback would open: "tesk <link>" started
// while Tesk runs hands it to the running instance and ends.
TEST_F(DesktopPageTest, SignInWaitSignOutAndALinkFromASecondLaunch) {
    fakes::FakeBackend backend;
    backend.add_user("good-token", Json{{"id", "u1"}, {"email", "ada@example.com"}});
    const Json pending = {{"status", "pending"}};
    backend.script("challenge-create", {fakes::FakeBackend::json(200, pending)});
    backend.script("challenge-poll",
                   {fakes::FakeBackend::json(200, pending), fakes::FakeBackend::json(200, pending),
                    fakes::FakeBackend::json(200, {{"status", "completed"},
                                                   {"access_token", "good-token"},
                                                   {"refresh_token", "r1"},
                                                   {"expires_in", 3600}})});
    setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", backend.anon_key().c_str(), 1);
    setenv("WEBSITE_URL", "https://tesk.example", 1);
    use_real_page("account");
    const fs::path auth_file = config::paths().APP_SUPPORT_DIR / "auth.json";

    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const auto signed_out = wait_for_page([](const Json& r) {
        return r["screen"] == "screen-account" && !r["signedIn"].get<bool>() && r["signIn"]["visible"].get<bool>();
    });
    if (!signed_out) screenshot(window, "account-not-shown");
    ASSERT_TRUE(signed_out) << read_file(opened).value_or("") << tesk.output();
    screenshot(window, "account-signed-out");

    click(window, (*signed_out)["signIn"]);
    ASSERT_TRUE(wait_for_page([](const Json& r) { return r["waiting"].get<bool>(); }, 10))
        << read_file(opened).value_or("");
    screenshot(window, "account-waiting");
    const std::string opened_urls = read_file(opened).value_or("");
    EXPECT_NE(opened_urls.find("https://tesk.example/"), std::string::npos) << "the browser opened the login page";

    const auto signed_in = wait_for_page(
        [](const Json& r) { return r["signedIn"].get<bool>() && r["email"] == "ada@example.com"; }, 30);
    ASSERT_TRUE(signed_in) << read_file(opened).value_or("") << tesk.output();
    EXPECT_FALSE((*signed_in)["waiting"].get<bool>());
    screenshot(window, "account-signed-in");
    struct stat info {};
    ASSERT_EQ(stat(auth_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(backend.requests_to("/functions/v1/auth-challenge").size(), 4u) << "one creation, three polls";

    click(window, (*signed_in)["signOut"]);
    ASSERT_TRUE(wait_for_page([](const Json& r) { return !r["signedIn"].get<bool>(); }, 10));
    EXPECT_FALSE(fs::exists(auth_file));

    TeskProcess second(out, {"tesk://auth-callback#access_token=good-token&refresh_token=r2&expires_in=3600"},
                       "second");
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    ASSERT_TRUE(wait_for_page(
        [](const Json& r) { return r["signedIn"].get<bool>() && r["email"] == "ada@example.com"; }, 20))
        << read_file(opened).value_or("") << tesk.output();
    // The page may show the account a moment before the session file is on disk.
    for (int waited_ms = 0; !fs::exists(auth_file) && waited_ms < 5000; waited_ms += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(auth_file));
    const std::string log = read_file(config::paths().LOG_DIR / "app.log").value_or("");
    EXPECT_NE(log.find("URL callback: tesk://auth-callback\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("good-token"), std::string::npos) << "tokens never reach the log";
}

}  // namespace
}  // namespace tesk::testing
