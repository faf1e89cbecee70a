/*
 * Unpacks a gzip-compressed tar held in memory into a folder and verifies the resulting tree.
 * Every member's name and type is checked before anything of it is written, while running totals
 * bound the number of members and the unpacked bytes. The tree it returns can then be passed to
 * the manifest check, which compares files and list in both directions, and to the version reader.
 * Refusals are thrown as UpdateError, and members written before a throw stay on disk.
 */
#include "maintenance/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>

#include "maintenance/update_download.h"
#include "net/sha256.h"

namespace tesk::maintenance {
namespace fs = std::filesystem;
namespace {

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A relative name of plain components, none of them "." or "..".
bool is_plain_relative(const fs::path& name) {
    if (name.empty() || name.is_absolute() || name.has_root_name()) return false;
    // Compares whole components, not substrings: "a/../b" is refused, while "a..b" is an ordinary
    // name.
    for (const fs::path& piece : name) {
        if (piece == ".." || piece == ".") return false;
    }
    return true;
}

// A member's name without the "./" a tar made with "." starts with, and
// without a trailing slash.
fs::path member_name(const char* raw) {
    // "././a/b/" becomes "a/b". A null name becomes empty and a lone "/" is kept;
    // is_plain_relative refuses both.
    std::string name = raw ? raw : "";
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();
    return name;
}

bool inside_top_folder(const fs::path& name) {
    // The first test must stay first: an empty path has no first component to dereference.
    return is_plain_relative(name) && *name.begin() == UPDATE_TOP_FOLDER;
}

void check_entry(archive_entry* entry, const fs::path& name) {
    const std::string shown = name.string();
    if (!is_plain_relative(name)) throw UpdateError("The update archive holds an unsafe path: " + shown);
    if (!inside_top_folder(name)) throw UpdateError("The update archive holds a file outside its folder: " + shown);
    // A hard link is judged by its target, which must lie in the same top folder, and returns
    // before the file type is looked at. The target is normalised just as it is when the link is
    // written.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        if (!inside_top_folder(member_name(hardlink))) {
            throw UpdateError("The update archive holds a link pointing outside it: " + shown);
        }
        return;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
            return;
        case AE_IFLNK:
            throw UpdateError("The update archive holds a symbolic link: " + shown);
        default:
            throw UpdateError("The update archive holds a special file: " + shown);
    }
}

// libarchive's failure codes lie below ARCHIVE_WARN, so warnings pass and failures throw. The
// end-of-archive code passes as well, which is why the reading loops test for it before calling
// this.
void check(int status, archive* handle, const char* doing) {
    if (status < ARCHIVE_WARN) {
        const char* detail = archive_error_string(handle);
        throw UpdateError(std::string("Could not unpack the update (") + doing +
                          "): " + (detail ? detail : "unknown error"));
    }
}

// The total belongs to the caller and runs on across members, so the limit holds for the whole
// archive: with a limit of 100, members of 60 and 50 bytes fail in the second.
void copy_data(archive* reader, archive* writer, std::uint64_t& total, const UnpackLimits& limits) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        check(status, reader, "reading");
        total += size;
        // Tested before the write, so the block that crosses the limit never reaches the disk.
        if (total > limits.max_bytes) throw UpdateError("The update archive is larger than an update can be");
        check(static_cast<int>(archive_write_data_block(writer, block, size, offset)), writer, "writing");
    }
}

}  // namespace

