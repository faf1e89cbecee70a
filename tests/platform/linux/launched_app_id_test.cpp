// Which desktop entry a process was started from, read from the systemd unit
// its launcher put it in.
#include "platform/linux/launched_app_id.h"

#include <gtest/gtest.h>

namespace tesk::platform::linux_desktop {
namespace {

// One line of the table. `cgroup` is only the tail of a cgroup path, which the loop puts behind
// USER_SLICE and ends with a newline; an empty `app_id` means that no id may be read from it.
struct CgroupCase {
    const char* what;
    const char* cgroup;
    const char* app_id;
};

// Written as cgroup v2 does it: hierarchy 0, no controllers between the colons, then the path. The
// trailing slash lets a unit name be appended directly.
constexpr const char* USER_SLICE = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

TEST(LaunchedAppIdTest, TheApplicationUnitNamesTheDesktopEntry) {
    // Dashes separate the parts of a unit name, so a dash inside an id is escaped as \x2d. From
    // app-gnome-firefox\x2desr-3141.scope the prefix, the launcher and the trailing 3141 fall
    // away, and firefox\x2desr is unescaped to firefox-esr. A service carries its random part
    // behind an @ or has none, so nothing is cut after a last dash there.
    const CgroupCase cases[] = {
        {"GNOME's launcher", "app-gnome-org.gnome.TextEditor-4242.scope", "org.gnome.TextEditor"},
        {"no launcher named", "app-org.kde.konsole-1a2b3c.scope", "org.kde.konsole"},
        {"a dash inside the id", "app-gnome-firefox\\x2desr-3141.scope", "firefox-esr"},
        {"a service with an instance", "app-org.kde.dolphin@8f3e2a.service", "org.kde.dolphin"},
        {"a service with a launcher", "app-flatpak-org.mozilla.firefox.service", "org.mozilla.firefox"},
        {"a service inside the application's slice", "app-org.gnome.Terminal.slice/gnome-terminal-server.service",
         "org.gnome.Terminal"},
        {"a D-Bus-activated service", "dbus-:1.2-org.gnome.Nautilus@0.service", ""},
        {"a shell's scope in a terminal", "vte-spawn-5a1e.scope", ""},
        {"too many parts to tell the id", "app-a-b-c-d.scope", ""},
        {"a scope without its random part", "app-.scope", ""},
        {"a malformed escape kept as written", "app-gnome-odd\\x2-77.scope", "odd\\x2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_id_from_cgroup(std::string(USER_SLICE) + c.cgroup + "\n"), c.app_id) << c.what;
    }
}

TEST(LaunchedAppIdTest, OutsideAnyApplicationUnitThereIsNoId) {
    EXPECT_EQ(app_id_from_cgroup(""), "");
    EXPECT_EQ(app_id_from_cgroup("0::/init.scope\n"), "");
    EXPECT_EQ(app_id_from_cgroup("garbage without colons"), "");
    // cgroup v1: one line per hierarchy, the application's unit in the named one.
    EXPECT_EQ(app_id_from_cgroup("12:cpu,cpuacct:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/"
                                 "app.slice/app-gnome-org.gnome.Calculator-99.scope\n0::/\n"),
              "org.gnome.Calculator");
    // Neither number is a process to look up; the answer is the empty id, not an error.
    EXPECT_EQ(launched_app_id(-1), "");
    EXPECT_EQ(launched_app_id(0), "");
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
