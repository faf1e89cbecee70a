// TLS verification against the bundle that SSL_CERT_FILE names, with
// throwaway certificates made by the openssl tool for each test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.h"
#include "net/http.h"
#include "support/temp_home.h"

// POSIX leaves it to the program to declare environ. It is passed on so that the child runs with
// the same environment as the test.
extern char** environ;

namespace tesk::net {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;

// Runs a program with arguments (no shell); true when it exits with 0.
bool run(std::vector<std::string> arguments) {
    // The pointers refer to the strings in arguments, which is taken by value and outlives the
    // spawn call. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams of the child go to /dev/null, which keeps the tool's messages out of the
    // test output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno. On failure
    // there is no child, so the function returns before waitpid.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit, so a child ended by a signal counts
    // as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed certificate for `subject_alt_name` ("IP:127.0.0.1").
std::optional<fakes::TlsIdentity> make_identity(const fs::path& directory, const std::string& name,
                                                const std::string& subject_alt_name) {
    // The name only picks the file names: "server" gives server.crt and server.key in the
    // directory.
    fakes::TlsIdentity identity{directory / (name + ".crt"), directory / (name + ".key")};
    const bool made =
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "1", "-subj", "/CN=tesk-test", "-addext",
             "subjectAltName=" + subject_alt_name, "-keyout", identity.private_key.string(), "-out",
             identity.certificate.string()});
    if (!made) return std::nullopt;
    return identity;
}

// Gives each test fresh certificates and puts SSL_CERT_FILE back afterwards, because the
// environment is shared by the whole process. An empty saved_bundle_ means the variable was not
// set, so TearDown removes it. A failed assertion in SetUp makes GoogleTest skip the test body,
// which is why the tests can dereference the identities without checking them.
class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* bundle = std::getenv("SSL_CERT_FILE")) saved_bundle_ = bundle;
        directory_ = testing::make_temp_dir();
        server_identity_ = make_identity(directory_, "server", "IP:127.0.0.1");
        // Made for the same address as the server's certificate but with its own key, so a bundle
        // holding it differs from the right one in trust alone.
        other_identity_ = make_identity(directory_, "other", "IP:127.0.0.1");
        wrong_name_identity_ = make_identity(directory_, "wrong-name", "DNS:elsewhere.example");
        ASSERT_TRUE(server_identity_ && other_identity_ && wrong_name_identity_)
            << "the openssl tool could not make test certificates";
    }
    void TearDown() override {
        if (saved_bundle_) {
            setenv("SSL_CERT_FILE", saved_bundle_->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
    }
    static Request get(std::string url) {
        Request request;
        request.url = std::move(url);
        return request;
    }

    std::optional<std::string> saved_bundle_;
    fs::path directory_;
    std::optional<fakes::TlsIdentity> server_identity_, other_identity_, wrong_name_identity_;
};

TEST_F(Tls, ServerTrustedByTheBundleIsReached) {
    FakeHttpServer server(*server_identity_);
    server.route("GET", "/hello",
                 [](const HttpRequest&) { return HttpReply::text(200, "secure"); });
    // The certificate is self-signed, so it serves as its own trusted root and can be the whole
    // bundle.
    setenv("SSL_CERT_FILE", server_identity_->certificate.c_str(), 1);
    EXPECT_EQ(send(get(server.url("/hello")), 5).body, "secure");
}

TEST_F(Tls, UntrustedOrMisnamedServerIsATlsErrorAndGetsNoRequest) {
    FakeHttpServer self_signed(*server_identity_);
    // This certificate names elsewhere.example while the client connects to a loopback URL. Its
    // row puts the certificate itself in the bundle, leaving the name as the reason to refuse.
    FakeHttpServer misnamed(*wrong_name_identity_);
    const struct {
        const char* what;
        FakeHttpServer* server;
        std::optional<fs::path> bundle;
    } cases[] = {
        {"certificate not in the bundle", &self_signed, other_identity_->certificate},
        {"system bundle", &self_signed, std::nullopt},
        {"trusted, but for another name", &misnamed, wrong_name_identity_->certificate},
    };
    for (const auto& c : cases) {
        // A row without a bundle unsets the variable, so that the path left by the row before does
        // not carry over.
        if (c.bundle) {
            setenv("SSL_CERT_FILE", c.bundle->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        EXPECT_THROW(send(get(c.server->url("/hello")), 5), TlsError) << c.what;
        // No route for /hello is registered because the handshake has to fail before a request is
        // sent.
        EXPECT_EQ(c.server->request_count(), 0u) << c.what;
    }
}

// Leaving https for plain http would hand the rest of the exchange to anyone
// on the path; the loopback exception for tests does not reach that far.
TEST_F(Tls, RedirectFromHttpsToHttpIsRefused) {
    FakeHttpServer plain;
    // The target would answer with 200, so a client that followed the redirect would return
    // normally and fail the test.
    plain.route("GET", "/file", [](const HttpRequest&) { return HttpReply::text(200, "insecure"); });
    FakeHttpServer secure(*server_identity_);
    secure.route("GET", "/start",
                 [&](const HttpRequest&) { return HttpReply::redirect(302, plain.url("/file")); });
    // Trusting the first server lets its handshake succeed, so that the exception comes from the
    // redirect and not from the certificate.
    setenv("SSL_CERT_FILE", server_identity_->certificate.c_str(), 1);
    EXPECT_THROW(send(get(secure.url("/start")), 5), NetError);
    EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
}  // namespace tesk::net
