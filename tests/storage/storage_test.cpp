/*
 * Checks the transcript history, an SQLite database with a full-text index beside its table. A
 * call works through the connection of its own thread, which is opened on first use and creates or
 * upgrades the file. Most tests save rows and read them back by search, recent list or totals,
 * then check that index and table still agree. Others plant an older or broken file with plain
 * SQLite or file calls before the first use, or look at the modes and raw bytes of the files left
 * on disk.
 */
#include "storage/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "core/config.h"
#include "core/json_file.h"
#include "support/scoped_umask.h"
#include "support/temp_home.h"

namespace tesk::storage {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Asking for the path opens nothing, so a test can plant a file there first or check that none was
// made.
fs::path history_file() { return config::paths().APP_SUPPORT_DIR / "history.db"; }

// Keeps the order of the rows, so ElementsAre on the result checks the sorting as well.
std::vector<std::string> texts(const std::vector<TranscriptRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.formatted_text);
    return out;
}

// "YYYY-MM-DD HH:MM:SS"
bool is_local_timestamp(const std::string& text) {
    const std::string_view shape = "dddd-dd-dd dd:dd:dd";
    // Compared first, so that the loop below never indexes past the end of the text.
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' in the shape stands for a digit and other characters for themselves. Only the form
        // is checked: month 99 would pass.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

// The index agrees with the table: FTS5 checks every row against its content.
void expect_index_consistent() {
    // This insert adds no row: FTS5 takes text in the column named after the table as a command.
    // The rank of 1 asks for the comparison with the content table. A mismatch is an SQL error,
    // which the connection reports by throwing.
    EXPECT_NO_THROW(_get_conn().exec(
        "INSERT INTO transcripts_fts(transcripts_fts, rank) VALUES ('integrity-check', 1)"));
}

class HistoryTest : public ::testing::Test {
protected:
    // Counts such as zero rows at the start hold only because every test begins in an empty home.
    void SetUp() override { testing::use_fresh_home(); }
};

TEST(EscapeFtsQueryTest, EveryWordBecomesAQuotedString) {
    // Both kinds of quote are dropped, then each remaining word is put in double quotes, where OR,
    // NOT, NEAR, * and ^ lose their meaning as FTS5 operators. The ideographic and the no-break
    // space separate words too, and a word made only of quotes vanishes.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"\"\" \"", ""},
        {"'' '", ""},
        {"\"'\"", ""},
        {"don't", "\"dont\""},
        {"\"hello world\"", "\"hello\" \"world\""},
        {"cats OR dogs", "\"cats\" \"OR\" \"dogs\""},
        {"NOT this", "\"NOT\" \"this\""},
        {"NEAR(a b)", "\"NEAR(a\" \"b)\""},
        {"pre* ^col:x", "\"pre*\" \"^col:x\""},
        {"  two   spaces  ", "\"two\" \"spaces\""},
        {"wide\u3000space\u00a0nbsp", "\"wide\" \"space\" \"nbsp\""},
        {"caf\u00e9 'quoted' \"x\"", "\"caf\u00e9\" \"quoted\" \"x\""},
    };
    for (const auto& [query, expected] : cases) {
        EXPECT_EQ(_escape_fts_query(query), expected) << "query: " << query;
    }
}

TEST_F(HistoryTest, QueriesWithoutWordsNeverOpenTheDatabase) {
    for (const char* query : {"", "   ", "\"\"", "''", "\" ' \"\" ''"}) {
        EXPECT_TRUE(search_transcripts(query).empty()) << query;
    }
    // Opening a connection would create the file, so its absence shows that the search returned
    // before that.
    EXPECT_FALSE(fs::exists(history_file()));
}

