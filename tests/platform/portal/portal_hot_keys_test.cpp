// What the desktop assigned to the hotkey through its global shortcuts, as
// Settings learns it: against the stand-in portal on a private bus.
#include "platform/linux/portal/portal_hot_keys.h"

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_shortcuts_portal.h"
#include "fakes/private_bus.h"
#include "support/temp_home.h"

namespace tesk::platform::linux_desktop {
namespace {

using testing::FakeShortcutsPortal;
using testing::PrivateBus;
using AssignmentState = HotKeyAssignment::State;

// The same key as the 49 in the trigger tests, written there in decimal.
constexpr std::uint32_t SPACE = 0x31;  // macOS virtual key code

// What the portal is set to do, and the assignment that has to come of it. `trigger` is the
// description the portal gives back, such as "Press ALT+space", not the trigger that was asked
// for.
struct AssignmentCase {
    const char* name;
    std::set<std::string> taken;  // triggers another program holds
    std::uint32_t bind_response;  // 1: the user cancelled
    AssignmentState state;
    std::string trigger;
    bool preferred_taken;
};

void PrintTo(const AssignmentCase& c, std::ostream* os) { *os << c.name; }

class PortalHotKeysTest : public ::testing::Test {
  protected:
    // The observer is set before any hotkey is registered, so it also hears the waiting state. It
    // reads the assignment back from hot_keys_, which therefore has to be up to date before the
    // observer is called.
    PortalHotKeysTest()
        : dir_(testing::make_temp_dir("tesk-portal-hot-keys")),
          bus_(dir_),
          portal_(std::make_unique<FakeShortcutsPortal>(bus_.address())) {
        PortalShortcutsOptions options;
        options.bus_address = bus_.address();
        hot_keys_ = std::make_unique<PortalHotKeys>(options);
        hot_keys_->on_assignment_changed([this] { seen_.push_back(hot_keys_->assignment()); });
    }

