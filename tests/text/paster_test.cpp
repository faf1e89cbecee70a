/*
 * Drives paste_text against headless clipboard, keyboard and workspace doubles and checks its
 * sequence: write the transcript, pause, wait for held modifiers, post the chord, wait for the
 * target to read, then restore the old content. Pauses go through options.sleep_s, which the
 * fixture replaces with a recorder, so the list of sleeps doubles as a trace and on_sleep lets a
 * test act in the middle of a paste. Two tests run the paste on a second thread, because it blocks
 * until the test thread plays the reading application.
 */
#include "text/paster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "platform/headless/headless_keyboard.h"
#include "platform/headless/headless_pasteboard.h"
#include "platform/headless/headless_workspace.h"

namespace tesk::text {
namespace {

using platform::FLAG_CONTROL;
using platform::FLAG_OPTION;
using platform::FLAG_SHIFT;

class PasterTest : public ::testing::Test {
  public:
    void SetUp() override {
        options.sleep_s = [this](double s) {
            // The duration is recorded before the hook runs, so a hook can tell from sleeps.back()
            // which pause it is in. No time really passes.
            sleeps.push_back(s);
            if (on_sleep) on_sleep();
        };
    }

    // Options are read at the call, so tests change the fields first and then paste.
    bool paste(const std::string& text) {
        return paste_text(text, pasteboard, keyboard, workspace, options);
    }

    // The V presses posted, as (down, flags) pairs.
    std::vector<std::pair<bool, std::uint64_t>> v_events() const {
        std::vector<std::pair<bool, std::uint64_t>> events;
        // Besides collecting, this fails the test on any posted event that is not a V key, so a
        // chord on another key needs its own check.
        for (const auto& e : keyboard.posted()) {
            EXPECT_EQ(e.kind, platform::PostedKeyEvent::Kind::key);
            EXPECT_EQ(e.key_code, KEY_V);
            events.emplace_back(e.key_down, e.flags);
        }
        return events;
    }

    platform::HeadlessPasteboard pasteboard;
    platform::HeadlessKeyboard keyboard;
    platform::HeadlessWorkspace workspace;
    PasteOptions options;
    std::vector<double> sleeps;
    // Runs on the thread that is pasting, which in the std::async tests is not the test's own.
    std::function<void()> on_sleep;
};

enum class Before { text, image, file_list, empty };

// The name becomes part of the gtest test name, so it has to be unique and made of letters, digits
// or underscores.
struct RestoreCase {
    const char* name;
    Before before;
    bool keys_post;
    bool result;
};

// PasterTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PasterRestoreTest : public PasterTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(PasterRestoreTest, PutsBackWhatTheClipboardHeld) {
    const RestoreCase& c = GetParam();
    if (c.before == Before::text) pasteboard.write_text("earlier clip");
    if (c.before == Before::image) pasteboard.put_image();
    if (c.before == Before::file_list) {
        // Two formats in one item: a restore that kept only the plain text would lose the file
        // list.
        pasteboard.restore({{{"text/uri-list", "file:///home/me/a.txt\r\n"},
                             {std::string(platform::TEXT_MIME_TYPE), "/home/me/a.txt"}}});
    }
    // Taken after the clipboard is prepared; with Before::empty nothing was put there and the
    // empty state itself must come back.
    const platform::ClipboardContent before = pasteboard.content();
    keyboard.set_posting_succeeds(c.keys_post);

    EXPECT_EQ(paste("Hello, world."), c.result);

    const auto writes = pasteboard.writes();
    // After a successful paste the old content is back, so only the write log can show that the
    // transcript was ever there.
    EXPECT_NE(std::find(writes.begin(), writes.end(), "Hello, world."), writes.end());
    if (c.keys_post) {
        EXPECT_EQ(pasteboard.content(), before);
        EXPECT_FALSE(pasteboard.holds_transient_text());
        // 0.05 s comes before the chord and 0.2 s after it; when posting fails, the second pause
        // is missing.
        EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.2}));
    } else {
        // Nothing was pasted: the transcript stays for the user to paste.
        EXPECT_EQ(pasteboard.content().text(), "Hello, world.");
        EXPECT_EQ(sleeps, (std::vector<double>{0.05}));
    }
    if (c.keys_post) {
        EXPECT_EQ(v_events(), (std::vector<std::pair<bool, std::uint64_t>>{{true, FLAG_CONTROL},
                                                                           {false, FLAG_CONTROL}}));
    } else {
        EXPECT_TRUE(keyboard.posted().empty());
    }
}

