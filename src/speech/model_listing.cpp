#include "speech/model_listing.h"

#include <algorithm>

#include "core/json_file.h"
#include "speech/model_store.h"

namespace tesk::speech {
namespace {

bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

const Json* member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// One entry of the host's tree listing, or nullopt for an entry that is not
// one of WANTED_FILES. Throws on a wanted entry without a usable size or digest.
std::optional<RemoteFile> wanted_file(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto path = text_member(entry, "path");
    // Only exact top-level names are taken, so nothing the host lists can
    // reach a path outside the model's directory.
    if (text_member(entry, "type") != "file" ||
        std::find(WANTED_FILES.begin(), WANTED_FILES.end(), path) == WANTED_FILES.end()) {
        return std::nullopt;
    }
    RemoteFile file;
    file.name = path;
    const Json* lfs = member(entry, "lfs");
    if (lfs && !lfs->is_object()) lfs = nullptr;
    const Json* size = member(lfs ? *lfs : entry, "size");
    if (!size || !size->is_number_unsigned())
        throw ModelStoreError("the file list gives no size for " + path);
    file.size = size->get<std::uint64_t>();
    if (lfs) {
        auto digest = text_member(*lfs, "oid");
        if (!is_hex_digest(digest))
            throw ModelStoreError("the file list gives no SHA-256 for " + path);
        file.sha256 = std::move(digest);
    }
    return file;
}

}  // namespace

std::vector<RemoteFile> parse_model_listing(const std::string& body) {
    const auto listing = Json::parse(body, nullptr, false);
    if (!listing.is_array()) throw ModelStoreError("the file list is not a JSON array");
    std::vector<RemoteFile> files;
    for (const auto& entry : listing) {
        if (auto file = wanted_file(entry)) files.push_back(std::move(*file));
    }
    std::sort(files.begin(), files.end(), [](const RemoteFile& a, const RemoteFile& b) {
        return std::find(WANTED_FILES.begin(), WANTED_FILES.end(), a.name) <
               std::find(WANTED_FILES.begin(), WANTED_FILES.end(), b.name);
    });
    return files;
}

}  // namespace tesk::speech
