// The keyboard permission where the paste goes through the desktop's
// remote-desktop portal: the portal is asked only when the user may be
// prompted, and its answer arrives later, on the UI thread. Here the desktop
// refuses or is missing; the grant is tested on real KWin (tests/wayland).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "fakes/fake_remote_desktop_portal.h"
#include "fakes/private_bus.h"
#include "platform/headless/headless_main_loop.h"
#include "platform/linux/linux_permissions.h"
#include "support/temp_home.h"

namespace tesk::platform::linux_desktop {
namespace {

struct RefusalCase {
    const char* name;
    bool portal;          // a portal answers on the bus
    std::uint32_t start;  // what it answers Start with: 1 cancelled, 2 refused
    const char* logged;   // in the reason given
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RemoteInputPermissionTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RemoteInputPermissionTest, OnlyAPromptAsksAndARefusalAnswersFalseLater) {
    const auto& c = GetParam();
    const auto dir = testing::make_temp_dir("tesk-remote-input");
    {
        const testing::PrivateBus bus(dir);
        std::unique_ptr<testing::FakeRemoteDesktopPortal> portal;
        if (c.portal) {
            portal = std::make_unique<testing::FakeRemoteDesktopPortal>(bus.address());
            portal->set_start_response(c.start);
        }
        auto main_loop = std::make_shared<HeadlessMainLoop>(HeadlessMainLoop::Clock::real);
        RemoteDesktopOptions options;
        options.bus_address = bus.address();
        options.response_timeout_s = 5.0;
        auto remote_desktop = std::make_shared<PortalRemoteDesktop>(options);
        DesktopSession session;
        session.wayland = true;
        session.paste_way = "remote-desktop";
        LinuxPermissions permissions(session, remote_desktop, main_loop);

        // Unprompted: nothing granted yet, and the desktop is not asked.
        std::optional<bool> unprompted;
        permissions.accessibility_trusted(false, [&](bool trusted) { unprompted = trusted; });
        EXPECT_EQ(unprompted, false);
        EXPECT_EQ(remote_desktop->last_error(), "") << "the desktop was asked";

        std::optional<bool> prompted;
        permissions.accessibility_trusted(true, [&](bool trusted) {
            EXPECT_TRUE(main_loop->is_ui_thread());
            prompted = trusted;
        });
        EXPECT_FALSE(prompted) << "answered before the desktop could";
        ASSERT_TRUE(main_loop->run_until([&] { return prompted.has_value(); }, std::chrono::seconds(20)));
        EXPECT_EQ(prompted, false);
        EXPECT_NE(remote_desktop->last_error().find(c.logged), std::string::npos) << remote_desktop->last_error();
        if (portal) EXPECT_EQ(portal->started_sessions(), 0);
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Table, RemoteInputPermissionTest,
                         ::testing::Values(RefusalCase{"cancelled", true, 1, "Start was cancelled"},
                                           RefusalCase{"refused", true, 2, "Start was refused"},
                                           RefusalCase{"no_portal", false, 0, "no RemoteDesktop portal"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tesk::platform::linux_desktop
