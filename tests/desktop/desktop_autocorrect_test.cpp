// Autocorrect in real X clients: keys typed with XTest (xdotool) into a GTK
// text view and into xterm, watched by the real tesk process.
#include <signal.h>

#include "accessible_focus.h"
#include "core/config.h"
#include "core/settings.h"
#include "desktop_fixture.h"
#include "rival_grab.h"
#include "target_client.h"

namespace tesk::testing {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class DesktopAutocorrectTest : public DesktopTest {
  protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // Most tests here read which word was corrected from Tesk's output,
        // which names the words only when debugging autocorrect.
        if (show_typed_words()) {
            setenv(config::DEBUG_ENV, "autocorrect", 1);
        } else {
            unsetenv(config::DEBUG_ENV);
        }
        Settings saved = _DEFAULT_SETTINGS();
        saved["setting-autocorrect"] = true;
        _persist_settings(saved);
        tesk = std::make_unique<TeskProcess>(out);
        ASSERT_FALSE(wait_for_window("Tesk", tesk->pid()).empty()) << tesk->output();
        ASSERT_TRUE(tesk->wait_for_output("Started (mode=", 60)) << tesk->output();
    }
    void TearDown() override { unsetenv(config::DEBUG_ENV); }

    virtual bool show_typed_words() const { return true; }

    static void type(const std::string& text) { x_tool({"xdotool", "type", "--delay", "60", text}); }
    static void key(const std::string& name) { x_tool({"xdotool", "key", name}); }

