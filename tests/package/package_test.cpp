// Tesk as users install it. The .deb is built from this build tree with
// CPack, checked with lintian, installed into this machine with apt-get,
// started from /usr/bin on a private X server with a fresh home and removed
// again; the signed release archive is unpacked into a prefix of its own and
// started from there. Neither run may reach for the source tree or the data
// folder the other tests use: the page, its scripts and the data files come
// from the installed tree alone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../audio/audio_test_support.h"
#include "core/json_file.h"
#include "support/build_tree.h"
#include "support/prerequisite.h"
#include "support/temp_home.h"
#include "tesk_process.h"
#include "x_session.h"

namespace tesk::testing {
namespace {
namespace fs = std::filesystem;

struct Ran {
    int status;
    std::string output;
};

Ran run(const std::vector<std::string>& args) {
    const fs::path output = make_temp_dir("tesk-package-run") / "output";
    const int status = run_program(args, output);
    return {status, read_file(output).value_or("")};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = use_fresh_home();
        out = make_temp_dir("tesk-package");
        // Only the installed tree may supply the page and the data files, and
        // nothing may be downloaded: every host refuses at once.
        unsetenv("TESK_RESOURCES");
        unsetenv("TESK_DATA_DIR");
        for (const char* host : {"MODEL_HOST_URL", "DTLN_BASE_URL", "SYMSPELL_BASE_URL"}) {
            setenv(host, "http://127.0.0.1:9", 1);
        }
        setenv("NO_AT_BRIDGE", "1", 1);
    }

