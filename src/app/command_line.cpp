#include "app/command_line.h"

#include <ostream>

#include "app/history_commands.h"
#include "core/version.h"

namespace tesk::app {
namespace {

constexpr const char* USAGE =
    "usage: tesk <command> [arguments]\n"
    "\n"
    "  history list [N]                 the N most recent transcripts (default 20)\n"
    "  history search QUERY             transcripts matching every word of QUERY\n"
    "  history stats                    number of transcripts, words and seconds\n"
    "  history export --format json|txt [FILE]\n"
    "                                   every transcript, to FILE or standard output\n"
    "  --version                        the version\n";

}  // namespace

int run_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) {
        out << USAGE;
        return 0;
    }
    const std::string& command = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "--version") {
        out << "Tesk " << VERSION << "\n";
        return 0;
    }
    if (command == "history") return run_history_command(rest, out, err);
    if (command == "--help" || command == "-h" || command == "help") {
        out << USAGE;
        return 0;
    }
    err << "tesk: unknown command \"" << command << "\"\n" << USAGE;
    return 2;
}

}  // namespace tesk::app
