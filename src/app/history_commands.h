#pragma once
// `tesk history …`: listing, searching, statistics and export of the stored
// transcripts. Main thread.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace tesk::app {

// Each row as a line with its time, application and mode, then its text,
// then an empty line.
std::string rows_as_text(const std::vector<storage::TranscriptRow>& rows);

// Every stored transcript, oldest first: a JSON array of rows for "json",
// the text form of `rows_as_text` for any other format. Throws when the
// history cannot be read.
std::string history_export(const std::string& format);

// Writes an export to `file`, which replaces a file already there only once
// it is complete: a full disk or a crash leaves the old one whole. The folder
// must exist. Returns "Cannot write <file>: <reason>" on failure.
std::optional<std::string> write_export_file(const std::filesystem::path& file, std::string_view content);

// `arguments` are what follows "history". Returns the exit status.
int run_history_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tesk::app