// Rows ending in Sent expect the old content back and true; rows ending in Refused expect the
// transcript to remain and false, even where an image was on the clipboard.
INSTANTIATE_TEST_SUITE_P(
    Table, PasterRestoreTest,
    ::testing::Values(RestoreCase{"TextSent", Before::text, true, true},
                      RestoreCase{"TextRefused", Before::text, false, false},
                      RestoreCase{"ImageSent", Before::image, true, true},
                      RestoreCase{"ImageRefused", Before::image, false, false},
                      RestoreCase{"FileListSent", Before::file_list, true, true},
                      RestoreCase{"EmptySent", Before::empty, true, true},
                      RestoreCase{"EmptyRefused", Before::empty, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PasterTest, TheTranscriptIsOfferedAsTransientOnlyWhileItIsPasted) {
    pasteboard.write_text("earlier clip");
    std::optional<bool> transient_at_chord;
    on_sleep = [&] {
        // Only the first pause counts, the one between the write and the chord; later pauses must
        // not overwrite it. If the hook never ran, the optional would stay empty and the
        // comparison with true would fail.
        if (!transient_at_chord) transient_at_chord = pasteboard.holds_transient_text();
    };
    EXPECT_TRUE(paste("dictated"));
    EXPECT_EQ(transient_at_chord, true);
    EXPECT_FALSE(pasteboard.holds_transient_text()) << "the restored clipboard is the user's, to be kept";
}

TEST_F(PasterTest, EmptyTextIsStillPasted) {
    pasteboard.write_text("earlier clip");
    EXPECT_TRUE(paste(""));
    // The first entry is the test's own write, the last one the restore.
    EXPECT_EQ(pasteboard.writes(), (std::vector<std::string>{"earlier clip", "", "earlier clip"}));
    EXPECT_EQ(v_events().size(), 2u);
}

TEST_F(PasterTest, TerminalsGetCtrlShiftV) {
    struct Case {
        std::optional<platform::RunningApplication> front;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {platform::RunningApplication{"Gnome-terminal", "Terminal", 1, 1},
         FLAG_CONTROL | FLAG_SHIFT},
        {platform::RunningApplication{"kitty", "kitty", 1, 1}, FLAG_CONTROL | FLAG_SHIFT},
        {platform::RunningApplication{"Code", "Code", 1, 1}, FLAG_CONTROL},
        {platform::RunningApplication{"Slack", "Slack", 1, 1}, FLAG_CONTROL},
        {std::nullopt, FLAG_CONTROL},
    };
    for (const Case& c : cases) {
        // The keyboard keeps its events between pastes; without clearing, the second case would
        // see four events and not two.
        keyboard.clear_posted();
        // With no application in front the chord is plain Ctrl+V.
        workspace.set_frontmost(c.front);
        EXPECT_TRUE(paste("ls -la"));
        EXPECT_EQ(v_events(),
                  (std::vector<std::pair<bool, std::uint64_t>>{{true, c.flags}, {false, c.flags}}))
            << (c.front ? c.front->bundle_id : "none");
    }
}

TEST_F(PasterTest, XtermGetsThePrimarySelectionAndShiftInsert) {
    platform::HeadlessPasteboard primary;
    primary.write_text("selected earlier");
    pasteboard.write_text("copied earlier");
    workspace.set_frontmost(platform::RunningApplication{"XTerm", "xterm", 1, 1});
    // Points at a local, which must outlive the pastes that use it; it is set back to null for the
    // second half.
    options.primary_selection = &primary;

    EXPECT_TRUE(paste("make test"));

    EXPECT_EQ(primary.writes(), (std::vector<std::string>{"selected earlier", "make test", "selected earlier"}));
    EXPECT_EQ(pasteboard.writes(), std::vector<std::string>{"copied earlier"}) << "the clipboard is left alone";
    std::vector<std::tuple<std::uint16_t, bool, std::uint64_t>> keys;
    // Built by hand because v_events expects the V key and this chord uses Insert.
    for (const auto& e : keyboard.posted()) keys.emplace_back(e.key_code, e.key_down, e.flags);
    EXPECT_EQ(keys, (decltype(keys){{KEY_INSERT, true, FLAG_SHIFT}, {KEY_INSERT, false, FLAG_SHIFT}}));

    // Without a primary selection the terminal's usual chord is the best try.
    keyboard.clear_posted();
    options.primary_selection = nullptr;
    EXPECT_TRUE(paste("make test"));
    EXPECT_EQ(v_events(), (std::vector<std::pair<bool, std::uint64_t>>{{true, FLAG_CONTROL | FLAG_SHIFT},
                                                                        {false, FLAG_CONTROL | FLAG_SHIFT}}));
}

TEST_F(PasterTest, WaitsForHeldModifiersToBeReleased) {
    keyboard.set_modifier_flags(FLAG_OPTION);
    int polls = 0;
    on_sleep = [&] {
        // Only pauses of the poll length are counted, so the first 0.05 s is ignored. The third
        // poll releases the key, which gives three entries of 0.02 before the final 0.2.
        if (sleeps.back() == options.modifier_poll_s && ++polls == 3)
            keyboard.set_modifier_flags(0);
    };
    EXPECT_TRUE(paste("text"));
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.02, 0.02, 0.02, 0.2}));
    // The chord carries Control alone; the Option key held earlier is not mixed in.
    EXPECT_EQ(v_events().front(), (std::pair<bool, std::uint64_t>{true, FLAG_CONTROL}));
}

