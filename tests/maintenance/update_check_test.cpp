// Version order and who looks after an installation.
#include <gtest/gtest.h>

#include <fstream>

#include "maintenance/update_check.h"
#include "support/temp_home.h"

namespace tesk::maintenance {
namespace {

// Checks two questions by example: whether a candidate version, given as a JSON value, is newer
// than the current one, and whether the system's packages own a program path. Versions compare
// number by number, so 1.14.10 beats 1.14.4, and a missing part does not equal 0: 1.14.0 is newer
// than 1.14.
TEST(VersionOrderTest, NewerOrNot) {
    const struct {
        Json candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.14.10", "1.14.4", true},  {"1.14.4", "1.14.10", false}, {"1.14.4", "1.14.4", false},
        {"1.14", "1.14.0", false},    {"1.14.0", "1.14", true},     {"2", "1.99.99", true},
        {"a1.15", "1.14.4", false},   {"1.x", "0.0.1", false},      {"", "1.14.4", false},
        {"1..2", "0.1", false},       {"-1.2", "0.1", false},       {15, "1.14.4", false},
        {nullptr, "1.14.4", false},   {"1.14.4", "garbage", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate.dump() << " vs " << c.current;
    }
    // Text that is no version parses to a single 0, so 1.14.4 counts as newer than "garbage".
    EXPECT_EQ(parse_version("a1.15"), std::vector<long long>{0});
    EXPECT_EQ(parse_version("1.14.10"), (std::vector<long long>{1, 14, 10}));
}

TEST(PackageManagedTest, UsrOrListedByDpkgButNotASelfManagedTree) {
    const auto info = tesk::testing::make_temp_dir("tesk-dpkg");
    // /opt/tesk/bin/tesk is listed, /opt/tesk-2/bin/tesk is not: sharing the start of a listed
    // path is not enough.
    std::ofstream(info / "tesk.list") << "/.\n/opt\n/opt/tesk\n/opt/tesk/bin/tesk\n";
    std::ofstream(info / "tesk.md5sums") << "/home/ada/Tesk/bin/tesk\n";
    EXPECT_TRUE(is_package_managed("/usr/bin/tesk", info));
    EXPECT_TRUE(is_package_managed("/opt/tesk/bin/tesk", info));
    EXPECT_FALSE(is_package_managed("/home/ada/Tesk/bin/tesk", info)) << "only .list files name a package's files";
    EXPECT_FALSE(is_package_managed("/opt/tesk-2/bin/tesk", info));
}

}  // namespace
}  // namespace tesk::maintenance
