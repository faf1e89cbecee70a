/*
 * Puts the session manager behind the controller's AccountPort. AuthAccount forwards each call as
 * it is, and make_account supplies the one thing the manager needs from the platform, a way to
 * open the browser.
 */
#include "app/account_adapter.h"

#include "account/auth_manager.h"

namespace tesk::app {
namespace {

class AuthAccount final : public AccountPort {
public:
    explicit AuthAccount(std::shared_ptr<account::AuthManager> manager) : manager_(std::move(manager)) {}

    Json auth_state() override { return manager_->get_auth_state(); }
    void start_login(std::function<void()> on_success,
                     std::function<void(const std::string& message)> on_error) override {
        manager_->start_challenge_auth(std::move(on_success), std::move(on_error));
    }
    void logout() override { manager_->logout(); }
    bool sign_in_pending() override { return manager_->sign_in_pending(); }
    bool handle_auth_callback(const std::string& url) override { return manager_->handle_auth_callback(url); }

private:
    std::shared_ptr<account::AuthManager> manager_;
};

}  // namespace

std::shared_ptr<AccountPort> make_account(const platform::Platform& platform) {
    account::AuthOptions options;
    // The sign-in flow runs on its own thread; the browser is opened from the UI thread.
    options.open_browser = [main_loop = platform.main_loop, workspace = platform.workspace](const std::string& url) {
        main_loop->post([workspace, url] { workspace->open_url(url); });
    };
    return std::make_shared<AuthAccount>(std::make_shared<account::AuthManager>(std::move(options)));
}

}  // namespace tesk::app
