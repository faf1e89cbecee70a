// The update installer against a fake backend and file host over loopback:
// real release archives (made here with libarchive), real signatures from a
// throwaway Ed25519 key pair, and a real installation prefix on disk.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "fakes/http_server.h"
#include "maintenance/update_installer.h"
#include "net/sha256.h"
#include "support/temp_home.h"

// Runs installations that either replace the prefix as a whole or are refused and leave the old
// one in place. Helpers turn a list of files into a manifest and a packed archive; serve() signs
// that archive and hands both to the fake host, and install() fetches them through the host's
// redirects. The served bytes are shared with the host's handlers under a mutex, and a test has to
// call serve() before it installs. Refusals are judged by the exception, then by
// expect_untouched(). The kill test starts a separate probe process instead, which is what the
// environment declared here is for.
extern char** environ;

namespace tesk::maintenance {
namespace {
namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::HttpReply;
using fakes::HttpRequest;

// One member of a test archive.
struct Entry {
    // A name and content are enough for a plain 0644 file. Inside the parentheses each name means
    // the parameter, so the moves empty the parameters and not the members.
    Entry(std::string name, std::string content, unsigned type = AE_IFREG, std::string link = "", unsigned mode = 0644)
        : name(std::move(name)), content(std::move(content)), type(type), link(std::move(link)), mode(mode) {}

