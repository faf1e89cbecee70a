#pragma once
// A fake of the Whisper model host (Hugging Face's public API) on 127.0.0.1:
// a repository's file list at GET /api/models/<repo>/tree/main, with the
// "lfs" object (size and SHA-256) for large files, and the files at
// GET /<repo>/resolve/main/<file>, large ones through a redirect to a content
// address as the real host does. Downloads honour "Range: bytes=N-". Any
// thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.h"

namespace tesk::fakes {

class FakeModelHost {
  public:
    struct File {
        File() = default;
        File(std::string content_, bool lfs_ = false) : content(std::move(content_)), lfs(lfs_) {}

        std::string content;
        bool lfs = false;                          // listed with size and SHA-256 under "lfs"
        std::optional<std::uint64_t> listed_size;  // the size the list gives; default: the real one
        std::optional<std::string>
            listed_sha256;  // the digest the list gives; default: the real one
        std::optional<std::size_t>
            drop_after_bytes;  // the next download of it breaks off there, once
        bool missing = false;  // listed, but its download answers 404
    };

    FakeModelHost();

    std::string base_url() const { return server_.base_url(); }

    // Publishes `repository` ("owner/name") with these files (name → file);
    // replaces an earlier repository of that name.
    void add_repository(const std::string& repository, std::map<std::string, File> files);
    // Forgets every repository and every recorded request.
    void reset();
    // While offline every connection is closed without an answer.
    void set_offline(bool offline);

    // "METHOD target" of every request since the last reset, in order, with
    // " Range: <value>" appended when the request asked for a range.
    std::vector<std::string> requests() const;

  private:
    HttpReply answer(const HttpRequest& request);
    HttpReply listing(const std::map<std::string, File>& files) const;
    HttpReply download(const HttpRequest& request, File& file);

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repositories_;
    std::vector<std::string> requests_;
    bool offline_ = false;
    FakeHttpServer server_;  // last: stopped first, while the rest still exists
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

}  // namespace tesk::fakes
