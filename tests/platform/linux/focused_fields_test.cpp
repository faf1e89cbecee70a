// Focus events as the accessibility bus delivers them, in and out of order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/linux/atspi/focused_fields.h"

namespace tesk::platform::linux_desktop {
namespace {

// "+5" field 5 gained the focus, "+5p" password field 5 did, "-5" field 5 lost it.
struct FocusCase {
    const char* name;
    std::vector<std::string> events;
    std::set<int> really_focused;  // what the objects say of themselves at the end
    bool in_password_field;
};

void PrintTo(const FocusCase& value, std::ostream* out) { *out << value.name; }

class FocusedFieldsTest : public ::testing::TestWithParam<FocusCase> {};

TEST_P(FocusedFieldsTest, APasswordFieldCountsUntilItIsLeft) {
    const FocusCase& c = GetParam();
    FocusedFields<int> fields;
    const auto still_focused = [&](const int& object) { return c.really_focused.count(object) > 0; };
    for (const std::string& event : c.events) {
        const int object = std::stoi(event.substr(1));
        if (event[0] == '+') {
            fields.gained(object, event.back() == 'p', still_focused);
        } else {
            fields.lost(object);
        }
    }
    EXPECT_EQ(fields.in_password_field(), c.in_password_field);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, FocusedFieldsTest,
    ::testing::Values(
        FocusCase{"into_a_password_field", {"+1", "-1", "+2p"}, {2}, true},
        FocusCase{"out_of_it_again", {"+2p", "-2", "+1"}, {1}, false},
        FocusCase{"the_new_field_reports_before_the_old_one_leaves", {"+2p", "+1", "-2"}, {1}, false},
        // A window opened before the password field had the focus for a
        // moment, and its application reports that only now.
        FocusCase{"a_late_focus_from_another_window", {"+2p", "+1", "-1"}, {2}, true},
        FocusCase{"a_late_focus_not_yet_taken_back", {"+2p", "+1"}, {2}, true},
        // An application that closed while its password field had the focus
        // says nothing more; the next field that gains the focus ends it.
        FocusCase{"the_password_application_vanished", {"+2p", "+1"}, {1}, false},
        FocusCase{"left_without_notice_to_a_silent_window", {"+2p", "-2"}, {}, false}),
    [](const ::testing::TestParamInfo<FocusCase>& info) { return std::string(info.param.name); });

TEST(FocusedFieldsChangeTest, OnlyAnotherObjectIsAChange) {
    FocusedFields<int> fields;
    const auto focused = [](const int&) { return true; };
    EXPECT_TRUE(fields.gained(1, false, focused));
    fields.lost(1);
    EXPECT_FALSE(fields.gained(1, false, focused)) << "a field left and entered again";
    EXPECT_TRUE(fields.gained(2, true, focused));
    fields.clear();
    EXPECT_TRUE(fields.gained(2, true, focused));
}

}  // namespace
}  // namespace tesk::platform::linux_desktop