    std::string name;
    std::string content;
    // One of libarchive's AE_IF* file types; together with `link` it decides what make_archive()
    // writes.
    unsigned type;
    std::string link;  // symbolic link's target, or a hard link's member name
    // Permission bits, which may include setuid: release_archive() passes 04755 for programs.
    unsigned mode;
};

// Packs the entries, in their given order, into a gzipped tar held in memory. The order matters to
// tests that place a link before a file whose path leads through it.
std::string make_archive(const std::vector<Entry>& entries) {
    std::string bytes;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    // The two null arguments are the open and close callbacks, which a string does not need. The
    // address of `bytes` comes back to the write callback as `out`.
    archive_write_open(
        writer.get(), &bytes, nullptr,
        [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
            // The return value tells libarchive how many bytes were taken, here the whole block.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const Entry& member : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_filetype(entry.get(), member.type);
        archive_entry_set_perm(entry.get(), member.mode);
        if (member.type == AE_IFLNK) archive_entry_set_symlink(entry.get(), member.link.c_str());
        // A regular member with a link becomes a hard link. It only names another member and has
        // no data of its own, which is why the size is set just for members without a link.
        if (member.type == AE_IFREG && !member.link.empty())
            archive_entry_set_hardlink(entry.get(), member.link.c_str());
        // A tar header stands before the data and carries its length, so the size must be known
        // before archive_write_header().
        if (member.type == AE_IFREG && member.link.empty()) archive_entry_set_size(entry.get(), member.content.size());
        archive_write_header(writer.get(), entry.get());
        if (!member.content.empty()) archive_write_data(writer.get(), member.content.data(), member.content.size());
    }
    // Closing writes the end of the tar and flushes gzip through the callback, so `bytes` is
    // complete only after this call. Leaving it to the unique_ptr would be too late: that runs
    // after the return value is made.
    archive_write_close(writer.get());
    return bytes;
}

std::string sha256(const std::string& bytes) {
    net::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// Incompressible, so that the archive passes the size check.
std::string random_bytes(size_t size) {
    // The seed is fixed, so calls with the same size give the same bytes. Two releases from
    // release_files() therefore differ only in the files that spell out their version.
    std::mt19937 generator(21);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The files of an installed tree (relative path, content) and its manifest.
using Files = std::vector<std::pair<std::string, std::string>>;

// Writes one line per file: digest, two spaces, relative path, as sha256sum prints them. The
// manifest has no line for itself.
std::string manifest_of(const Files& files) {
    std::string manifest;
    for (const auto& [path, content] : files) manifest += sha256(content) + "  " + path + "\n";
    return manifest;
}

// The program is a script that prints its version, so running it shows which release is in place.
// Tests rely on the order: [0] is the program and [1] the version file, which
// OnlyANewerVersionIsInstalled erases by position.
Files release_files(const std::string& version) {
    return {{"bin/tesk", "#!/bin/sh\necho " + version + "\n"},
            {"share/tesk/VERSION", version + "\n"},
            {"share/tesk/payload.bin", random_bytes(1100000)}};
}

// A release archive of `files` with their manifest, plus `extra` members.
std::string release_archive(const Files& files, const std::vector<Entry>& extra = {}) {
    std::vector<Entry> entries = {{"tesk", "", AE_IFDIR, "", 0755}};
    for (const auto& [path, content] : files) {
        // Programs ask for setuid on purpose: the test of a good archive checks that the installed
        // file does not have it.
        entries.push_back({"tesk/" + path, content, AE_IFREG, "", path.starts_with("bin/") ? 04755u : 0644u});
    }
    // The manifest covers `files` alone. An extra member is therefore unlisted, and an archive
    // that holds one is refused at the manifest check if nothing stops it earlier.
    entries.push_back({"tesk/share/tesk/install-manifest", manifest_of(files)});
    entries.insert(entries.end(), extra.begin(), extra.end());
    return make_archive(entries);
}

// An Ed25519 pair made anew for each object, so a signature from one KeyPair does not verify with
// the key of another.
struct KeyPair {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};

    KeyPair() {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        // Key generation allocates the key and stores it here; the reset() below takes over its
        // ownership.
        EVP_PKEY* made = nullptr;
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &made);
        key.reset(made);
    }
    UpdatePublicKey public_key() const {
        UpdatePublicKey raw;
        // Goes in as the room in `raw` and comes back as the number of bytes written.
        size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &size);
        return raw;
    }
    std::string sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts
        // no separate digest for it. For the same reason the data is signed in one
        // EVP_DigestSign() call and not fed in piece by piece.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        // An Ed25519 signature is 64 bytes long.
        std::string signature(64, '\0');
        size_t size = signature.size();
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return signature;
    }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the content can be read as soon as this returns.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs `argv` and returns its wait status; its standard output goes to `out`.
int run(std::vector<std::string> argv, const fs::path& out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The file is truncated on opening because the kill test sends the output of each round to the
    // same version.txt; without that, a shorter answer could keep the tail of a longer one.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    // posix_spawn() takes writable pointers that end with a null one. They point into the strings
    // of `argv`, which is this function's own copy and must not change until the child is started.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn() does not search PATH, so the first argument has to be a path. It returns its
    // error number directly, and any such failure becomes -1 below.
    const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw wait status, not an exit code: 0 means a normal exit with code 0, and other
    // values need WIFEXITED or WIFSIGNALED to be read.
    return status;
}

class UpdateInstallerTest : public ::testing::Test {
  protected:
    // Each test gets its own folder with version 1.14.4 installed and a host with all four routes.
    // A test can call host.route() again for a path to change that one answer.
    void SetUp() override {
        root = tesk::testing::make_temp_dir("tesk-update");
        // The prefix has a parent of its own, so whatever an installation leaves next to it can be
        // found by listing opt.
        prefix = root / "opt/tesk";
        for (const auto& [path, content] : old_files) write(prefix / path, content);
        // Without its manifest the prefix would not count as self-managed and the installer would
        // refuse to touch it.
        write(prefix / "share/tesk/install-manifest", manifest_of(old_files));
        // The backend redirects to the file host, as the real one does.
        host.route("GET", "/functions/v1/download-linux",
                   [this](const HttpRequest&) { return HttpReply::redirect(302, host.url("/cdn/Tesk.tar.gz")); });
        host.route("GET", "/functions/v1/download-linux.sig",
                   [this](const HttpRequest&) { return HttpReply::redirect(302, host.url("/cdn/Tesk.tar.gz.sig")); });
        // The handler asks for the bytes when a request arrives, so serve() may be called after
        // the routes are set, and several times in one test.
        host.route("GET", "/cdn/Tesk.tar.gz",
                   [this](const HttpRequest&) { return HttpReply::text(200, served_archive()); });
        host.route("GET", "/cdn/Tesk.tar.gz.sig",
                   [this](const HttpRequest&) { return HttpReply::text(200, served_signature()); });
    }
    void TearDown() override { fs::remove_all(root); }

