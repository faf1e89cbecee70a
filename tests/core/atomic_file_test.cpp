#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json_file.h"
#include "support/temp_home.h"

namespace tesk {
namespace {
namespace fs = std::filesystem;

TEST(AtomicFileTest, CreatesParentsAndReplacesWithMode) {
    const fs::path file = testing::make_temp_dir() / "a/b/state.json";
    write_file_atomically(file, "first", 0644);
    write_file_atomically(file, "second\n", 0600);
    EXPECT_EQ(read_file(file).value(), "second\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(AtomicFileTest, ParentThatIsAFileFails) {
    const fs::path dir = testing::make_temp_dir();
    write_file_atomically(dir / "plain", "x");
    EXPECT_THROW(write_file_atomically(dir / "plain/inside.json", "y"), FileWriteError);
}

}  // namespace
}  // namespace tesk
