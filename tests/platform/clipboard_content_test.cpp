/*
 * Checks which offered clipboard types are kept and how items are admitted under a byte limit. One
 * test runs choose_kept_types over a table of offers. The other passes items one after another to
 * add_within_limit with the same content, so each verdict depends on what was accepted before.
 */
#include "platform/clipboard_content.h"

#include <gtest/gtest.h>

namespace tesk::platform {
namespace {

TEST(ClipboardContentTest, KeepsTextRichTextFileListsAndOneImage) {
    struct Case {
        const char* name;
        std::vector<std::string> offered;
        std::vector<std::string> kept;
    };
    const std::string text(TEXT_MIME_TYPE);
    // The lists are compared whole, so order and duplicates count: several text targets give one
    // text entry, and in the file manager copy text comes first although it was offered last.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"X11 text targets", {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT"}, {text}},
        {"Wayland text", {"text/plain;charset=utf-8", "text/plain"}, {text}},
        {"charset spelled otherwise", {"text/plain;charset=UTF-8"}, {text}},
        {"browser selection", {"text/html", "UTF8_STRING", "chromium/x-source-url"}, {text, "text/html"}},
        {"file manager copy",
         {"x-special/gnome-copied-files", "text/uri-list", "UTF8_STRING"},
         {text, "text/uri-list", "x-special/gnome-copied-files"}},
        {"image in every form: PNG wins", {"image/bmp", "image/jpeg", "image/png", "image/tiff"}, {"image/png"}},
        {"image without PNG: the first form", {"image/jpeg", "image/bmp"}, {"image/jpeg"}},
        {"private formats only", {"application/x-qt-image", "SAVE_TARGETS", "MULTIPLE"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_kept_types(c.offered), c.kept) << c.name;
    }
}

TEST(ClipboardContentTest, AnItemPastTheLimitIsLeftOutAndTheRestKept) {
    ClipboardContent content;
    EXPECT_TRUE(add_within_limit(content, {std::string(TEXT_MIME_TYPE), "hello"}, 10));
    EXPECT_FALSE(add_within_limit(content, {"image/png", std::string(6, 'x')}, 10)) << "5 + 6 > 10";
    EXPECT_TRUE(add_within_limit(content, {"text/uri-list", std::string(5, 'u')}, 10)) << "exactly at the limit";
    EXPECT_FALSE(add_within_limit(content, {"text/html", std::string(11, 'h')}, 10));
    // A refused item leaves the content as it was: only 5 + 5 bytes are counted, and the MIME type
    // names add nothing.
    EXPECT_EQ(content.size_bytes(), 10u);
    EXPECT_EQ(content.text(), "hello");
    ASSERT_EQ(content.items.size(), 2u);
    EXPECT_EQ(content.items[1].mime_type, "text/uri-list");
}

}  // namespace
}  // namespace tesk::platform
