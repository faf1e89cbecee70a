/*
 * Builds the system prompt by choosing one base text and then appending optional blocks to the
 * same string in a fixed order. The user's vocabulary takes two steps on its way in: it is first
 * reduced to ordered pairs of cleaned strings, then those pairs are written out as ASCII JSON,
 * which keeps the whole vocabulary on one line of the prompt. Nothing is kept between calls.
 */
#include "text/formatter_prompt.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/languages.h"
#include "core/prompts.h"
#include "core/utf8_text.h"
#include "text/modes.h"

namespace tesk::text {
namespace {

constexpr std::string_view SUFFIX = "\n\nReturn ONLY the cleaned text with no explanation.";

// Line feeds turn into spaces before the strip, so "\nfoo\nbar\n" gives "foo bar". Inner runs are
// not collapsed: two line feeds in a row leave two spaces.
std::string sanitised(const std::string& text) {
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    return std::string(strip_unicode_space(flat));
}

void append_escape(std::string& out, char32_t unit) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(unit));
}

void append_ascii_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Char c = utf8_decode_at(text, pos);
        // Advancing before the switch matters: each continue below goes straight to the next
        // character and skips the generic handling after the switch.
        pos += c.size;
        const char32_t cp = c.valid ? c.code_point : 0xFFFD;
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
            append_escape(out, cp);
        } else {
            const char32_t v = cp - 0x10000;
            append_escape(out, 0xD800 + (v >> 10));
            append_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

}  // namespace

CorrectionPairs _sanitise_corrections(const Json& corrections) {
    CorrectionPairs pairs;
    if (!corrections.is_object()) return pairs;
    for (const auto& [key, value] : corrections.items()) {
        if (!value.is_string()) continue;
        std::string spoken = sanitised(key);
        std::string written = sanitised(value.get_ref<const std::string&>());
        if (spoken.empty() || written.empty()) continue;
        // Keys that differ in the JSON can become equal once cleaned, such as "foo" and " foo".
        // The linear search over a vector keeps the position of the first one, which a map would
        // lose.
        auto same = std::find_if(pairs.begin(), pairs.end(),
                                 [&](const auto& p) { return p.first == spoken; });
        if (same != pairs.end()) {
            same->second = std::move(written);
        } else {
            pairs.emplace_back(std::move(spoken), std::move(written));
        }
    }
    return pairs;
}

std::string _ascii_json_object(const CorrectionPairs& members) {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ", ";
        append_ascii_json_string(out, members[i].first);
        out += ": ";
        append_ascii_json_string(out, members[i].second);
    }
    out += '}';
    return out;
}

std::string _build_system_prompt(const std::optional<AppContext>& context,
                                 const std::optional<Json>& vocabulary_corrections,
                                 bool claude_assist, std::string_view language) {
    std::string prompt;
    // Assist mode is tested first, so it wins even when a context is present.
    if (claude_assist) {
        prompt = get_claude_assist_prompt(context);
    } else if (context) {
        prompt = get_mode_prompt(context);
    } else {
        prompt = config::FORMATTER_SYSTEM_PROMPT;
    }
    if (vocabulary_corrections) {
        const CorrectionPairs pairs = _sanitise_corrections(*vocabulary_corrections);
        // Without this check, a vocabulary whose entries were all dropped would still add the
        // block around an empty {}.
        if (!pairs.empty()) {
            prompt +=
                "\n\n--- VOCABULARY CORRECTIONS ---\nThe user's technical vocabulary includes "
                "these corrections. "
                "Apply them where the transcription matches: ";
            prompt += _ascii_json_object(pairs);
            prompt += "\n--- END VOCABULARY ---";
        }
    }
    // The prompts are written in English, and a model given English
    // instructions tends to answer in English: other languages are named.
    if (!claude_assist && !language.empty() && language != "en") {
        // A code that language_name does not know is put into the sentence as it stands.
        const std::string name(language_name(language).value_or(language));
        prompt += fmt::format(
            "\n\nThe dictation is in {0}: keep the text in {0} and never translate it.", name);
    }
    // The generic and default prompts already end with this sentence; it is
    // appended regardless, and the coding-assistant prompt never gets it.
    if (!claude_assist) prompt += SUFFIX;
    return prompt;
}

}  // namespace tesk::text
