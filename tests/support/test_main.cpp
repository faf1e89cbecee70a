// Shared main of every test binary: isolates the process from the real home
// before any test (or static initialiser of ours) looks at it.
#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/temp_home.h"

int main(int argc, char** argv) {
    tesk::testing::export_build_tree_paths();
    tesk::testing::use_fresh_home();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
