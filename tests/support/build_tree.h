#pragma once
// Where a test binary finds the tree it was built from, read at run time from
// the build folder it sits in (the file "tesk-test-paths" that configuring
// writes there): nothing of the build machine is compiled in, so a clone in
// another folder reuses the compiler cache the first clone filled. Any thread
// after the test main has run.

#include <filesystem>

namespace tesk::testing {

// Sets TESK_BUILD_DIR, TESK_SOURCE_DIR, TESK_DATA_DIR and TESK_RESOURCES from
// the build tree holding the running executable, and TESK_TEST_CACHE_DIR to
// the user's cache folder for what tests keep between runs
// ($XDG_CACHE_HOME/tesk-tests), each only where the caller has not set it.
// Call before the home is replaced. Aborts with a message when the executable is not inside a
// configured build tree and TESK_BUILD_DIR does not name one.
void export_build_tree_paths();

// $TESK_BUILD_DIR and $TESK_SOURCE_DIR as set by export_build_tree_paths().
std::filesystem::path build_dir();
std::filesystem::path source_dir();

}  // namespace tesk::testing
