// A self-update as a user meets it: Tesk of version A, installed in a prefix
// of its own as the release archive lays it out, starts on a private X
// server, finds version B on a fake backend over loopback, downloads B's
// signed archive through the backend's redirect, verifies and installs it
// over its prefix; the user answers "Relaunch" and the process that comes
// back is version B, started from the same prefix.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../audio/audio_test_support.h"
#include "core/json_file.h"
#include "fakes/http_server.h"
#include "net/sha256.h"
#include "support/build_tree.h"
#include "support/temp_home.h"
#include "tesk_process.h"
#include "x_session.h"

namespace tesk::testing {
namespace {
namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;

void run_or_fail(const std::vector<std::string>& args) {
    const fs::path output = make_temp_dir("tesk-update-run") / "output";
    const int status = run_program(args, output);
    ASSERT_EQ(status, 0) << args[0] << ": " << read_file(output).value_or("");
}

// The installed tree with `executable` as its bin/tesk, `version` as its
// version file and the install manifest the release archive carries
// (sha256sum's format, sorted paths).
void install_tree(const fs::path& prefix, const fs::path& executable, const std::string& version) {
    run_or_fail({"cmake", "--install", build_dir().string(), "--prefix", prefix.string()});
    fs::copy_file(executable, prefix / "bin/tesk", fs::copy_options::overwrite_existing);
    std::ofstream(prefix / "share/tesk/VERSION", std::ios::trunc) << version << "\n";
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
        if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path().lexically_relative(prefix));
    }
    std::sort(files.begin(), files.end());
    std::ofstream manifest(prefix / "share/tesk/install-manifest");
    for (const std::string& file : files) manifest << net::sha256_file(prefix / file) << "  " << file << "\n";
}

// The pids of the processes running `executable`.
std::vector<pid_t> processes_running(const fs::path& executable) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "exe", ec) == executable) found.push_back(std::stoi(name));
    }
    return found;
}

bool wait_until(const std::function<bool()>& done, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The relaunched Tesk is not our child: asked to end by its pid, then waited
// for through /proc.
void end_relaunched(pid_t pid, const fs::path& executable) {
    kill(pid, SIGTERM);
    if (!wait_until([&] { return processes_running(executable).empty(); }, 10)) kill(pid, SIGKILL);
}

class UpdateEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = use_fresh_home();
        out = make_temp_dir("tesk-update-e2e");
        // The installed tree supplies the page and the data; nothing else is
        // downloaded.
        unsetenv("TESK_RESOURCES");
        unsetenv("TESK_DATA_DIR");
        for (const char* host : {"MODEL_HOST_URL", "DTLN_BASE_URL", "SYMSPELL_BASE_URL"}) {
            setenv(host, "http://127.0.0.1:9", 1);
        }
        setenv("NO_AT_BRIDGE", "1", 1);
    }

    fs::path home, out;
};

TEST_F(UpdateEndToEndTest, VersionAInstallsVersionBAndRelaunchesIntoIt) {
    const fs::path prefix = out / "Apps/tesk";
    install_tree(prefix, TESK_UPDATE_A, TESK_UPDATE_A_VERSION);
    const fs::path release = out / "release";
    install_tree(release / "tesk", TESK_UPDATE_B, TESK_UPDATE_B_VERSION);
    const fs::path archive = out / "Tesk-" TESK_UPDATE_B_VERSION "-linux-x86_64.tar.gz";
    run_or_fail({"tar", "-C", release.string(), "--owner=0", "--group=0", "--numeric-owner", "--sort=name", "-czf",
                 archive.string(), "tesk"});
    run_or_fail({"openssl", "pkeyutl", "-sign", "-inkey", TESK_UPDATE_TEST_KEY, "-rawin", "-in", archive.string(),
                 "-out", archive.string() + ".sig"});
    const std::string archive_bytes = read_file(archive).value();
    const std::string signature = read_file(archive.string() + ".sig").value();
    const std::string new_executable = read_file(release / "tesk/bin/tesk").value();

    // The backend: the check names B and its Linux archive, whose address
    // redirects to the file host.
    FakeHttpServer backend;
    backend.route("GET", "/functions/v1/check-update", [&](const HttpRequest&) {
        return HttpReply::json(200, R"({"version": ")" TESK_UPDATE_B_VERSION
                                    R"(", "body": "Version B.",
            "linux_archive_url": ")" + backend.url("/functions/v1/download-linux") +
                                        "\"}");
    });
    backend.route("GET", "/functions/v1/download-linux",
                  [&](const HttpRequest&) { return HttpReply::redirect(302, backend.url("/cdn/Tesk.tar.gz")); });
    backend.route("GET", "/functions/v1/download-linux.sig",
                  [&](const HttpRequest&) { return HttpReply::redirect(302, backend.url("/cdn/Tesk.tar.gz.sig")); });
    backend.route("GET", "/cdn/Tesk.tar.gz", [&](const HttpRequest&) { return HttpReply::text(200, archive_bytes); });
    backend.route("GET", "/cdn/Tesk.tar.gz.sig", [&](const HttpRequest&) { return HttpReply::text(200, signature); });
    setenv("SUPABASE_URL", backend.base_url().c_str(), 1);
    setenv("SUPABASE_ANON_KEY", "anon-test-key", 1);

    XSession session;
    TeskProcess tesk(TeskProcess::Executable{prefix / "bin/tesk"}, out, "update-a");
    const std::string window = wait_for_window("Tesk", tesk.pid());
    ASSERT_FALSE(window.empty()) << tesk.output();
    const char* state_home = std::getenv("XDG_STATE_HOME");
    const fs::path log = (state_home ? fs::path(state_home) : home / ".local/state") / "Tesk/logs/app.log";
    ASSERT_TRUE(wait_until(
        [&] { return read_file(log).value_or("").find("version " TESK_UPDATE_A_VERSION) != std::string::npos; }, 30))
        << read_file(log).value_or("");

    // The automatic check at start installs at once and asks to relaunch.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(log).value_or("").find("Installed the update at") != std::string::npos; }, 60))
        << read_file(log).value_or("") << tesk.output();
    EXPECT_EQ(read_file(prefix / "bin/tesk").value(), new_executable);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(out / "Apps")) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"tesk"}) << "the folder the update was prepared in is gone";
    const std::string dialog = wait_for_window("Update Installed", tesk.pid(), 20);
    ASSERT_FALSE(dialog.empty()) << "the relaunch alert appears";
    screenshot(dialog, "update-relaunch-alert");
    x_tool({"xdotool", "windowactivate", "--sync", dialog, "key", "Return"});  // "Relaunch", the default

    EXPECT_EQ(tesk.wait_exit(20), 0) << tesk.output();
    std::vector<pid_t> relaunched;
    ASSERT_TRUE(wait_until([&] { return !(relaunched = processes_running(prefix / "bin/tesk")).empty(); }, 20))
        << "the new tesk starts once the old one has gone";
    ASSERT_EQ(relaunched.size(), 1u);
    const bool reports_b = wait_until(
        [&] { return read_file(log).value_or("").find("version " TESK_UPDATE_B_VERSION) != std::string::npos; }, 30);
    const std::string new_window = wait_for_window("Tesk", relaunched[0]);
    if (!new_window.empty()) screenshot(new_window, "update-relaunched-window");
    end_relaunched(relaunched[0], prefix / "bin/tesk");
    EXPECT_TRUE(reports_b) << read_file(log).value_or("");
    EXPECT_FALSE(new_window.empty()) << "the relaunched Tesk shows its window";
}

}  // namespace
}  // namespace tesk::testing
