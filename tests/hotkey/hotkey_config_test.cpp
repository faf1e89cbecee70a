// Resolving hotkey settings and registering them: which combination or poll
// the platform ends up with, which setting is reported as in force, and what
// the hotkey log says about it.
#include <gtest/gtest.h>

#include "hotkey/key_tables.h"
#include "hotkey_fixture.h"

namespace tesk::hotkey {
namespace {

using platform::CARBON_CMD;
using platform::CARBON_CONTROL;
using platform::CARBON_OPTION;
using platform::CARBON_SHIFT;
using platform::FLAG_COMMAND;
using platform::FLAG_CONTROL;
using platform::FLAG_OPTION;
using platform::FLAG_SHIFT;

struct ResolveCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // No value means the setting does not exist at all, which differs from a JSON null.
    std::optional<Json> setting;
    // Holds the key code, the Carbon modifier mask and the list of modifier flags. No value means
    // the setting must be rejected; a config without a key code means modifiers alone.
    std::optional<HotkeyConfig> expected;
    const char* log_line = nullptr;  // a line the resolution must log
};

// GoogleTest builds a new fixture object for each case, so one case's fixture members do not carry
// over to the next.
class ResolveTest : public HotkeyFixture, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, ResolvesOrRejects) {
    const ResolveCase& c = GetParam();
    EXPECT_EQ(resolve_hotkey_config(c.setting), c.expected);
    // A case without a line leaves the log unchecked; it does not require the log to be empty.
    if (c.log_line) {
        EXPECT_NE(hotkey_log().find(c.log_line), std::string::npos) << hotkey_log();
    }
}

// Malformed text makes Json::parse throw, so the tables hold well-formed JSON, even where the
// setting it describes is invalid.
Json parse(const char* text) {
    return Json::parse(text);
}

