// The application's own page in the desktop application: its looks in light
// and dark, and signing in against a fake backend, through the browser's
// challenge and through a tesk:// link handed over by a second launch. A
// probe added to a copy of the page reports what it shows.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/config.h"
#include "core/settings.h"
#include "dictation_fixture.h"
#include "target_client.h"
#include "fakes/fake_backend.h"

namespace tesk::testing {
namespace {

using DesktopPageTest = DesktopTest;

// The relative luminance of a CSS "rgb(…)" or "rgba(…)" colour.
double luminance(const std::string& css) {
    double channel[3] = {0, 0, 0};
    const auto open = css.find('(');
    if (open != std::string::npos)
        std::sscanf(css.c_str() + open + 1, "%lf, %lf, %lf", &channel[0], &channel[1], &channel[2]);
    for (double& c : channel) {
        c /= 255.0;
        c = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * channel[0] + 0.7152 * channel[1] + 0.0722 * channel[2];
}

double contrast(const std::string& a, const std::string& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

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
        // Measured by colour, as WebKit draws it.
        for (const char* surface : {"background", "sidebarBackground"}) {
            const double measured = luminance((*shown)[surface]);
            if (dark) EXPECT_LT(measured, 0.1) << surface << ": " << shown->dump();
            else EXPECT_GT(measured, 0.6) << surface << ": " << shown->dump();
        }
        EXPECT_GE(contrast((*shown)["textColour"], (*shown)["background"]), 4.5) << shown->dump();
        screenshot(window, dark ? "page-home-dark" : "page-home-light");
        x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
        EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
        fs::remove(opened);
        fs::remove_all(out / "page");
    }
    unsetenv("GTK_THEME");
}

// A Tesk that does not own its installation (here the build folder) finds a
// newer version: the notice offers the download page, which the button opens.
TEST_F(DesktopPageTest, AnUpdateTeskCannotInstallLeadsToTheDownloadPage) {
    fakes::FakeBackend backend;
    backend.script("check-update", {fakes::FakeBackend::json(200, {{"version", "99.0"},
                                                                  {"body", "Faster start-up."},
                                                                  {"linux_archive_url", "https://cdn.example/T.tar.gz"}})});
    setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", backend.anon_key().c_str(), 1);
    setenv("DOWNLOAD_PAGE_URL", "https://tesk.example/download", 1);
    use_real_page("home");

    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const auto notice = wait_for_page([](const Json& r) { return !r["updateTitle"].get<std::string>().empty(); });
    ASSERT_TRUE(notice) << tesk.output();
    EXPECT_EQ((*notice)["updateTitle"], "Tesk 99.0 is available");
    EXPECT_EQ((*notice)["updateOffers"], Json::array({"update-download"}));
    screenshot(window, "update-notice-download");

    click(window, (*notice)["updateDownload"]);
    bool opened_page = false;
    for (int waited_ms = 0; !opened_page && waited_ms < 10000; waited_ms += 100) {
        opened_page = read_file(opened).value_or("").find("https://tesk.example/download\n") != std::string::npos;
        if (!opened_page) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(opened_page) << "the browser opened the download page";
    unsetenv("DOWNLOAD_PAGE_URL");
}

// Sign in through the browser's challenge, sign out, then sign in again
// through the link the website's callback would open: "tesk <link>" started
// while Tesk runs hands it to the running instance and ends. The link counts
// only while a sign-in started in Tesk waits.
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
    const auto signed_out_again = wait_for_page([](const Json& r) { return !r["signedIn"].get<bool>(); }, 10);
    ASSERT_TRUE(signed_out_again);
    EXPECT_FALSE(fs::exists(auth_file));

    // A link that no sign-in asked for, as any web page could launch it, is ignored.
    const std::string link = "tesk://auth-callback#access_token=good-token&refresh_token=r2&expires_in=3600";
    TeskProcess unasked(out, {link}, "unasked");
    EXPECT_EQ(unasked.wait_exit(), 0) << unasked.output();
    bool ignored = false;
    for (int waited_ms = 0; !ignored && waited_ms < 10000; waited_ms += 20) {
        ignored = read_file(config::paths().LOG_DIR / "app.log").value_or("").find("URL callback ignored") !=
                  std::string::npos;
        if (!ignored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ignored) << tesk.output();
    EXPECT_EQ(backend.requests_to("/auth/v1/user").size(), 1u) << "only the first sign-in's user fetch";
    EXPECT_FALSE(fs::exists(auth_file));

    // The answer to a sign-in the user started: the browser's page completes
    // it through the link while the challenge is still pending.
    backend.script("challenge-create", {fakes::FakeBackend::json(200, pending)});
    click(window, (*signed_out_again)["signIn"]);
    ASSERT_TRUE(wait_for_page([](const Json& r) { return r["waiting"].get<bool>(); }, 10));
    screenshot(window, "account-waiting-for-the-link");
    TeskProcess second(out, {link}, "second");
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

// A dictation by the hotkey as the application's own page shows it: the
// status line says it is recording and offers Stop while the key is held,
// and the transcript arrives as a card once it is let go.
TEST_F(DesktopDictationTest, TheApplicationsPageShowsAHotkeyDictation) {
    use_real_page("home");
    TeskProcess tesk(out);
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const auto ready = wait_for_page([](const Json& r) { return r["status"] == "Ready"; }, 120);
    ASSERT_TRUE(ready) << read_file(opened).value_or("") << tesk.output();
    EXPECT_FALSE((*ready)["stopShown"].get<bool>());
    screenshot(window, "page-dictation-ready");

    TargetClient target(out, "Paste target", TargetClient::text_view("Paste target"));
    // Beside the page rather than over it, for the screenshots.
    x_tool({"xdotool", "windowmove", "--sync", target.window, "1080", "0"});
    ASSERT_TRUE(target.focus());
    x_tool({"xdotool", "keydown", "alt+space"});
    const auto recording = wait_for_page([](const Json& r) { return r["stopShown"].get<bool>(); }, 10);
    ASSERT_TRUE(recording) << read_file(opened).value_or("");
    EXPECT_TRUE((*recording)["status"].get<std::string>().starts_with("Recording")) << recording->dump();
    screenshot(window, "page-dictation-recording");
    microphone->play(CLIP);
    x_tool({"xdotool", "keyup", "space"});
    x_tool({"xdotool", "keyup", "alt"});

    const auto transcribed = wait_for_page(
        [](const Json& r) {
            return !r["transcripts"].empty() && lower(r["transcripts"][0].get<std::string>()).find("young man") != std::string::npos;
        },
        120);
    ASSERT_TRUE(transcribed) << read_file(opened).value_or("") << tesk.output();
    EXPECT_FALSE((*transcribed)["stopShown"].get<bool>());
    EXPECT_EQ((*transcribed)["transcripts"].size(), 1u);
    screenshot(window, "page-dictation-transcript");
    EXPECT_TRUE(target.wait_for_text("young man")) << target.text();
}

}  // namespace
}  // namespace tesk::testing
