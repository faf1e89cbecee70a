// The push-to-talk shortcut against a stand-in portal on a private bus: the
// D-Bus traffic is real, only the desktop behind it is played by the test.
#include "platform/linux/portal/portal_global_shortcuts.h"

#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_shortcuts_portal.h"
#include "fakes/private_bus.h"
#include "support/temp_home.h"

namespace tesk::platform::linux_desktop {
namespace {

using testing::FakeShortcutsPortal;
using testing::PrivateBus;
using State = PortalGlobalShortcuts::State;

constexpr double RELEASE_TIMEOUT_S = 0.3;  // the bound on a hold, shortened for the test

// Keeps everything on one thread: the portal and the shortcuts under test make progress only while
// a test serves the main context, so each expectation on bus traffic follows one of the settle
// calls.
class PortalGlobalShortcutsTest : public ::testing::Test {
  protected:
    // The members are built in the order of their declaration, which this list depends on: the bus
    // needs the directory, and the portal needs the address of the running bus.
    PortalGlobalShortcutsTest()
        : dir_(testing::make_temp_dir("tesk-portal")),
          bus_(dir_),
          portal_(std::make_unique<FakeShortcutsPortal>(bus_.address())) {}

    // The shortcuts go first, while the bus is still up. Their callbacks write to events_ and
    // bindings_, which are declared later and would otherwise be destroyed before them.
    ~PortalGlobalShortcutsTest() override {
        shortcuts_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Makes a new PortalGlobalShortcuts, replacing an earlier one, and waits until it leaves the
    // binding state. Running out of time is not reported here, so a test has to check the state
    // itself before it relies on the outcome. The recorded events and bindings are kept from one
    // call to the next.
    void bind(std::vector<std::string> triggers) {
        PortalGlobalShortcuts::Callbacks callbacks;
        callbacks.on_press = [this] { events_.push_back("press"); };
        callbacks.on_release = [this] { events_.push_back("release"); };
        callbacks.on_binding = [this](const PortalGlobalShortcuts::Binding& binding) { bindings_.push_back(binding); };
        shortcuts_ = std::make_unique<PortalGlobalShortcuts>(
            callbacks, PortalShortcutsOptions{bus_.address(), RELEASE_TIMEOUT_S, "Push to talk"});
        shortcuts_->bind(std::move(triggers));
        settle_until([this] { return shortcuts_->binding().state != State::binding; });
    }

    // Serves both ends of the bus (they share this thread's context) until
    // `done`, for at most 5 s.
    bool settle_until(const std::function<bool()>& done, double timeout_s = 5.0) {
        return iterate_until(g_main_context_default(), done, timeout_s);
    }

    // Serves the bus for a while, so that anything still on its way arrives.
    void settle_for(double seconds) {
        // The condition is never met, so the wait lasts the full time. This is how the tests show
        // that something does not happen.
        bool never = false;
        settle_until([&never] { return never; }, seconds);
    }

    // The newest session, which after a fall to another trigger is the one in force. Needs at
    // least one session and a living portal_.
    const std::string& session() const { return portal_->sessions().back(); }

    // The order of these members matters for construction and teardown: each of the first four
    // uses those above it.
    std::filesystem::path dir_;
    PrivateBus bus_;
    std::unique_ptr<FakeShortcutsPortal> portal_;
    std::unique_ptr<PortalGlobalShortcuts> shortcuts_;
    std::vector<std::string> events_;
    std::vector<PortalGlobalShortcuts::Binding> bindings_;
};

TEST_F(PortalGlobalShortcutsTest, BindsThePreferredTriggerAndReportsItsDescription) {
    bind({"ALT+space", "CTRL+ALT+space"});
    ASSERT_EQ(shortcuts_->binding().state, State::bound) << shortcuts_->binding().error;
    ASSERT_EQ(portal_->binds().size(), 1u);
    EXPECT_EQ(portal_->binds()[0].shortcut_id, "push-to-talk");
    EXPECT_EQ(portal_->binds()[0].description, "Push to talk");
    EXPECT_EQ(portal_->binds()[0].preferred_trigger, "ALT+space");
    EXPECT_EQ(portal_->binds()[0].session, session());
    EXPECT_EQ(shortcuts_->binding().trigger, "ALT+space");
    EXPECT_EQ(shortcuts_->binding().trigger_description, "Press ALT+space");
    // A session that got its trigger has to stay open, or the shortcut would end with it.
    EXPECT_TRUE(portal_->closed_sessions().empty());
}

TEST_F(PortalGlobalShortcutsTest, ATakenTriggerFallsToTheNextFreeOneInANewSession) {
    // The first two triggers are taken, so the third attempt succeeds: three binds, three
    // sessions, two of them closed. The fourth trigger is never tried.
    portal_->taken_triggers = {"ALT+space", "CTRL+ALT+space"};
    bind({"ALT+space", "CTRL+ALT+space", "ALT+SHIFT+space", "CTRL+SHIFT+space"});
    ASSERT_EQ(shortcuts_->binding().state, State::bound) << shortcuts_->binding().error;
    ASSERT_EQ(portal_->binds().size(), 3u);
    EXPECT_EQ(portal_->binds()[2].preferred_trigger, "ALT+SHIFT+space");
    EXPECT_EQ(shortcuts_->binding().trigger_description, "Press ALT+SHIFT+space");
    // One session per attempt, each bound once; the failed ones are closed.
    ASSERT_EQ(portal_->sessions().size(), 3u);
    EXPECT_NE(portal_->binds()[0].session, portal_->binds()[1].session);
    // The binding may be reported before the portal has heard of both closings, so these are
    // waited for.
    settle_until([this] { return portal_->closed_sessions().size() == 2; });
    EXPECT_EQ(portal_->closed_sessions(),
              (std::set<std::string>{portal_->sessions()[0], portal_->sessions()[1]}));

    // Only the session in force drives the hotkey.
    portal_->activate(portal_->sessions()[0]);
    settle_for(0.1);
    EXPECT_TRUE(events_.empty());
    portal_->activate(session());
    settle_until([this] { return !events_.empty(); });
    EXPECT_EQ(events_, std::vector<std::string>{"press"});
}

TEST_F(PortalGlobalShortcutsTest, WhenEveryTriggerIsTakenTheLastSessionWaitsForTheUser) {
    portal_->taken_triggers = {"ALT+space", "CTRL+ALT+space"};
    bind({"ALT+space", "CTRL+ALT+space"});
    ASSERT_EQ(shortcuts_->binding().state, State::unassigned);
    EXPECT_EQ(shortcuts_->binding().trigger_description, "");
    // Gives a wrongly sent close the time to arrive; without this session the user's later choice
    // could not reach the program.
    settle_for(0.1);
    EXPECT_EQ(portal_->closed_sessions().count(session()), 0u);

    // The user assigns a key in the desktop's settings.
    portal_->change_trigger(session(), "Meta+D");
    settle_until([this] { return shortcuts_->binding().state == State::bound; });
    EXPECT_EQ(shortcuts_->binding().trigger_description, "Meta+D");
    EXPECT_EQ(bindings_.back().trigger_description, "Meta+D");
}

TEST_F(PortalGlobalShortcutsTest, PressRepeatsAndReleaseGiveOnePressAndOneRelease) {
    bind({"ALT+space"});
    ASSERT_EQ(shortcuts_->binding().state, State::bound);
    // Three activations and one of a foreign shortcut must add up to a single press.
    portal_->activate(session());
    portal_->activate(session());  // auto-repeat while held
    portal_->activate(session());
    portal_->activate(session(), "some-other-shortcut");
    portal_->deactivate(session());
    settle_until([this] { return events_.size() >= 2; });
    // The wait above ends at the second event; a surplus one would show up only now.
    settle_for(0.1);
    EXPECT_EQ(events_, (std::vector<std::string>{"press", "release"}));

    // The next hold is reported again.
    portal_->activate(session());
    portal_->deactivate(session());
    settle_until([this] { return events_.size() >= 4; });
    EXPECT_EQ(events_, (std::vector<std::string>{"press", "release", "press", "release"}));
}

TEST_F(PortalGlobalShortcutsTest, AMissingReleaseEndsTheHoldAfterTheBound) {
    bind({"ALT+space"});
    ASSERT_EQ(shortcuts_->binding().state, State::bound);
    portal_->activate(session());
    settle_until([this] { return events_.size() == 1; });
    // Half the bound, 0.15 s of 0.3 s, is too early for the forced release. The test never sends a
    // deactivation before the second event, so that release can come only from the timeout.
    settle_for(RELEASE_TIMEOUT_S / 2);
    EXPECT_EQ(events_, std::vector<std::string>{"press"});
    ASSERT_TRUE(settle_until([this] { return events_.size() == 2; }));
    EXPECT_EQ(events_, (std::vector<std::string>{"press", "release"}));

    // The release that comes late changes nothing.
    portal_->deactivate(session());
    settle_for(0.1);
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(PortalGlobalShortcutsTest, ARefusedBindOrAMissingPortalFailsWithAReason) {
    // Two triggers are offered but one bind is expected: trying the next one would only ask a user
    // who has refused again.
    portal_->bind_response = 1;
    bind({"ALT+space", "CTRL+ALT+space"});
    EXPECT_EQ(shortcuts_->binding().state, State::failed);
    EXPECT_NE(shortcuts_->binding().error.find("response 1"), std::string::npos) << shortcuts_->binding().error;
    EXPECT_EQ(portal_->binds().size(), 1u);  // a refusal is not a taken trigger

    // The bus itself keeps running, so the connection still works and only the portal is missing.
    // From here on portal_ is null and session() must not be called.
    portal_.reset();  // nobody owns the portal's name now
    bind({"ALT+space"});
    EXPECT_EQ(shortcuts_->binding().state, State::failed);
    EXPECT_NE(shortcuts_->binding().error.find("unavailable"), std::string::npos) << shortcuts_->binding().error;
}

TEST_F(PortalGlobalShortcutsTest, TheDesktopClosingTheSessionEndsAHold) {
    bind({"ALT+space"});
    ASSERT_EQ(shortcuts_->binding().state, State::bound);
    portal_->activate(session());
    // Sent right after the activation without a wait between them. By the time the state reads
    // failed, the release must have been reported too, or a recording would go on with no key to
    // end it.
    portal_->close_session(session());
    settle_until([this] { return shortcuts_->binding().state == State::failed; });
    EXPECT_EQ(events_, (std::vector<std::string>{"press", "release"}));
    EXPECT_FALSE(shortcuts_->binding().error.empty());
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
