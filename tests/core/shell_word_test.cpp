// Paths written into command lines come back whole from a real shell.
#include "core/shell_word.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tesk {
namespace {

// What `sh` makes of `word` as the only argument of printf.
std::string as_the_shell_reads(const std::string& word) {
    const std::string command = "printf '[%s]' " + word;
    FILE* shell = popen(command.c_str(), "r");
    if (!shell) return "";
    std::string out;
    char buffer[256];
    while (const size_t n = fread(buffer, 1, sizeof buffer, shell)) out.append(buffer, n);
    pclose(shell);
    return out;
}

TEST(ShellWordTest, TheShellReadsBackExactlyTheText) {
    const char* texts[] = {
        "/usr/bin/tesk-hotkey",
        "/home/Ada Lovelace/.local/bin/tesk-hotkey",
        "/opt/it's mine/tesk-hotkey",
        "/tmp/$HOME/`id`/a;b&c|d",
        "/tmp/\"quoted\" and \\backslashed\\",
        "/home/zoë/tesk-hotkey",
        "",
    };
    for (const char* text : texts) {
        EXPECT_EQ(as_the_shell_reads(shell_word(text)), std::string("[") + text + "]") << shell_word(text);
    }
    // A plain path stays as the user would write it.
    EXPECT_EQ(shell_word("/usr/bin/tesk-hotkey"), "/usr/bin/tesk-hotkey");
}

}  // namespace
}  // namespace tesk
