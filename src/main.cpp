// The tesk executable: without arguments (or with a tesk:// link) the desktop
// application on X11, with a command the command line over the same pipeline
// and data.
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"
#include "app/wiring.h"
#include "core/resources.h"
#include "maintenance/crash_reports.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
    // Before anything can update the installed tree under this process.
    tesk::executable_path();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The desktop opens tesk:// links (the sign-in's return) with "tesk <link>".
    const bool opens_link = arguments.size() == 1 && arguments[0].starts_with("tesk://");
    if (!arguments.empty() && !opens_link) return tesk::app::run_command_line(arguments, std::cout, std::cerr);

    auto platform = tesk::platform::linux_desktop::make_linux_platform();
    if (!platform) {
        std::cerr
            << "The desktop application needs an X11 display. The command line works without one: "
               "tesk --help\n";
        return 1;
    }
    tesk::app::RunOptions options;
    options.platform = *platform;
    options.upload_crash_reports = tesk::maintenance::upload_crash_reports_of_previous_run;
    if (opens_link) options.open_link = arguments[0];
    options.make_delegate = [](const tesk::platform::Platform& on) {
        return tesk::app::make_app_delegate(on);
    };
    return tesk::app::run(std::move(options));
}
