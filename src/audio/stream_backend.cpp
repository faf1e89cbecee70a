/*
 * Turns a block's status bits into readable text by walking a table of known flags.
 */
#include "audio/stream_backend.h"

#include <fmt/format.h>
#include <utility>

namespace tesk::audio {

std::string describe_status(unsigned long status) {
    static constexpr std::pair<unsigned long, const char*> NAMES[] = {
        {INPUT_UNDERFLOW, "input underflow"},   {INPUT_OVERFLOW, "input overflow"},
        {OUTPUT_UNDERFLOW, "output underflow"}, {OUTPUT_OVERFLOW, "output overflow"},
        {PRIMING_OUTPUT, "priming output"},
    };
    std::string text;
    auto add = [&text](std::string_view part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    unsigned long known = 0;
    for (const auto& [bit, name] : NAMES) {
        known |= bit;
        if (status & bit) add(name);
    }
    // Bits outside the table share one hex entry: 0x22 gives "input overflow, flags 0x20". A zero
    // status gives an empty string.
    if (status & ~known) add(fmt::format("flags {:#x}", status & ~known));
    return text;
}

}  // namespace tesk::audio
