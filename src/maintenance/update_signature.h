#pragma once
// Whether an update archive was signed by Tesk's release key: a detached
// Ed25519 signature over the whole archive, checked with OpenSSL. Any thread.

#include <array>
#include <optional>
#include <string_view>

namespace tesk::maintenance {

using UpdatePublicKey = std::array<unsigned char, 32>;

// The release key this build trusts, or nullopt when it was built without one
// (it then installs no update).
std::optional<UpdatePublicKey> built_in_update_key();

// The raw key in base64 (the last 32 bytes of `openssl pkey -pubout -outform
// DER`); nullopt when the text is not exactly that.
std::optional<UpdatePublicKey> parse_update_key(std::string_view base64);

bool signature_valid(std::string_view data, std::string_view signature, const UpdatePublicKey& key);

}  // namespace tesk::maintenance
