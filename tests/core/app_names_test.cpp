// Application names from desktop entries, against a fixture of a user's and
// a system's applications folders.
#include "core/app_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/temp_home.h"

namespace tesk {
namespace {
namespace fs = std::filesystem;

std::vector<fs::path> fixture_dirs() {
    const fs::path root = fs::path(std::getenv("TESK_TEST_FIXTURES")) / "applications";
    return {root / "home", root / "system"};
}

TEST(ApplicationNamesTest, NamesFromDesktopEntriesElseTheIdMadeReadable) {
    ApplicationNames names(fixture_dirs());
    const struct {
        const char* id;
        const char* name;
    } cases[] = {
        {"Gnome-terminal", "Terminal"},          // X11 class, by StartupWMClass
        {"org.gnome.Terminal", "Terminal"},      // Wayland app_id, by desktop file id
        {"jetbrains-idea", "IntelliJ IDEA Ultimate"},  // the user's folder
        {"Code", "Visual Studio Code"},
        {"code", "Visual Studio Code"},
        {"Firefox-esr", "Firefox ESR"},          // spaces around "=", an escaped space
        {"FIREFOX-ESR", "Firefox ESR"},          // case differs from every entry
        {"kde4-kate", "Kate"},                   // an entry in a subfolder
        // Hidden in the user's folder: the system's entry is gone too.
        {"org.gnome.TextEditor", "Text Editor"},
        // Not an application.
        {"Site", "Site"},
        // No entry at all.
        {"Sublime_text", "Sublime Text"},
        {"jetbrains-pycharm-ce", "Jetbrains Pycharm Ce"},
        {"com.mitchellh.ghostty", "Ghostty"},
        {"st-256color", "St 256color"},
        {"XTerm", "XTerm"},
        {"Code - Insiders", "Code Insiders"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(names.name_for(c.id), c.name) << c.id;
}

TEST(ApplicationNamesTest, TheNameForTheLocale) {
    const struct {
        const char* locale;
        const char* name;
    } cases[] = {
        {"de_DE.UTF-8", "Visual Studio Code (Deutschland)"},
        {"de_DE.UTF-8@euro", "Visual Studio Code (Deutschland)"},
        {"de_AT.UTF-8", "VS Code auf Deutsch"},
        {"fr_FR.UTF-8", "Visual Studio Code"},
        {"", "Visual Studio Code"},
    };
    for (const auto& c : cases) EXPECT_EQ(ApplicationNames(fixture_dirs(), c.locale).name_for("Code"), c.name) << c.locale;
}

TEST(ApplicationNamesTest, AnApplicationInstalledLaterIsFound) {
    const fs::path dir = tesk::testing::make_temp_dir() / "applications";
    ApplicationNames names({dir});
    EXPECT_EQ(names.name_for("Slack"), "Slack");
    fs::create_directories(dir);
    std::ofstream(dir / "slack.desktop") << "[Desktop Entry]\nType=Application\nName=Slack for Linux\n"
                                             "StartupWMClass=Slack\n";
    EXPECT_EQ(names.name_for("Slack"), "Slack for Linux");
}

TEST(ApplicationNamesTest, FoldersFollowTheXdgVariables) {
    const fs::path home = tesk::testing::use_fresh_home();
    const char* before = std::getenv("XDG_DATA_DIRS");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("XDG_DATA_DIRS", "/opt/share:relative/share:/usr/share", 1);
    EXPECT_EQ(application_dirs_from_environment(),
              (std::vector<fs::path>{home / ".local/share/applications", "/opt/share/applications",
                                     "/usr/share/applications"}));
    unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(application_dirs_from_environment().back(), fs::path("/usr/share/applications"));
    if (saved) setenv("XDG_DATA_DIRS", saved->c_str(), 1);
}

}  // namespace
}  // namespace tesk
