#pragma once
// Unpacking a release archive safely and checking the tree it holds against
// its own install manifest. Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tesk::maintenance {

// The archive's single top folder, which holds the installed tree.
inline constexpr const char* UPDATE_TOP_FOLDER = "tesk";
// Where an installed tree lists the SHA-256 of every file it holds
// (sha256sum's format, paths relative to the tree).
inline constexpr const char* INSTALL_MANIFEST = "share/tesk/install-manifest";
// The version of the tree, one line of dot-separated numbers; the manifest
// lists it like every other file, so the signature covers it.
inline constexpr const char* TREE_VERSION_FILE = "share/tesk/VERSION";

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t{1} << 30;  // of all files together; an installation is tens of MB
    std::uint64_t max_entries = 100000;
};

// Unpacks the gzip'ed tar `archive` into the empty folder `into` and returns
// the path of its top folder; `on_member` runs after each member written.
// Refuses (UpdateError) absolute names, "..", symbolic links (a release
// holds none, and a chain of them can lead anywhere), hard links to members
// outside the tree, device nodes, FIFOs and sockets, and archives beyond the
// limits; files lose setuid, setgid and sticky bits and write access for
// others.
std::filesystem::path unpack_update_archive(const std::string& archive, const std::filesystem::path& into,
                                            const UnpackLimits& limits = {},
                                            const std::function<void()>& on_member = {});

// Throws UpdateError unless `tree` holds its INSTALL_MANIFEST, every file the
// manifest names has its SHA-256, and the tree holds no other file and no
// symbolic link.
void check_install_manifest(const std::filesystem::path& tree);

// The first line of the tree's TREE_VERSION_FILE; throws UpdateError when
// there is none.
std::string read_tree_version(const std::filesystem::path& tree);

}  // namespace tesk::maintenance
