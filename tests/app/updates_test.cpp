// The update check as the controller runs it, against the fake backend over
// loopback: what the page and the menu show for each answer, the switch read
// from the settings file, the release notes shown once.
#include <gtest/gtest.h>

#include <future>

#include "app_fixture.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/version.h"
#include "fakes/fake_backend.h"
#include "maintenance/update_check.h"
#include "maintenance/update_download.h"

namespace tesk::app {
namespace {
using fakes::FakeBackend;

// Runs the delegate with its update services replaced: checks ask the fake backend, while
// installing and relaunching are only recorded. A test calls start() first, then check() or a
// bridge message, and reads the scripts, alerts and recorded calls. The install stub runs off the
// main thread, so what it records is guarded by the mutex.
class UpdatesTest : public testing::AppTest {
  protected:
    void start(bool self_managed = true, bool from_repository = false) {
        // This must be set before create(), which builds the delegate with the services. The two
        // flags are captured by value because the lambdas outlive this call.
        rewire_services = [this, self_managed, from_repository](AppServices& services) {
            services.fetch_update_reply = [this] {
                return maintenance::fetch_update_reply({backend.base_url(), backend.anon_key()});
            };
            services.is_self_managed = [self_managed] { return self_managed; };
            services.is_from_package_repository = [from_repository] { return from_repository; };
            // The steps are ordered for the tests: record the address, wait at the gate if there
            // is one, report the installing stage, then fail or return the new executable. A
            // failure thus comes after on_installing.
            services.install_update = [this](const std::string& archive_url,
                                             const std::function<void()>& on_installing) -> std::filesystem::path {
                {
                    // The lock ends with this block. Held across the wait below, it would block
                    // install_count(), which a test polls to learn that the installation has
                    // begun.
                    std::lock_guard guard(mutex);
                    installs.push_back(archive_url);
                }
                if (install_gate) install_gate->wait();
                on_installing();
                if (!install_error.empty()) throw maintenance::UpdateError(install_error);
                return "/opt/tesk/bin/tesk";
            };
            // Records the path instead of starting a program, so a test can compare it with the
            // one install_update returned.
            services.relaunch = [this](const std::filesystem::path& executable) {
                std::lock_guard guard(mutex);
                relaunched.push_back(executable);
            };
        };
        create(Settings::object(), /*components=*/false);
        // Counts the requests to quit; the test process itself goes on.
        delegate->terminate = [this] { ++terminations; };
        delegate->_startup_init();
        // What startup itself sends to the page is run and dropped here, so that later script
        // counts cover only the checks.
        p.main_loop->run_pending();
        p.web_view->clear_scripts();
    }

    // One check; the scripts it sent to the page.
    std::vector<std::string> check(bool manual, const Json& reply) {
        // The reply is queued before the check that will ask for it.
        backend.script("check-update", {FakeBackend::json(200, reply)});
        delegate->_check_for_updates(manual);
        drain();
        // The scripts are copied before they are cleared, so that each call returns only its own.
        auto scripts = p.web_view->scripts();
        p.web_view->clear_scripts();
        return scripts;
    }
    // Takes the lock because a test calls this while an installation is still running on another
    // thread.
    size_t install_count() {
        std::lock_guard guard(mutex);
        return installs.size();
    }

    FakeBackend backend;
    std::vector<std::string> installs;  // the archive addresses asked for
    std::vector<std::filesystem::path> relaunched;
    // Empty lets the installation succeed; any other text is thrown as the UpdateError's message.
    std::string install_error;
    // Without a value the installation does not wait. A shared future lets more than one
    // installation wait at the same gate.
    std::optional<std::shared_future<void>> install_gate;
    // Atomic, so it can be counted and read from different threads without the mutex.
    std::atomic<int> terminations{0};
};

const std::string ARCHIVE = "https://cdn.example/Tesk-1.14.10-linux-x86_64.tar.gz";
// Ends at "icon:" because it is compared as a prefix; the icon's markup is left out of the test.
const std::string UP_TO_DATE = "showBanner({variant:\"success\",title:\"You're Up to Date\",description:\"Tesk v" +
                               std::string(VERSION) + " is the latest version.\",autoHide:4000,icon:";

TEST_F(UpdatesTest, EachAnswerAsThePageAndTheMenuShowIt) {
    start();
    // The versions in the cases are chosen around 1.14.4. If the program's version changes, the
    // test stops here instead of failing in each case.
    ASSERT_EQ(std::string(VERSION), "1.14.4");
    // "1.14" is older than 1.14.4 although it has fewer parts, and an empty version counts as no
    // update. A manual check then says so with a banner, an automatic one stays silent.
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
            // The message is evaluated only when the expectation fails, and then scripts[0]
            // exists.
            EXPECT_TRUE(scripts.empty()) << scripts[0];
        } else {
            ASSERT_EQ(scripts.size(), 1u);
            EXPECT_TRUE(scripts[0].starts_with(c.first_script)) << scripts[0];
        }
    }
    // None of the answers above was a newer release, so the menu item must still be hidden.
    EXPECT_TRUE(p.status_menu->find("update")->hidden);

