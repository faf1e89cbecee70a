// History store latency: searches and saves against a history.db filled with
// synthetic dictation, at several table sizes. Runs in a throw-away home.
//
//   history_bench [--rows 10000,100000] [--dictionary <frequency list>]
//
// Rows are 8–60 words drawn by frequency from the SymSpell English frequency
// list (so common words are common, as in real speech), plus one marker word
// present in every row. Prints a Markdown table per size.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/resources.h"
#include "storage/storage.h"

namespace {
namespace fs = std::filesystem;
using namespace tesk::storage;
using Clock = std::chrono::steady_clock;

constexpr const char* MARKER = "teskmarker";  // in every row
// Must stay above 20000, the highest index that bench_size looks up in the word list.
constexpr size_t VOCABULARY_SIZE = 30000;      // most frequent dictionary words used

// The two lists run in parallel: counts[i] belongs to words[i]. The order is that of the file,
// which is not sorted here, so the ranks in the table depend on a list that is already sorted.
struct Dictionary {
    std::vector<std::string> words;  // by descending frequency
    std::vector<double> counts;
};

Dictionary read_dictionary(const fs::path& file) {
    std::ifstream in(file);
    Dictionary dictionary;
    std::string line;
    while (dictionary.words.size() < VOCABULARY_SIZE && std::getline(in, line)) {
        // A UTF-8 byte order mark would otherwise stick to the first word, which is later both
        // stored and searched for.
        if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        std::istringstream fields(line);
        std::string word;
        double count = 0;
        // A line without both a word and a number is skipped whole, which keeps the two lists
        // equally long.
        if (fields >> word >> count) {
            dictionary.words.push_back(word);
            dictionary.counts.push_back(count);
        }
    }
    return dictionary;
}

void fill(size_t rows, const Dictionary& dictionary) {
    // The fixed seed makes the generated rows repeatable, so runs on the same build can be
    // compared.
    std::mt19937_64 random(42);
    // Uses the counts as weights: a word with twice the count is drawn twice as often.
    std::discrete_distribution<size_t> pick(dictionary.counts.begin(), dictionary.counts.end());
    std::uniform_int_distribution<int> length(8, 60);
    Connection& connection = _get_conn();
    // One transaction around all the rows, so that filling does not pay for a commit per row. The
    // cost of single commits is measured separately at the end of bench_size.
    connection.exec("BEGIN");
    for (size_t i = 0; i < rows; ++i) {
        const int words = length(random);
        std::string text = MARKER;
        for (int w = 0; w < words; ++w) text += " " + dictionary.words[pick(random)];
        // The marker counts as a word too: 20 drawn words make a text of 21.
        save_transcript(text, text, "Bench", "default", words / 2.5, words + 1);
    }
    connection.exec("COMMIT");
}

struct Figures {
    double median_ms;
    double p95_ms;
};

// Runs the operation once more than asked, with the first run untimed. Of 200 sorted timings the
// median is index 100 and p95 is index 190; of 20 they are 10 and 19, so there p95 is the slowest
// run.
Figures time_it(int iterations, const std::function<void()>& run) {
    std::vector<double> ms;
    run();  // warm the page cache and the statement path
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

// Counts the matches with a query of its own, outside the timing. The number fills the table
// column and also decides how often the search is repeated.
int64_t matching_rows(const std::string& query) {
    Statement count(_get_conn(),
                    "SELECT COUNT(*) FROM transcripts_fts WHERE transcripts_fts MATCH ?1");
    count.bind(1, _escape_fts_query(query));
    count.step();
    return count.column_int(0);
}

void print_row(const std::string& what, int64_t matches, Figures f) {
    // A negative count marks an operation that is not a search and leaves its cell empty.
    const std::string rows = matches < 0 ? "" : fmt::format("{}", matches);
    fmt::print("| {} | {} | {:.3f} | {:.3f} |\n", what, rows, f.median_ms, f.p95_ms);
}

void bench_size(size_t rows, const Dictionary& dictionary) {
    // Runs before the clock starts, so whatever the store does on its first use in this home is
    // not charged to the filling.
    const std::string version = [] {
        Statement select(_get_conn(), "SELECT sqlite_version()");
        select.step();
        return select.column_text(0);
    }();
    const auto fill_start = Clock::now();
    fill(rows, dictionary);
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
    fmt::print("\n### {} rows (SQLite {}; filled in {:.1f} s, one transaction)\n\n", rows,
               version, fill_s);
    fmt::print("| operation | matching rows | median ms | p95 ms |\n|---|---|---|---|\n");

    const auto& w = dictionary.words;
    const std::vector<std::pair<std::string, std::string>> searches = {
        {"search rare word (rank 20000)", w[20000]},
        {"search uncommon word (rank 8000)", w[8000]},
        {"search ordinary word (rank 2000)", w[2000]},
        {"search frequent word (rank 500)", w[500]},
        {"search common word (rank 100)", w[100]},
        {"search two common words (ranks 150, 250)", w[150] + " " + w[250]},
        {"search \"the\" (rank 1)", w[0]},
        {"search word in every row", MARKER},
    };
    for (const auto& [label, query] : searches) {
        const int64_t matches = matching_rows(query);
        // Broad searches are repeated less to keep the run short. With 100000 rows the marker
        // matches them all and gets 20 iterations; with 10000 rows no search can pass the limit,
        // so each gets 200.
        const int iterations = matches > 20000 ? 20 : 200;
        print_row(fmt::format("{} `{}`", label, query), matches,
                  time_it(iterations, [&] { search_transcripts(query); }));
    }
    print_row("load_recent(200)", -1, time_it(100, [] { load_recent(200); }));
    print_row("get_stats", -1, time_it(50, [] { get_stats(); }));
    const std::string text = "a new transcript saved in its own transaction " + w[300];
    // Comes last because it changes the table: the warm-up and 200 iterations add 201 rows, which
    // would otherwise shift the match counts and timings above.
    print_row("save_transcript (commit each)", -1,
              time_it(200, [&] { save_transcript(text, text, "Bench", "default", 3.0, 9); }));
}

std::vector<size_t> parse_sizes(const std::string& list) {
    std::vector<size_t> sizes;
    std::istringstream in(list);
    // "10000,100000" gives two sizes. An item that does not start with a number makes stoul throw,
    // which ends the program.
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes = {10000, 100000};
    std::optional<fs::path> dictionary_file =
        tesk::find_data_file("symspell/frequency_dictionary_en_82_765.txt");
    // Arguments are read in pairs of flag and value. An unknown flag is passed over together with
    // its value, and a last argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rows") sizes = parse_sizes(argv[i + 1]);
        if (flag == "--dictionary") dictionary_file = argv[i + 1];
    }
    if (!dictionary_file) {
        fmt::print(stderr, "No frequency dictionary: set TESK_DATA_DIR or pass --dictionary\n");
        return 2;
    }
    const Dictionary dictionary = read_dictionary(*dictionary_file);
    // Checked before any filling, since bench_size indexes the words by rank without checking
    // bounds.
    if (dictionary.words.size() < VOCABULARY_SIZE) {
        fmt::print(stderr, "{} holds too few words\n", dictionary_file->string());
        return 2;
    }
    for (const size_t rows : sizes) {
        // A fresh home per size: the store opens a new history.db there.
        const fs::path home = fs::temp_directory_path() / fmt::format("tesk-bench-{}-{}", getpid(), rows);
        fs::create_directories(home);
        // Has to happen before bench_size first touches the store. The XDG variables are set as
        // well because values inherited from the session would take precedence over the defaults
        // below HOME.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
        bench_size(rows, dictionary);
        fs::remove_all(home);
    }
    return 0;
}
