// Without a desktop portal on the bus, a chord reports failure instead of
// pretending it was typed. (The working path runs on real KWin: tests/wayland.)
#include "platform/linux/portal/portal_remote_desktop.h"

#include <gtest/gtest.h>

#include "fakes/private_bus.h"
#include "support/temp_home.h"

namespace tesk::platform::linux_desktop {
namespace {

TEST(PortalRemoteDesktopTest, WithoutAPortalAChordFailsWithAReason) {
    const auto dir = testing::make_temp_dir("tesk-portal");
    {
        const testing::PrivateBus bus(dir);
        PortalRemoteDesktop keyboard({bus.address()});
        EXPECT_FALSE(keyboard.send_chord({KEYSYM_CONTROL_L}, KEYSYM_V));
        EXPECT_NE(keyboard.last_error().find("no RemoteDesktop portal"), std::string::npos) << keyboard.last_error();
    }
    PortalRemoteDesktop unreachable({"unix:path=" + (dir / "no-bus").string()});
    EXPECT_FALSE(unreachable.start());
    EXPECT_NE(unreachable.last_error().find("no session bus"), std::string::npos) << unreachable.last_error();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
