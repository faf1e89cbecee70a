#pragma once
// The transcript history: history.db in the application-support directory,
// with an FTS5 index over the formatted text. Any thread: each thread gets
// its own connection, opened on first use and closed when the thread ends;
// the store takes no lock of its own (SQLite serialises writers).
//
// Database errors (file not writable, disk full, locked beyond the busy wait)
// are not caught here: every operation throws DatabaseError for them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_file.h"
#include "storage/sqlite_handle.h"

namespace tesk::storage {

// How long a connection waits for a lock held by another connection.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// One stored transcript as callers and the page see it. The recogniser's raw
// text is stored but never read back.
struct TranscriptRow {
    int64_t id = 0;
    std::string formatted_text;
    std::string app_name;
    std::string mode;
    int64_t word_count = 0;
    double duration_seconds = 0;
    std::string created_at;  // local time, "YYYY-MM-DD HH:MM:SS"
    std::string language;    // code of the language spoken ("de"); empty for older rows

    bool operator==(const TranscriptRow&) const = default;
};

// {"id", "formatted_text", "app_name", "mode", "word_count",
//  "duration_seconds", "created_at", "language"}, in this order.
Json to_json(const TranscriptRow& row);
Json to_json(const std::vector<TranscriptRow>& rows);

struct Stats {
    int64_t count = 0;
    int64_t total_words = 0;
    double total_duration = 0;
};

// {"count", "total_words", "total_duration"}.
Json to_json(const Stats& stats);

// Stores one transcript and returns its id. Ids are never reused, also not
// after deletion or clear_all. `language` is the code of the language spoken.
int64_t save_transcript(std::string_view raw, std::string_view formatted,
                        std::string_view app_name = "", std::string_view mode = "plain",
                        double duration = 0, int64_t word_count = 0,
                        std::string_view language = "");

// The rows whose formatted text holds every word of `query`, best match
// first. Operators and quotes typed by the user are plain text. A query with
// no words gives an empty list without opening the database.
std::vector<TranscriptRow> search_transcripts(std::string_view query, int64_t limit = 50);

// The newest rows first.
std::vector<TranscriptRow> load_recent(int64_t limit = 100);

// Deletes one row; an unknown id is no error.
void delete_transcript(int64_t transcript_id);

// Deletes every row and rebuilds the index, in one transaction, then empties
// the write-ahead log into the database. With the connection's secure delete
// no cleared text stays in the files; a reader on another thread that holds an
// open snapshot keeps the log from emptying until the next checkpoint.
void clear_all();

Stats get_stats();

// The FTS5 query for a user's search text: each white-space separated word,
// without double quotes, apostrophes and NULs, as a quoted FTS5 string; words that
// end up empty are dropped. Empty when no word is left.
std::string _escape_fts_query(std::string_view query);

// The calling thread's connection to the current history.db, opened (and the
// schema created) on first use. A thread that finds the application-support
// directory moved (tests use a fresh home each) opens the new file.
Connection& _get_conn();

}  // namespace tesk::storage
