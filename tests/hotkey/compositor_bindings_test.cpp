// The bindings lines Settings shows for each compositor.
#include <gtest/gtest.h>

#include "hotkey/compositor_bindings.h"

namespace tesk::hotkey {
namespace {

TEST(CompositorBindingsTest, EachSyntaxBindsPressOnceAndRelease) {
    struct Case {
        BindingsSyntax syntax;
        Json setting;
        std::string press, release;
    };
    const Json alt_space{{"modifiers", {"alt"}}, {"key", "Space"}};
    // Shift is listed first on purpose: the expected lines have Ctrl before Shift, so the output
    // must not follow the setting's order.
    const Json ctrl_shift_d{{"modifiers", {"shift", "ctrl"}}, {"key", "KeyD"}};
    const Json super_f9{{"modifiers", {"meta"}}, {"key", "F9"}};
    // The same settings are spelled differently by each compositor: Alt is Mod1 in Sway and ALT in
    // Hyprland, and Meta is Super in river. Key names turn into keysyms, Space into space and KeyD
    // into d, while F9 stays as it is.
    const Case cases[] = {
        {BindingsSyntax::sway, alt_space, "bindsym --no-repeat Mod1+space exec /opt/tesk-hotkey press",
         "bindsym --release Mod1+space exec /opt/tesk-hotkey release"},
        {BindingsSyntax::sway, ctrl_shift_d, "bindsym --no-repeat Ctrl+Shift+d exec /opt/tesk-hotkey press",
         "bindsym --release Ctrl+Shift+d exec /opt/tesk-hotkey release"},
        {BindingsSyntax::hyprland, alt_space, "bind = ALT, space, exec, /opt/tesk-hotkey press",
         "bindr = ALT, space, exec, /opt/tesk-hotkey release"},
        {BindingsSyntax::hyprland, ctrl_shift_d, "bind = CTRL SHIFT, d, exec, /opt/tesk-hotkey press",
         "bindr = CTRL SHIFT, d, exec, /opt/tesk-hotkey release"},
        {BindingsSyntax::river, super_f9, "riverctl map normal Super F9 spawn '/opt/tesk-hotkey press'",
         "riverctl map -release normal Super F9 spawn '/opt/tesk-hotkey release'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.dump());
        const auto lines = binding_lines(c.syntax, c.setting, "/opt/tesk-hotkey");
        // Stops the test here when there are no lines, since the next checks dereference the
        // result.
        ASSERT_TRUE(lines);
        EXPECT_EQ(lines->press, c.press);
        EXPECT_EQ(lines->release, c.release);
    }
}

// An installation under a folder whose name has a space or a quote still
// runs: each syntax hands the command to a shell.
TEST(CompositorBindingsTest, APathTheShellWouldSplitIsQuoted) {
    const Json alt_space{{"modifiers", {"alt"}}, {"key", "Space"}};
    // The space makes quoting necessary and the apostrophe rules out plain single quotes, so this
    // path exercises the harder form in each syntax.
    const std::string client = "/home/Ada Lovelace/it's/tesk-hotkey";
    const auto sway = binding_lines(BindingsSyntax::sway, alt_space, client);
    ASSERT_TRUE(sway);
    // Sway takes the backslash out of '\'' before its shell sees the line.
    EXPECT_EQ(sway->press, R"(bindsym --no-repeat Mod1+space exec "/home/Ada Lovelace/it's/tesk-hotkey" press)");
    // Without an apostrophe in the path, single quotes are enough for Sway.
    EXPECT_EQ(binding_lines(BindingsSyntax::sway, alt_space, "/home/Ada Lovelace/tesk-hotkey")->release,
              R"(bindsym --release Mod1+space exec '/home/Ada Lovelace/tesk-hotkey' release)");
    // The apostrophe excludes single quotes, and inside double quotes the shell would expand
    // $HOME, so no line is offered rather than one that runs another path.
    EXPECT_FALSE(binding_lines(BindingsSyntax::sway, alt_space, "/home/it's $HOME/tesk-hotkey"))
        << "no quoting Sway leaves alone keeps both";
    const auto hyprland = binding_lines(BindingsSyntax::hyprland, alt_space, client);
    ASSERT_TRUE(hyprland);
    // The sequence '\'' closes the quoted text, adds an escaped apostrophe and opens it again, so
    // the shell joins 'it', \' and 's back into "it's".
    EXPECT_EQ(hyprland->release, R"(bindr = ALT, space, exec, '/home/Ada Lovelace/it'\''s/tesk-hotkey' release)");
    // river's init is a shell script that hands the command to another shell.
    const auto river = binding_lines(BindingsSyntax::river, alt_space, "/home/Ada Lovelace/tesk-hotkey");
    ASSERT_TRUE(river);
    // The first shell reads an empty string, an escaped apostrophe, the quoted path, another
    // escaped apostrophe and ' press'. What is left for the second shell is '/home/Ada
    // Lovelace/tesk-hotkey' press, where the path is still one word.
    EXPECT_EQ(river->press, R"(riverctl map normal Alt space spawn ''\''/home/Ada Lovelace/tesk-hotkey'\'' press')");
}

TEST(CompositorBindingsTest, ModifierOnlyAndUnusableHotkeysHaveNoLines) {
    // An empty key means the modifiers alone are the hotkey, which these bindings cannot express.
    const Json control_only{{"modifiers", {"ctrl"}}, {"key", ""}};
    const Json unknown_key{{"modifiers", {"alt"}}, {"key", "NumpadEnter"}};
    // The null value stands beside the other two to show that it gives no lines and does not
    // throw.
    for (const Json& setting : {control_only, unknown_key, Json()}) {
        EXPECT_FALSE(binding_lines(BindingsSyntax::sway, setting, "tesk")) << setting.dump();
    }
    EXPECT_EQ(bindings_syntax_named("hyprland"), BindingsSyntax::hyprland);
    // A compositor without a bindings syntax here yields an empty result, not a default syntax.
    EXPECT_FALSE(bindings_syntax_named("kwin"));
    EXPECT_FALSE(gnome_accelerator(control_only));
    EXPECT_FALSE(gnome_accelerator(unknown_key));
}

// GNOME's accelerators list the modifiers in one order whatever order the
// setting has, and name the key by its lower-case keysym.
TEST(CompositorBindingsTest, GnomeAcceleratorsSpellTheCombination) {
    // The second and third settings list their modifiers in the reverse of the expected order.
    // Letters and Space become lower case, but F9 keeps its capital.
    const std::pair<Json, std::string> cases[] = {
        {Json{{"modifiers", {"alt"}}, {"key", "Space"}}, "<Alt>space"},
        {Json{{"modifiers", {"shift", "ctrl"}}, {"key", "KeyD"}}, "<Control><Shift>d"},
        {Json{{"modifiers", {"meta", "alt"}}, {"key", "F9"}}, "<Alt><Super>F9"},
    };
    // Comparing the optional itself lets an empty result fail the check without being
    // dereferenced.
    for (const auto& [setting, accelerator] : cases) EXPECT_EQ(gnome_accelerator(setting), accelerator) << setting.dump();
}

}  // namespace
}  // namespace tesk::hotkey
