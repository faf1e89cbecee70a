/*
 * Checks file writing on a real temporary folder, reading content and permission bits back from
 * disk. The first tests cover the atomic write, which creates missing parents and replaces content
 * and mode together. The others cover the private variants, which narrow folders to 0700 and files
 * to 0600, and the default mode derived from the umask.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json_file.h"
#include "support/scoped_umask.h"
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
    // A single entry in the folder shows that no temporary file stays behind after two writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// A regular file stands where a folder is needed, so the parent cannot be created and the failure
// must surface as FileWriteError.
TEST(AtomicFileTest, ParentThatIsAFileFails) {
    const fs::path dir = testing::make_temp_dir();
    write_file_atomically(dir / "plain", "x");
    EXPECT_THROW(write_file_atomically(dir / "plain/inside.json", "y"), FileWriteError);
}

TEST(PrivateFilesTest, FoldersAndFilesAreTheUsersAloneAlsoWhenAnOlderInstallLeftThemOpen) {
    // Under this mask ordinary creation gives 0755 and 0644, so the private modes expected below
    // cannot come from the umask.
    const testing::ScopedUmask desktop_mask(022);
    const fs::path root = testing::make_temp_dir();
    const fs::path open_dir = root / "old";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0755);
    write_file_atomically(open_dir / "history.db", "older", 0644);

    create_private_directory(root / "new/Tesk");
    create_private_directory(open_dir);
    prepare_private_file(root / "new/Tesk/app.log");
    prepare_private_file(open_dir / "history.db");
    // Nothing has created root/state yet, so this call must make the parent folders itself, and
    // the last one is checked for 0700 too.
    write_private_file(root / "state/Tesk/vocabulary.json", "{}");

    EXPECT_EQ(testing::mode_of(root / "new/Tesk"), 0700u);
    EXPECT_EQ(testing::mode_of(open_dir), 0700u);
    EXPECT_EQ(testing::mode_of(root / "new/Tesk/app.log"), 0600u);
    EXPECT_EQ(testing::mode_of(open_dir / "history.db"), 0600u);
    EXPECT_EQ(read_file(open_dir / "history.db").value(), "older") << "narrowed, not emptied";
    EXPECT_EQ(testing::mode_of(root / "state/Tesk"), 0700u);
    EXPECT_EQ(testing::mode_of(root / "state/Tesk/vocabulary.json"), 0600u);
}

TEST(PrivateFilesTest, UserFileModeFollowsTheUmask) {
    // Each mode is 0666 with the mask's bits cleared: 0666 without 022 leaves 0644.
    for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
        const testing::ScopedUmask scoped(mask);
        EXPECT_EQ(user_file_mode(), mode) << std::oct << mask;
    }
}

}  // namespace
}  // namespace tesk
