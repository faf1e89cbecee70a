/*
 * Feeds callback links to the delegate and checks which of them reach the account and what the
 * page is then told. Each row sets whether a sign-in is pending and whether the link signs in;
 * only an auth-callback link of the tesk scheme with a sign-in pending gets through. One delegate
 * serves all rows, so the links and scripts recorded for one are cleared before the next.
 */
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace tesk::app {
namespace {

using testing::AppTest;

TEST_F(AppTest, SignInLinksReachTheAccountAndThePageHearsTheOutcome) {
    const struct {
        const char* url;
        bool pending;
        bool signs_in;
        std::vector<std::string> scripts;
        bool reaches_account;
    } cases[] = {
        {"tesk://auth-callback#access_token=t", true, true,
         {R"(onAuthStateChanged({"authenticated":true,"email":"a@b.c"}))", "onAuthSuccess()"}, true},
        {"tesk://auth-callback?code=c", true, false, {"onAuthError('Authentication failed')"}, true},
        {"tesk://settings", true, true, {}, false},
        {"https://evil.example/auth-callback#access_token=t", true, true, {}, false},
        // A link that no sign-in of the user's asked for: a page launched it.
        {"tesk://auth-callback#access_token=t", false, true, {}, false},
    };
    create();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        account->links.clear();
        account->pending = c.pending;
        account->link_signs_in = c.signs_in;
        p.web_view->clear_scripts();
        delegate->_handle_url_callback(c.url);
        drain();
        EXPECT_EQ(p.web_view->scripts(), c.scripts);
        EXPECT_EQ(account->links, c.reaches_account ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tesk::app
