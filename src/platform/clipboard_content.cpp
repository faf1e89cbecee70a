/*
 * Decides which of the formats offered on a clipboard are worth keeping, and gathers their bytes
 * under a size limit. choose_kept_types reduces the offered names to a short list with at most one
 * text and one image entry. add_within_limit then admits items one at a time against the combined
 * size of those already held. Text is stored under a single MIME type however it was offered,
 * which is what text() relies on to find it.
 */
#include "platform/clipboard_content.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tesk::platform {
namespace {

// std::tolower is undefined for negative values other than EOF, so the bytes pass through unsigned
// char first.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool offers(const std::vector<std::string>& offered, std::string_view type) {
    return std::find(offered.begin(), offered.end(), type) != offered.end();
}

// Kept as they are, beside the text, when offered.
constexpr std::array<std::string_view, 3> KEPT_AS_OFFERED = {"text/html", "text/uri-list",
                                                              "x-special/gnome-copied-files"};

}  // namespace

// An empty result means there is no text item, which differs from an item holding an empty string.
std::optional<std::string> ClipboardContent::text() const {
    for (const auto& item : items) {
        if (item.mime_type == TEXT_MIME_TYPE) return item.bytes;
    }
    return std::nullopt;
}

// Counts the payload only, not the type names.
std::size_t ClipboardContent::size_bytes() const {
    std::size_t total = 0;
    for (const auto& item : items) total += item.bytes.size();
    return total;
}

// The four bare names are X11 targets and must match exactly, while the MIME type may be in any
// case. The semicolon admits parameters, as in "text/plain;charset=utf-8", without letting longer
// subtypes through.
bool is_text_type(std::string_view type) {
    if (type == "UTF8_STRING" || type == "STRING" || type == "TEXT" || type == "COMPOUND_TEXT") return true;
    const std::string lower = lowered(type);
    return lower == "text/plain" || lower.starts_with("text/plain;");
}

std::vector<std::string> choose_kept_types(const std::vector<std::string>& offered) {
    std::vector<std::string> chosen;
    // However many spellings of plain text are offered, they yield one entry.
    if (std::any_of(offered.begin(), offered.end(), [](const std::string& t) { return is_text_type(t); })) {
        chosen.emplace_back(TEXT_MIME_TYPE);
    }
    for (const auto type : KEPT_AS_OFFERED) {
        if (offers(offered, type)) chosen.emplace_back(type);
    }
    // One image format is enough, and PNG is preferred. Without it the first image type offered
    // wins, so image/jpeg followed by image/bmp keeps the JPEG.
    if (offers(offered, "image/png")) {
        chosen.emplace_back("image/png");
    } else {
        const auto image = std::find_if(offered.begin(), offered.end(),
                                        [](const std::string& t) { return t.starts_with("image/"); });
        if (image != offered.end()) chosen.push_back(*image);
    }
    return chosen;
}

bool add_within_limit(ClipboardContent& content, ClipboardItem item, std::size_t limit) {
    // Subtracting from the limit avoids the overflow that adding the sizes could cause, and the
    // first test keeps the subtraction from wrapping. With limit 100 and 70 bytes held, an item of
    // 30 fits and one of 31 is refused, leaving the content unchanged.
    if (item.bytes.size() > limit || content.size_bytes() > limit - item.bytes.size()) return false;
    content.items.push_back(std::move(item));
    return true;
}

}  // namespace tesk::platform
