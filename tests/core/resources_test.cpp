#include "core/resources.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// What the probe prints: its executable, share folder and certificate bundle.
std::string run_probe(const fs::path& executable, const std::string& argument = "") {
    const std::string command = "'" + executable.string() + "' " + (argument.empty() ? "" : "'" + argument + "'");
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pipe) {
        EXPECT_EQ(pclose(pipe), 0) << output;
    }
    return output;
}

void make_tree(const fs::path& prefix, const fs::path& probe, const std::string& certificates) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/tesk");
    fs::copy_file(probe, prefix / "bin/tesk");
    std::ofstream(prefix / "share/tesk/ui.html") << "<html>";
    std::ofstream(prefix / "share/tesk/cacert.pem") << certificates;
}

// An update swaps the installed tree under a running Tesk and removes the
// old one; the process still names its installation, and a certificate
// bundle comes from the installed tree or from nowhere, never from a
// fallback folder.
TEST(ResourcesTest, TheInstalledTreeStaysTheOneStartedFromAndAloneShipsCertificates) {
    const fs::path probe = fs::path(std::getenv("TESK_BUILD_DIR")) / "tests/core/moved_tree_probe";
    const fs::path dir = testing::make_temp_dir();
    const fs::path decoy = dir / "decoy";
    fs::create_directories(decoy);
    std::ofstream(decoy / "cacert.pem") << "not the system's certificates";
    const std::string saved = std::getenv("TESK_RESOURCES") ? std::getenv("TESK_RESOURCES") : "";
    setenv("TESK_RESOURCES", decoy.c_str(), 1);

    const fs::path prefix = dir / "opt/tesk";
    make_tree(prefix, probe, "old");
    make_tree(dir / "opt/tesk.update-Ab12Cd", probe, "new");
    EXPECT_EQ(run_probe(prefix / "bin/tesk", (dir / "opt/tesk.update-Ab12Cd").string()),
              "executable " + (prefix / "bin/tesk").string() + "\nshare " + (prefix / "share/tesk").string() +
                  "\ncertificates " + (prefix / "share/tesk/cacert.pem").string() + "\n");

    // Outside an installed tree: no bundle, though the resource folders hold one.
    fs::create_directories(dir / "build/resources");
    fs::copy_file(probe, dir / "build/tesk");
    std::ofstream(dir / "build/resources/cacert.pem") << "a stray bundle";
    EXPECT_EQ(run_probe(dir / "build/tesk"),
              "executable " + (dir / "build/tesk").string() + "\nshare none\ncertificates none\n");

    setenv("TESK_RESOURCES", saved.c_str(), 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tesk
