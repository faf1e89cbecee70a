/*
 * Implements the history command line and the export helpers that the app's own export also uses.
 * run_history_command picks a subcommand by its first argument, reads from storage and writes
 * results to one stream and messages to the other. Its return value is the exit status: 0 for
 * success, 1 for a failure while running, 2 for wrong usage. Rows pass through rows_as_text or the
 * JSON dump, and files are written by write_export_file.
 */
#include "app/history_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ostream>

#include "core/atomic_file.h"
#include "core/json_file.h"

namespace tesk::app {
namespace {

constexpr const char* HISTORY_USAGE =
    "usage: tesk history list [N] | search QUERY | stats | export --format json|txt [FILE]\n";

// The replace handler swaps invalid UTF-8 for the replacement character; the default handler would
// throw, and one damaged row would stop the whole export.
std::string json_text(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

int list(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    int64_t limit = 20;
    if (arguments.size() > 2) {
        err << HISTORY_USAGE;
        return 2;
    }
    if (arguments.size() == 2) {
        const std::string& text = arguments[1];
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
        // The end check refuses trailing characters: "12x" parses as 12 but stops at the x. Empty
        // text and numbers too large for int64_t set the error code.
        if (error != std::errc() || end != text.data() + text.size() || limit <= 0) {
            err << "tesk: N must be a positive number\n";
            return 2;
        }
    }
    out << rows_as_text(storage::load_recent(limit));
    return 0;
}

// Options and the file name may come in either order. A trailing "--format" without a value, an
// unknown option or a second file name falls through to the usage text.
int export_rows(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    std::string format;
    std::string file;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--format" && i + 1 < arguments.size()) {
            format = arguments[++i];
        } else if (file.empty() && !arguments[i].starts_with("--")) {
            file = arguments[i];
        } else {
            err << HISTORY_USAGE;
            return 2;
        }
    }
    if (format != "json" && format != "txt") {
        err << HISTORY_USAGE;
        return 2;
    }
    const auto count = storage::get_stats().count;
    const std::string content = history_export(format);
    if (file.empty()) {
        out << content;
        return 0;
    }
    if (const auto error = write_export_file(file, content)) {
        err << "tesk: " << *error << "\n";
        return 1;
    }
    // Goes to the error stream like the other messages, so the output stream carries nothing but
    // exported content.
    err << fmt::format("Exported {} transcripts to {}\n", count, file);
    return 0;
}

}  // namespace

// Each row is a header line, its text and a blank line, with "-" for an unknown application. No
// rows give an empty string.
std::string rows_as_text(const std::vector<storage::TranscriptRow>& rows) {
    std::string text;
    for (const auto& row : rows) {
        // Rows saved before languages were stored have none to show.
        const std::string language = row.language.empty() ? "" : "  " + row.language;
        text += fmt::format("{}  {}  {}{}\n{}\n\n", row.created_at, row.app_name.empty() ? "-" : row.app_name,
                            row.mode, language, row.formatted_text);
    }
    return text;
}

// Returns nothing on success, otherwise a message ready to show. Only FileWriteError is turned
// into a message; other exceptions reach the caller.
std::optional<std::string> write_export_file(const std::filesystem::path& file, std::string_view content) {
    const auto reason = [&](const std::string& why) { return fmt::format("Cannot write {}: {}", file.string(), why); };
    // An export never creates folders: a path the user did not choose is an error.
    std::error_code code;
    // A bare name such as "notes.txt" has an empty parent path, so the current folder is checked
    // instead. If the parent is a plain file, the check sets no error code and the "no such file
    // or directory" text is used.
    if (!std::filesystem::is_directory(file.parent_path().empty() ? "." : file.parent_path(), code))
        return reason((code ? code : std::make_error_code(std::errc::no_such_file_or_directory)).message());
    try {
        // The user chose where it goes, so it gets the mode any of their new files gets.
        write_file_atomically(file, content, user_file_mode());
    } catch (const FileWriteError& error) {
        return reason(error.code() ? error.code().message() : error.what());
    }
    return std::nullopt;
}

std::string history_export(const std::string& format) {
    // Everything, oldest first, as a file one reads from the top.
    auto rows = storage::load_recent(INT64_MAX);
    // The rows arrive newest first, so they are turned round.
    std::reverse(rows.begin(), rows.end());
    return format == "json" ? json_text(storage::to_json(rows)) : rows_as_text(rows);
}

// A known command with the wrong number of arguments, such as "search" without a query, matches no
// branch and ends at the usage text, as an unknown or absent command does.
int run_history_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    const std::string command = arguments.empty() ? "" : arguments[0];
    try {
        if (command == "list") return list(arguments, out, err);
        if (command == "search" && arguments.size() == 2) {
            out << rows_as_text(storage::search_transcripts(arguments[1], 50));
            return 0;
        }
        if (command == "stats" && arguments.size() == 1) {
            const auto stats = storage::get_stats();
            out << fmt::format("Transcripts: {}\nWords: {}\nDuration: {:.1f} s\n", stats.count, stats.total_words,
                               stats.total_duration);
            return 0;
        }
        if (command == "export") return export_rows(arguments, out, err);
    } catch (const std::exception& e) {
        err << "tesk: " << e.what() << "\n";
        return 1;
    }
    err << HISTORY_USAGE;
    return 2;
}

}  // namespace tesk::app