TEST_F(HistoryTest, SearchTakesUserTextLiterally) {
    save_transcript("r", "we don't deploy on fridays");
    save_transcript("r", "dont panic");
    save_transcript("r", "cats OR dogs");
    save_transcript("r", "the cats and the dogs");
    save_transcript("r", "NOT NEAR the river");
    save_transcript("r", "world says hello");

    // The query becomes "dont", which finds that word but not the row that holds "don't".
    EXPECT_THAT(texts(search_transcripts("don't")), ElementsAre("dont panic"));
    // Matching ignores case, and "or" is an ordinary word here.
    EXPECT_THAT(texts(search_transcripts("or")), ElementsAre("cats OR dogs"));
    EXPECT_THAT(texts(search_transcripts("NOT")), ElementsAre("NOT NEAR the river"));
    EXPECT_THAT(texts(search_transcripts("NEAR river")), ElementsAre("NOT NEAR the river"));
    // Quotes typed by the user do not make a phrase: both words must occur, in whatever order.
    EXPECT_THAT(texts(search_transcripts("\"hello world\"")), ElementsAre("world says hello"));
    EXPECT_THAT(texts(search_transcripts("dogs cats")),
                ::testing::UnorderedElementsAre("cats OR dogs", "the cats and the dogs"));
    // AND is searched for as a word, so the row with OR is left out.
    EXPECT_THAT(texts(search_transcripts("cats AND")), ElementsAre("the cats and the dogs"));
    EXPECT_TRUE(search_transcripts("pani").empty());  // no prefix matching
    EXPECT_TRUE(search_transcripts("'); DROP TABLE transcripts; --").empty());
    // A NUL inside a word (typed or pasted bytes) once left the FTS5 string unterminated.
    EXPECT_THAT(texts(search_transcripts(std::string("pa\0nic", 6))), ElementsAre("dont panic"));
    // Bytes that are not valid UTF-8 must give an empty result, not an exception.
    EXPECT_TRUE(search_transcripts(std::string("\"\xff\xff\t\0\x8b\0\xd6", 8)).empty());
    // All six rows are still there after the query that spells out DROP TABLE.
    EXPECT_EQ(get_stats().count, 6);
}

TEST_F(HistoryTest, SearchOrdersByRankAndHonoursLimit) {
    // The weakest match is saved first, so neither the order of saving nor its reverse gives the
    // expected list.
    save_transcript("r", "a long note that mentions kubernetes once among many other words here");
    save_transcript("r", "kubernetes kubernetes");
    save_transcript("r", "kubernetes cluster notes");
    const auto rows = search_transcripts("kubernetes");
    EXPECT_THAT(texts(rows),
                ElementsAre("kubernetes kubernetes", "kubernetes cluster notes",
                            "a long note that mentions kubernetes once among many other words here"));
    // The limit applies after ranking and so returns the best match, not the first one found.
    EXPECT_THAT(texts(search_transcripts("kubernetes", 1)), ElementsAre("kubernetes kubernetes"));
}

TEST_F(HistoryTest, RowsCarryTheirColumnsButNeverTheRawText) {
    // The duration comes before the word count in the arguments, the other way round than in the
    // row and its JSON.
    const int64_t id = save_transcript("secretraw words", "Hallo zusammen.", "Slack", "slack", 2.5, 2, "de");
    const auto rows = load_recent(1);
    ASSERT_EQ(rows.size(), 1u);
    const TranscriptRow& row = rows[0];
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.formatted_text, "Hallo zusammen.");
    EXPECT_EQ(row.app_name, "Slack");
    EXPECT_EQ(row.mode, "slack");
    EXPECT_EQ(row.word_count, 2);
    EXPECT_EQ(row.duration_seconds, 2.5);
    EXPECT_TRUE(is_local_timestamp(row.created_at)) << row.created_at;
    EXPECT_EQ(row.language, "de");
    // Compares the whole text, which pins down the order of the members as well as their values.
    EXPECT_EQ(to_json(row).dump(),
              "{\"id\":" + std::to_string(id) +
                  ",\"formatted_text\":\"Hallo zusammen.\",\"app_name\":\"Slack\",\"mode\":\"slack\","
                  "\"word_count\":2,\"duration_seconds\":2.5,\"created_at\":\"" + row.created_at +
                  "\",\"language\":\"de\"}");
    // The raw text is not indexed either, so words that occur only there cannot be found.
    EXPECT_TRUE(search_transcripts("secretraw").empty());
}

TEST_F(HistoryTest, SaveDefaultsAndQuotesStoredVerbatim) {
    save_transcript("raw", "it's \"quoted\"; DROP TABLE x; --");
    const auto row = load_recent(1).at(0);
    EXPECT_EQ(row.formatted_text, "it's \"quoted\"; DROP TABLE x; --");
    EXPECT_EQ(row.app_name, "");
    EXPECT_EQ(row.mode, "plain");
    // The count is what the caller passes; it is not worked out from the text.
    EXPECT_EQ(row.word_count, 0);
    EXPECT_EQ(row.duration_seconds, 0.0);
    EXPECT_EQ(row.language, "");
}

