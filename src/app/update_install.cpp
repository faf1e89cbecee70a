// Installing a found update: the download and installation on a background
// thread, the alert that offers to relaunch into the new version, and the one
// that offers the download page when installing failed.
#include <exception>

#include "app/app_delegate.h"
#include "app/page_script.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/trace.h"

namespace tesk::app {
namespace {

// Takes the archive address stored under update_lock_, hands it to the install service and ends in
// one of two alerts. The atomic installing_update_ admits one run at a time. On success the
// installed path travels through the relaunch alert to the relaunch service, and the process ends
// only after that service has returned normally. On failure the status goes back to ready and the
// error text goes into the other alert. Both alerts are posted to the main loop, so the installing
// thread doesn't wait for an answer.
auto logger() {
    static auto instance = logging::get("app");
    return instance;
}

// The download button must stay first: _show_update_error opens the address on answer 0.
platform::Alert install_failed_alert(const std::string& message) {
    return {platform::Alert::Style::warning,
            "Update Failed",
            "Could not install update automatically.\n\n" + message +
                "\n\nYou can also update by hand:\ninstall the new .deb package, or unpack the release archive, "
                "from the download page.\n\nWould you like to download it manually?",
            {"Open Download Page", "Cancel"}};
}

}  // namespace

void AppDelegate::_download_and_install_update() {
    std::string archive_url;
    {
        std::lock_guard guard(update_lock_);
        // A missing address and an empty one both become "", which the test below refuses. Working
        // on a copy frees the lock before the long download.
        archive_url = _update_archive_url.value_or("");
    }
    if (archive_url.empty() || !services_.install_update) {
        _set_status("ready", "Ready");
        _show_update_error("No update archive for Linux found in this release.");
        return;
    }
    // The download folder, the installation and its backup are shared.
    if (installing_update_.exchange(true)) {
        _run_js(page::show_banner(
            {"warning", "Update in Progress", "An update is already being installed.", 4000, page::ALERT_CIRCLE_ICON}));
        return;
    }
    // Clears the flag on every way out. It is declared after the exchange, so a second caller
    // turned away above can't clear the flag of the run still going.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{installing_update_};
    _set_status("processing", "Downloading update...");
    try {
        const std::filesystem::path installed =
            services_.install_update(archive_url, [this] { _set_status("processing", "Installing update..."); });
        logger()->info("Installed the update at {}", installed.string());
        _show_relaunch_alert(installed);
    } catch (const std::exception& error) {
        logger()->error("Update failed: {} ({})", error.what(), describe_exception(std::current_exception()));
        _set_status("ready", "Ready");
        _show_update_error(error.what());
    }
}

void AppDelegate::_show_relaunch_alert(const std::filesystem::path& install_path) {
    // The closure holds a shared pointer and its own copy of the path, since the calling thread
    // may have finished before the alert runs.
    platform_.main_loop->post([self = shared_from_this(), install_path] {
        const int answer = self->platform_.dialogs->run_alert({platform::Alert::Style::informational,
                                                               "Update Installed",
                                                               "Tesk has been updated. Relaunch now?",
                                                               {"Relaunch", "Later"}});
        // 0 is "Relaunch". Any other answer keeps this process running and leaves a reminder in
        // the status.
        if (answer == 0) {
            self->_relaunch(install_path);
        } else {
            self->_set_status("ready", "Ready (restart to apply update)");
        }
    });
}

void AppDelegate::_relaunch(const std::filesystem::path& install_path) {
    try {
        // Thrown into the catch below, so a missing service ends like a failed start: logged, with
        // this process still running.
        if (!services_.relaunch) throw std::runtime_error("this build cannot relaunch itself");
        services_.relaunch(install_path);
    } catch (const std::exception& error) {
        logger()->error("Could not relaunch {}: {}", install_path.string(), error.what());
        _set_status("ready", "Ready (restart to apply update)");
        return;
    }
    if (terminate) terminate();
}

void AppDelegate::_show_update_error(const std::string& message) {
    std::string address;
    {
        std::lock_guard guard(update_lock_);
        // Without an archive this is "", which fails the https test below and so selects the
        // download page.
        address = _update_archive_url.value_or("");
    }
    // The backend's address goes to the browser only when it is a web page
    // over TLS; anything else falls back to the download page.
    if (!address.starts_with("https://")) address = config::resolved().SUPABASE_URL + "/functions/v1/download";
    platform_.main_loop->post([self = shared_from_this(), message, address] {
        if (self->platform_.dialogs->run_alert(install_failed_alert(message)) == 0) {
            self->platform_.workspace->open_url(address);
        }
    });
}

}  // namespace tesk::app
