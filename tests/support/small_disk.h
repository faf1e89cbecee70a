#pragma once
// A tmpfs of a fixed small size mounted on a fresh directory, for running out
// of space on purpose. Mounting needs root (or CAP_SYS_ADMIN); mounted()
// says whether it worked and why_not() why it did not.

#include <cstddef>
#include <filesystem>
#include <string>

namespace tesk::testing {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();  // unmounts and removes the directory
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return path_; }

    // Takes every free byte with a file named "filler", so that the next
    // write of any size fails with "No space left on device".
    void fill();
    // Gives the filler's space back.
    void free_space();
    // Remounts the disk read-only: every write fails with EROFS, for root too.
    void make_read_only();

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace tesk::testing
