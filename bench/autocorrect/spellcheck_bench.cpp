// Spell checker figures: build time and memory of the checker at distances 1,
// 2 and 3, and the latency of check() over real misspellings (codespell's
// list) and the correctly spelt words they stand for.
//
//   spellcheck_bench [dictionary] [misspellings]
//
// Each distance is measured in a child process so that the resident-memory
// figure is not blurred by what an earlier build left in the allocator.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "autocorrect/autocorrect.h"
#include "autocorrect/dictionary_file.h"
#include "autocorrect/spellcheck.h"

namespace ac = tesk::autocorrect;
using Clock = std::chrono::steady_clock;

namespace {

struct Pair {
    std::string wrong;
    std::string right;
};

// Also what rejects entries with several fixes or a trailing remark: the comma or space in them is
// not a lower-case letter.
bool plain_word(const std::string& word) {
    return word.size() >= 3 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// codespell's "wrong->right" lines with one plain lower-case fix.
std::vector<Pair> read_misspellings(const std::string& path) {
    std::vector<Pair> pairs;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const size_t arrow = line.find("->");
        if (arrow == std::string::npos) continue;
        // Skips the two characters of the arrow: "teh->the" has it at index 3 and yields "teh" and
        // "the".
        Pair pair{line.substr(0, arrow), line.substr(arrow + 2)};
        if (plain_word(pair.wrong) && plain_word(pair.right)) pairs.push_back(std::move(pair));
    }
    return pairs;
}

// Resident memory of this process as the kernel reports it, in KiB, or -1 when the line is not
// found.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The number starts after the six characters of the label; stol skips the blanks before it
        // and stops at the unit behind it.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Latency {
    double median_us;
    double p99_us;
};

// Times each call on its own, so the percentiles are of single lookups. The words must not be
// empty. For 1000 words the median is index 500 and p99 is index 990 of the sorted times.
Latency time_checks(const ac::SpellChecker& checker, const std::vector<std::string>& words) {
    std::vector<double> us;
    us.reserve(words.size());
    for (const std::string& word : words) {
        const auto begin = Clock::now();
        const auto result = checker.check(word);
        const auto end = Clock::now();
        // The compiler has to assume that this statement reads the result, so it cannot drop the
        // lookup as unused. It comes after the end time and adds nothing to the figure.
        asm volatile("" : : "g"(&result) : "memory");  // keep the call
        us.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Prints one table row for one distance. The order matters: memory is read right before and right
// after the build, ahead of the word lists and the second engine below, which would otherwise be
// counted as the checker's.
void measure(int distance, const std::string& dictionary, const std::vector<Pair>& pairs) {
    // Distances start at 1 and the table at 0, so distance 3 uses entry 2.
    const double confidence = ac::CORRECTION_MODES[distance - 1].confidence;
    const long rss_before = resident_kib();
    const auto begin = Clock::now();
    // Processor time is summed over the threads of the process, so a build that works in parallel
    // can show more CPU seconds than wall seconds.
    const std::clock_t cpu_begin = std::clock();
    const ac::SpellChecker checker(distance, confidence, {}, dictionary);
    const double build_s = std::chrono::duration<double>(Clock::now() - begin).count();
    const double build_cpu_s = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
    const long rss_after = resident_kib();

    std::vector<std::string> wrong, right, mixed;
    size_t fixed = 0;
    for (const Pair& pair : pairs) {
        wrong.push_back(pair.wrong);
        right.push_back(pair.right);
        // Alternates misspelt and correct words, so neighbouring lookups take different paths,
        // unlike in the two uniform lists.
        mixed.push_back(pair.wrong);
        mixed.push_back(pair.right);
        if (checker.check(pair.wrong) == pair.right) ++fixed;  // also warms the caches
    }
    const Latency w = time_checks(checker, wrong);
    const Latency r = time_checks(checker, right);
    const Latency m = time_checks(checker, mixed);
    // The engine alone, for the size of its own structures.
    ac::SymSpell engine(distance);
    engine.load_dictionary(dictionary, 0, 1);
    std::printf(
        "| %d | %.3f | %.3f | %.1f | %.1f | %zu | %.2f / %.2f | %.2f / %.2f | %.2f / %.2f | %.1f "
        "%% |\n",
        distance, build_s, build_cpu_s, (rss_after - rss_before) / 1024.0,
        static_cast<double>(engine.memory_bytes()) / (1024.0 * 1024.0), engine.delete_entry_count(),
        w.median_us, w.p99_us, r.median_us, r.p99_us, m.median_us, m.p99_us,
        100.0 * static_cast<double>(fixed) / static_cast<double>(pairs.size()));
    // The child leaves through _exit, which does not flush stdio; without this the row would be
    // lost whenever stdout is a file or a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dictionary = argc > 1 ? argv[1] : ac::symspell_dictionary_path().string();
    const std::string list =
        argc > 2 ? argv[2] : "/usr/lib/python3/dist-packages/codespell_lib/data/dictionary.txt";
    const std::vector<Pair> pairs = read_misspellings(list);
    // The percentiles and the percentage of fixed words both need at least one pair.
    if (pairs.empty()) {
        std::fprintf(stderr, "no misspellings read from %s\n", list.c_str());
        return 1;
    }
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("%zu misspelling pairs from %s; load average %s\n\n", pairs.size(), list.c_str(),
                load.c_str());
    std::printf(
        "| distance | build s | build CPU s | RSS MiB | engine MiB | delete entries "
        "| misspelt median/p99 us | correct median/p99 us | mixed median/p99 us "
        "| fixed as codespell |\n|---|---|---|---|---|---|---|---|---|---|\n");
    // Empties the buffer before fork. Otherwise each child would inherit a copy of the header and
    // print it again with its own row.
    std::fflush(stdout);
    for (int distance = 1; distance <= 3; ++distance) {
        const pid_t child = fork();
        if (child == 0) {
            measure(distance, dictionary, pairs);
            // Ends the child here, so it neither continues the loop nor runs the exit handlers it
            // inherited from the parent.
            _exit(0);
        }
        int status = 0;
        // Waiting before the next fork keeps the rows in order and stops the builds from competing
        // for processor and memory.
        waitpid(child, &status, 0);
    }
    return 0;
}