// A history.db as written before transcripts carried their language: the
// table without the column, one row, the index and its triggers.
void write_history_without_language(const fs::path& file) {
    // SQLite creates a missing file but not a missing directory.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own row
    // count.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The row is inserted after the trigger exists, so it reaches the index too. Otherwise the
    // integrity check at the end of the test would find a row without an entry.
    const char* sql = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE transcripts (
    id INTEGER PRIMARY KEY AUTOINCREMENT, raw_text TEXT NOT NULL, formatted_text TEXT NOT NULL,
    app_name TEXT DEFAULT '', mode TEXT DEFAULT 'plain', duration_seconds REAL DEFAULT 0,
    word_count INTEGER DEFAULT 0, created_at TEXT DEFAULT (datetime('now','localtime')));
CREATE VIRTUAL TABLE transcripts_fts USING fts5(formatted_text, content=transcripts, content_rowid=id);
CREATE TRIGGER transcripts_ai AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_fts(rowid, formatted_text) VALUES (new.id, new.formatted_text);
END;
INSERT INTO transcripts (raw_text, formatted_text, app_name, mode, duration_seconds, word_count, created_at)
    VALUES ('raw', 'written before languages', 'Code', 'code', 1.5, 3, '2026-01-02 03:04:05');
)sql";
    char* error = nullptr;
    // EXPECT and not ASSERT, so that the message is freed and the handle closed even when the
    // script fails.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

TEST_F(HistoryTest, AHistoryWithoutLanguagesGainsTheColumnAndKeepsItsRows) {
    write_history_without_language(history_file());
    // The first use opens the old file and adds the column, so reading alone is enough to upgrade
    // it.
    const auto old_rows = load_recent(10);
    ASSERT_EQ(old_rows.size(), 1u);
    EXPECT_EQ(old_rows[0].formatted_text, "written before languages");
    EXPECT_EQ(old_rows[0].created_at, "2026-01-02 03:04:05");
    EXPECT_EQ(old_rows[0].language, "");
    // The language is the last member of the JSON, and an empty string for old rows, not null.
    EXPECT_EQ(to_json(old_rows[0]).back(), "");

    save_transcript("raw", "écrit en français", "Code", "code", 2, 3, "fr");
    EXPECT_THAT(texts(search_transcripts("français")), ElementsAre("écrit en français"));
    EXPECT_EQ(load_recent(1).at(0).language, "fr");
    expect_index_consistent();

    // A second connection (another thread) finds the column there and adds none.
    std::thread([] { EXPECT_EQ(load_recent(10).size(), 2u); }).join();
}

TEST_F(HistoryTest, RecentListIsNewestFirst) {
    EXPECT_TRUE(load_recent(1).empty());
    // The three saves will usually fall within the same second, the finest step of created_at, so
    // the time alone could not put them in order.
    for (const char* text : {"one", "two", "three"}) save_transcript("r", text);
    EXPECT_THAT(texts(load_recent()), ElementsAre("three", "two", "one"));
    EXPECT_THAT(texts(load_recent(2)), ElementsAre("three", "two"));
}

TEST_F(HistoryTest, StatsSumTheTable) {
    // In SQL the sum over no rows is NULL; the totals must still come out as 0 and 0.0.
    EXPECT_EQ(to_json(get_stats()).dump(), R"({"count":0,"total_words":0,"total_duration":0.0})");
    save_transcript("r", "a b c", "", "default", 1.25, 3);
    save_transcript("r", "d e", "", "default", 2.0, 2);
    const Stats stats = get_stats();
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.total_words, 5);
    EXPECT_DOUBLE_EQ(stats.total_duration, 3.25);
}

TEST_F(HistoryTest, DeleteRemovesRowAndIndexEntry) {
    const int64_t keep = save_transcript("r", "keep this alpha");
    const int64_t gone = save_transcript("r", "drop this alpha");
    delete_transcript(gone);
    // An id without a row is ignored, so callers need not check first.
    delete_transcript(987654);  // unknown: no error, no change
    EXPECT_THAT(texts(search_transcripts("alpha")), ElementsAre("keep this alpha"));
    // A stale index entry would show up here, as the word occurs only in the deleted row.
    EXPECT_TRUE(search_transcripts("drop").empty());
    EXPECT_EQ(load_recent().at(0).id, keep);
    expect_index_consistent();
}

