/*
 * Checks SHA-256 hashing of data fed in pieces and of whole files, and the comparison of hex
 * digests. The known digests are shared between the tests: the one for a million 'a' characters
 * has to come out both from uneven updates and from a file with the same bytes.
 */
#include "net/sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_home.h"

namespace tesk::net {
namespace {

// FIPS 180-2 test vectors.
constexpr const char* EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* MILLION_A =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, MatchesPublishedVectors) {
    // One object is used for all three digests. hex_digest has to start it afresh, or "abc" would
    // be counted into the million characters that follow.
    Sha256 hash;
    EXPECT_EQ(hash.hex_digest(), EMPTY);
    hash.update("abc");
    EXPECT_EQ(hash.hex_digest(), ABC);
    // Fed in uneven pieces, across the 64-byte block boundary.
    const std::string million(1000000, 'a');
    // 1003 pieces of 997 bytes cover 999991 bytes, and substr cuts the last piece to the remaining
    // 9.
    for (size_t at = 0; at < million.size(); at += 997) {
        hash.update(std::string_view(million).substr(at, 997));
    }
    EXPECT_EQ(hash.hex_digest(), MILLION_A);
}

TEST(Sha256, OfFileEqualsOfItsBytes) {
    const auto path = testing::make_temp_dir() / "data.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary) << std::string(1000000, 'a');
    EXPECT_EQ(sha256_file(path), MILLION_A);
    EXPECT_THROW(sha256_file(path.parent_path() / "missing"), std::filesystem::filesystem_error);
}

TEST(Sha256, DigestComparisonIgnoresHexCase) {
    EXPECT_TRUE(
        same_digest(ABC, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(same_digest(ABC, EMPTY));
    // A matching prefix is not enough: these are the first eight digits of ABC.
    EXPECT_FALSE(same_digest(ABC, "ba7816bf"));
}

}  // namespace
}  // namespace tesk::net
