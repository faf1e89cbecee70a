#pragma once
// Unpacking a release archive safely and checking the tree it holds against
// its own install manifest. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tesk::maintenance {

// The archive's single top folder, which holds the installed tree.
inline constexpr const char* UPDATE_TOP_FOLDER = "tesk";
// Where an installed tree lists the SHA-256 of every file it holds
// (sha256sum's format, paths relative to the tree).
inline constexpr const char* INSTALL_MANIFEST = "share/tesk/install-manifest";

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t{1} << 30;  // of all files together; an installation is tens of MB
    std::uint64_t max_entries = 100000;
};

// Unpacks the gzip'ed tar `archive` into the empty folder `into` and returns
// the path of its top folder. Refuses (UpdateError) absolute names, "..",
// links that point outside the tree, device nodes, FIFOs and sockets, and
// archives beyond the limits; files lose setuid, setgid and sticky bits and
// write access for others.
std::filesystem::path unpack_update_archive(const std::string& archive, const std::filesystem::path& into,
                                            const UnpackLimits& limits = {});

// Throws UpdateError unless `tree` holds its INSTALL_MANIFEST, every file the
// manifest names has its SHA-256, and the tree holds no other file.
void check_install_manifest(const std::filesystem::path& tree);

}  // namespace tesk::maintenance
