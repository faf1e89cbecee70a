#include "maintenance/update_installer.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>

#include "core/logging.h"

namespace tesk::maintenance {
namespace fs = std::filesystem;
namespace {

auto logger() {
    static auto instance = logging::get("maintenance");
    return instance;
}

// A folder only this user can enter (mkdtemp makes it 0700 under a name no
// one can guess or take first), removed with everything in it at the end.
class PrivateFolder {
  public:
    explicit PrivateFolder(const fs::path& root) {
        std::string name = ((root.empty() ? fs::temp_directory_path() : root) / "tesk_update-XXXXXX").string();
        if (!mkdtemp(name.data())) {
            throw UpdateError("Could not create a download folder: " + std::generic_category().message(errno));
        }
        path_ = name;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

}  // namespace

fs::path installation_prefix(const fs::path& executable) {
    return executable.parent_path().parent_path();
}

bool is_self_managed(const fs::path& prefix) {
    std::ifstream manifest(prefix / INSTALL_MANIFEST);
    if (!manifest) return false;
    std::set<fs::path> listed{INSTALL_MANIFEST};
    for (std::string line; std::getline(manifest, line);) {
        if (line.size() > 66) listed.insert(line.substr(66));
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(prefix, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) continue;
        if (!it->is_symlink() && !listed.contains(it->path().lexically_relative(prefix))) return false;
    }
    return !ec;
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void replace_installation(const fs::path& tree, const fs::path& prefix, const CopyTree& copy) {
    const fs::path backup = with_suffix(prefix, UPDATE_BACKUP_SUFFIX);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(backup))) {
        // Left by an update that was cut short; anything else there is not ours.
        if (!is_self_managed(backup))
            throw UpdateError("Could not create backup at " + backup.string() + ": it exists");
        fs::remove_all(backup, ec);
    }
    fs::rename(prefix, backup, ec);
    if (ec) {
        // Copying over the installation without a way back could leave it
        // half old and half new, so no backup means no installation.
        logger()->warn("Could not create backup at {}", backup.string());
        throw UpdateError("Could not create backup at " + backup.string() + ": " + ec.message());
    }
    try {
        copy(tree, prefix);
    } catch (const std::exception& error) {
        fs::remove_all(prefix, ec);
        fs::rename(backup, prefix, ec);
        if (ec) logger()->error("Could not restore {} from {}: {}", prefix.string(), backup.string(), ec.message());
        throw UpdateError(std::string("Failed to copy update: ") + error.what());
    }
    fs::remove_all(backup, ec);
}

UpdateInstaller::UpdateInstaller(UpdateInstallerOptions options) : options_(std::move(options)) {}

fs::path UpdateInstaller::install(const std::string& archive_url, const fs::path& prefix,
                                  const std::function<void()>& on_installing) {
    std::unique_lock lock(installing_, std::try_to_lock);
    if (!lock.owns_lock()) throw UpdateBusyError();
    if (!is_self_managed(prefix)) throw UpdateError("Tesk does not manage the installation at " + prefix.string());

    const std::string archive = download_update_archive(archive_url, options_.timeouts, options_.max_archive_bytes);
    const std::string signature = download_update_signature(archive_url, options_.timeouts);
    logger()->info("Downloaded update archive: {} bytes", archive.size());
    if (!signature_valid(archive, signature, options_.public_key)) {
        throw UpdateError("The update is not signed with Tesk's release key");
    }
    if (on_installing) on_installing();

    const PrivateFolder folder(options_.temp_root);
    const fs::path tree = unpack_update_archive(archive, folder.path() / "unpacked", options_.limits);
    check_install_manifest(tree);
    replace_installation(tree, prefix, options_.copy);
    return prefix / "bin/tesk";
}

}  // namespace tesk::maintenance
