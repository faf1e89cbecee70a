// Tesk's GNOME custom shortcut, written through GSettings into a real dconf
// (the dconf service started on a private bus, its database in a fresh home),
// and read back with the gsettings tool as GNOME's settings daemon would.
#include "platform/linux/gnome/gnome_custom_shortcut.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio/audio_test_support.h"
#include "fakes/private_bus.h"
#include "support/prerequisite.h"
#include "support/temp_home.h"

namespace tesk::platform::linux_desktop {
namespace {

namespace fs = std::filesystem;

constexpr const char* MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* CUSTOM = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* OWN_PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tesk/";
constexpr const char* USERS_PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

class GnomeCustomShortcutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TESK_REQUIRE(fs::exists("/usr/libexec/dconf-service"), "dconf-service is not installed");
        home_ = testing::use_fresh_home();
        setenv("GSETTINGS_BACKEND", "dconf", 1);
        // The service the bus starts writes the database under this home.
        bus_ = std::make_unique<testing::PrivateBus>(home_, std::vector<std::string>{"ca.desrt.dconf"});
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // GSettings talks to dconf over the process's shared session
        // connection, which by default ends the process when the bus goes:
        // here the bus goes before the process does.
        // It lives only while someone holds it: the test does.
        shared_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(shared_bus_, nullptr);
        g_dbus_connection_set_exit_on_close(shared_bus_, FALSE);
        shortcut_ = GnomeCustomShortcut::create();
        TESK_REQUIRE(shortcut_ != nullptr, "GNOME's keyboard-shortcut settings are not installed");
    }
    void TearDown() override {
        shortcut_.reset();
        bus_.reset();
        if (shared_bus_) g_object_unref(shared_bus_);
        unsetenv("GSETTINGS_BACKEND");
    }

    std::string gsettings(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"gsettings"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const fs::path out = home_ / "gsettings.out";
        testing::run_program(command, out);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        std::string value = text.str();
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    }
    std::string custom(const std::string& path, const std::string& key) {
        return gsettings({"get", std::string(CUSTOM) + ":" + path, key});
    }

    fs::path home_;
    std::unique_ptr<testing::PrivateBus> bus_;
    GDBusConnection* shared_bus_ = nullptr;
    std::unique_ptr<GnomeCustomShortcut> shortcut_;
};

// The user has a custom shortcut of their own on Ctrl+Alt+Space, and
// GNOME's window menu holds Alt+Space: Tesk takes the next free combination,
// follows a change of the hotkey in the same entry, and removes only its own.
TEST_F(GnomeCustomShortcutTest, AddsChangesAndRemovesOnlyItsOwnEntryOnAFreeCombination) {
    gsettings({"set", std::string(CUSTOM) + ":" + USERS_PATH, "name", "Terminal"});
    gsettings({"set", std::string(CUSTOM) + ":" + USERS_PATH, "command", "xterm"});
    gsettings({"set", std::string(CUSTOM) + ":" + USERS_PATH, "binding", "<Primary><Alt>space"});
    gsettings({"set", MEDIA_KEYS, "custom-keybindings", std::string("['") + USERS_PATH + "']"});
    ASSERT_EQ(gsettings({"get", "org.gnome.desktop.wm.keybindings", "activate-window-menu"}), "['<Alt>space']");
    EXPECT_FALSE(shortcut_->installed());

    const auto added = shortcut_->install("Tesk dictation", "/usr/bin/tesk-hotkey toggle",
                                          {"<Alt>space", "<Control><Alt>space", "<Control><Alt><Shift>space"});
    ASSERT_EQ(added, "<Control><Alt><Shift>space");
    EXPECT_EQ(shortcut_->installed(), added);
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}),
              std::string("['") + USERS_PATH + "', '" + OWN_PATH + "']");
    EXPECT_EQ(custom(OWN_PATH, "command"), "'/usr/bin/tesk-hotkey toggle'");
    EXPECT_EQ(custom(OWN_PATH, "binding"), "'<Control><Alt><Shift>space'");
    EXPECT_EQ(custom(OWN_PATH, "name"), "'Tesk dictation'");

    // The hotkey changed: the same entry follows, listed once.
    ASSERT_EQ(shortcut_->install("Tesk dictation", "/usr/bin/tesk-hotkey toggle", {"<Super>F9"}), "<Super>F9");
    EXPECT_EQ(custom(OWN_PATH, "binding"), "'<Super>F9'");
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}),
              std::string("['") + USERS_PATH + "', '" + OWN_PATH + "']");

    // Every combination taken: nothing changes.
    EXPECT_FALSE(shortcut_->install("Tesk dictation", "/usr/bin/tesk-hotkey toggle", {"<Alt>space", "<Alt>F4"}));
    EXPECT_EQ(custom(OWN_PATH, "binding"), "'<Super>F9'");

    ASSERT_TRUE(shortcut_->remove());
    EXPECT_FALSE(shortcut_->installed());
    EXPECT_EQ(gsettings({"get", MEDIA_KEYS, "custom-keybindings"}), std::string("['") + USERS_PATH + "']");
    EXPECT_EQ(custom(USERS_PATH, "binding"), "'<Primary><Alt>space'");
    EXPECT_EQ(custom(USERS_PATH, "command"), "'xterm'");
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