// A missing field and an empty one are treated differently. Without "key" the key is Space, code
// 49, but an empty or null key gives modifiers alone. Without "modifiers" the modifier is Option,
// so KeyK alone gives code 40 with Option, but an empty list is rejected. Names must match in
// case: "Alt" and "space" are unknown. Unknown modifiers are skipped as long as a known one
// remains, and the flags keep the setting's order.
INSTANTIATE_TEST_SUITE_P(
    Settings, ResolveTest,
    ::testing::Values(
        ResolveCase{"absent", std::nullopt, std::nullopt},
        ResolveCase{"empty_map", parse("{}"), std::nullopt},
        ResolveCase{"text_instead_of_map", parse(R"("Space")"), std::nullopt},
        ResolveCase{"list_instead_of_map", parse(R"(["alt"])"), std::nullopt},
        ResolveCase{"empty_modifier_list", parse(R"({"modifiers": [], "key": "Space"})"),
                    std::nullopt, "No valid modifiers"},
        ResolveCase{"unknown_modifier_names",
                    parse(R"({"modifiers": ["super", "Alt"], "key": "Space"})"), std::nullopt,
                    "No valid modifiers"},
        ResolveCase{"modifiers_not_a_list", parse(R"({"modifiers": "alt", "key": "Space"})"),
                    std::nullopt, "No valid modifiers"},
        ResolveCase{"key_in_lower_case", parse(R"({"modifiers": ["alt"], "key": "space"})"),
                    std::nullopt, "Unknown key code: space"},
        ResolveCase{"key_outside_the_table", parse(R"({"modifiers": ["ctrl"], "key": "Numpad1"})"),
                    std::nullopt, "Unknown key code: Numpad1"},
        ResolveCase{"key_not_text", parse(R"({"modifiers": ["alt"], "key": 49})"), std::nullopt,
                    "Unknown key code: 49"},
        ResolveCase{"key_without_modifiers", parse(R"({"key": "KeyK"})"),
                    HotkeyConfig{40, CARBON_OPTION, {FLAG_OPTION}}},
        ResolveCase{"modifiers_without_key", parse(R"({"modifiers": ["ctrl"]})"),
                    HotkeyConfig{49, CARBON_CONTROL, {FLAG_CONTROL}}},
        ResolveCase{"empty_key_is_modifier_only", parse(R"({"modifiers": ["ctrl"], "key": ""})"),
                    HotkeyConfig{std::nullopt, CARBON_CONTROL, {FLAG_CONTROL}}},
        ResolveCase{"null_key_is_modifier_only", parse(R"({"modifiers": ["ctrl"], "key": null})"),
                    HotkeyConfig{std::nullopt, CARBON_CONTROL, {FLAG_CONTROL}}},
        ResolveCase{"two_modifiers", parse(R"({"modifiers": ["meta", "shift"], "key": "Digit5"})"),
                    HotkeyConfig{23, CARBON_CMD | CARBON_SHIFT, {FLAG_COMMAND, FLAG_SHIFT}}},
        ResolveCase{"unknown_names_skipped_order_kept",
                    parse(R"({"modifiers": ["shift", "hyper", 7, "alt"], "key": "F12"})"),
                    HotkeyConfig{111, CARBON_SHIFT | CARBON_OPTION, {FLAG_SHIFT, FLAG_OPTION}}}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

TEST(KeyTablesTest, KeyNamesAndCodesAreDistinct) {
    for (size_t i = 0; i < _JS_CODE_TO_VK.size(); ++i) {
        // Starting after i compares each pair once and no entry with itself.
        for (size_t j = i + 1; j < _JS_CODE_TO_VK.size(); ++j) {
            EXPECT_NE(_JS_CODE_TO_VK[i].name, _JS_CODE_TO_VK[j].name);
            // Two names with one code would make different settings register the same key.
            EXPECT_NE(_JS_CODE_TO_VK[i].key_code, _JS_CODE_TO_VK[j].key_code)
                << _JS_CODE_TO_VK[i].name << " and " << _JS_CODE_TO_VK[j].name;
        }
    }
}

// What registering a setting leaves behind.
struct RegisterCase {
    const char* name;
    // No value and a JSON null are both accepted here as "nothing chosen".
    std::optional<Json> setting;
    // The first number is the key code, the second the Carbon modifier mask.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> combination;  // absent: modifier-only
    // The setting reported as in force. An accepted setting comes back as it was given, without
    // its defaults filled in: {"key": "KeyK"} is reported unchanged although Option is registered
    // with it. A rejected one is replaced by the default.
    Json effective;
    std::vector<const char*> log_lines;  // in this order
    // Checked in both directions, so a case that leaves this false fails if the fallback is
    // logged.
    bool falls_back = false;
};

class RegisterTest : public HotkeyFixture, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterTest, RegistersWhatTheSettingResolvesTo) {
    const RegisterCase& c = GetParam();
    const Registered result = register_tagged(c.setting);

    EXPECT_EQ(result.effective_setting, c.effective);
    // Must hold before refs[0] is read below. Both kinds of hotkey leave a single reference.
    ASSERT_EQ(result.refs.size(), 1u);
    const auto registrations = platform_.hot_keys->registrations();
    if (c.combination) {
        // Must hold before begin() is dereferenced.
        ASSERT_EQ(registrations.size(), 1u);
        const auto& [id, registration] = *registrations.begin();
        EXPECT_EQ(registration.key_code, c.combination->first);
        EXPECT_EQ(registration.carbon_modifiers, c.combination->second);
        // The reference has to carry the id under which the platform holds the registration, or it
        // would point at another hotkey.
        EXPECT_EQ(result.refs[0], (HotkeyRef{HotkeyRef::Kind::hot_key, id}));
        EXPECT_EQ(to_string(result.refs), "[HotKey(id=" + std::to_string(id) + ")]");
        EXPECT_EQ(platform_.main_loop->active_timer_count(), 0u);  // no polling until pressed
    } else {
        // Modifiers alone register no hot key with the platform; a running timer takes its place.
        EXPECT_TRUE(registrations.empty());
        EXPECT_EQ(result.refs[0].kind, HotkeyRef::Kind::poll_timer);
        EXPECT_EQ(platform_.main_loop->active_timer_count(), 1u);
    }

    const std::string log = hotkey_log();
    size_t from = 0;
    for (const char* line : c.log_lines) {
        // Each search starts at the previous match, so a line that appears just before that point
        // counts as missing.
        const size_t at = log.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        // EXPECT_NE does not end the test, so the position moves on a match alone and the
        // remaining lines are still checked after a missing one.
        if (at != std::string::npos) from = at;
    }
    // Compares two truth values, so both a missing fallback line and an unwanted one fail.
    EXPECT_EQ(log.find("Invalid hotkey config, falling back to Option+Space") != std::string::npos,
              c.falls_back)
        << log;
    // Holds for the fallback cases as well: a rejected setting is logged, but no notice is raised.
    EXPECT_TRUE(notices_.empty());
}

// What must be reported as in force when the setting is absent, null or rejected.
const Json kDefault = Json::parse(R"({"modifiers": ["alt"], "key": "Space"})");
const std::pair<std::uint32_t, std::uint32_t> kOptionSpace{49, CARBON_OPTION};
// The log writes in hexadecimal what the table holds in decimal: 0x31 is 3 * 16 + 1 = 49, the key
// code in kOptionSpace.
constexpr const char* kOptionSpaceLine = "register_combo: vk=0x31, mod=0x800";

// Absent and null settings give Option+Space quietly, while an empty map counts as invalid and
// logs the fallback. KeyA has key code 0, so code zero must be registered as a real key and not
// taken for a missing one; the log pads it to 0x00. For Command+Shift+5, code 23 is logged as 0x17
// and the two modifier bits combine to 0x300. Modifiers alone log a list of flags in the setting's
// order, Option's 0x80000 before Shift's 0x20000.
INSTANTIATE_TEST_SUITE_P(
    Settings, RegisterTest,
    ::testing::Values(
        RegisterCase{
            "absent_is_option_space", std::nullopt, kOptionSpace, kDefault, {kOptionSpaceLine}},
        RegisterCase{"null_is_option_space", Json(), kOptionSpace, kDefault, {kOptionSpaceLine}},
        RegisterCase{"empty_map_falls_back",
                     parse("{}"),
                     kOptionSpace,
                     kDefault,
                     {"Invalid hotkey config, falling back to Option+Space", kOptionSpaceLine},
                     true},
        RegisterCase{"no_modifiers_falls_back",
                     parse(R"({"modifiers": [], "key": "KeyK"})"),
                     kOptionSpace,
                     kDefault,
                     {"No valid modifiers", kOptionSpaceLine},
                     true},
        RegisterCase{"unknown_modifiers_fall_back",
                     parse(R"({"modifiers": ["hyper"]})"),
                     kOptionSpace,
                     kDefault,
                     {"No valid modifiers", kOptionSpaceLine},
                     true},
        RegisterCase{"lower_case_key_falls_back",
                     parse(R"({"modifiers": ["ctrl"], "key": "space"})"),
                     kOptionSpace,
                     kDefault,
                     {"Unknown key code: space", kOptionSpaceLine},
                     true},
        RegisterCase{"text_falls_back",
                     parse(R"("ctrl")"),
                     kOptionSpace,
                     kDefault,
                     {kOptionSpaceLine},
                     true},
        RegisterCase{"key_without_modifiers_is_option_k",
                     parse(R"({"key": "KeyK"})"),
                     std::pair<std::uint32_t, std::uint32_t>{40, CARBON_OPTION},
                     parse(R"({"key": "KeyK"})"),
                     {"register_combo: vk=0x28, mod=0x800"}},
        RegisterCase{"modifiers_without_key_is_control_space",
                     parse(R"({"modifiers": ["ctrl"]})"),
                     std::pair<std::uint32_t, std::uint32_t>{49, CARBON_CONTROL},
                     parse(R"({"modifiers": ["ctrl"]})"),
                     {"register_combo: vk=0x31, mod=0x1000"}},
        RegisterCase{"key_code_zero_has_two_digits",
                     parse(R"({"modifiers": ["ctrl"], "key": "KeyA"})"),
                     std::pair<std::uint32_t, std::uint32_t>{0, CARBON_CONTROL},
                     parse(R"({"modifiers": ["ctrl"], "key": "KeyA"})"),
                     {"register_combo: vk=0x00, mod=0x1000"}},
        RegisterCase{
            "command_shift_5",
            parse(R"({"modifiers": ["meta", "shift"], "key": "Digit5"})"),
            std::pair<std::uint32_t, std::uint32_t>{23, 0x0300},
            parse(R"({"modifiers": ["meta", "shift"], "key": "Digit5"})"),
            {"register_combo: vk=0x17, mod=0x300", "Hotkey handler registered: HotKey(id="}},
        RegisterCase{"control_only",
                     parse(R"({"modifiers": ["ctrl"], "key": ""})"),
                     std::nullopt,
                     parse(R"({"modifiers": ["ctrl"], "key": ""})"),
                     {"register_modifier_only: flags=['0x40000']",
                      "Modifier-only polling started (NSTimer)"}},
        RegisterCase{"option_shift_only",
                     parse(R"({"modifiers": ["alt", "shift"], "key": ""})"),
                     std::nullopt,
                     parse(R"({"modifiers": ["alt", "shift"], "key": ""})"),
                     {"register_modifier_only: flags=['0x80000', '0x20000']"}}),
    [](const ::testing::TestParamInfo<RegisterCase>& info) {
        // The case's own name replaces the default index, so a failure shows which setting it
        // concerns.
        return std::string(info.param.name);
    });

TEST(DescribeHotkey, NamesTheCombinationAsTheUserReadsIt) {
    // Ctrl comes before Alt and Shift before Super, whatever order the setting has. A key without
    // modifiers reads "Alt+K", in line with the Option that registration adds. A setting with an
    // unknown key, such as lower-case "space", gives empty text and not the default's name.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"modifiers": ["alt"], "key": "Space"})", "Alt+Space"},
        {R"({"modifiers": ["alt", "ctrl"], "key": "Space"})", "Ctrl+Alt+Space"},
        {R"({"modifiers": ["shift", "meta"], "key": "Digit5"})", "Shift+Super+5"},
        {R"({"key": "KeyK"})", "Alt+K"},
        {R"({"modifiers": ["ctrl"], "key": ""})", "Ctrl"},
        // As the settings page names keys.
        {R"({"modifiers": ["ctrl"], "key": "Escape"})", "Ctrl+Esc"},
        {R"({"modifiers": ["meta"], "key": "ArrowUp"})", "Super+\u2191"},
        {R"({"modifiers": ["ctrl", "alt"], "key": "Minus"})", "Ctrl+Alt+-"},
        {R"({"modifiers": ["alt"], "key": "Backslash"})", "Alt+\\"},
        {R"({"modifiers": ["alt"], "key": "F5"})", "Alt+F5"},
        {R"({"modifiers": ["ctrl"], "key": "space"})", ""},
    };
    // The raw JSON is printed on failure, since several cases differ in the key name alone.
    for (const auto& [setting, text] : cases) EXPECT_EQ(describe_hotkey(parse(setting)), text) << setting;
}

}  // namespace
}  // namespace tesk::hotkey
