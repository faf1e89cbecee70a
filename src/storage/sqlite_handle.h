#pragma once
// RAII owners of SQLite handles and the few statement helpers the history
// store needs. A Connection and its Statements belong to one thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tesk::storage {

// A failed SQLite call; what() carries SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    // Opens (creating if needed) the database file. Throws DatabaseError.
    explicit Connection(const std::filesystem::path& file);

    sqlite3* get() const { return db_.get(); }

    // Runs one or more statements that return no rows. Throws DatabaseError.
    void exec(const char* sql);

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

// One prepared statement. Values are only ever bound, never spliced into SQL.
class Statement {
public:
    Statement(const Connection& connection, std::string_view sql);

    void bind(int index, std::string_view text);
    void bind(int index, int64_t value);
    void bind(int index, double value);

    // Advances to the next row; false when done. Throws DatabaseError.
    bool step();
    // Runs a statement that returns no rows to completion.
    void run();

    int64_t column_int(int index) const;
    double column_double(int index) const;
    // The text of a column; a NULL reads as empty text.
    std::string column_text(int index) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

// BEGIN IMMEDIATE on construction (the write lock up front, so two writers
// never deadlock upgrading a read lock); ROLLBACK unless commit() ran.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& connection);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

}  // namespace tesk::storage