    // The observer captures this fixture and writes to seen_, which is declared after hot_keys_
    // and would be destroyed before it; so hot_keys_ ends here.
    ~PortalHotKeysTest() override {
        hot_keys_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Registers Alt+Space with callbacks that do nothing and waits until the desktop has answered.
    // A failed registration is recorded as a test failure and gives 0.
    HotKeys::HotKeyId register_alt_space() {
        const auto id = hot_keys_->register_hotkey(SPACE, CARBON_OPTION, [] {}, [] {});
        EXPECT_TRUE(id);
        settle_until([this] { return hot_keys_->assignment().state != AssignmentState::waiting; });
        return id.value_or(0);
    }

    bool settle_until(const std::function<bool()>& done) {
        return iterate_until(g_main_context_default(), done, 5.0);
    }

    std::filesystem::path dir_;
    PrivateBus bus_;
    std::unique_ptr<FakeShortcutsPortal> portal_;
    std::unique_ptr<PortalHotKeys> hot_keys_;
    std::vector<HotKeyAssignment> seen_;  // each assignment the observer was told of
};

class PortalHotKeysAssignmentTest : public PortalHotKeysTest,
                                    public ::testing::WithParamInterface<AssignmentCase> {};

TEST_P(PortalHotKeysAssignmentTest, ReportsWhatTheDesktopAssigned) {
    const auto& c = GetParam();
    // Set before the registration, because the bind it sends is answered by these values.
    portal_->taken_triggers = c.taken;
    portal_->bind_response = c.bind_response;
    register_alt_space();
    const HotKeyAssignment assignment = hot_keys_->assignment();
    EXPECT_EQ(assignment.state, c.state) << assignment.error;
    EXPECT_EQ(assignment.trigger, c.trigger);
    EXPECT_EQ(assignment.preferred_taken, c.preferred_taken);
    // A reason is given exactly when the assignment failed; having no key assigned is not an
    // error.
    EXPECT_EQ(assignment.error.empty(), c.state != AssignmentState::failed) << assignment.error;
    // The observer heard the waiting first and the outcome last.
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.front().state, AssignmentState::waiting);
    EXPECT_EQ(seen_.back().state, c.state);
}

// With ALT+space taken, the next fallback CTRL+ALT+space is assigned and preferred_taken tells
// that it is not the wish. Taking all four triggers leaves nothing to fall back to. A refusal says
// nothing about the trigger, so preferred_taken stays false there.
INSTANTIATE_TEST_SUITE_P(
    Table, PortalHotKeysAssignmentTest,
    ::testing::Values(
        AssignmentCase{"preferred_free", {}, 0, AssignmentState::assigned, "Press ALT+space", false},
        // Alt+Space is KRunner's on KDE Plasma.
        AssignmentCase{"preferred_taken", {"ALT+space"}, 0, AssignmentState::assigned, "Press CTRL+ALT+space", true},
        // Plasma 5.27 assigns nothing and leaves it to System Settings.
        AssignmentCase{"everything_taken",
                       {"ALT+space", "CTRL+ALT+space", "ALT+SHIFT+space", "CTRL+SHIFT+space"},
                       0,
                       AssignmentState::unassigned,
                       "",
                       true},
        AssignmentCase{"refused", {}, 1, AssignmentState::failed, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortalHotKeysTest, AKeyTheUserAssignsInTheDesktopIsToldAndShown) {
    portal_->taken_triggers = {"ALT+space", "CTRL+ALT+space", "ALT+SHIFT+space", "CTRL+SHIFT+space"};
    register_alt_space();
    ASSERT_EQ(hot_keys_->assignment().state, AssignmentState::unassigned);
    // Counted after the registration has settled, so that the user's change can be seen to cause
    // exactly one more report.
    const std::size_t told = seen_.size();

    portal_->change_trigger(portal_->sessions().back(), "Meta+D");
    settle_until([this] { return hot_keys_->assignment().state == AssignmentState::assigned; });
    EXPECT_EQ(hot_keys_->assignment().trigger, "Meta+D");
    ASSERT_EQ(seen_.size(), told + 1);
    EXPECT_EQ(seen_.back().trigger, "Meta+D");

    // And taken away again.
    portal_->change_trigger(portal_->sessions().back(), "");
    // An empty description means that no key is assigned, so the state goes back to unassigned,
    // not to failed.
    settle_until([this] { return hot_keys_->assignment().state == AssignmentState::unassigned; });
    EXPECT_EQ(hot_keys_->assignment().trigger, "");
}

// A new hotkey replaces the old registration; the old session's news must
// not overwrite what the desktop assigned to the new one.
TEST_F(PortalHotKeysTest, ANewHotkeyShowsOnlyItsOwnAssignment) {
    const auto old_id = register_alt_space();
    // Noted before the second registration, after which the last session is the new hotkey's.
    const std::string old_session = portal_->sessions().back();
    const auto new_id = hot_keys_->register_hotkey(SPACE, CARBON_CONTROL | CARBON_SHIFT, [] {}, [] {});
    ASSERT_TRUE(new_id);
    // The old hotkey had already reached the assigned state. The wait is of use only because
    // registering puts the assignment back to waiting; a leftover state would end it at once and
    // show the old trigger below.
    settle_until([this] { return hot_keys_->assignment().state == AssignmentState::assigned; });
    EXPECT_EQ(hot_keys_->assignment().trigger, "Press CTRL+SHIFT+space");
    // CTRL+SHIFT+space is also the last of the fallbacks, but here it is the wish itself.
    EXPECT_FALSE(hot_keys_->assignment().preferred_taken);

    portal_->change_trigger(old_session, "Meta+X");
    // Serves the bus for the full 0.2 s, so that the old session's change arrives before the
    // check.
    iterate_until(g_main_context_default(), [] { return false; }, 0.2);
    EXPECT_EQ(hot_keys_->assignment().trigger, "Press CTRL+SHIFT+space");
    // Given back only now, so the late change came while the old id had not been unregistered.
    hot_keys_->unregister_hotkey(old_id);
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
