// tesk-hotkey: what the desktop's own key bindings run at every press and
// release of the hotkey (`tesk-hotkey press|release|toggle`). The same
// request as `tesk hotkey …`, from a binary that loads none of the desktop
// application's libraries, so a binding reaches the running Tesk in a few
// milliseconds instead of the quarter second the whole application takes
// to start.
#include <iostream>
#include <string>
#include <vector>

#include "app/hotkey_command.h"

int main(int argc, char** argv) {
    return tesk::app::run_hotkey_command_line(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
