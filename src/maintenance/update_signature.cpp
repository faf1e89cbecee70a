/*
 * Checks a detached Ed25519 signature with OpenSSL, against a key that parse_update_key decodes
 * from base64; a malformed key gives nullopt and a failing OpenSSL call gives false, not an
 * exception.
 */
#include "maintenance/update_signature.h"

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace tesk::maintenance {

// Compiled from the build setting in update_key.cpp.
extern const char UPDATE_PUBLIC_KEY[];

// Gives nullopt when the build setting is not a well-formed key, so callers must test the result.
std::optional<UpdatePublicKey> built_in_update_key() {
    return parse_update_key(UPDATE_PUBLIC_KEY);
}

std::optional<UpdatePublicKey> parse_update_key(std::string_view base64) {
    // 32 bytes are 44 characters of base64 with one "=" of padding.
    if (base64.size() != 44 || base64.substr(43) != "=") return std::nullopt;
    // EVP_DecodeBlock turns 44 characters into 11 groups of 3 bytes and counts the padding as a
    // zero byte, hence 33; only the first key.size() bytes are copied.
    unsigned char decoded[33] = {};
    const std::string text(base64);
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return std::nullopt;
    UpdatePublicKey key;
    std::copy(decoded, decoded + key.size(), key.begin());
    return key;
}

bool signature_valid(std::string_view data, std::string_view signature, const UpdatePublicKey& key) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!public_key || !context) return false;
    // Ed25519 signs the message itself: no digest is named.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) return false;
    // Ed25519 needs this one-shot call over the whole message. Zero and negative results both mean
    // not valid, so only 1 is accepted.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace tesk::maintenance
