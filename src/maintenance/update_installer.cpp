/*
 * Replaces an installed tree with a newer signed one by swapping two folders.
 * UpdateInstaller::install takes the lock, checks the prefix, clears old staging folders, makes a
 * new one, then downloads and verifies the archive in memory. install_archive unpacks it into
 * staging, checks manifest and version, flushes it and exchanges it with the prefix. Up to the
 * exchange an error leaves the prefix as it was, and the StagingFolder destructor removes what was
 * unpacked.
 */
#include "maintenance/update_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "core/logging.h"
#include "core/version.h"
#include "maintenance/update_check.h"

namespace tesk::maintenance {
namespace fs = std::filesystem;
namespace {

auto logger() {
    static auto instance = logging::get("maintenance");
    return instance;
}

// StagingFolder builds its name from this and remove_stale_staging searches by it, so both must
// use it: /opt/tesk gives "tesk.update-".
std::string staging_prefix_of(const fs::path& prefix) {
    return prefix.filename().string() + ".update-";
}

// Both paths must exist on one filesystem. On failure errno is left for the caller's message.
bool exchange(const fs::path& a, const fs::path& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

void sync_path(const fs::path& path, int flags) {
    const int fd = open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UpdateError("Could not open " + path.string() + ": " + std::generic_category().message(errno));
    const int status = fsync(fd);
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(fd);
    if (status != 0) throw UpdateError("Could not flush " + path.string() + ": " + std::generic_category().message(error));
}

// The exchange can reach the disk before the files' contents do; a power cut
// then would leave a prefix of empty files. Everything is flushed first.
void sync_tree(const fs::path& tree) {
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        // Opening a link would flush its target, not the link.
        if (entry.is_symlink()) continue;
        sync_path(entry.path(), entry.is_directory() ? O_DIRECTORY : 0);
    }
    // The iterator does not yield the root itself, so its own entries are flushed here.
    sync_path(tree, O_DIRECTORY);
}

// Calling an empty std::function would throw, so the hook is tested first.
void step(const InstallArchiveOptions& options, InstallStep reached) {
    if (options.on_step) options.on_step(reached);
}

void check_version(const fs::path& tree, const std::string& running) {
    const std::string version = read_tree_version(tree);
    // is_newer would refuse {0} as well, since no version is smaller; this test gives the clearer
    // message. A tree that really says "0" is refused here too.
    if (parse_version(version) == std::vector<long long>{0}) {
        throw UpdateError("The update's version \"" + version + "\" is not a version");
    }
    if (!is_newer(version, running)) {
        throw UpdateError("The update's version " + version + " is not newer than the running " + running);
    }
}

}  // namespace

// Works on the text alone: /opt/tesk/bin/tesk gives /opt/tesk, and links are not resolved.
fs::path installation_prefix(const fs::path& executable) {
    return executable.parent_path().parent_path();
}

bool is_self_managed(const fs::path& prefix) {
    std::ifstream manifest(prefix / INSTALL_MANIFEST);
    if (!manifest) return false;
    // The manifest itself is put in by hand, so that it does not count as a foreign file below.
    std::set<fs::path> listed{INSTALL_MANIFEST};
    for (std::string line; std::getline(manifest, line);) {
        // A line is 64 hex digits, two separator characters, then the path, which therefore starts
        // at index 66; shorter lines name nothing.
        if (line.size() > 66) listed.insert(line.substr(66));
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Plain folders are not listed and pass, but a link to a folder must be listed like a
        // file.
        if (it->is_directory() && !it->is_symlink()) continue;
        if (!listed.contains(it->path().lexically_relative(prefix))) return false;
    }
    // An iteration error ends the loop early; a tree seen only in part must not count as
    // self-managed.
    return !ec;
}

StagingFolder::StagingFolder(const fs::path& prefix) {
    std::string name = (prefix.parent_path() / (staging_prefix_of(prefix) + "XXXXXX")).string();
    // mkdtemp: 0700, under a name no one can guess or take first.
    if (!mkdtemp(name.data())) {
        throw UpdateError("Could not create a folder beside " + prefix.string() + ": " +
                          std::generic_category().message(errno));
    }
    path_ = name;
    // Without an atomic exchange the prefix would be missing or half written
    // for a moment; an update is not worth that risk.
    std::error_code ec;
    // Two empty folders try out the exchange before anything is downloaded.
    fs::create_directory(path_ / "a", ec);
    if (!ec) fs::create_directory(path_ / "b", ec);
    if (ec || !exchange(path_ / "a", path_ / "b")) {
        // The reason is read before remove_all, which overwrites ec and may change errno. The
        // removal is explicit because the destructor does not run when a constructor throws.
        const std::string reason = ec ? ec.message() : std::generic_category().message(errno);
        fs::remove_all(path_, ec);
        throw UpdateError("The folder of " + prefix.string() +
                          " cannot be replaced in one step on its filesystem (" + reason +
                          "); install the update from the download page instead");
    }
    // The trial folders go again, since unpacking expects an empty folder.
    fs::remove(path_ / "a", ec);
    fs::remove(path_ / "b", ec);
}

// Errors are dropped, as a destructor must not throw; a folder left behind is picked up by
// remove_stale_staging at a later installation.
StagingFolder::~StagingFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Must run before this installation makes its own StagingFolder, whose name would match as well.
void remove_stale_staging(const fs::path& prefix) {
    const std::string start = staging_prefix_of(prefix);
    std::error_code ec;
    for (auto it = fs::directory_iterator(prefix.parent_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // mkdtemp fills in exactly six characters: "tesk.update-a1B2c3" matches,
        // "tesk.update-backup1" with seven does not.
        if (!name.starts_with(start) || name.size() != start.size() + 6) continue;
        if (it->is_symlink() || !it->is_directory()) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
        logger()->info("Removed {}, left by an update that was cut short", it->path().string());
    }
}

fs::path install_archive(const std::string& archive, const fs::path& prefix, const StagingFolder& staging,
                         const InstallArchiveOptions& options) {
    step(options, InstallStep::staging_made);
    const fs::path tree = unpack_update_archive(archive, staging.path(), options.limits,
                                                [&] { step(options, InstallStep::file_unpacked); });
    step(options, InstallStep::unpacked);
    check_install_manifest(tree);
    check_version(tree, options.running_version.empty() ? std::string(VERSION) : options.running_version);
    step(options, InstallStep::verified);
    sync_tree(tree);
    step(options, InstallStep::synced);
    // After success the path in `tree` names the old installation and `prefix` the new one.
    if (!exchange(tree, prefix)) {
        throw UpdateError("Could not put the update in place of " + prefix.string() + ": " +
                          std::generic_category().message(errno));
    }
    // The exchange itself must outlive a power cut before anything else goes.
    try {
        sync_path(prefix.parent_path(), O_DIRECTORY);
    } catch (const UpdateError& error) {
        // Only a warning: the new tree is already in place, and throwing would report a failure
        // with the prefix changed.
        logger()->warn("{}", error.what());
    }
    step(options, InstallStep::exchanged);
    std::error_code ec;
    // If this fails, the staging folder's destructor tries once more.
    fs::remove_all(tree, ec);  // the old installation now
    if (ec) logger()->warn("Could not remove the previous installation at {}: {}", tree.string(), ec.message());
    step(options, InstallStep::cleaned);
    return prefix / "bin/tesk";
}

UpdateInstaller::UpdateInstaller(UpdateInstallerOptions options) : options_(std::move(options)) {}

fs::path UpdateInstaller::install(const std::string& archive_url, const fs::path& prefix,
                                  const std::function<void()>& on_installing) {
    // A second caller gets UpdateBusyError at once instead of waiting; the lock is held until
    // install returns or throws.
    std::unique_lock lock(installing_, std::try_to_lock);
    if (!lock.owns_lock()) throw UpdateBusyError();
    if (!is_self_managed(prefix)) throw UpdateError("Tesk does not manage the installation at " + prefix.string());
    remove_stale_staging(prefix);
    // Before the download: a filesystem that cannot take the update refuses
    // it without fetching tens of megabytes first.
    const StagingFolder staging(prefix);

    const std::string archive = download_update_archive(archive_url, options_.timeouts, options_.max_archive_bytes);
    const std::string signature = download_update_signature(archive_url, options_.timeouts);
    logger()->info("Downloaded update archive: {} bytes", archive.size());
    // The signature covers the same in-memory bytes that install_archive unpacks, so no file on
    // disk can change between check and use.
    if (!signature_valid(archive, signature, options_.public_key)) {
        throw UpdateError("The update is not signed with Tesk's release key");
    }
    if (on_installing) on_installing();
    return install_archive(archive, prefix, staging, {options_.limits, options_.running_version, {}});
}

}  // namespace tesk::maintenance
