// Links handed to Tesk by the desktop ("tesk://auth-callback#access_token=…"):
// the sign-in's second road, open only while a sign-in started here waits. The requests run on a background thread, so a
// slow backend or a held network lock never freezes the window.
#include "account/callback_url.h"
#include "app/app_delegate.h"
#include "core/logging.h"

namespace tesk::app {

void AppDelegate::_handle_url_callback(const std::string& url) {
    // Query and fragment carry tokens: they never reach the log.
    logging::get("app")->info("URL callback: {}", account::link_for_log(url));
    if (!_auth || !url.starts_with("tesk://") || url.find("auth-callback") == std::string::npos) return;
    // Any web page can launch a tesk:// link. Only the answer to a sign-in
    // the user started here is taken; anything else would sign the user in
    // to whichever account the link names.
    if (!_auth->sign_in_pending()) {
        logging::get("app")->warn("URL callback ignored: no sign-in is waiting for it");
        return;
    }
    start_background("auth_callback", [self = shared_from_this(), auth = _auth, url] {
        if (auth->handle_auth_callback(url)) {
            self->_send_auth_state();
            self->_run_js("onAuthSuccess()");
        } else {
            self->_run_js("onAuthError('Authentication failed')");
        }
    });
}

}  // namespace tesk::app