TEST_F(HistoryTest, UpdatedTextIsReindexed) {
    const int64_t id = save_transcript("r", "old wording");
    // Changes the row by plain SQL, past the storage functions, so the index can only follow if
    // the database itself keeps it up to date. Parameters are numbered from 1.
    Statement update(_get_conn(), "UPDATE transcripts SET formatted_text = ?1 WHERE id = ?2");
    update.bind(1, std::string_view("new phrasing"));
    update.bind(2, id);
    update.run();
    EXPECT_TRUE(search_transcripts("old").empty());
    EXPECT_THAT(texts(search_transcripts("phrasing")), ElementsAre("new phrasing"));
    expect_index_consistent();
}

TEST_F(HistoryTest, ClearAllEmptiesEverythingAndIdsAreNeverReused) {
    int64_t last = 0;
    // Ends up holding the highest id handed out before the clearing.
    for (int i = 0; i < 5; ++i) last = save_transcript("r", "common words " + std::to_string(i));
    clear_all();
    EXPECT_TRUE(search_transcripts("common").empty());
    EXPECT_TRUE(load_recent().empty());
    EXPECT_EQ(get_stats().count, 0);
    expect_index_consistent();
    // An ordinary SQLite rowid would start again at 1 in an empty table; ids must go on rising, so
    // that an old id never points to a new transcript.
    EXPECT_GT(save_transcript("r", "after clearing"), last);
    EXPECT_THAT(texts(search_transcripts("clearing")), ElementsAre("after clearing"));
}

// Clearing means gone from the disk too, not only from the queries: no copy
// of the words in free pages of history.db nor in its write-ahead log.
TEST_F(HistoryTest, ClearAllLeavesNoWordOnDisk) {
    // Made-up words, so that a hit in the raw bytes can only come from the saved rows.
    const std::string secret = "Zanzibarquokka";
    const std::string raw_only = "marmaladepelican";
    for (int i = 0; i < 40; ++i) {
        save_transcript(raw_only + " " + std::to_string(i), "the " + secret + " memo number " + std::to_string(i));
    }
    // Leaves the remains of a row deleted earlier, which the clearing has to wipe as well.
    delete_transcript(1);
    // Brings in a second connection. The join makes sure its row is written before the clearing
    // starts.
    std::thread([&] { save_transcript(raw_only, secret + " from another thread"); }).join();
    clear_all();
    // Shows that the history still works after clearing, and that writing again brings no old
    // bytes back.
    save_transcript("kept", "an unrelated later note");

    for (const char* suffix : {"", "-wal"}) {
        const fs::path file = history_file().string() + suffix;
        // A log file that does not exist counts as empty, which is as good as one without the
        // words.
        const std::string bytes = read_file(file).value_or("");
        // The index stores its words in lower case, so the secret is looked for in that form too.
        // The third word occurs only in the raw text column.
        for (const std::string& word : {secret, std::string("zanzibarquokka"), raw_only}) {
            EXPECT_EQ(bytes.find(word), std::string::npos) << word << " still in " << file.filename();
        }
    }
    EXPECT_THAT(texts(load_recent()), ElementsAre("an unrelated later note"));
}

