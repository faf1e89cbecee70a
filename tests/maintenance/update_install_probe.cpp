// Installs a release archive over a prefix as the updater does, and kills
// itself with SIGKILL the given time it reaches the given step: for tests of
// what a crash or a power cut at that moment leaves.
// Usage: update_install_probe <archive> <prefix> <running version> <step|none> <occurrence>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "maintenance/update_installer.h"

using namespace tesk::maintenance;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: update_install_probe ARCHIVE PREFIX RUNNING_VERSION STEP OCCURRENCE\n";
        return 2;
    }
    const std::map<std::string, InstallStep> steps = {
        {"staging_made", InstallStep::staging_made}, {"file_unpacked", InstallStep::file_unpacked},
        {"unpacked", InstallStep::unpacked},         {"verified", InstallStep::verified},
        {"synced", InstallStep::synced},             {"exchanged", InstallStep::exchanged},
        {"cleaned", InstallStep::cleaned},
    };
    const std::string step_name = argv[4];
    const auto target = steps.find(step_name);
    if (target == steps.end() && step_name != "none") {
        std::cerr << "unknown step " << step_name << "\n";
        return 2;
    }
    int remaining = std::stoi(argv[5]);
    std::ifstream file(argv[1], std::ios::binary);
    const std::string archive{std::istreambuf_iterator<char>(file), {}};
    try {
        const std::filesystem::path prefix = argv[2];
        remove_stale_staging(prefix);
        const StagingFolder staging(prefix);
        InstallArchiveOptions options;
        options.running_version = argv[3];
        options.on_step = [&](InstallStep reached) {
            if (target != steps.end() && reached == target->second && --remaining == 0) kill(getpid(), SIGKILL);
        };
        install_archive(archive, prefix, staging, options);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
