// The tesk executable. Until the desktop shell exists it offers the command line.
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return tesk::app::run_command_line(arguments, std::cout, std::cerr);
}
