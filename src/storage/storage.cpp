#include "storage/storage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/utf8_text.h"

namespace tesk::storage {
namespace {

constexpr const char* HISTORY_FILE = "history.db";

// Run on every new connection; each object is created only when missing.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS transcripts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    raw_text TEXT NOT NULL,
    formatted_text TEXT NOT NULL,
    app_name TEXT DEFAULT '',
    mode TEXT DEFAULT 'plain',
    duration_seconds REAL DEFAULT 0,
    word_count INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now','localtime')),
    language TEXT DEFAULT ''
);
CREATE VIRTUAL TABLE IF NOT EXISTS transcripts_fts USING fts5(
    formatted_text,
    content=transcripts,
    content_rowid=id
);
CREATE TRIGGER IF NOT EXISTS transcripts_ai AFTER INSERT ON transcripts BEGIN
    INSERT INTO transcripts_fts(rowid, formatted_text) VALUES (new.id, new.formatted_text);
END;
CREATE TRIGGER IF NOT EXISTS transcripts_ad AFTER DELETE ON transcripts BEGIN
    INSERT INTO transcripts_fts(transcripts_fts, rowid, formatted_text)
        VALUES ('delete', old.id, old.formatted_text);
END;
CREATE TRIGGER IF NOT EXISTS transcripts_au AFTER UPDATE ON transcripts BEGIN
    INSERT INTO transcripts_fts(transcripts_fts, rowid, formatted_text)
        VALUES ('delete', old.id, old.formatted_text);
    INSERT INTO transcripts_fts(rowid, formatted_text) VALUES (new.id, new.formatted_text);
END;
)sql";

// Both return the eight TranscriptRow columns in order; raw_text is never among them.
constexpr const char* SEARCH_SQL =
    "SELECT t.id, t.formatted_text, t.app_name, t.mode, t.word_count, t.duration_seconds,"
    " t.created_at, t.language FROM transcripts_fts JOIN transcripts t ON t.id = transcripts_fts.rowid"
    " WHERE transcripts_fts MATCH ?1 ORDER BY rank LIMIT ?2";
constexpr const char* RECENT_SQL =
    "SELECT t.id, t.formatted_text, t.app_name, t.mode, t.word_count, t.duration_seconds,"
    " t.created_at, t.language FROM transcripts t ORDER BY t.id DESC LIMIT ?1";

struct ThreadConnection {
    std::filesystem::path file;
    std::unique_ptr<Connection> connection;
};

// Closed by the thread's exit, as the thread is the connection's only user.
thread_local ThreadConnection thread_connection;