    // Waits until `done` holds for the target's text, polling often.
    static bool wait_for_text(const TargetClient& target, const std::function<bool(const std::string&)>& done,
                              double timeout_s = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(target.text())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Waits until the target shows exactly `wanted`.
    static bool wait_for_exact(const TargetClient& target, const std::string& wanted, double timeout_s = 10) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (target.text() == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<TeskProcess> tesk;
};

TEST_F(DesktopAutocorrectTest, CorrectsInATextWindowAndBackspaceKeepsTheTypedWord) {
    TargetClient target(out, "Typing target", TargetClient::text_view("Typing target"));
    ASSERT_TRUE(target.focus());

    type("teh ");
    EXPECT_TRUE(wait_for_exact(target, "the ")) << "[" << target.text() << "]\n" << tesk->output();
    screenshot(target.window, "autocorrect-corrected");

    // Backspace right after the correction: the user wanted "teh".
    key("BackSpace");
    type(" teh ");
    EXPECT_TRUE(wait_for_exact(target, "the teh ")) << "[" << target.text() << "]\n" << tesk->output();

    // Correct words pass untouched, and nothing typed is written out beyond
    // the correction line.
    type("private words ");
    EXPECT_TRUE(wait_for_exact(target, "the teh private words "));
    const std::string output = tesk->output();
    EXPECT_EQ(count_of(output, "'teh' \u2192 'the'"), 1u) << "our own keys never trigger another: " << output;
    EXPECT_EQ(output.find("private"), std::string::npos) << output;
}

// Before typing a correction Tesk takes the keyboard grab for a moment to
// find a screen locker, which moves the window's focus out and back; in an
// application on the accessibility bus that is no change of field, and the
// Backspace right after still keeps the typed word.
TEST_F(DesktopAutocorrectTest, TheGrabCheckIsNoFocusChangeInAnAccessibleWindow) {
    TargetClient target(out, "Typing target", TargetClient::accessible(TargetClient::text_view("Typing target")));
    ASSERT_TRUE(target.focus());
    ASSERT_TRUE(wait_for_focused_field(target.pid()));
    type("teh ");
    ASSERT_TRUE(wait_for_exact(target, "the ")) << "[" << target.text() << "]\n" << tesk->output();
    key("BackSpace");
    type(" teh wrod ");
    EXPECT_TRUE(wait_for_exact(target, "the teh word ")) << "[" << target.text() << "]\n" << tesk->output();
}

// The application repeats a held key as often as the time held makes it; the
// watch cannot count the repeats. Here a held Backspace takes more than one
// character of the word: a correction reckoned from the watched word would
// delete the space and more before it.
TEST_F(DesktopAutocorrectTest, AHeldBackspaceNeverLeadsToAWrongCorrection) {
    // A slow repeat, so that the key goes up between two repeats.
    x_tool({"xset", "r", "rate", "250", "4"});
    TargetClient target(out, "Typing target", TargetClient::text_view("Typing target"));
    ASSERT_TRUE(target.focus());
    type("hello wroldxx");
    ASSERT_TRUE(wait_for_exact(target, "hello wroldxx")) << "[" << target.text() << "]";
    x_tool({"xdotool", "keydown", "BackSpace"});
    const bool repeated = wait_for_text(target, [](const std::string& text) { return text.size() <= 11; });
    x_tool({"xdotool", "keyup", "BackSpace"});
    ASSERT_TRUE(repeated) << "[" << target.text() << "]";
    const std::string left = target.text();
    screenshot(target.window, "autocorrect-held-backspace");

    // The word is left alone; the next one is corrected as ever.
    type(" teh ");
    EXPECT_TRUE(wait_for_exact(target, left + " the ")) << "[" << target.text() << "]\n" << tesk->output();
    EXPECT_EQ(count_of(tesk->output(), "\u2192"), 1u) << tesk->output();
}

// Letter case is that of the moment each key went down, even when Tesk
// reads the keys long after the Shift or the Caps Lock has changed again.
TEST_F(DesktopAutocorrectTest, CaseIsTakenInTheOrderTheKeysWereTyped) {
    struct Case {
        std::vector<std::vector<std::string>> keys;  // xdotool commands
        std::string typed, corrected;
    };
    const Case cases[] = {
        {{{"type", "--delay", "60", "Teh "}}, "Teh ", "The "},
        {{{"key", "Caps_Lock"}, {"type", "--delay", "60", "teh"}, {"key", "Caps_Lock"}, {"type", " "}},
         "TEH ",
         "THE "},
    };
    TargetClient target(out, "Typing target", TargetClient::text_view("Typing target"));
    ASSERT_TRUE(target.focus());
    std::string shown;
    for (const Case& c : cases) {
        // Tesk reads the keys only once they have all been typed.
        ASSERT_EQ(kill(tesk->pid(), SIGSTOP), 0);
        for (auto command : c.keys) {
            command.insert(command.begin(), "xdotool");
            x_tool(command);
        }
        const bool typed = wait_for_exact(target, shown + c.typed);
        ASSERT_EQ(kill(tesk->pid(), SIGCONT), 0);
        ASSERT_TRUE(typed) << "[" << target.text() << "]";
        shown += c.corrected;
        EXPECT_TRUE(wait_for_exact(target, shown)) << "[" << target.text() << "]\n" << tesk->output();
    }
}

// Moving to another field of the same window starts a new word: letters
// typed before (perhaps a password) never join what is typed next.
TEST_F(DesktopAutocorrectTest, AFocusChangeInsideAWindowStartsANewWord) {
    TargetClient form(out, "Form target", TargetClient::accessible(TargetClient::form("Form target")));
    ASSERT_TRUE(form.focus());
    ASSERT_TRUE(wait_for_focused_field(form.pid()));
    type("wro");
    ASSERT_TRUE(wait_for_exact(form, "wro\n")) << "[" << form.text() << "]";
    // The second entry fills the lower half of the window.
    click(form.window, Json{{"x", 240}, {"y", 180}});
    ASSERT_EQ(wait_for_field_text(form.pid(), ""), "") << "the second entry has the focus";
    type("ld teh ");
    EXPECT_TRUE(wait_for_exact(form, "wro\nld the ")) << "[" << form.text() << "]\n" << tesk->output();
    EXPECT_EQ(tesk->output().find("'wrold'"), std::string::npos) << tesk->output();
}

// Where no accessibility bus runs, password fields cannot be told apart:
// the settings say so under autocorrect, and only then.
TEST_F(DesktopTest, SettingsSayWhenPasswordFieldsCannotBeRecognised) {
    use_real_page("settings");
    Settings saved = _load_settings();
    saved["setting-autocorrect"] = true;
    _persist_settings(saved);
    for (const bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "with an accessibility bus" : "without one");
        if (bus) {
            unsetenv("AT_SPI_BUS_ADDRESS");
        } else {
            setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + (out / "no-bus").string()).c_str(), 1);
        }
        std::filesystem::remove(opened);  // the reports of this run only
        TeskProcess tesk(out, {}, bus ? "with-bus" : "without-bus");
        const std::string window = wait_for_window("Tesk", tesk.pid());
        ASSERT_FALSE(window.empty()) << tesk.output();
        ASSERT_TRUE(tesk.wait_for_output("Started (mode=", 60)) << tesk.output();
        const auto shown = wait_for_page([](const Json& r) { return r["autocorrectOn"].get<bool>(); });
        ASSERT_TRUE(shown) << tesk.output();
        EXPECT_EQ((*shown)["passwordNotice"], !bus);
        // Down to the autocorrect panel, for a person to look at; nothing is
        // asserted on the picture, so a moment for the scrolling will do.
        x_tool({"xdotool", "mousemove", "--window", window, "500", "300", "click", "--repeat", "12", "5"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screenshot(window, bus ? "autocorrect-settings" : "autocorrect-settings-no-accessibility-bus");
        x_tool({"xdotool", "windowactivate", "--sync", window, "key", "ctrl+q"});
        EXPECT_EQ(tesk.wait_exit(), 0) << tesk.output();
    }
    unsetenv("AT_SPI_BUS_ADDRESS");
}

// A screen locker or pinentry holds the keyboard: what is typed there may be
// a password, so nothing of it is corrected or written out.
TEST_F(DesktopAutocorrectTest, NoCorrectionWhileAnotherClientHoldsTheKeyboard) {
    TargetClient target(out, "Typing target", TargetClient::text_view("Typing target"));
    ASSERT_TRUE(target.focus());
    {
        const RivalGrab locker;
        type("teh ");
    }
    ASSERT_TRUE(target.focus());
    type("wrod ");
    EXPECT_TRUE(wait_for_exact(target, "word ")) << "[" << target.text() << "]\n" << tesk->output();
    // Keys reach Tesk in order: once the later word is corrected, a
    // correction of the earlier one would have shown.
    EXPECT_EQ(tesk->output().find("'teh'"), std::string::npos) << tesk->output();
}

// X11 has no secure input: a password typed into an ordinary window is known
// by what the accessibility bus reports, and nothing of it is corrected or
// written out. Fields that are not for passwords are corrected again.
TEST_F(DesktopAutocorrectTest, NoCorrectionInAPasswordField) {
    TargetClient password(out, "Password target",
                          TargetClient::accessible(TargetClient::password_entry("Password target")));
    ASSERT_TRUE(password.focus());
    screenshot(password.window, "autocorrect-password-field");
    type("teh ");
    EXPECT_TRUE(wait_for_exact(password, "teh ")) << "[" << password.text() << "]";

    TargetClient text(out, "Typing target", TargetClient::accessible(TargetClient::text_view("Typing target")));
    ASSERT_TRUE(text.focus());
    type("teh ");
    EXPECT_TRUE(wait_for_exact(text, "the ")) << "[" << text.text() << "]\n" << tesk->output();
    // Checked after the later correction, which shows the earlier word was handled.
    EXPECT_EQ(password.text(), "teh ");
    EXPECT_EQ(count_of(tesk->output(), "'teh' \u2192 'the'"), 1u) << tesk->output();
}

TEST_F(DesktopAutocorrectTest, TerminalsAreLeftAlone) {
    TargetClient terminal(out, "xterm typing",
                          {"xterm", "-title", "xterm typing", "-e", "sh", "-c", TargetClient::copy_input()});
    ASSERT_TRUE(terminal.focus());
    type("teh ls ");
    EXPECT_TRUE(wait_for_exact(terminal, "teh ls ")) << "[" << terminal.text() << "]";

    // The same words in an ordinary window are corrected: autocorrect was on.
    TargetClient text(out, "Typing target", TargetClient::text_view("Typing target"));
    ASSERT_TRUE(text.focus());
    type("teh ");
    EXPECT_TRUE(wait_for_exact(text, "the ")) << "[" << text.text() << "]\n" << tesk->output();
    EXPECT_EQ(terminal.text(), "teh ls ");
    EXPECT_EQ(count_of(tesk->output(), "'teh' \u2192 'the'"), 1u) << "only the ordinary window's: " << tesk->output();
}

// As started from the desktop entry or at login, where standard output ends
// in the journal or ~/.xsession-errors: a correction is announced, but no
// typed word reaches the output or the log.
class DesktopAutocorrectByDefaultTest : public DesktopAutocorrectTest {
  protected:
    bool show_typed_words() const override { return false; }
};

TEST_F(DesktopAutocorrectByDefaultTest, NoTypedWordReachesTheOutputOrTheLog) {
    TargetClient target(out, "Typing target", TargetClient::text_view("Typing target"));
    ASSERT_TRUE(target.focus());
    // A word at a time: keys typed during a replacement would land inside it.
    type("teh ");
    EXPECT_TRUE(wait_for_exact(target, "the ")) << "[" << target.text() << "]\n" << tesk->output();
    type("zebra wrod ");
    EXPECT_TRUE(wait_for_exact(target, "the zebra word ")) << "[" << target.text() << "]\n" << tesk->output();

    const std::string output = tesk->output();
    EXPECT_EQ(count_of(output, "[autocorrect] Corrected a word\n"), 2u) << output;
    const std::string log = read_file(config::paths().LOG_DIR / "app.log").value_or("");
    for (const char* word : {"teh", "'the'", "zebra", "wrod"}) {
        EXPECT_EQ(output.find(word), std::string::npos) << word << " in the output: " << output;
        EXPECT_EQ(log.find(word), std::string::npos) << word << " in app.log: " << log;
    }
}

}  // namespace
}  // namespace tesk::testing
