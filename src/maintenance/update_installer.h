#pragma once
// Installing a downloaded update over a self-managed installation: the signed
// release archive is fetched into a private folder, its signature checked
// against the release key, unpacked, checked against its manifest, and copied
// over the installation's prefix with a backup to roll back to. Any thread;
// one installation at a time per installer.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "maintenance/update_archive.h"
#include "maintenance/update_download.h"
#include "maintenance/update_signature.h"

namespace tesk::maintenance {

// The suffix of the backup made beside the prefix while it is replaced.
inline constexpr const char* UPDATE_BACKUP_SUFFIX = ".bak";

// The prefix of the installation whose executable is `executable`
// (<prefix>/bin/tesk).
std::filesystem::path installation_prefix(const std::filesystem::path& executable);

// Whether Tesk may replace the installation at `prefix`: a folder of its own
// that holds INSTALL_MANIFEST and nothing the manifest does not list, so that
// no tree other programs share (~/.local, /usr…) is ever moved.
bool is_self_managed(const std::filesystem::path& prefix);

// Copies a whole tree to a path that does not exist yet; throws on failure.
using CopyTree = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the folder `prefix` by a copy of `tree`: the prefix moves to
// <prefix>.bak, the tree is copied in, and the backup is removed; when the
// copy fails the partial copy is removed, the backup moved back and
// UpdateError "Failed to copy update: …" thrown.
void replace_installation(const std::filesystem::path& tree, const std::filesystem::path& prefix,
                          const CopyTree& copy = copy_tree);

struct UpdateInstallerOptions {
    UpdatePublicKey public_key{};
    UpdateDownloadTimeouts timeouts;
    UnpackLimits limits;
    // The largest archive downloaded (held in memory); tests lower it.
    std::size_t max_archive_bytes = MAX_UPDATE_ARCHIVE_BYTES;
    CopyTree copy = copy_tree;
    // Where the private download folders are made; the system's temporary
    // folder when empty.
    std::filesystem::path temp_root;
};

class UpdateInstaller {
  public:
    explicit UpdateInstaller(UpdateInstallerOptions options);

    // Downloads the archive at `archive_url` and its signature, and installs
    // it over `prefix`; returns the new executable. `on_installing` runs once
    // the download is checked, before anything is unpacked. Throws
    // UpdateError (nothing changed, or rolled back) or the network's errors;
    // UpdateBusyError at once while another installation runs.
    std::filesystem::path install(const std::string& archive_url, const std::filesystem::path& prefix,
                                  const std::function<void()>& on_installing = {});

  private:
    const UpdateInstallerOptions options_;
    std::mutex installing_;
};

class UpdateBusyError : public UpdateError {
  public:
    UpdateBusyError() : UpdateError("An update is already being installed") {}
};

}  // namespace tesk::maintenance
