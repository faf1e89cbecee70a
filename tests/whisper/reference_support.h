#pragma once
// What the whisper tests need to reach their Python references: the venv made
// by scripts/install-test-extras, the reference scripts, a way to run them,
// and word error rates.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::testing {

// $TESK_VENV, else <build dir>/../venv; nullopt when it has no python.
std::optional<std::filesystem::path> reference_venv();

// tests/reference in the source tree.
std::filesystem::path reference_scripts_dir();

// Runs `argv` (no shell) with its output on ours; returns the exit status,
// -1 when it could not be started or did not exit normally.
int run_command(const std::vector<std::string>& argv);

// Runs `script` under the venv's python with `arguments`; fails the calling
// test (ADD_FAILURE) and returns false when it exits with an error.
bool run_reference_script(const std::filesystem::path& venv, std::string_view script,
                          const std::vector<std::string>& arguments);

// Words of `text` for scoring: lower case; every character but letters,
// digits and apostrophes inside words separates words.
std::vector<std::string> normalised_words(std::string_view text);

// Word-level edit distance between a reference and a hypothesis.
size_t word_errors(const std::vector<std::string>& reference,
                   const std::vector<std::string>& hypothesis);

}  // namespace tesk::testing