TEST_F(PasterTest, PastesAnywayWhenAModifierStaysHeld) {
    keyboard.set_modifier_flags(FLAG_SHIFT);
    options.modifier_release_timeout_s = 0.1;
    options.modifier_poll_s = 0.025;
    EXPECT_TRUE(paste("text"));
    // A limit of 0.1 s in steps of 0.025 s allows four polls, then the chord goes out although
    // Shift is still down.
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.025, 0.025, 0.025, 0.025, 0.2}));
    EXPECT_EQ(v_events().size(), 2u);
}

TEST_F(PasterTest, RestoreWaitsUntilTheTargetHasReadTheText) {
    pasteboard.write_text("earlier clip");
    pasteboard.set_reads_immediately(false);
    // Far longer than the 100 ms check below, so a timeout cannot be what ends the wait.
    options.read_timeout_s = 30.0;
    // std::launch::async is required: a deferred call would not start before get(), and the loop
    // below would wait forever for the chord.
    auto result = std::async(std::launch::async, [this] { return paste("dictated"); });

    // The chord is out; the target has not asked for the clipboard yet.
    while (keyboard.posted().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A timeout here means that paste_text is still blocked, with the transcript on the clipboard.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(pasteboard.read_text(), "dictated");

    pasteboard.read_by_other_application();
    // Waits for the paste to finish, so the restore is done before the clipboard is checked.
    EXPECT_TRUE(result.get());
    EXPECT_EQ(pasteboard.read_text(), "earlier clip");
}

// A clipboard manager reads every new selection at once, before the chord:
// that read is not the paste, and the restore still waits for the target.
TEST_F(PasterTest, AReadBeforeTheChordDoesNotCountAsThePaste) {
    pasteboard.write_text("earlier clip");
    pasteboard.set_reads_immediately(false);
    options.read_timeout_s = 30.0;
    bool manager_read = false;
    on_sleep = [&] {
        // The first pause lies between the write and the chord, which is where a clipboard manager
        // would read. The flag keeps later pauses from adding another read.
        if (!manager_read) {
            pasteboard.read_by_other_application();
            manager_read = true;
        }
    };
    auto result = std::async(std::launch::async, [this] { return paste("dictated"); });

    while (keyboard.posted().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Had the early read been counted, the paste would have finished by now.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(manager_read);
    EXPECT_EQ(pasteboard.read_text(), "dictated");

    pasteboard.read_by_other_application();
    EXPECT_TRUE(result.get());
    EXPECT_EQ(pasteboard.read_text(), "earlier clip");
}

TEST_F(PasterTest, RestoresAfterTheReadTimeOut) {
    pasteboard.write_text("earlier clip");
    pasteboard.set_reads_immediately(false);
    // No read ever arrives, so only the timeout can end the wait. The result is still true, as the
    // chord was posted.
    options.read_timeout_s = 0.05;
    EXPECT_TRUE(paste("dictated"));
    EXPECT_EQ(pasteboard.read_text(), "earlier clip");
}

TEST_F(PasterTest, ClipboardWriteFailureReachesTheCallerWithoutAChord) {
    pasteboard.write_text("earlier clip");
    // Switched off after the earlier clip is stored, so only the transcript's write fails.
    pasteboard.set_write_succeeds(false);
    // A failed write throws, unlike refused keys, which return false. No chord may follow, since
    // it would paste the earlier clip.
    EXPECT_THROW(paste("dictated"), std::runtime_error);
    EXPECT_TRUE(keyboard.posted().empty());
    EXPECT_EQ(pasteboard.read_text(), "earlier clip") << "the failed write changed nothing";
}

}  // namespace
}  // namespace tesk::text