    // With no signature given, it signs with release_key, whose public half options() hands to the
    // installer. A given signature is served as it is, right or wrong. Archive and signature are
    // replaced under one lock.
    void serve(std::string archive, std::optional<std::string> signature = std::nullopt) {
        std::lock_guard guard(mutex);
        archive_ = std::move(archive);
        // Signs archive_, since the parameter was moved from in the line above.
        signature_ = signature ? *signature : release_key.sign(archive_);
    }
    // Returns a copy made under the lock, because the host answers while another thread may hold
    // or change the strings.
    std::string served_archive() {
        std::lock_guard guard(mutex);
        return archive_;
    }
    std::string served_signature() {
        std::lock_guard guard(mutex);
        return signature_;
    }

    // Settings that accept what release_key signed. The running version equals the one the old
    // program prints, so 1.14.5 is an update and 1.14.4 is not.
    UpdateInstallerOptions options() const {
        UpdateInstallerOptions made;
        made.public_key = release_key.public_key();
        made.timeouts = {5, 10};
        made.running_version = "1.14.4";
        return made;
    }
    // For tests that need their own limits or send two installations through one installer.
    // Returns what the installer returns: the path of the program in the prefix.
    fs::path install(UpdateInstaller& installer) {
        return installer.install(host.url("/functions/v1/download-linux"), prefix);
    }
    // Makes a new installer for each call, so no state passes from one attempt to the next.
    fs::path install() {
        UpdateInstaller installer(options());
        return install(installer);
    }

    // Whatever failed, the old installation is in place as it was and
    // nothing is left behind.
    void expect_untouched() {
        for (const auto& [path, content] : old_files) EXPECT_EQ(read(prefix / path), content) << path;
        // Also fails when a file was added to the prefix, which the loop above would not notice: a
        // file the manifest does not list ends self-management.
        EXPECT_TRUE(is_self_managed(prefix));
        expect_nothing_beside_prefix();
        // "outside" is where the escaping members of the unsafe archives would land.
        EXPECT_FALSE(fs::exists(root / "outside"));
    }
    void expect_nothing_beside_prefix() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "opt")) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"tesk"}) << "the staging folder is removed";
    }

    // old-only is missing from the new release, which shows whether an update replaces the tree or
    // merely writes over it.
    const Files old_files = {{"bin/tesk", "#!/bin/sh\necho 1.14.4\n"},
                             {"share/tesk/old-only", "gone after the update"}};
    const Files new_files = release_files("1.14.5");
    KeyPair release_key;
    fs::path root, prefix;
    // Guards archive_ and signature_, which the tests set and the host's handlers read.
    std::mutex mutex;
    std::string archive_, signature_;
    // Declared last and so destroyed first: its handlers use the mutex and the strings above,
    // which have to outlive it.
    FakeHttpServer host;
};