// Switching a fresh file to WAL needs it to itself, and SQLite reports a busy
// file here at once instead of calling the busy handler: wait as that would.
void enable_wal(Connection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_TIMEOUT_MS);
    for (;;) {
        try {
            connection.exec("PRAGMA journal_mode=WAL");
            return;
        } catch (const DatabaseError&) {
            const bool busy = (sqlite3_errcode(connection.get()) & 0xff) == SQLITE_BUSY;
            if (!busy || std::chrono::steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The history holds every dictation: the folder and the database are the
// user's alone. SQLite creates -wal and -shm with the main file's mode; ones
// an older install left open are narrowed here.
void prepare_private_history(const std::filesystem::path& file) {
    try {
        create_private_directory(file.parent_path());
        prepare_private_file(file);
    } catch (const FileWriteError& error) {
        throw DatabaseError(error.what());
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const auto companion = file.string() + suffix;
        if (::chmod(companion.c_str(), PRIVATE_FILE_MODE) != 0 && errno != ENOENT) {
            throw DatabaseError("cannot set permissions of " + companion + ": " + std::strerror(errno));
        }
    }
}

// A history written before transcripts carried their language lacks the
// column; its rows read back with an empty language.
void add_language_column(Connection& connection) {
    Statement columns(connection, "SELECT name FROM pragma_table_info('transcripts')");
    while (columns.step())
        if (columns.column_text(0) == "language") return;
    connection.exec("ALTER TABLE transcripts ADD COLUMN language TEXT DEFAULT ''");
}

std::unique_ptr<Connection> open_history(const std::filesystem::path& file) {
    prepare_private_history(file);
    auto connection = std::make_unique<Connection>(file);
    sqlite3_busy_timeout(connection->get(), BUSY_TIMEOUT_MS);
    // Deleted text is overwritten, not left in free pages where any reader of
    // the file would still find it.
    connection->exec("PRAGMA secure_delete=ON");
    enable_wal(*connection);
    // Under the write lock taken up front: threads opening a fresh file at once
    // would otherwise each read the empty schema and then fail to upgrade to
    // writing, an error SQLite reports at once instead of waiting.
    WriteTransaction schema(*connection);
    connection->exec(SCHEMA_SQL);
    add_language_column(*connection);
    schema.commit();
    return connection;
}

std::vector<TranscriptRow> read_rows(Statement& statement) {
    std::vector<TranscriptRow> rows;
    while (statement.step()) {
        rows.push_back({
            .id = statement.column_int(0),
            .formatted_text = statement.column_text(1),
            .app_name = statement.column_text(2),
            .mode = statement.column_text(3),
            .word_count = statement.column_int(4),
            .duration_seconds = statement.column_double(5),
            .created_at = statement.column_text(6),
            .language = statement.column_text(7),
        });
    }
    return rows;
}

}  // namespace

Json to_json(const TranscriptRow& row) {
    Json json = Json::object();
    json["id"] = row.id;
    json["formatted_text"] = row.formatted_text;
    json["app_name"] = row.app_name;
    json["mode"] = row.mode;
    json["word_count"] = row.word_count;
    json["duration_seconds"] = row.duration_seconds;
    json["created_at"] = row.created_at;
    json["language"] = row.language;
    return json;
}

Json to_json(const std::vector<TranscriptRow>& rows) {
    Json json = Json::array();
    for (const auto& row : rows) json.push_back(to_json(row));
    return json;
}

Json to_json(const Stats& stats) {
    Json json = Json::object();
    json["count"] = stats.count;
    json["total_words"] = stats.total_words;
    json["total_duration"] = stats.total_duration;
    return json;
}

Connection& _get_conn() {
    const auto file = config::paths().APP_SUPPORT_DIR / HISTORY_FILE;
    auto& current = thread_connection;
    if (!current.connection || current.file != file) {
        current.connection.reset();
        current.connection = open_history(file);
        current.file = file;
    }
    return *current.connection;
}

std::string _escape_fts_query(std::string_view query) {
    std::string escaped;
    for (const auto word : split_unicode_space(query)) {
        std::string kept;
        for (const char c : word) {
            // FTS5 ends a string at a NUL: one left in would leave the quote open.
            if (c != '"' && c != '\'' && c != '\0') kept += c;
        }
        if (kept.empty()) continue;
        if (!escaped.empty()) escaped += ' ';
        escaped += '"';
        escaped += kept;
        escaped += '"';
    }
    return escaped;
}

int64_t save_transcript(std::string_view raw, std::string_view formatted, std::string_view app_name,
                        std::string_view mode, double duration, int64_t word_count,
                        std::string_view language) {
    Connection& connection = _get_conn();
    Statement insert(connection,
                     "INSERT INTO transcripts (raw_text, formatted_text, app_name, mode,"
                     " duration_seconds, word_count, language) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, raw);
    insert.bind(2, formatted);
    insert.bind(3, app_name);
    insert.bind(4, mode);
    insert.bind(5, duration);
    insert.bind(6, word_count);
    insert.bind(7, language);
    insert.run();
    return sqlite3_last_insert_rowid(connection.get());
}

std::vector<TranscriptRow> search_transcripts(std::string_view query, int64_t limit) {
    const std::string match = _escape_fts_query(query);
    if (match.empty()) return {};
    Statement select(_get_conn(), SEARCH_SQL);
    select.bind(1, match);
    select.bind(2, limit);
    return read_rows(select);
}

std::vector<TranscriptRow> load_recent(int64_t limit) {
    Statement select(_get_conn(), RECENT_SQL);
    select.bind(1, limit);
    return read_rows(select);
}

void delete_transcript(int64_t transcript_id) {
    Statement remove(_get_conn(), "DELETE FROM transcripts WHERE id = ?1");
    remove.bind(1, transcript_id);
    remove.run();
}

void clear_all() {
    Connection& connection = _get_conn();
    WriteTransaction transaction(connection);
    connection.exec("DELETE FROM transcripts");
    connection.exec("INSERT INTO transcripts_fts(transcripts_fts) VALUES ('rebuild')");
    transaction.commit();
    // The write-ahead log still holds the pages as they were before: copy the
    // cleared pages into the database and empty the log.
    connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Stats get_stats() {
    Statement select(_get_conn(),
                     "SELECT COUNT(*), COALESCE(SUM(word_count), 0),"
                     " COALESCE(SUM(duration_seconds), 0) FROM transcripts");
    select.step();
    return {select.column_int(0), select.column_int(1), select.column_double(2)};
}

}  // namespace tesk::storage
