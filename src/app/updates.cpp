// Finding newer versions: the check at start and on request, the notice in
// the page and the menu, and the release notes shown once after an update.
// Installing an update is update_install.cpp's; where none applies (a package
// manager looks after Tesk) the page offers the download instead.
#include "app/app_delegate.h"
#include "app/page_script.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/version.h"
#include "maintenance/update_check.h"
#include "maintenance/update_download.h"
#include "net/errors.h"

namespace tesk::app {
namespace {

auto logger() {
    static auto instance = logging::get("app");
    return instance;
}

std::string up_to_date_banner() {
    return page::show_banner({"success", "You're Up to Date", std::string("Tesk v") + VERSION + " is the latest version.",
                              4000, page::CHECK_CIRCLE_ICON});
}

std::string text_of(const Json& reply, const char* key) {
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void AppDelegate::_check_for_updates(bool manual) {
    const std::string address = config::resolved().SUPABASE_URL + "/functions/v1/check-update";
    try {
        // The switch is read from the file: the page may have changed it a
        // moment ago in another process's view.
        if (!manual && !setting_on(_load_settings(), "setting-auto-update", true)) return;
        if (!services_.fetch_update_reply) return;
        const Json reply = services_.fetch_update_reply();
        if (!reply.is_object()) throw std::runtime_error("The update check's answer is not an object");
        const std::string version = text_of(reply, "version");
        if (!version.empty() && maintenance::is_newer(version, VERSION)) {
            const bool from_repository = services_.is_from_package_repository && services_.is_from_package_repository();
            {
                std::lock_guard guard(update_lock_);
                update_from_repository_ = from_repository;
                _update_dmg_url = text_of(reply, "dmg_download_url");
                _update_archive_url = maintenance::linux_archive_url(reply);
                _update_version = version;
                _update_release_notes = text_of(reply, "body");
            }
            auto menu = platform_.status_menu;
            platform_.main_loop->post([menu, version] {
                menu->set_title("update", "Update Available (v" + version + ")");
                menu->set_hidden("update", false);
            });
            _show_update_alert(version);
            if (!manual && !_updates_installed_elsewhere()) {
                start_background("install_update",
                                 [self = shared_from_this()] { self->_download_and_install_update(); });
            }
        } else {
            if (!version.empty() && version == VERSION) _maybe_show_whats_new(version, reply);
            if (manual) _run_js(up_to_date_banner());
        }
    } catch (const std::exception& error) {
        const bool network = dynamic_cast<const net::NetError*>(&error) || dynamic_cast<const std::filesystem::filesystem_error*>(&error);
        logger()->warn("{}: {} (URL: {})", network ? "Update check failed" : "Update check error", error.what(),
                       address);
        if (manual) {
            const std::string detail = error.what();
            _run_js(page::show_banner({"warning", "Update Check Failed",
                                       detail.empty() ? "Please check your internet connection and try again." : detail,
                                       5000, page::ALERT_CIRCLE_ICON}));
        }
    }
}

// Without an installer in this build, without an archive for Linux in the
// release, or where Tesk does not own its installation, Tesk replaces
// nothing: the page then sends the user to apt when a repository brings the
// update, else to the download page.
bool AppDelegate::_updates_installed_elsewhere() const {
    bool has_archive = false;
    {
        std::lock_guard guard(update_lock_);
        has_archive = !_update_archive_url.value_or("").empty();
    }
    return !services_.install_update || !has_archive || !services_.is_self_managed || !services_.is_self_managed();
}

void AppDelegate::_show_update_alert(const std::string& version) {
    std::string notes;
    bool from_repository = false;
    {
        std::lock_guard guard(update_lock_);
        notes = _update_release_notes.value_or("");
        from_repository = update_from_repository_;
    }
    const bool can_install = !from_repository && !_updates_installed_elsewhere();
    _run_js(page::call("showUpdateBanner", {page::json_literal(Json{{"version", version},
                                                                    {"notes", notes},
                                                                    {"isHomebrew", from_repository},
                                                                    {"canInstall", can_install}})}));
}

void AppDelegate::_maybe_show_whats_new(const std::string& version, const Json& reply) {
    const std::string notes = text_of(reply, "body");
    auto self = shared_from_this();
    // The settings map belongs to the UI thread.
    platform_.main_loop->post([self, version, notes] {
        const Json& shown = self->_settings["_whats_new_shown"];
        if ((shown.is_string() && shown.get<std::string>() == version) || notes.empty()) return;
        self->_settings["_whats_new_shown"] = version;
        self->persist_settings();
        self->_run_js(page::call("showWhatsNew", {page::json_literal(Json{{"version", version}, {"notes", notes}})}));
    });
}

void AppDelegate::openUpdateURL_() {
    std::optional<std::string> version;
    {
        std::lock_guard guard(update_lock_);
        version = _update_version;
    }
    if (!version) return;
    showWindow_();
    _show_update_alert(*version);
}

void AppDelegate::checkForUpdates_() {
    start_background("check_for_updates", [self = shared_from_this()] { self->_check_for_updates(true); });
}

}  // namespace tesk::app
