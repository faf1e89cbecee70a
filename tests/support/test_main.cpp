// Shared main of every test binary: isolates the process from the real home
// before any test (or static initialiser of ours) looks at it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_home.h"

int main(int argc, char** argv) {
    // Where the shared data files and the build tree are, unless the caller
    // chose otherwise.
    setenv("TESK_DATA_DIR", TESK_TEST_DATA_DIR, /*overwrite=*/0);
    setenv("TESK_BUILD_DIR", TESK_TEST_BUILD_DIR, /*overwrite=*/0);
    tesk::testing::use_fresh_home();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
