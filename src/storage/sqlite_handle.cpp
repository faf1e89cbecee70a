/*
 * Turns SQLite's C calls into calls that throw DatabaseError, with the handles closed by their
 * owners' destructors. Return codes pass through check, except in step, where two non-OK codes are
 * normal results. A Statement is prepared on a Connection, bound, then stepped, and its columns
 * are read while it stands on a row.
 */
#include "storage/sqlite_handle.h"

#include <sqlite3.h>

namespace tesk::storage {
namespace {

// Reads the connection's last error, so it must run before another call on the same handle
// replaces the message.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    std::string message(what);
    message += ": ";
    message += db ? sqlite3_errmsg(db) : "out of memory";
    throw DatabaseError(message);
}

void check(sqlite3* db, int rc, std::string_view what) {
    if (rc != SQLITE_OK) fail(db, what);
}

}  // namespace

// The v2 close waits for statements still unfinalized, so a Connection may be destroyed before its
// Statements.
void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);  // owned even when opening failed, as SQLite requires
    check(raw, rc, "cannot open " + file.string());
    // Error codes now carry detail in their upper bits; a comparison with a primary code such as
    // SQLITE_BUSY must mask with 0xff first.
    sqlite3_extended_result_codes(raw, 1);
}

void Connection::exec(const char* sql) {
    check(get(), sqlite3_exec(get(), sql, nullptr, nullptr, nullptr), "SQL failed");
}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

Statement::Statement(const Connection& connection, std::string_view sql) : db_(connection.get()) {
    sqlite3_stmt* raw = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr),
          "cannot prepare statement");
    statement_.reset(raw);
}

void Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call.
    // Parameter indexes start at 1, column indexes at 0.
    check(db_, sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8),
          "cannot bind");
}

void Statement::bind(int index, int64_t value) {
    check(db_, sqlite3_bind_int64(statement_.get(), index, value), "cannot bind");
}

void Statement::bind(int index, double value) {
    check(db_, sqlite3_bind_double(statement_.get(), index, value), "cannot bind");
}

bool Statement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "SQL failed");
}

void Statement::run() {
    while (step()) {
    }
}

int64_t Statement::column_int(int index) const {
    return sqlite3_column_int64(statement_.get(), index);
}

double Statement::column_double(int index) const {
    return sqlite3_column_double(statement_.get(), index);
}

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(statement_.get(), index);
    if (!text) return {};
    // The byte count is asked for after the text, since fetching the text may convert the value;
    // using it keeps embedded NULs.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement_.get(), index)));
}

WriteTransaction::WriteTransaction(Connection& connection) : connection_(connection) {
    connection_.exec("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction() {
    if (!done_) sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
    connection_.exec("COMMIT");
    // Set only after COMMIT succeeded: if it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace tesk::storage