    // 1.14.10 is newer than 1.14.4 only if the parts are compared as numbers, 10 against 4; as
    // text, "1.14.10" would sort first. The quotes in the body test the escaping in the script.
    const auto found = check(true, {{"version", "1.14.10"},
                                    {"body", "Faster \"base\"."},
                                    {"dmg_download_url", "https://x"},
                                    {"linux_archive_url", ARCHIVE}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], R"(showUpdateBanner({"version":"1.14.10","notes":"Faster \"base\".","isHomebrew":false,"canInstall":true}))");
    EXPECT_FALSE(p.status_menu->find("update")->hidden);
    EXPECT_EQ(p.status_menu->find("update")->title, "Update Available (v1.14.10)");
    EXPECT_EQ(install_count(), 0u) << "a manual check waits for the user";

    // The number is an index into the alert's buttons, "Relaunch" and "Later". It is set
    // beforehand because the automatic check installs and then asks about relaunching.
    p.dialogs->answer_next_alert(1);  // "Later"
    check(false, {{"version", "1.14.10"}, {"linux_archive_url", ARCHIVE}});
    EXPECT_EQ(installs, std::vector<std::string>{ARCHIVE}) << "an automatic check installs at once";

    // The menu item brings the notice back.
    p.web_view->clear_scripts();
    ASSERT_TRUE(p.status_menu->choose("update"));
    drain();
    // back() on an empty vector is undefined, so the test must stop here if no script came.
    ASSERT_FALSE(p.web_view->scripts().empty());
    EXPECT_TRUE(p.web_view->scripts().back().starts_with(R"(showUpdateBanner({"version":"1.14.10")"));

    const auto headers = backend.requests_to("/functions/v1/check-update");
    ASSERT_FALSE(headers.empty());
    // The request names the running version, not the one on offer.
    EXPECT_EQ(headers[0].header("User-Agent"), "Tesk/1.14.4");
}

