#pragma once
// The system prompt the formatter sends: the prompt for the call's shape, the
// user's vocabulary corrections as a block of one-line ASCII JSON, and the
// closing instruction. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_file.h"
#include "text/app_context.h"

namespace tesk::text {

using CorrectionPairs = std::vector<std::pair<std::string, std::string>>;

// The corrections fit for the prompt, in their order: line feeds become
// spaces and surrounding white space goes; entries whose key or value is
// blank (or not text) are dropped; a later key equal to an earlier one
// replaces its value in place. Anything but a JSON object gives none.
CorrectionPairs _sanitise_corrections(const Json& corrections);

// One JSON object on one line, members in order, ", " and ": " between them,
// in pure ASCII: every character outside printable ASCII is a \uXXXX escape
// (lower-case hex, surrogate pairs beyond U+FFFF); bytes that are not UTF-8
// are written as U+FFFD.
std::string _ascii_json_object(const CorrectionPairs& members);

// The whole system prompt: CLAUDE_ASSIST_PROMPT with claude_assist, else the
// context's mode prompt, else FORMATTER_SYSTEM_PROMPT; then the vocabulary
// block when any correction survives sanitising; then, unless claude_assist,
// one sentence asking to keep the dictation's `language` (a code) when it is
// not English ("en", or empty when unknown), and the closing instruction
// (which the generic and default prompts already end with, so it stands
// twice there).
std::string _build_system_prompt(const std::optional<AppContext>& context,
                                 const std::optional<Json>& vocabulary_corrections,
                                 bool claude_assist, std::string_view language = "en");

}  // namespace tesk::text
