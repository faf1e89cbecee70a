#include "app/update_services.h"

#include <unistd.h>

#include "app/relaunch.h"
#include "maintenance/update_check.h"
#include "maintenance/update_installer.h"

namespace tesk::app {
namespace fs = std::filesystem;

void wire_update_installer(AppServices& services) {
    // Where this process started from, read once: once an update has moved
    // the old tree aside, /proc/self/exe names the removed backup.
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    services.is_self_managed = [executable] {
        return !executable.empty() && !maintenance::is_package_managed(executable) &&
               maintenance::is_self_managed(maintenance::installation_prefix(executable));
    };
    const auto key = maintenance::built_in_update_key();
    if (!key || executable.empty()) return;
    maintenance::UpdateInstallerOptions options;
    options.public_key = *key;
    auto installer = std::make_shared<maintenance::UpdateInstaller>(std::move(options));
    services.install_update = [installer, prefix = maintenance::installation_prefix(executable)](
                                  const std::string& archive_url, const std::function<void()>& on_installing) {
        return installer->install(archive_url, prefix, on_installing);
    };
    services.relaunch = [](const fs::path& new_executable) { start_after_exit(getpid(), new_executable); };
}

}  // namespace tesk::app
