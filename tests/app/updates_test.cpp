// The update check as the controller runs it, against the fake backend over
// loopback: what the page and the menu show for each answer, the switch read
// from the settings file, the release notes shown once.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/settings.h"
#include "core/version.h"
#include "fakes/fake_backend.h"
#include "maintenance/update_check.h"

namespace tesk::app {
namespace {
using fakes::FakeBackend;

class UpdatesTest : public testing::AppTest {
  protected:
    void start(bool package_managed = false) {
        rewire_services = [this, package_managed](AppServices& services) {
            services.fetch_update_reply = [this] {
                return maintenance::fetch_update_reply({backend.base_url(), backend.anon_key()});
            };
            services.is_package_managed = [package_managed] { return package_managed; };
            services.install_update = [this] { ++installs; };
        };
        create(Settings::object(), /*components=*/false);
        delegate->_startup_init();
        p.main_loop->run_pending();
        p.web_view->clear_scripts();
    }

    // One check; the scripts it sent to the page.
    std::vector<std::string> check(bool manual, const Json& reply) {
        backend.script("check-update", {FakeBackend::json(200, reply)});
        delegate->_check_for_updates(manual);
        drain();
        auto scripts = p.web_view->scripts();
        p.web_view->clear_scripts();
        return scripts;
    }

    FakeBackend backend;
    std::atomic<int> installs{0};
};

const std::string UP_TO_DATE = "showBanner({variant:\"success\",title:\"You're Up to Date\",description:\"Tesk v" +
                               std::string(VERSION) + " is the latest version.\",autoHide:4000,icon:";

TEST_F(UpdatesTest, EachAnswerAsThePageAndTheMenuShowIt) {
    start();
    ASSERT_EQ(std::string(VERSION), "1.14.4");
    const struct {
        const char* name;
        bool manual;
        Json reply;
        std::string first_script;  // prefix; "" for no script
    } cases[] = {
        {"older, automatic", false, {{"version", "1.14"}}, ""},
        {"older, manual", true, {{"version", "1.14"}}, UP_TO_DATE},
        {"no version, manual", true, {{"version", ""}}, UP_TO_DATE},
        {"a letter first is older", true, {{"version", "a2.0"}}, UP_TO_DATE},
        {"same, automatic, no notes", false, {{"version", "1.14.4"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scripts = check(c.manual, c.reply);
        if (c.first_script.empty()) {
            EXPECT_TRUE(scripts.empty()) << scripts[0];
        } else {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_TRUE(scripts[0].starts_with(c.first_script)) << scripts[0];
        }
    }
    EXPECT_TRUE(p.status_menu->find("update")->hidden);

    const auto found = check(true, {{"version", "1.14.10"}, {"body", "Faster \"base\"."}, {"dmg_download_url", "https://x"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], R"(showUpdateBanner({"version":"1.14.10","notes":"Faster \"base\".","isHomebrew":false}))");
    EXPECT_FALSE(p.status_menu->find("update")->hidden);
    EXPECT_EQ(p.status_menu->find("update")->title, "Update Available (v1.14.10)");
    EXPECT_EQ(installs, 0) << "a manual check waits for the user";

    check(false, {{"version", "1.14.10"}});
    EXPECT_EQ(installs, 1) << "an automatic check installs at once";

    // The menu item brings the notice back.
    p.web_view->clear_scripts();
    ASSERT_TRUE(p.status_menu->choose("update"));
    drain();
    ASSERT_FALSE(p.web_view->scripts().empty());
    EXPECT_TRUE(p.web_view->scripts().back().starts_with(R"(showUpdateBanner({"version":"1.14.10")"));

    const auto headers = backend.requests_to("/functions/v1/check-update");
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0].header("User-Agent"), "Tesk/1.14.4");
}

TEST_F(UpdatesTest, PackageManagedInstallationsAreNeverReplaced) {
    start(/*package_managed=*/true);
    const auto scripts = check(false, {{"version", "2.0"}});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(R"("isHomebrew":true)"), std::string::npos) << scripts[0];
    EXPECT_EQ(installs, 0);
}

TEST_F(UpdatesTest, TheSwitchInTheFileStopsOnlyAutomaticChecks) {
    start();
    Settings on_disk = _load_settings();
    on_disk["setting-auto-update"] = false;
    _persist_settings(on_disk);
    delegate->_check_for_updates(false);
    drain();
    EXPECT_TRUE(backend.requests().empty()) << "no request at all";
    const auto scripts = check(true, {{"version", "2.0"}});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(installs, 0);
}

TEST_F(UpdatesTest, ReleaseNotesOnceAndOnlyWithText) {
    start();
    EXPECT_TRUE(check(false, {{"version", "1.14.4"}, {"body", ""}}).empty()) << "nothing recorded without notes";
    const auto shown = check(false, {{"version", "1.14.4"}, {"body", "New: the hotkey on X11."}});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], R"(showWhatsNew({"version":"1.14.4","notes":"New: the hotkey on X11."}))");
    EXPECT_EQ(_load_settings()["_whats_new_shown"], "1.14.4");
    EXPECT_TRUE(check(false, {{"version", "1.14.4"}, {"body", "New: the hotkey on X11."}}).empty());
}

TEST_F(UpdatesTest, AFailedCheckIsSilentUnlessTheUserAsked) {
    start();
    backend.script("check-update", {FakeBackend::json(500, {{"message", "down"}})});
    delegate->_check_for_updates(false);
    drain();
    EXPECT_TRUE(p.web_view->scripts().empty());
    fakes::HttpReply html;
    html.body = "<html>";
    backend.script("check-update", {html});
    delegate->_check_for_updates(true);
    drain();
    ASSERT_EQ(p.web_view->scripts().size(), 1u);
    EXPECT_TRUE(p.web_view->scripts()[0].starts_with(
        R"(showBanner({variant:"warning",title:"Update Check Failed",description:"The server's answer is not JSON")"))
        << p.web_view->scripts()[0];
}

}  // namespace
}  // namespace tesk::app
