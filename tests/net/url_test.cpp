#include "net/url.h"

#include <gtest/gtest.h>

namespace tesk::net {
namespace {

TEST(SecureOrLoopback, AcceptsHttpsAndLoopbackHttpOnly) {
    const struct {
        const char* url;
        bool expected;
    } cases[] = {
        {"https://api.anthropic.com/v1/messages", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.9.9.9/x", true},
        {"http://localhost:1234", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:9000/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://example.com/", false},
        {"http://128.0.0.1/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example.com/", false},
        {"http://10.0.0.1/", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_secure_or_loopback(c.url), c.expected) << c.url;
    }
}

// A redirect never takes a request from https down to plain http, not even
// to this machine; from loopback http it may go on to https or loopback.
TEST(RedirectAllowed, NeverDownFromHttps) {
    const struct {
        const char* from;
        const char* to;
        bool allowed;
    } cases[] = {
        {"https://backend.example/download", "https://cdn.example/Tesk.tar.gz", true},
        {"https://backend.example/download", "http://127.0.0.1:8080/Tesk.tar.gz", false},
        {"https://127.0.0.1:8443/download", "http://127.0.0.1:8080/Tesk.tar.gz", false},
        {"https://backend.example/download", "http://cdn.example/Tesk.tar.gz", false},
        {"http://127.0.0.1:8080/download", "http://127.0.0.1:8080/cdn/Tesk.tar.gz", true},
        {"http://127.0.0.1:8080/download", "https://cdn.example/Tesk.tar.gz", true},
        {"http://127.0.0.1:8080/download", "http://cdn.example/Tesk.tar.gz", false},
        {"https://backend.example/download", "ftp://cdn.example/Tesk.tar.gz", false},
        {"not a url", "https://cdn.example/Tesk.tar.gz", false},
    };
    for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST(LoggableUrl, DropsQueryFragmentAndCredentials) {
    EXPECT_EQ(loggable_url(
                  "https://user:secret@host.example/auth/v1/token?grant_type=pkce&code=abc#frag"),
              "https://host.example/auth/v1/token");
    EXPECT_EQ(loggable_url("http://127.0.0.1:8080/functions/v1/auth-challenge?challenge=xyz"),
              "http://127.0.0.1:8080/functions/v1/auth-challenge");
    EXPECT_EQ(loggable_url("no scheme here"), "<invalid URL>");
}

TEST(SameOrigin, ComparesSchemeHostAndPort) {
    EXPECT_TRUE(same_origin("https://a.example/x", "https://A.example:443/y?z"));
    EXPECT_FALSE(same_origin("https://a.example/x", "https://b.example/x"));
    EXPECT_FALSE(same_origin("https://a.example/x", "http://a.example/x"));
    EXPECT_FALSE(same_origin("http://127.0.0.1:1/x", "http://127.0.0.1:2/x"));
}

TEST(JoinUrl, PutsExactlyOneSlashBetween) {
    EXPECT_EQ(join_url("https://x.supabase.co", "/auth/v1/user"),
              "https://x.supabase.co/auth/v1/user");
    EXPECT_EQ(join_url("https://x.supabase.co//", "auth/v1/user"),
              "https://x.supabase.co/auth/v1/user");
    EXPECT_EQ(join_url("https://h/base/", "//file.bin"), "https://h/base/file.bin");
}

TEST(WithQuery, PercentEncodesNamesAndValues) {
    EXPECT_EQ(with_query("https://h/p", {{"challenge", "a b&c=d/é"}}),
              "https://h/p?challenge=a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(with_query("https://h/p?grant_type=pkce", {{"x", "1"}, {"y", "-._~"}}),
              "https://h/p?grant_type=pkce&x=1&y=-._~");
    EXPECT_EQ(with_query("https://h/p", {}), "https://h/p");
}

}  // namespace
}  // namespace tesk::net
