/*
 * Works out once where the running executable lies and builds the update services around that
 * path. The two questions about the installation are always set, while installing and relaunching
 * depend on a key and a known path.
 */
#include "app/update_services.h"

#include <unistd.h>

#include "app/relaunch.h"
#include "core/resources.h"
#include "maintenance/apt_policy.h"
#include "maintenance/update_check.h"
#include "maintenance/update_installer.h"

namespace tesk::app {
namespace fs = std::filesystem;

void wire_update_installer(AppServices& services) {
    const fs::path executable = executable_path();
    // An unknown executable path answers false here and in the next service.
    services.is_self_managed = [executable] {
        return !executable.empty() && !maintenance::is_package_managed(executable) &&
               maintenance::is_self_managed(maintenance::installation_prefix(executable));
    };
    services.is_from_package_repository = [executable] {
        return !executable.empty() && maintenance::is_package_managed(executable) &&
               maintenance::installed_from_repository(maintenance::query_apt_policy());
    };
    const auto key = maintenance::built_in_update_key();
    // Leaves install_update empty, which AppDelegate reads as nothing to install with.
    if (!key || executable.empty()) return;
    maintenance::UpdateInstallerOptions options;
    options.public_key = *key;
    auto installer = std::make_shared<maintenance::UpdateInstaller>(std::move(options));
    // Copies of this function share one installer through the pointer.
    services.install_update = [installer, prefix = maintenance::installation_prefix(executable)](
                                  const std::string& archive_url, const std::function<void()>& on_installing) {
        return installer->install(archive_url, prefix, on_installing);
    };
    services.relaunch = [](const fs::path& new_executable) { start_after_this_process(new_executable); };
}

}  // namespace tesk::app
