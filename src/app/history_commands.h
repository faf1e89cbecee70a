#pragma once
// `tesk history …`: listing, searching, statistics and export of the stored
// transcripts. Main thread.

#include <iosfwd>
#include <string>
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

// `arguments` are what follows "history". Returns the exit status.
int run_history_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tesk::app
