#pragma once
// The two fixed system prompts of the formatter: the generic cleaner used
// when there is no context, and the coding-assistant prompt. Any thread.

namespace tesk::config {

extern const char* const FORMATTER_SYSTEM_PROMPT;
extern const char* const CLAUDE_ASSIST_PROMPT;  // 29 lines, 1663 characters

}  // namespace tesk::config
