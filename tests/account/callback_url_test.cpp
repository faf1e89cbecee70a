/*
 * Pins how a sign-in callback link is taken apart: which part supplies the parameters, how they
 * are decoded, and how much of the link may reach a log. The challenge id test checks the shape of
 * a fresh id and that two differ.
 */
#include "account/callback_url.h"

#include <gtest/gtest.h>

#include <regex>

#include "account/challenge_id.h"

namespace tesk::account {
namespace {

TEST(CallbackUrl, ParametersDecodeLikeAFormAndKeepTheFirstValue) {
    const struct {
        const char* text;
        UrlParameters expected;
    } cases[] = {
        {"a=1&b=x%20y", {{"a", "1"}, {"b", "x y"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"empty=&a=%zz&b=%4", {{"a", "%zz"}, {"b", "%4"}}},
        {"plus=a+b&name%3D=v", {{"plus", "a b"}, {"name=", "v"}}},
        {"novalue&&=x", {{"", "x"}}},
        {"", {}},
    };
    // A broken escape such as %zz stays as typed, "novalue" without '=' is dropped, and "=x" is
    // kept under an empty name.
    for (const auto& c : cases) EXPECT_EQ(parse_parameters(c.text), c.expected) << c.text;
}

TEST(CallbackUrl, TheFragmentWinsOnlyWithAnAccessToken) {
    const struct {
        const char* url;
        UrlParameters expected;
    } cases[] = {
        {"tesk://auth-callback#access_token=A&refresh_token=R&expires_in=120",
         {{"access_token", "A"}, {"refresh_token", "R"}, {"expires_in", "120"}}},
        {"tesk://auth-callback?access_token=Q#access_token=F", {{"access_token", "F"}}},
        // A fragment without an access token is ignored whole, code included.
        {"tesk://auth-callback?x=1#code=C", {{"x", "1"}}},
        {"tesk://auth-callback?code=C#access_token=", {{"code", "C"}}},
        {"tesk://auth-callback", {}},
    };
    // One source is chosen and never merged with the other: an empty token in the fragment does
    // not count, so ?code=C#access_token= still yields the code.
    for (const auto& c : cases) EXPECT_EQ(callback_parameters(c.url), c.expected) << c.url;
}

TEST(CallbackUrl, TheLoggedLinkHasNoQueryOrFragment) {
    EXPECT_EQ(link_for_log("tesk://auth-callback?code=secret#access_token=t"), "tesk://auth-callback");
    // The '?' lies inside the fragment here, so cutting at '?' alone would leave the token in the
    // logged link.
    EXPECT_EQ(link_for_log("tesk://auth-callback#access_token=t?x"), "tesk://auth-callback");
    EXPECT_EQ(link_for_log("tesk://auth-callback"), "tesk://auth-callback");
}

TEST(ChallengeId, IsARandomVersionFourUuid) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string first = new_challenge_id();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(first, new_challenge_id());
}

}  // namespace
}  // namespace tesk::account