    // Starts `executable` on a private X server and checks what a user would
    // see: the window with the page from the installed tree, the status line
    // of a running app, and the denoiser loaded from the shipped networks.
    // The window's class is the one its desktop entry names, so that docks
    // and window lists put the window under the entry's icon.
    void expect_installed_app_runs(const fs::path& executable, const fs::path& desktop_entry,
                                   const std::string& screenshot_name) {
        XSession session;
        TeskProcess tesk(TeskProcess::Executable{executable}, out, screenshot_name.c_str());
        const std::string window = wait_for_window("Tesk", tesk.pid());
        ASSERT_FALSE(window.empty()) << tesk.output();
        const std::string wm_class = x_tool({"xprop", "-id", window, "WM_CLASS"});
        const std::string entry = read_file(desktop_entry).value_or("");
        const auto line = entry.find("\nStartupWMClass=");
        ASSERT_NE(line, std::string::npos) << entry;
        const std::string startup_class = entry.substr(line + 16, entry.find('\n', line + 1) - line - 16);
        EXPECT_NE(wm_class.find(", \"" + startup_class + "\"\n"), std::string::npos) << wm_class << entry;
        const fs::path log = home / ".local/state/Tesk/logs/app.log";
        const auto logged = [&](const std::string& text) {
            for (int i = 0; i < 300; ++i) {
                if (read_file(log).value_or("").find(text) != std::string::npos) return true;
                usleep(100'000);
            }
            return false;
        };
        EXPECT_TRUE(logged("Running from: " + executable.string() + " (bundled)")) << read_file(log).value_or("");
        EXPECT_TRUE(logged("DTLN denoiser loaded")) << read_file(log).value_or("");
        // WebKit paints the page a moment after it has loaded.
        fs::path png;
        for (int i = 0; i < 40; ++i) {
            png = screenshot(window, screenshot_name);
            if (fs::file_size(png) > 20'000u) break;
            usleep(500'000);
        }
        EXPECT_GT(fs::file_size(png), 20'000u) << "a blank window: " << png;
        // Once the page has loaded, the page-ready calls and everything after
        // reach the page's own functions: a script missing from the tree would
        // fail them. (Calls made before the load fail whatever the tree, and
        // are made again.)
        ASSERT_TRUE(logged("[tesk.app] Page loaded")) << read_file(log).value_or("");
        EXPECT_TRUE(tesk.wait_for_output("Tesk ready.")) << tesk.output();
        sleep(1);
        const std::string text = read_file(log).value_or("");
        EXPECT_EQ(text.find("JS error", text.find("[tesk.app] Page loaded")), std::string::npos) << text;
        EXPECT_EQ(text.find("navigation failed"), std::string::npos) << text;
        EXPECT_EQ(text.find("Downloaded"), std::string::npos) << text;
    }

    fs::path home;
    fs::path out;
};

TEST_F(PackageTest, DebianPackageInstallsRunsAndLeavesNothingWhenRemoved) {
    TESK_REQUIRE(geteuid() == 0, "installing the package needs root");
    const fs::path packages = make_temp_dir("tesk-deb");
    const Ran built = run({"cpack", "-G", "DEB", "-B", packages.string(), "--config",
                           (build_dir() / "CPackConfig.cmake").string()});
    ASSERT_EQ(built.status, 0) << built.output;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(packages)) {
        if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << built.output;

    const Ran lintian = run({"lintian", "--fail-on", "error", deb.string()});
    EXPECT_EQ(lintian.status, 0) << lintian.output;
    // The library dependencies were read from what the executable links.
    const Ran depends = run({"dpkg-deb", "-f", deb.string(), "Depends"});
    for (const char* library : {"libportaudio2", "libwebkit2gtk-4.1-0", "libsqlite3-0", "ca-certificates"}) {
        EXPECT_NE(depends.output.find(library), std::string::npos) << library << " missing in " << depends.output;
    }

    const Ran installed = run({"apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "install", deb.string()});
    ASSERT_EQ(installed.status, 0) << installed.output;
    const std::vector<std::string> files = lines_of(run({"dpkg-query", "-L", "tesk"}).output);
    for (const char* file : {"/usr/bin/tesk", "/usr/bin/tesk-hotkey", "/usr/share/tesk/ui.html",
                             "/usr/share/tesk/data/dtln/model_1.onnx",
                             "/usr/share/tesk/data/dtln/LICENSE",
                             "/usr/share/tesk/data/symspell/frequency_dictionary_en_82_765.txt",
                             "/usr/share/icons/hicolor/256x256/apps/tesk.png",
                             "/usr/share/metainfo/app.tesk.Tesk.metainfo.xml"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
    }
    const Ran entry = run({"desktop-file-validate", "/usr/share/applications/tesk.desktop"});
    EXPECT_EQ(entry.status, 0) << entry.output;
    EXPECT_EQ(entry.output, "");
    const Ran metainfo = run({"appstreamcli", "validate", "--no-net", "/usr/share/metainfo/app.tesk.Tesk.metainfo.xml"});
    EXPECT_EQ(metainfo.status, 0) << metainfo.output;
    EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/tesk"}).output, "tesk.desktop\n");

    expect_installed_app_runs("/usr/bin/tesk", "/usr/share/applications/tesk.desktop", "installed-deb-window");
    // A packaged install is registered by the package: nothing in the home.
    EXPECT_FALSE(fs::exists(home / ".local/share/applications/tesk.desktop"));

    const Ran removed = run({"apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q", "purge", "tesk"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_NE(run({"dpkg-query", "-W", "tesk"}).status, 0);
    for (const std::string& file : files) {
        // Folders the package shared with others (/usr/share/icons…) stay.
        if (fs::is_directory(file) && !file.starts_with("/usr/share/tesk") && file != "/usr/share/doc/tesk") continue;
        EXPECT_FALSE(fs::exists(file)) << file << " left behind";
    }
    EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/tesk"}).output, "");
}

TEST_F(PackageTest, SignedReleaseArchiveUnpackedIntoAPrefixRunsAndRegistersItself) {
    const fs::path keys = make_temp_dir("tesk-signing");
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (keys / "private.pem").string()}).status, 0);
    ASSERT_EQ(run({"openssl", "pkey", "-in", (keys / "private.pem").string(), "-pubout", "-out",
                   (keys / "public.pem").string()})
                  .status,
              0);
    setenv("TESK_RELEASE_SIGNING_KEY", read_file(keys / "private.pem").value().c_str(), 1);
    const fs::path releases = make_temp_dir("tesk-release");
    const Ran made = run({(source_dir() / "scripts/release-archive").string(), build_dir().string(), releases.string()});
    unsetenv("TESK_RELEASE_SIGNING_KEY");
    ASSERT_EQ(made.status, 0) << made.output;
    const fs::path archive = releases / ("Tesk-" + std::string(lines_of(run({"sed", "-n", "s/^CMAKE_PROJECT_VERSION:STATIC=//p",
                                                                        (build_dir() / "CMakeCache.txt").string()})
                                                                     .output)
                                                               .at(0)) +
                                         "-linux-x86_64.tar.gz");
    ASSERT_TRUE(fs::is_regular_file(archive)) << made.output;
    EXPECT_EQ(made.output.find("PRIVATE KEY"), std::string::npos) << "the key was printed";

    const auto verified = [&](const fs::path& file) {
        return run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (keys / "public.pem").string(), "-rawin",
                    "-in", file.string(), "-sigfile", archive.string() + ".sig"})
                   .status == 0;
    };
    EXPECT_TRUE(verified(archive));
    const fs::path tampered = releases / "tampered.tar.gz";
    fs::copy_file(archive, tampered);
    std::ofstream(tampered, std::ios::app) << '\0';
    EXPECT_FALSE(verified(tampered));

    // Unpacked where a user would, in a folder whose name needs quoting in
    // the desktop entry's Exec line.
    const fs::path prefix_parent = make_temp_dir("tesk-prefix") / "My Apps";
    fs::create_directories(prefix_parent);
    ASSERT_EQ(run({"tar", "-xzf", archive.string(), "-C", prefix_parent.string()}).status, 0);
    const fs::path prefix = prefix_parent / "tesk";
    const Ran checked = run({"sh", "-c", "cd \"$0\" && sha256sum --quiet -c share/tesk/install-manifest", prefix});
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/tesk/data/dtln/model_2.onnx"));

    // The self-managed tree registered its own entry and URL handler.
    const fs::path entry = home / ".local/share/applications/tesk.desktop";
    expect_installed_app_runs(prefix / "bin/tesk", entry, "installed-archive-window");

    ASSERT_TRUE(fs::is_regular_file(entry));
    const Ran valid = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_NE(read_file(entry).value().find("Exec=\"" + (prefix / "bin/tesk").string() + "\" %u"), std::string::npos)
        << read_file(entry).value();
    EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/tesk"}).output, "tesk.desktop\n");
}

}  // namespace
}  // namespace tesk::testing
