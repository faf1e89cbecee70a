#pragma once
// SHA-256 of downloads and of files on disk, for checking them against a
// pinned digest. Each Sha256 object belongs to one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tesk::net {

class Sha256 {
public:
    Sha256();  // throws NetError when OpenSSL cannot set up the digest
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest in lower-case hexadecimal; the object starts over afterwards.
    std::string hex_digest();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The SHA-256 of a whole file in lower-case hexadecimal. Throws
// std::filesystem::filesystem_error when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

// True when `a` and `b` are the same digest, ignoring the case of hex letters.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace tesk::net