fs::path unpack_update_archive(const std::string& archive_bytes, const fs::path& into, const UnpackLimits& limits,
                               const std::function<void()>& on_member) {
    // The smart pointers free both handles on every throw below.
    Reader reader(archive_read_new(), &archive_read_free);
    Writer writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer) throw UpdateError("Could not unpack the update (out of memory)");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // check_entry comes first; these flags make libarchive refuse ".." and
    // writing through a link again should one slip through. (Absolute names
    // are refused there: every name written is `into` plus a checked one.)
    // Owners are never restored.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    check(archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()), reader.get(), "opening");

    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        check(status, reader.get(), "reading");
        // Directories and links count too. Exactly max_entries members are accepted, and the next
        // one throws.
        if (++entries > limits.max_entries) throw UpdateError("The update archive holds too many files");
        const fs::path name = member_name(archive_entry_pathname(entry));
        // Must run while the name is still relative; the next step replaces it with the full
        // destination path.
        check_entry(entry, name);
        archive_entry_set_pathname(entry, (into / name).c_str());
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            // The link target needs the same prefix as the names, or it would be looked up
            // relative to the working directory.
            archive_entry_set_hardlink(entry, (into / member_name(hardlink)).c_str());
        }
        // rwx for the owner, no writing for anyone else, no special bits.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_uid(entry, getuid());
        archive_entry_set_gid(entry, getgid());
        check(archive_write_header(writer.get(), entry), writer.get(), "writing");
        if (archive_entry_size(entry) > 0) copy_data(reader.get(), writer.get(), total, limits);
        check(archive_write_finish_entry(writer.get()), writer.get(), "writing");
        // The callback may be empty. An exception thrown from it ends the unpacking.
        if (on_member) on_member();
    }
    // Closing applies the folder times and permissions libarchive has put off until the end. Doing
    // it here lets a failure be reported, which the smart pointer's deleter would drop.
    check(archive_write_close(writer.get()), writer.get(), "writing");
    const fs::path top = into / UPDATE_TOP_FOLDER;
    // An archive without members gets this far without an error, so the folder's existence has to
    // be tested.
    if (!fs::is_directory(top)) throw UpdateError("The update archive holds no installation");
    return top;
}

// Two passes: first every listed file must exist with its digest, then every file found must be
// listed. The first alone would miss additions, the second alone would miss changes.
void check_install_manifest(const fs::path& tree) {
    std::ifstream manifest(tree / INSTALL_MANIFEST);
    if (!manifest) throw UpdateError("The update holds no install manifest");
    std::set<fs::path> listed;
    for (std::string line; std::getline(manifest, line);) {
        // "<64 hex digits>  <path>", as sha256sum writes it.
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0)
            throw UpdateError("The update's install manifest is malformed");
        // The path starts after 64 digits and two spaces. The minimum length of 67 guarantees it
        // at least one character.
        const fs::path file = line.substr(66);
        if (!is_plain_relative(file))
            throw UpdateError("The update's install manifest names an unsafe path: " + file.string());
        const fs::path on_disk = tree / file;
        // symlink_status does not follow links, so a link to a file with the right content is
        // refused as well. The digest is computed only once the file is known to be regular.
        if (!fs::is_regular_file(fs::symlink_status(on_disk)) ||
            !net::same_digest(net::sha256_file(on_disk), line.substr(0, 64))) {
            throw UpdateError("The update's file " + file.string() + " does not match its install manifest");
        }
        listed.insert(file);
    }
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        const fs::path file = entry.path().lexically_relative(tree);
        // Has to come before the directory test, which follows links and would skip a link to a
        // folder.
        if (entry.is_symlink()) throw UpdateError("The update holds a symbolic link: " + file.string());
        if (entry.is_directory()) continue;
        // The manifest is exempt because it cannot contain its own digest.
        if (file != INSTALL_MANIFEST && !listed.contains(file)) {
            throw UpdateError("The update holds a file its install manifest does not list: " + file.string());
        }
    }
    // Being listed means that the file has already passed the type and digest checks above.
    if (!listed.contains("bin/tesk")) throw UpdateError("The update holds no tesk executable");
}

// Returns the first line as it stands. A missing or empty file throws, but the text itself is not
// checked here.
std::string read_tree_version(const fs::path& tree) {
    std::ifstream file(tree / TREE_VERSION_FILE);
    std::string version;
    if (!file || !std::getline(file, version)) throw UpdateError("The update names no version");
    return version;
}

}  // namespace tesk::maintenance