// Every file of the history is the user's alone under the desktop's usual
// umask, including the WAL and shared-memory files SQLite creates itself and
// those an older install left open.
TEST_F(HistoryTest, HistoryFilesAreTheUsersAlone) {
    const testing::ScopedUmask desktop_mask(022);
    for (const bool older_install : {false, true}) {
        SCOPED_TRACE(older_install ? "older install" : "fresh install");
        testing::use_fresh_home();
        sqlite3* old = nullptr;
        // The old handle stays open on purpose: closing the last connection would remove the WAL
        // file, and there would be no file with loose rights left to tighten.
        if (older_install) {
            fs::create_directories(history_file().parent_path());
            ::chmod(history_file().parent_path().c_str(), 0755);
            ASSERT_EQ(sqlite3_open(history_file().c_str(), &old), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(old, "PRAGMA journal_mode=WAL; CREATE TABLE kept(x)", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            // Confirms the starting point; if the log were already 0600, the check after the save
            // would prove nothing.
            ASSERT_EQ(testing::mode_of(history_file().string() + "-wal"), 0644u);
        }
        // Opens the history, which must narrow the rights of existing files and their directory as
        // well as set them on new ones.
        save_transcript("raw", "private words");
        EXPECT_EQ(testing::mode_of(history_file().parent_path()), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(testing::mode_of(history_file().string() + suffix), 0600u) << suffix;
        }
        // Closed only after the modes are checked, so the extra files are still there to be looked
        // at.
        if (old) sqlite3_close(old);
    }
}

TEST_F(HistoryTest, EachThreadHasItsOwnWalConnection) {
    Connection* main_connection = &_get_conn();
    EXPECT_EQ(&_get_conn(), main_connection);
    Statement mode(*main_connection, "PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");

    Connection* other = nullptr;
    // The pointer is only compared once the thread has ended, never followed, since the connection
    // need not outlive its thread.
    std::thread([&] {
        other = &_get_conn();  // second connection runs the schema script on an existing file
        save_transcript("r", "from another thread");
    }).join();
    EXPECT_NE(other, main_connection);
    EXPECT_THAT(texts(load_recent()), ElementsAre("from another thread"));
}

TEST_F(HistoryTest, ConcurrentWritersFromTwoThreads) {
    constexpr int kPerThread = 100;
    // Each thread appends to its own list, so no lock is needed.
    std::vector<int64_t> ids[2];
    auto writer = [&](int which) {
        const std::string word = which == 0 ? "leftword" : "rightword";
        for (int i = 0; i < kPerThread; ++i) ids[which].push_back(save_transcript("r", word, "", "default", 1.0, 1));
    };
    std::thread left(writer, 0);
    std::thread right(writer, 1);
    std::vector<TranscriptRow> seen;
    // The number of hits depends on timing and is not checked. What counts is that reading does
    // not throw while both threads write.
    for (int i = 0; i < 20; ++i) seen = search_transcripts("leftword", 1000);  // a reader alongside
    left.join();
    right.join();

    std::set<int64_t> distinct(ids[0].begin(), ids[0].end());
    distinct.insert(ids[1].begin(), ids[1].end());
    // 200 different ids: no two saves were given the same one, on whichever connection they ran.
    EXPECT_EQ(distinct.size(), 2u * kPerThread);
    EXPECT_EQ(get_stats().count, 2 * kPerThread);
    EXPECT_EQ(search_transcripts("leftword", 1000).size(), size_t{kPerThread});
    EXPECT_EQ(search_transcripts("rightword", 1000).size(), size_t{kPerThread});
    expect_index_consistent();
}

// Each thread opens its own connection; on a fresh install the first ones
// race to switch the file to WAL and create the schema.
TEST_F(HistoryTest, ThreadsOpeningAFreshHistoryAtOnceAllSave) {
    constexpr int kThreads = 6;
    // Such a race shows only now and then, so it is run 40 times, each time with no database in
    // place.
    for (int round = 0; round < 40; ++round) {
        testing::use_fresh_home();
        // Holds the threads until all six have arrived, so that they open the file as close
        // together as possible.
        std::latch start(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                // An exception leaving a thread function would end the whole program, so it is
                // caught and counted here instead.
                try {
                    save_transcript("r", "first", "", "default", 1.0, 1);
                } catch (const DatabaseError&) {
                    ++failures;
                }
            });
        }
        // All threads are joined before the ASSERT, which may return early: destroying a thread
        // that is still joinable would end the program.
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        EXPECT_EQ(get_stats().count, kThreads);
    }
}

TEST_F(HistoryTest, DatabaseErrorsReachTheCaller) {
    fs::create_directories(history_file().parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // SQLite opens the file.
    std::ofstream(history_file()) << "this is not an SQLite database, just some text long enough";
    EXPECT_THROW(save_transcript("r", "x"), DatabaseError);
    // The second call must fail as well: a failed opening may not leave behind a connection that
    // looks usable.
    EXPECT_THROW(load_recent(), DatabaseError);
}

}  // namespace
}  // namespace tesk::storage
