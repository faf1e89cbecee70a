/*
 * Checks how a Tesk copy unpacked under its own prefix registers itself with the desktop: the text
 * of its desktop entry, the condition for writing it, and the merge of its URL handler into the
 * user's mimeapps.list. The registering tests take a fresh home first, since both files are
 * written below the paths the configuration reports, then call register_self_managed_install and
 * compare what is on disk byte for byte.
 */
#include "app/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/json_file.h"
#include "support/temp_home.h"

namespace tesk {
namespace {
namespace fs = std::filesystem;

// A self-managed tree under `prefix`: share/tesk with its install manifest.
fs::path self_managed_tree(const fs::path& prefix) {
    const fs::path share = prefix / "share/tesk";
    fs::create_directories(share);
    // The manifest is written empty: its presence is enough for the tree to count as self-managed.
    std::ofstream(share / INSTALL_MANIFEST) << "";
    return share;
}

TEST(DesktopEntryTest, ExecQuotesThePathAsTheEntryFormatRequires) {
    // The path holds a space, a $ and a %, each with its own rule. The $ becomes \$ for the
    // quoting and then \\$ for the string escape, and 100% becomes 100%%, so that the lone %u at
    // the end stays the one field code.
    const std::string entry = desktop_entry_text("/opt/My $Apps 100%/bin/tesk", "/opt/icon.png");
    // Inside quotes $ takes a backslash, which the string escape doubles; % is doubled.
    EXPECT_NE(entry.find("Exec=\"/opt/My \\\\$Apps 100%%/bin/tesk\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/tesk;\n"), std::string::npos);
    EXPECT_NE(entry.find("StartupWMClass=Tesk\n"), std::string::npos);
}

TEST(DesktopEntryTest, OnlyASelfManagedTreeRegistersItself) {
    testing::use_fresh_home();
    const fs::path prefix = testing::make_temp_dir("tesk-prefix");
    fs::create_directories(prefix / "share/tesk");
    // The share folder exists here but holds no manifest, so the call must return false and leave
    // no entry behind.
    EXPECT_FALSE(register_self_managed_install(prefix / "share/tesk", prefix / "bin/tesk"));
    EXPECT_FALSE(fs::exists(config::paths().DATA_HOME / "applications/tesk.desktop"));

    const fs::path share = self_managed_tree(prefix);
    EXPECT_TRUE(register_self_managed_install(share, prefix / "bin/tesk"));
    const auto entry = read_file(config::paths().DATA_HOME / "applications/tesk.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, desktop_entry_text(prefix / "bin/tesk", prefix / "share/icons/hicolor/256x256/apps/tesk.png"));
    // Nothing to do on the next start; a moved tree rewrites the entry.
    EXPECT_FALSE(register_self_managed_install(share, prefix / "bin/tesk"));
    // The return value tells whether something was written. The executable path differs from the
    // one in the entry, which is enough for a rewrite; /elsewhere need not exist.
    EXPECT_TRUE(register_self_managed_install(share, "/elsewhere/bin/tesk"));
}

TEST(DesktopEntryTest, UrlHandlerJoinsTheUsersMimeappsWithoutLosingTheirChoices) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no mimeapps.list yet
        const char* after;
    };
    const Case cases[] = {
        {"no file", nullptr, "[Default Applications]\nx-scheme-handler/tesk=tesk.desktop\n"},
        {"other sections kept, handler added to the defaults",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\ntext/html=firefox.desktop\n\n"
         "[Removed Associations]\nimage/png=gimp.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\ntext/html=firefox.desktop\n"
         "x-scheme-handler/tesk=tesk.desktop\n\n[Removed Associations]\nimage/png=gimp.desktop;\n"},
        {"no defaults section yet", "[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/tesk=tesk.desktop\n"},
        {"the user's own handler stays", "[Default Applications]\nx-scheme-handler/tesk=other.desktop\n",
         "[Default Applications]\nx-scheme-handler/tesk=other.desktop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::use_fresh_home();
        const fs::path mimeapps = config::paths().CONFIG_HOME / "mimeapps.list";
        if (c.before) write_file_atomically(mimeapps, c.before, 0644);
        const fs::path prefix = testing::make_temp_dir("tesk-prefix");
        // A fresh home has no desktop entry, so each case goes through the full registration, and
        // the merge starts from exactly the list written above.
        register_self_managed_install(self_managed_tree(prefix), prefix / "bin/tesk");
        // A missing file reads as an empty string, so a list that was never written fails the
        // comparison instead of dereferencing nothing.
        EXPECT_EQ(read_file(mimeapps).value_or(""), c.after);
    }
}

}  // namespace
}  // namespace tesk
