#pragma once
// Identifiers of one-time sign-in challenges. Any thread.

#include <string>

namespace tesk::account {

// A random version-4 UUID in its canonical 36-character lower-case form, from
// the system's cryptographic random source (a challenge must not be guessable).
std::string new_challenge_id();

}  // namespace tesk::account
