/*
 * Computes SHA-256 digests with OpenSSL, piece by piece or for a whole file, and compares them as
 * hexadecimal text. A Sha256 is ready for data once constructed, takes any number of updates, and
 * is ready again after hex_digest. sha256_file feeds one through a fixed 64 KiB buffer, so memory
 * use does not grow with the file.
 */
#include "net/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "net/errors.h"

namespace tesk::net {
namespace {

void begin(EVP_MD_CTX* context) {
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        throw NetError("Cannot initialise SHA-256");
    }
}

char lower_hex_letter(char c) {
    return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw NetError("Cannot allocate a SHA-256 context");
    begin(context_.get());
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        throw NetError("SHA-256 update failed");
    }
}

std::string Sha256::hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
        throw NetError("SHA-256 finalisation failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xAF gives 'a' then 'f', and the 32 bytes of a
        // digest become 64 characters.
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0x0F]);
    }
    // A finalised context accepts no more data until it is initialised again, so this makes the
    // object usable for a new digest.
    begin(context_.get());
    return text;
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::filesystem::filesystem_error("cannot open", path,
                                                std::error_code(errno, std::generic_category()));
    }
    Sha256 hash;
    std::array<char, 1 << 16> buffer{};
    while (file) {
        file.read(buffer.data(), buffer.size());
        hash.update(std::string_view(buffer.data(), static_cast<size_t>(file.gcount())));
    }
    // Reaching the end also stops the loop, so only bad() marks a real read error; without this
    // check a cut-off read would yield a digest of part of the file.
    if (file.bad()) {
        throw std::filesystem::filesystem_error("cannot read", path,
                                                std::make_error_code(std::errc::io_error));
    }
    return hash.hex_digest();
}

bool same_digest(std::string_view a, std::string_view b) {
    // Unequal lengths never match, which also keeps the index below within both texts.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower_hex_letter(a[i]) != lower_hex_letter(b[i])) return false;
    }
    return true;
}

}  // namespace tesk::net
