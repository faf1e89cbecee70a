/*
 * Serves a pretend model host out of an in-memory map of repositories. The constructor makes
 * answer() the server's fallback handler; answer() records the request, then picks a listing, a
 * redirect, a download or an error from the path. A large file takes two requests: its resolve
 * path redirects to an address made from the SHA-256 of its content, and that address is then
 * searched for among the stored files. Tests change the same repositories, request record and
 * offline flag that answer() reads, so one mutex guards them.
 */
#include "fakes/model_host.h"

#include <openssl/evp.h>

#include <array>
#include <nlohmann/json.hpp>

namespace tesk::fakes {

namespace {

constexpr std::string_view API_PREFIX = "/api/models/";
constexpr std::string_view TREE_SUFFIX = "/tree/main";
constexpr std::string_view RESOLVE_PART = "/resolve/main/";
constexpr std::string_view CONTENT_PREFIX = "/content/";

HttpReply not_found(const std::string& what) {
    return HttpReply::json(404, nlohmann::json{{"error", what}}.dump());
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest sets length, 32 for SHA-256, so the loop below reads the filled part of the
    // larger buffer and gives 64 characters.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first and both halves are written, so 0xA7 gives "a7" and 0x0B
        // keeps its leading zero as "0b".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

FakeModelHost::FakeModelHost() {
    server_.set_fallback([this](const HttpRequest& request) { return answer(request); });
}

void FakeModelHost::add_repository(const std::string& repository,
                                   std::map<std::string, File> files) {
    std::lock_guard guard(mutex_);
    repositories_[repository] = std::move(files);
}

// Also puts the host back online, so a test that went offline leaves nothing behind for the next.
void FakeModelHost::reset() {
    std::lock_guard guard(mutex_);
    repositories_.clear();
    requests_.clear();
    offline_ = false;
}

void FakeModelHost::set_offline(bool offline) {
    std::lock_guard guard(mutex_);
    offline_ = offline;
}

std::vector<std::string> FakeModelHost::requests() const {
    std::lock_guard guard(mutex_);
    // The copy is made under the lock, so a caller can read it while further requests arrive.
    return requests_;
}

HttpReply FakeModelHost::answer(const HttpRequest& request) {
    // Held until the reply is built, because listing() and download() work on references into
    // repositories_ without locking. Neither may take this non-recursive mutex itself.
    std::lock_guard guard(mutex_);
    auto line = request.method + " " + request.target;
    if (auto range = request.header("Range")) line += " Range: " + *range;
    // Recorded before the offline and method checks, so requests that get no answer or a 405 are
    // in the record too.
    requests_.push_back(std::move(line));
    if (offline_) {
        HttpReply reply;
        reply.close_without_reply = true;
        return reply;
    }
    if (request.method != "GET") return HttpReply::text(405, "method not allowed");
    const std::string& path = request.path;
    for (auto& [repository, files] : repositories_) {
        const std::string tree = std::string(API_PREFIX) + repository + std::string(TREE_SUFFIX);
        if (path == tree) return listing(files);
        const std::string resolve = "/" + repository + std::string(RESOLVE_PART);
        // For "/owner/name/resolve/main/model.bin" the rest after the prefix, "model.bin", is the
        // key into the file map.
        if (path.starts_with(resolve)) {
            auto file = files.find(path.substr(resolve.size()));
            if (file == files.end() || file->second.missing) return not_found("Entry not found");
            // Large files live at a content address, as on the real host's CDN.
            if (file->second.lfs) {
                return HttpReply::redirect(302, server_.url(std::string(CONTENT_PREFIX) +
                                                            sha256_hex(file->second.content)));
            }
            return download(request, file->second);
        }
        // A content address names no repository, so each one's large files are compared by digest.
        // Files with equal content share an address, and the first in map order answers.
        for (auto& [name, file] : files) {
            if (file.lfs && path == std::string(CONTENT_PREFIX) + sha256_hex(file.content)) {
                return download(request, file);
            }
        }
    }
    return not_found("Repository not found");
}

HttpReply FakeModelHost::listing(const std::map<std::string, File>& files) const {
    // The real list also holds files a model does not need, and folders.
    auto entries = nlohmann::json::array({
        {{"type", "file"},
         {"oid", "0e5f0ab4b6e5c7a0f0c0d0e0f0a0b0c0d0e0f0a0"},
         {"size", 1519},
         {"path", ".gitattributes"}},
        {{"type", "directory"},
         {"oid", "5d5e5f0a0b0c0d0e0f0a0b0c0d0e0f0a0b0c0d0e"},
         {"size", 0},
         {"path", "extra"}},
    });
    for (const auto& [name, file] : files) {
        const std::uint64_t size = file.listed_size.value_or(file.content.size());
        nlohmann::json entry{{"type", "file"},
                             {"oid", sha256_hex(file.content).substr(0, 40)},
                             {"size", size},
                             {"path", name}};
        if (file.lfs) {
            // A test can list a digest or size that differs from the content to see how a client
            // treats a mismatch.
            entry["lfs"] = {{"oid", file.listed_sha256.value_or(sha256_hex(file.content))},
                            {"size", size},
                            {"pointerSize", 135}};
        }
        entries.push_back(std::move(entry));
    }
    return HttpReply::json(200, entries.dump());
}

HttpReply FakeModelHost::download(const HttpRequest& request, File& file) {
    HttpReply reply = serve_bytes(request, file.content);
    // The file is the stored one, not a copy, so clearing the limit lasts and a second attempt is
    // not cut off. The redirect for a large file does not use the limit up.
    if (file.drop_after_bytes) {
        reply.drop_after_bytes = file.drop_after_bytes;
        file.drop_after_bytes.reset();
    }
    return reply;
}

}  // namespace tesk::fakes
