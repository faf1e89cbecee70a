/*
 * Checks installed_from_repository against sample policy text, one table row per situation, with
 * the row's label printed on a mismatch. The rows show that two things are required: an installed
 * version, and a repository source in the version table. The local dpkg status file does not count
 * as such a source.
 */
#include "maintenance/apt_policy.h"

#include <gtest/gtest.h>

namespace tesk::maintenance {
namespace {

// apt-cache policy's answers as apt 2.x writes them in the C locale.
TEST(AptPolicy, OnlyAnInstalledPackageWithARepositoryOriginCounts) {
    // The source need not belong to the installed version: in the second row 1.14.4 is listed only
    // from the status file, but 1.14.5 has a repository, so the answer is true. Priority does not
    // matter either, as the row with -10 shows. The last row has a source but a blank version, so
    // it is false.
    const struct {
        const char* what;
        const char* policy;
        bool from_repository;
    } cases[] = {
        {"installed from a repository",
         "tesk:\n  Installed: 1.14.4\n  Candidate: 1.14.4\n  Version table:\n"
         " *** 1.14.4 500\n        500 https://apt.tesk.app stable/main amd64 Packages\n"
         "        100 /var/lib/dpkg/status\n",
         true},
        {"the repository has moved on to a newer version",
         "tesk:\n  Installed: 1.14.4\n  Candidate: 1.14.5\n  Version table:\n"
         "     1.14.5 500\n        500 https://apt.tesk.app stable/main amd64 Packages\n"
         " *** 1.14.4 100\n        100 /var/lib/dpkg/status\n",
         true},
        {"a .deb installed by hand",
         "tesk:\n  Installed: 1.14.4\n  Candidate: 1.14.4\n  Version table:\n"
         " *** 1.14.4 100\n        100 /var/lib/dpkg/status\n",
         false},
        {"known to a repository, not installed",
         "tesk:\n  Installed: (none)\n  Candidate: 1.14.5\n  Version table:\n"
         "     1.14.5 500\n        500 https://apt.tesk.app stable/main amd64 Packages\n",
         false},
        {"a pinned-down repository still counts",
         "tesk:\n  Installed: 2\n  Candidate: 2\n  Version table:\n"
         " *** 2 -10\n        -10 file:/srv/local-repo ./ Packages\n        100 /var/lib/dpkg/status\n",
         true},
        {"a package apt does not know", "", false},
        {"no installed version", "tesk:\n  Installed:\n  Version table:\n        500 https://apt.tesk.app x\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installed_from_repository(c.policy), c.from_repository) << c.what;
    }
}

}  // namespace
}  // namespace tesk::maintenance
