#include "core/resources.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config.h"
#include "support/temp_home.h"

namespace tesk {
namespace {
namespace fs = std::filesystem;

TEST(ResourcesTest, ResourceDirectoryFromEnvironmentComesFirst) {
    const std::string saved = std::getenv("TESK_RESOURCES") ? std::getenv("TESK_RESOURCES") : "";
    const fs::path dir = testing::make_temp_dir();
    std::ofstream(dir / "ui.html") << "<html>";
    setenv("TESK_RESOURCES", dir.c_str(), 1);
    EXPECT_EQ(_resource_path("ui.html"), dir / "ui.html");
    // A file found nowhere still gets a path, in the first candidate directory.
    EXPECT_EQ(_resource_path("absent.png"), dir / "absent.png");

    // Without the variable, outside an installed tree: resources/ beside the
    // executable, where a build folder links the source tree's.
    unsetenv("TESK_RESOURCES");
    EXPECT_EQ(_resource_path("ui.html"), executable_path().parent_path() / "resources" / "ui.html");
    setenv("TESK_RESOURCES", saved.c_str(), 1);
}

TEST(ResourcesTest, DataFilesFromTheDataDirectoryThenTheUsersOwn) {
    const char* saved = std::getenv("TESK_DATA_DIR");
    const std::string saved_value = saved ? saved : "";
    testing::use_fresh_home();
    const fs::path dir = testing::make_temp_dir();
    fs::create_directories(dir / "dtln");
    std::ofstream(dir / "dtln/model_1.onnx") << "x";
    setenv("TESK_DATA_DIR", dir.c_str(), 1);
    EXPECT_EQ(find_data_file("dtln/model_1.onnx"), dir / "dtln/model_1.onnx");
    EXPECT_EQ(find_data_file("dtln/model_2.onnx"), std::nullopt);

    const fs::path downloaded = user_data_file("dtln/model_2.onnx");
    EXPECT_EQ(downloaded, config::paths().APP_SUPPORT_DIR / "data/dtln/model_2.onnx");
    fs::create_directories(downloaded.parent_path());
    std::ofstream(downloaded) << "y";
    EXPECT_EQ(find_data_file("dtln/model_2.onnx"), downloaded);

    if (saved) setenv("TESK_DATA_DIR", saved_value.c_str(), 1); else unsetenv("TESK_DATA_DIR");
}

}  // namespace
}  // namespace tesk
