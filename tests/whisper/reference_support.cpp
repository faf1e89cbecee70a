/*
 * Finds a Python environment, runs programs as child processes and scores text by words. Running a
 * reference script joins the first two: the venv's python and the script's path become an argument
 * list, and a non-zero status becomes a test failure. For scoring, text is first cut into
 * normalised words, and two such lists can then be compared by edit distance. Nothing is cached
 * between calls.
 */
#include "whisper/reference_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/build_tree.h"

// POSIX leaves this declaration to the program; it passes our environment on to the child.
extern char** environ;

namespace tesk::testing {

std::optional<std::filesystem::path> reference_venv() {
    std::filesystem::path venv;
    // An empty variable counts as unset. A TESK_VENV without a python gives nullopt and does not
    // fall back to the build directory.
    if (const char* configured = std::getenv("TESK_VENV"); configured && *configured)
        venv = configured;
    else if (const char* build = std::getenv("TESK_BUILD_DIR"); build && *build)
        venv = std::filesystem::path(build) / ".." / "venv";
    else
        return std::nullopt;
    if (!std::filesystem::exists(venv / "bin" / "python")) return std::nullopt;
    return std::filesystem::weakly_canonical(venv);
}

std::filesystem::path reference_scripts_dir() {
    return source_dir() / "tests" / "reference";
}

int run_command(const std::vector<std::string>& argv) {
    // These pointers borrow the strings in argv, which must hold at least the program's name.
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) return -1;
    int status = 0;
    // A child killed by a signal has no exit status and gives -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool run_reference_script(const std::filesystem::path& venv, std::string_view script,
                          const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{(venv / "bin" / "python").string(),
                                  (reference_scripts_dir() / script).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int status = run_command(argv);
    if (status != 0) ADD_FAILURE() << script << " exited with status " << status;
    return status == 0;
}

std::vector<std::string> normalised_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const auto flush = [&] {
        while (!word.empty() && word.back() == '\'') word.pop_back();
        while (!word.empty() && word.front() == '\'') word.erase(word.begin());
        // A lone apostrophe is stripped to nothing and dropped.
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are kept so that UTF-8 letters stay whole, as in "Büro".
        if (std::isalnum(byte) || byte >= 0x80 || c == '\'')
            word.push_back(static_cast<char>(std::tolower(byte)));
        else
            flush();
    }
    // The last word may have no separator after it.
    flush();
    return words;
}

size_t word_errors(const std::vector<std::string>& reference,
                   const std::vector<std::string>& hypothesis) {
    // Two rows suffice, as each depends only on the one before.
    std::vector<size_t> previous(hypothesis.size() + 1), current(hypothesis.size() + 1);
    for (size_t j = 0; j <= hypothesis.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= reference.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= hypothesis.size(); ++j) {
            const size_t substitution =
                previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[j] = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
        }
        std::swap(previous, current);
    }
    // The final swap left the newest row in `previous`.
    return previous[hypothesis.size()];
}

}  // namespace tesk::testing