TEST_F(UpdateInstallerTest, GoodArchiveReplacesTheInstallationAndLeavesNothingBeside) {
    // Left by an installation that was killed half way.
    fs::create_directories(root / "opt/tesk.update-Ab12Cd/tesk/bin");
    serve(release_archive(new_files));
    EXPECT_EQ(install(), prefix / "bin/tesk");
    for (const auto& [path, content] : new_files) EXPECT_EQ(read(prefix / path), content) << path;
    // The new tree takes the place of the old one, so a file that only the old release had must be
    // gone.
    EXPECT_FALSE(fs::exists(prefix / "share/tesk/old-only"));
    EXPECT_EQ(read(prefix / "share/tesk/install-manifest"), manifest_of(new_files));
    expect_nothing_beside_prefix();
    // Executable, but the setuid bit the archive asked for is dropped.
    const auto permissions = fs::status(prefix / "bin/tesk").permissions();
    EXPECT_EQ(permissions & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(permissions & fs::perms::set_uid, fs::perms::none);
    EXPECT_TRUE(is_self_managed(prefix)) << "the new tree can be updated in turn";
}

// Hosts that never end their answer: the archive stops at its ceiling and
// the signature after 64 bytes, each well before the download time-out.
TEST_F(UpdateInstallerTest, EndlessArchiveOrSignatureStopsAtItsLimit) {
    serve(release_archive(new_files));
    for (const char* path : {"/cdn/Tesk.tar.gz", "/cdn/Tesk.tar.gz.sig"}) {
        // True for the archive only, as the other path ends in .sig.
        const bool archive = std::string_view(path).ends_with(".gz");
        host.route("GET", path, [](const HttpRequest&) {
            HttpReply reply = HttpReply::text(200, std::string(1 << 20, 'z'));
            reply.endless = true;
            return reply;
        });
        UpdateInstallerOptions made = options();
        // The longer time-out makes sure that it is the size limit, and not the clock, that ends
        // the download.
        made.timeouts = {5, 60};
        made.max_archive_bytes = 8 << 20;  // the 512 MiB of a release would only slow the test
        UpdateInstaller installer(made);
        const auto started = std::chrono::steady_clock::now();
        try {
            install(installer);
            ADD_FAILURE() << path << " installed";
        } catch (const UpdateError& error) {
            // 8 << 20 is the 8388608 in the message, so the text proves that the ceiling set above
            // was used.
            EXPECT_STREQ(error.what(), archive ? "Download too large (over 8388608 bytes), likely not an update archive"
                                               : "The update's signature is not a valid signature");
        }
        // Half of the 60 allowed above: a download that ended by time-out would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << path;
        expect_untouched();
        // Puts the normal answer back, so that in the second round the archive is good and only
        // the signature never ends.
        host.route("GET", path, [this, archive](const HttpRequest&) {
            return HttpReply::text(200, archive ? served_archive() : served_signature());
        });
    }
}

// The file comes from wherever the backend's redirect points: that must be
// https (or, for these loopback tests, the loopback host itself).
TEST_F(UpdateInstallerTest, RedirectToPlainHttpElsewhereIsRefused) {
    serve(release_archive(new_files));
    host.route("GET", "/functions/v1/download-linux", [](const HttpRequest&) {
        return HttpReply::redirect(302, "http://downloads.example/Tesk.tar.gz?token=secret");
    });
    try {
        install();
        FAIL() << "installed from an insecure address";
    } catch (const UpdateError& error) {
        // The expected address stops before the question mark: the query, which may carry a token,
        // stays out of the message.
        EXPECT_STREQ(error.what(),
                     "Download server redirected to an address that is not secure: "
                     "http://downloads.example/Tesk.tar.gz");
    }
    expect_untouched();
}

TEST_F(UpdateInstallerTest, DownloadsThatAreNoArchiveAreRefused) {
    // The padding takes the page past the size check, so that its content is what gets it refused.
    const std::string html = "<!DOCTYPE html><html>" + std::string(MIN_UPDATE_BYTES, ' ');
    const struct {
        const char* what;
        std::string body;
        const char* message;
    } cases[] = {
        {"one byte short", random_bytes(MIN_UPDATE_BYTES - 1),
         "Download too small (999999 bytes), likely not an update archive"},
        {"an HTML page", html, "Downloaded file is not a valid update archive (appears to be text/HTML)"},
        {"a JSON error", "{\"error\": \"" + std::string(MIN_UPDATE_BYTES, 'x') + "\"}",
         "Downloaded file is not a valid update archive (appears to be text/HTML)"},
    };
    for (const auto& bad : cases) {
        // Each body gets a valid signature, so the refusal cannot be put down to a bad one.
        serve(bad.body);
        try {
            install();
            ADD_FAILURE() << bad.what << " was installed";
        } catch (const UpdateError& error) {
            EXPECT_STREQ(error.what(), bad.message) << bad.what;
        }
        expect_untouched();
    }
    // The bound is inclusive: 1000000 bytes pass where 999999 were refused above.
    EXPECT_NO_THROW(check_update_archive_bytes(random_bytes(MIN_UPDATE_BYTES))) << "a million bytes are enough";
}

TEST_F(UpdateInstallerTest, AnAddressThatDoesNotRedirectIsRefused) {
    serve(release_archive(new_files));
    // The body is a good, signed archive, so the only thing wrong is that it comes directly and
    // not through a redirect.
    host.route("GET", "/functions/v1/download-linux",
               [this](const HttpRequest&) { return HttpReply::text(200, served_archive()); });
    EXPECT_THROW(
        {
            try {
                install();
            } catch (const UpdateError& error) {
                EXPECT_STREQ(error.what(), "Download server did not return a redirect URL");
                // Thrown again so that EXPECT_THROW sees it; the inner catch is only there to
                // compare the text.
                throw;
            }
        },
        UpdateError);
    host.route("GET", "/functions/v1/download-linux", [](const HttpRequest&) { return HttpReply::text(404, "no"); });
    EXPECT_THROW(install(), UpdateError);
    expect_untouched();
}

TEST_F(UpdateInstallerTest, ArchivesWithoutAValidSignatureAreNotInstalled) {
    const std::string archive = release_archive(new_files);
    std::string flipped = release_key.sign(archive);
    // Flips one bit and keeps the length at 64 bytes, so a check of the length alone would let it
    // through.
    flipped[10] ^= 1;
    const KeyPair other_key;
    const struct {
        const char* what;
        std::string signature;
    } cases[] = {
        {"a damaged signature", flipped},
        {"another key's signature", other_key.sign(archive)},
        {"a signature of another archive", release_key.sign(release_archive(release_files("1.14.6")))},
        {"a truncated signature", release_key.sign(archive).substr(0, 63)},
    };
    for (const auto& bad : cases) {
        // The archive is the same good one in each round; only the signature differs.
        serve(archive, bad.signature);
        EXPECT_THROW(install(), UpdateError) << bad.what;
        expect_untouched();
    }
}

TEST_F(UpdateInstallerTest, UnsafeArchivesAreRefusedBeforeAnythingLeavesTheirFolder) {
    // The first case aims here too. From the staging folder in opt, tesk/../../../outside goes
    // into tesk, back to the staging folder, up to opt, up to root, and ends at root/outside.
    const std::string outside = (root / "outside").string();
    const struct {
        const char* what;
        Entry entry;
        // A fragment to look for, as the full message may also name the member.
        const char* refusal;
    } cases[] = {
        {"a parent folder step", {"tesk/../../../outside", "escaped"}, "unsafe path"},
        {"an absolute path", {outside, "escaped"}, "unsafe path"},
        {"a file beside the top folder", {"other/file", "stray"}, "outside its folder"},
        {"a link pointing outside", {"tesk/share/link", "", AE_IFLNK, "../../../outside"}, "symbolic link"},
        {"an absolute link", {"tesk/share/link", "", AE_IFLNK, outside}, "symbolic link"},
        {"a hard link to a system file", {"tesk/share/passwd", "", AE_IFREG, "/etc/passwd"}, "link pointing outside"},
        {"a FIFO", {"tesk/share/fifo", "", AE_IFIFO}, "special file"},
        {"a device node", {"tesk/share/disk", "", AE_IFBLK}, "special file"},
    };
    for (const auto& bad : cases) {
        // The unsafe member comes first, then a file that would land through it.
        serve(release_archive(new_files, {bad.entry, {"tesk/share/link/written", "through the link"}}));
        try {
            install();
            ADD_FAILURE() << bad.what << " was installed";
        } catch (const UpdateError& error) {
            EXPECT_NE(std::string(error.what()).find(bad.refusal), std::string::npos)
                << bad.what << ": " << error.what();
        }
        expect_untouched();
    }
}

// Each link stays inside the tree when read as text, but followed, "up" is
// the tree itself and "up/.." the folder above it.
TEST_F(UpdateInstallerTest, AChainOfLinksThatLeadsOutIsRefused) {
    // From tesk/share/tesk, ../../ reaches tesk. Read as text, up/.. then cancels out and stays
    // there; followed on disk, up is tesk itself and .. leaves it.
    serve(release_archive(new_files, {{"tesk/up", "", AE_IFLNK, "."},
                                      {"tesk/share/tesk/out", "", AE_IFLNK, "../../up/.."}}));
    try {
        install();
        ADD_FAILURE() << "installed a link out of the tree";
    } catch (const UpdateError& error) {
        // The message names the first link, although its target "." lies inside the tree: a link
        // is refused without regard to where it points.
        EXPECT_STREQ(error.what(), "The update archive holds a symbolic link: tesk/up");
    }
    expect_untouched();
}

TEST_F(UpdateInstallerTest, AnArchiveBeyondTheLimitsIsRefused) {
    serve(release_archive(new_files));
    // Each row breaks one limit and leaves the other roomy. The payload alone has 1100000 bytes
    // against 1000000 allowed, and three files plus the manifest make four against 3, even before
    // the top folder is counted.
    const struct {
        const char* what;
        UnpackLimits limits;
    } cases[] = {
        {"more bytes than allowed", {.max_bytes = 1000000, .max_entries = 100}},
        {"more files than allowed", {.max_bytes = 10000000, .max_entries = 3}},
    };
    for (const auto& bad : cases) {
        UpdateInstallerOptions bounded = options();
        bounded.limits = bad.limits;
        UpdateInstaller installer(bounded);
        EXPECT_THROW(install(installer), UpdateError) << bad.what;
        expect_untouched();
    }
}

TEST_F(UpdateInstallerTest, ATreeThatDoesNotMatchItsManifestIsRefused) {
    // The extra member is packed and signed but has no line in the manifest, so only the
    // comparison of tree and manifest can find it.
    const std::string archive = release_archive(new_files, {{"tesk/share/tesk/unlisted", "not in the manifest"}});
    serve(archive);
    EXPECT_THROW(install(), UpdateError) << "a file the manifest does not list";
    expect_untouched();

    std::vector<Entry> entries = {{"tesk", "", AE_IFDIR, "", 0755},
                                  {"tesk/bin/tesk", "changed after signing the list"},
                                  {"tesk/share/tesk/payload.bin", new_files[1].second},
                                  {"tesk/share/tesk/install-manifest", manifest_of(new_files)}};
    serve(make_archive(entries));
    EXPECT_THROW(install(), UpdateError) << "a file whose digest differs";
    expect_untouched();
}

// A signed archive the backend names is still refused unless its own
// version, covered by the manifest, is newer than the running one.
TEST_F(UpdateInstallerTest, OnlyANewerVersionIsInstalled) {
    Files unversioned = new_files;
    // Removes share/tesk/VERSION, so neither the archive nor the manifest made from this list has
    // it.
    unversioned.erase(unversioned.begin() + 1);
    // The same list without a version file. Its archive gets VERSION as an extra member instead,
    // which the manifest does not cover; if its 9.0 were believed, it would pass as newer.
    Files unlisted_version = unversioned;
    const struct {
        const char* what;
        std::string archive;
        const char* refusal;
    } cases[] = {
        {"the running version", release_archive(release_files("1.14.4")),
         "The update's version 1.14.4 is not newer than the running 1.14.4"},
        {"an older version", release_archive(release_files("1.13.9")),
         "The update's version 1.13.9 is not newer than the running 1.14.4"},
        {"a shorter, older version", release_archive(release_files("1.14")),
         "The update's version 1.14 is not newer than the running 1.14.4"},
        {"no version file", release_archive(unversioned), "The update names no version"},
        {"a version that is no version", release_archive(release_files("latest")),
         "The update's version \"latest\" is not a version"},
        {"a version file the manifest does not cover",
         release_archive(unlisted_version, {{"tesk/share/tesk/VERSION", "9.0\n"}}),
         "The update holds a file its install manifest does not list: share/tesk/VERSION"},
    };
    for (const auto& old : cases) {
        serve(old.archive);
        try {
            install();
            ADD_FAILURE() << old.what << " was installed";
        } catch (const UpdateError& error) {
            // The whole text is compared, to show that each archive fails for its own reason and
            // not at an earlier check.
            EXPECT_STREQ(error.what(), old.refusal) << old.what;
        }
        expect_untouched();
    }
}

TEST_F(UpdateInstallerTest, ASecondInstallationWhileOneRunsIsRefused) {
    serve(release_archive(new_files));
    std::promise<void> release;
    // A shared_future can be copied into the handler along with the lambda; a plain future can
    // only be moved.
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> downloading;
    host.route("GET", "/cdn/Tesk.tar.gz", [&, released](const HttpRequest&) {
        // A promise takes one value only, so this handler counts on a single request for the
        // archive. The second installation must be refused before it downloads anything.
        downloading.set_value();
        released.wait();
        return HttpReply::text(200, served_archive());
    });
    UpdateInstaller installer(options());
    auto first = std::async(std::launch::async, [&] { return install(installer); });
    // Waits until the first installation is held in its download, so the second one surely meets
    // it running.
    downloading.get_future().wait();
    // Both calls use the same installer object, and the refusal has its own exception type.
    EXPECT_THROW(install(installer), UpdateBusyError);
    // Has to come before first.get(): the first installation waits for the host, and the host for
    // this promise.
    release.set_value();
    EXPECT_EQ(first.get(), prefix / "bin/tesk");
    EXPECT_EQ(read(prefix / "bin/tesk"), new_files[0].second);
}

TEST_F(UpdateInstallerTest, OnlyATreeOfTesksOwnIsSelfManaged) {
    EXPECT_TRUE(is_self_managed(prefix));
    EXPECT_FALSE(is_self_managed(root / "nowhere"));
    // A prefix other programs share (~/.local, /usr/local) holds files Tesk's
    // manifest does not list.
    write(prefix / "bin/other-program", "not Tesk's");
    EXPECT_FALSE(is_self_managed(prefix));
    fs::remove(prefix / "bin/other-program");
    fs::remove(prefix / "share/tesk/install-manifest");
    EXPECT_FALSE(is_self_managed(prefix));
    // A good, signed, newer archive does not help: without a manifest the prefix is refused and
    // the old program stays.
    serve(release_archive(new_files));
    EXPECT_THROW(install(), UpdateError);
    EXPECT_EQ(read(prefix / "bin/tesk"), old_files[0].second);
}

// A process installing the update is killed at each step; the prefix then
// runs as the old version or the new one, whole, and the next installation
// clears what the killed one left beside it.
TEST_F(UpdateInstallerTest, AKillAtAnyStepLeavesTheOldOrTheNewInstallationWhole) {
    // The probe is a program of its own, because SIGKILL would take the test down with it.
    // TESK_BUILD_DIR must be set for it to be found.
    const fs::path probe = fs::path(std::getenv("TESK_BUILD_DIR")) / "tests/maintenance/update_install_probe";
    const fs::path archive = root / "Tesk.tar.gz";
    write(archive, release_archive(new_files));
    // The exchange is the turning point: killed at synced or before, the old version must run, and
    // from exchanged on the new one. Occurrence 3 of file_unpacked lets two files pass and kills
    // at the third.
    const struct {
        const char* step;
        int occurrence;
        const char* version_after;
    } kills[] = {
        {"staging_made", 1, "1.14.4"}, {"file_unpacked", 1, "1.14.4"}, {"file_unpacked", 3, "1.14.4"},
        {"unpacked", 1, "1.14.4"},     {"verified", 1, "1.14.4"},      {"synced", 1, "1.14.4"},
        {"exchanged", 1, "1.14.5"},    {"cleaned", 1, "1.14.5"},
    };
    for (const auto& kill : kills) {
        SCOPED_TRACE(std::string(kill.step) + " #" + std::to_string(kill.occurrence));
        // The round before ended with the new version installed, so each round builds the old one
        // afresh.
        fs::remove_all(root / "opt");
        for (const auto& [path, content] : old_files) write(prefix / path, content);
        write(prefix / "share/tesk/install-manifest", manifest_of(old_files));
        // write() makes files without an execute bit, and the old program is run below when the
        // kill comes before the exchange.
        fs::permissions(prefix / "bin/tesk", fs::perms::owner_all);

        const int status = run({probe, archive, prefix, "1.14.4", kill.step, std::to_string(kill.occurrence)});
        // Any other status means the probe ended without reaching the step, and then the checks
        // below would prove nothing about a kill.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        const fs::path said = root / "version.txt";
        EXPECT_EQ(run({prefix / "bin/tesk", "--version"}, said), 0);
        EXPECT_EQ(read(said), std::string(kill.version_after) + "\n");
        EXPECT_NO_THROW(check_install_manifest(prefix)) << "every file of one version, none of the other";
        EXPECT_TRUE(is_self_managed(prefix));

        // Run through: the new version, and nothing left beside it.
        const int again = run({probe, archive, prefix, "1.14.4", "none", "0"});
        if (std::string(kill.version_after) == "1.14.4") {
            EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0);
        }
        EXPECT_EQ(read(prefix / "bin/tesk"), new_files[0].second);
        expect_nothing_beside_prefix();
    }
}

