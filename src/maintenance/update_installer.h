#pragma once
// Installing a downloaded update over a self-managed installation: the signed
// release archive is fetched, its signature checked against the release key,
// unpacked into a folder beside the prefix (same filesystem), checked against
// its manifest and its version, flushed to disk, and swapped with the prefix
// in one atomic exchange. Whenever the process dies, the prefix holds either
// the whole old tree or the whole new one. Any thread; one installation at a
// time per installer.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "maintenance/update_archive.h"
#include "maintenance/update_download.h"
#include "maintenance/update_signature.h"

namespace tesk::maintenance {

// The prefix of the installation whose executable is `executable`
// (<prefix>/bin/tesk).
std::filesystem::path installation_prefix(const std::filesystem::path& executable);

// Whether Tesk may replace the installation at `prefix`: a folder of its own
// that holds INSTALL_MANIFEST and nothing the manifest does not list, so that
// no tree other programs share (~/.local, /usr…) is ever moved.
bool is_self_managed(const std::filesystem::path& prefix);

// The points an installation passes, in order, for tests that end the
// process at each of them. file_unpacked comes once per member written.
enum class InstallStep {
    staging_made,   // the empty staging folder beside the prefix exists
    file_unpacked,  // one more member of the archive is on disk
    unpacked,       // the whole tree is in the staging folder
    verified,       // manifest and version checked
    synced,         // the new tree is flushed to disk
    exchanged,      // the prefix holds the new tree, the staging folder the old
    cleaned,        // the old tree is gone
};
using InstallStepHook = std::function<void(InstallStep)>;

struct InstallArchiveOptions {
    UnpackLimits limits;
    // The version running now; an archive must hold a newer one.
    std::string running_version;
    // Called at each step; empty in the application.
    InstallStepHook on_step;
};

// Where the new tree is prepared: a fresh folder "<prefix>.update-XXXXXX"
// beside the prefix, so that the exchange stays on one filesystem. Throws
// UpdateError when the folder cannot be made, or when the filesystem cannot
// exchange two folders atomically (the update is then refused rather than
// replacing the prefix in more than one step).
class StagingFolder {
  public:
    explicit StagingFolder(const std::filesystem::path& prefix);
    ~StagingFolder();  // removes the folder and whatever is left in it
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Removes staging folders that an installation cut short left beside `prefix`.
void remove_stale_staging(const std::filesystem::path& prefix);

// Installs the release archive `archive` (already checked against its
// signature) over `prefix` through `staging`; returns the new executable.
// Throws UpdateError with the prefix untouched.
std::filesystem::path install_archive(const std::string& archive, const std::filesystem::path& prefix,
                                      const StagingFolder& staging, const InstallArchiveOptions& options);

struct UpdateInstallerOptions {
    UpdatePublicKey public_key{};
    UpdateDownloadTimeouts timeouts;
    UnpackLimits limits;
    // The largest archive downloaded (held in memory); tests lower it.
    std::size_t max_archive_bytes = MAX_UPDATE_ARCHIVE_BYTES;
    // The version running now (VERSION when empty); tests set their own.
    std::string running_version;
};

class UpdateInstaller {
  public:
    explicit UpdateInstaller(UpdateInstallerOptions options);

    // Downloads the archive at `archive_url` and its signature, and installs
    // it over `prefix`; returns the new executable. `on_installing` runs once
    // the download is checked, before anything is unpacked. Throws
    // UpdateError (nothing changed) or the network's errors; UpdateBusyError
    // at once while another installation runs.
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
