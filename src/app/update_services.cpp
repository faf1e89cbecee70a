#include "app/update_services.h"

#include <unistd.h>

#include "app/relaunch.h"
#include "maintenance/update_check.h"
#include "maintenance/update_installer.h"

namespace tesk::app {
namespace fs = std::filesystem;
namespace {

fs::path running_executable() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

}  // namespace

void wire_update_installer(AppServices& services) {
    services.is_self_managed = [] {
        const fs::path executable = running_executable();
        return !executable.empty() && !maintenance::is_package_managed(executable) &&
               maintenance::is_self_managed(maintenance::installation_prefix(executable));
    };
    const auto key = maintenance::built_in_update_key();
    if (!key) return;
    maintenance::UpdateInstallerOptions options;
    options.public_key = *key;
    auto installer = std::make_shared<maintenance::UpdateInstaller>(std::move(options));
    services.install_update = [installer](const std::string& archive_url, const std::function<void()>& on_installing) {
        const fs::path executable = running_executable();
        if (executable.empty()) throw maintenance::UpdateError("Could not find the running Tesk");
        return installer->install(archive_url, maintenance::installation_prefix(executable), on_installing);
    };
    services.relaunch = [](const fs::path& executable) { start_after_exit(getpid(), executable); };
}

}  // namespace tesk::app