// Where Tesk cannot install the update, the notice points to apt only when
// an apt repository brings it, and to the download page otherwise.
TEST_F(UpdatesTest, InstallationsTeskDoesNotOwnAndReleasesWithoutAnArchiveAreNeverReplaced) {
    // The offer is the part of the notice that differs: isHomebrew is true only for the package
    // from a repository, and canInstall is false in all three rows.
    const struct {
        const char* name;
        bool self_managed;
        bool from_repository;
        Json reply;
        const char* offer;
    } cases[] = {
        {"the package from an apt repository", false, true, {{"version", "2.0"}, {"linux_archive_url", ARCHIVE}},
         R"("isHomebrew":true,"canInstall":false)"},
        {"a .deb installed by hand, or a cmake --install tree", false, false,
         {{"version", "2.0"}, {"linux_archive_url", ARCHIVE}}, R"("isHomebrew":false,"canInstall":false)"},
        {"no archive for Linux", true, false, {{"version", "2.0"}, {"dmg_download_url", "https://x"}},
         R"("isHomebrew":false,"canInstall":false)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh, as the two flags are fixed when the services are wired.
        start(c.self_managed, c.from_repository);
        // An automatic check installs at once where it can, so a count of zero below shows that it
        // was refused here.
        const auto scripts = check(false, c.reply);
        ASSERT_EQ(scripts.size(), 1u);
        EXPECT_NE(scripts[0].find(c.offer), std::string::npos) << scripts[0];
        EXPECT_EQ(install_count(), 0u);
    }
    // The notice's download button opens the configured page, whatever the page adds.
    delegate->handle_bridge_message(R"({"action":"open_download_page","url":"file:///etc/passwd"})");
    drain();
    ASSERT_FALSE(p.workspace->opened_urls().empty());
    // The bridge message named a different address, which must have no effect.
    EXPECT_EQ(p.workspace->opened_urls().back(), config::resolved().DOWNLOAD_PAGE_URL);
    EXPECT_EQ(config::resolved().DOWNLOAD_PAGE_URL, "https://tesk.app/download");
    // Asked for anyway (a stale page), it says why nothing installs.
    delegate->handle_bridge_message(R"({"action":"install_update"})");
    drain();
    ASSERT_FALSE(p.dialogs->alerts().empty());
    EXPECT_EQ(p.dialogs->alerts().back().message, "Update Failed");
    // The delegate is still the one from the last case, self-managed but without an archive, hence
    // this reason.
    EXPECT_NE(p.dialogs->alerts().back().informative_text.find("No update archive for Linux found in this release."),
              std::string::npos);
    // The refusal leaves the status as it was when idle, with no trace of an installation.
    EXPECT_EQ(delegate->last_status(), (std::pair<std::string, std::string>{"ready", "Ready"}));
}

TEST_F(UpdatesTest, AnInstalledUpdateRelaunchesOnlyWhenTheUserSaysSo) {
    start();
    // A manual check only finds the update. It has to come first, so that the install_update
    // message has a release to install.
    check(true, {{"version", "1.14.10"}, {"linux_archive_url", ARCHIVE}});

    p.dialogs->answer_next_alert(1);  // "Later"
    delegate->handle_bridge_message(R"({"action":"install_update"})");
    drain();
    ASSERT_EQ(p.dialogs->alerts().size(), 1u);
    const platform::Alert relaunch = p.dialogs->alerts()[0];
    EXPECT_EQ(relaunch.message, "Update Installed");
    EXPECT_EQ(relaunch.informative_text, "Tesk has been updated. Relaunch now?");
    EXPECT_EQ(relaunch.buttons, (std::vector<std::string>{"Relaunch", "Later"}));
    // Choosing "Later" leaves the program running; only the status text below shows that the new
    // version awaits a restart.
    EXPECT_TRUE(relaunched.empty());
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(delegate->last_status(),
              (std::pair<std::string, std::string>{"ready", "Ready (restart to apply update)"}));

    // The first installation has ended, so a second one is allowed. It raises its own alert, this
    // time answered with "Relaunch".
    p.dialogs->answer_next_alert(0);  // "Relaunch"
    delegate->handle_bridge_message(R"({"action":"install_update"})");
    drain();
    // This is the path that the install stub returned, passed on to the relaunch.
    EXPECT_EQ(relaunched, std::vector<std::filesystem::path>{"/opt/tesk/bin/tesk"});
    EXPECT_EQ(terminations, 1) << "the old process ends so that the new one can start";
}

TEST_F(UpdatesTest, AFailedInstallationSaysWhyAndOffersOnlyAWebDownloadPage) {
    start();
    install_error = "The update is not signed with Tesk's release key";
    // The button opens the archive itself only if its address is https. For http or file it opens
    // the backend's download function instead.
    const struct {
        const char* name;
        std::string archive;
        std::string opened;
    } cases[] = {
        {"an https archive", ARCHIVE, ARCHIVE},
        {"a plain http archive", "http://cdn.example/Tesk.tar.gz",
         config::resolved().SUPABASE_URL + "/functions/v1/download"},
        {"another scheme", "file:///etc/passwd", config::resolved().SUPABASE_URL + "/functions/v1/download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new check in each case replaces the release found before, and with it the archive
        // address.
        check(true, {{"version", "1.14.10"}, {"linux_archive_url", c.archive}});
        p.dialogs->answer_next_alert(0);  // "Open Download Page"
        delegate->handle_bridge_message(R"({"action":"install_update"})");
        drain();
        // The alerts of all cases pile up in one list, so the newest is the last.
        const platform::Alert failed = p.dialogs->alerts().back();
        EXPECT_EQ(failed.message, "Update Failed");
        EXPECT_EQ(failed.style, platform::Alert::Style::warning);
        EXPECT_EQ(failed.informative_text,
                  "Could not install update automatically.\n\nThe update is not signed with Tesk's release key\n\n"
                  "You can also update by hand:\ninstall the new .deb package, or unpack the release archive, from the "
                  "download page.\n\nWould you like to download it manually?");
        EXPECT_EQ(failed.buttons, (std::vector<std::string>{"Open Download Page", "Cancel"}));
        EXPECT_EQ(p.workspace->opened_urls().back(), c.opened);
        EXPECT_EQ(delegate->last_status(), (std::pair<std::string, std::string>{"ready", "Ready"}));
    }
    // A failed installation must not relaunch anything, in any of the cases.
    EXPECT_TRUE(relaunched.empty());
}

TEST_F(UpdatesTest, ASecondInstallationWhileOneRunsIsRefusedWithABanner) {
    start();
    check(true, {{"version", "1.14.10"}, {"linux_archive_url", ARCHIVE}});
    // The gate holds the first installation open until set_value() below, so the second request
    // surely meets it.
    std::promise<void> open_gate;
    install_gate = open_gate.get_future().share();
    p.dialogs->answer_next_alert(1);
    delegate->handle_bridge_message(R"({"action":"install_update"})");
    // The stub records the address just before it waits, so a count of 1 means that the first
    // installation is under way. The loop gives up after ten seconds.
    ASSERT_TRUE(p.main_loop->run_until([&] { return install_count() == 1; }, std::chrono::seconds(10)));
    delegate->handle_bridge_message(R"({"action":"install_update"})");
    // The first installation is held at the gate and remains as the one piece of background work.
    ASSERT_TRUE(p.main_loop->run_until([&] { return delegate->background_work() == 1; }, std::chrono::seconds(10)));
    p.main_loop->run_pending();
    // The second request was turned away before it reached the installer.
    EXPECT_EQ(install_count(), 1u);
    const auto scripts = p.web_view->scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().starts_with(
        R"(showBanner({variant:"warning",title:"Update in Progress",description:"An update is already being installed.")"))
        << scripts.back();
    // Until the gate opens the first installation cannot end, so this has to come before drain().
    open_gate.set_value();
    drain();
    EXPECT_EQ(p.dialogs->alerts().size(), 1u) << "one relaunch alert, for the one installation";
}

TEST_F(UpdatesTest, TheSwitchInTheFileStopsOnlyAutomaticChecks) {
    start();
    // The settings are read, changed in one key and written back whole, so the other values stay.
    Settings on_disk = _load_settings();
    on_disk["setting-auto-update"] = false;
    _persist_settings(on_disk);
    // The file was changed after the start and the delegate was not told, so the check itself must
    // read the switch.
    delegate->_check_for_updates(false);
    drain();
    EXPECT_TRUE(backend.requests().empty()) << "no request at all";
    const auto scripts = check(true, {{"version", "2.0"}});
    ASSERT_EQ(scripts.size(), 1u);
    // The manual check gets its answer in spite of the switch, but it installs nothing.
    EXPECT_EQ(install_count(), 0u);
}

TEST_F(UpdatesTest, ReleaseNotesOnceAndOnlyWithText) {
    start();
    // The version is the running one, so only its notes are in question. Had this check recorded
    // the version, the next one would show nothing.
    EXPECT_TRUE(check(false, {{"version", "1.14.4"}, {"body", ""}}).empty()) << "nothing recorded without notes";
    const auto shown = check(false, {{"version", "1.14.4"}, {"body", "New: the hotkey on X11."}});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], R"(showWhatsNew({"version":"1.14.4","notes":"New: the hotkey on X11."}))");
    EXPECT_EQ(_load_settings()["_whats_new_shown"], "1.14.4");
    // The same answer as before stays silent because the version is now stored under
    // _whats_new_shown.
    EXPECT_TRUE(check(false, {{"version", "1.14.4"}, {"body", "New: the hotkey on X11."}}).empty());
}

TEST_F(UpdatesTest, AFailedCheckIsSilentUnlessTheUserAsked) {
    start();
    // The first reply fails by its status, the second by a body that is not JSON. The automatic
    // check shows nothing, the manual one a banner.
    backend.script("check-update", {FakeBackend::json(500, {{"message", "down"}})});
    delegate->_check_for_updates(false);
    drain();
    EXPECT_TRUE(p.web_view->scripts().empty());
    fakes::HttpReply html;
    html.body = "<html>";
    backend.script("check-update", {html});
    delegate->_check_for_updates(true);
    drain();
    // Exactly one script: the failed automatic check has not left a late banner behind.
    ASSERT_EQ(p.web_view->scripts().size(), 1u);
    EXPECT_TRUE(p.web_view->scripts()[0].starts_with(
        R"(showBanner({variant:"warning",title:"Update Check Failed",description:"The server's answer is not JSON")"))
        << p.web_view->scripts()[0];
}

}  // namespace
}  // namespace tesk::app