// A filesystem that cannot exchange two folders (here a cgroup hierarchy of
// its own, whose kernfs refuses every rename flag) gets no update at all.
TEST(UpdateStaging, AFilesystemWithoutAnAtomicExchangeIsRefused) {
    const fs::path mount_point = tesk::testing::make_temp_dir("tesk-kernfs");
    // Mounting takes root, so an ordinary test run skips here once the unused folder is removed.
    if (mount("cgroup", mount_point.c_str(), "cgroup", 0, "none,name=tesk-update-test") != 0) {
        fs::remove(mount_point);
        GTEST_SKIP() << "cannot mount a cgroup hierarchy (root is needed): " << std::strerror(errno);
    }
    try {
        // The refusal is expected from the constructor, before any archive is involved.
        const StagingFolder staging(mount_point / "tesk");
        ADD_FAILURE() << "staged on a filesystem without RENAME_EXCHANGE";
    } catch (const UpdateError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot be replaced in one step on its filesystem"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("install the update from the download page"), std::string::npos);
    }
    // Cgroup folders hold control files that only rmdir takes away with them.
    for (const auto& entry : fs::directory_iterator(mount_point)) {
        // Only folders are removed by hand; inner ones go first, since rmdir refuses a folder that
        // still has folders in it.
        if (!entry.is_directory()) continue;
        for (const auto& inner : fs::directory_iterator(entry.path())) {
            if (inner.is_directory()) rmdir(inner.path().c_str());
        }
        rmdir(entry.path().c_str());
    }
    // MNT_DETACH takes the mount out of the tree at once even if it is still in use, which leaves
    // a plain empty folder to remove.
    umount2(mount_point.c_str(), MNT_DETACH);
    fs::remove(mount_point);
}

TEST(UpdateKey, ParsesOnlyARawKeyInBase64) {
    const KeyPair pair;
    const UpdatePublicKey raw = pair.public_key();
    // Base64 turns 32 bytes into 44 characters, four for every three bytes or part of them, with
    // one = at the end.
    std::string base64(44, '\0');
    // Also writes a zero byte after the 44 characters, which falls on the string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), raw.data(), raw.size());
    EXPECT_EQ(parse_update_key(base64), raw);
    EXPECT_EQ(parse_update_key(""), std::nullopt);
    // Without the closing = the length is 43, and the key is refused, not padded.
    EXPECT_EQ(parse_update_key(base64.substr(0, 43)), std::nullopt);
    // Has the right length and padding but characters outside the base64 alphabet.
    EXPECT_EQ(parse_update_key(std::string(43, '!') + "="), std::nullopt);
}

}  // namespace
}  // namespace tesk::maintenance
