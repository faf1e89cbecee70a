/*
 * Picks a command by the first argument and hands the remaining ones to that command's own
 * function, whose result becomes the exit status. The version and the help text are answered here.
 * Nothing is kept between calls, and all text goes to the two streams passed in, so a caller can
 * capture it.
 */
#include "app/command_line.h"

#include <ostream>

#include "app/history_commands.h"
#include "app/hotkey_command.h"
#include "app/transcribe_command.h"
#include "core/version.h"

namespace tesk::app {
namespace {

constexpr const char* USAGE =
    "usage: tesk [<command> [arguments]]\n"
    "\n"
    "Without a command, tesk starts the desktop app.\n"
    "\n"
    "  transcribe [--format verbatim|clean|smart] [--assist] [--no-denoise] [--model NAME] [--json] FILE...\n"
    "                                   transcribe audio files into the history and print the text\n"
    "  models list                      the speech models, and which are downloaded\n"
    "  models pull NAME                 download a speech model\n"
    "  history list [N]                 the N most recent transcripts (default 20)\n"
    "  history search QUERY             transcripts matching every word of QUERY\n"
    "  history stats                    number of transcripts, words and seconds\n"
    "  history export --format json|txt [FILE]\n"
    "                                   every transcript, to FILE or standard output\n"
    "  hotkey press|release|toggle      act on the running Tesk's hotkey (for the desktop's key bindings)\n"
    "  --version                        the version\n";

}  // namespace

int run_command_line(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    if (arguments.empty()) {
        // No command counts as a request for help: the text goes to `out` and the status is 0.
        out << USAGE;
        return 0;
    }
    const std::string& command = arguments[0];
    // A command does not see its own name: for "history list 5" it gets "list" and "5".
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (command == "--version") {
        out << "Tesk " << VERSION << "\n";
        return 0;
    }
    if (command == "hotkey") return run_hotkey_command_line(rest, out, err);
    if (command == "history") return run_history_command(rest, out, err);
    if (command == "transcribe") return run_transcribe_command(rest, out, err);
    if (command == "models") return run_models_command(rest, out, err);
    if (command == "--help" || command == "-h" || command == "help") {
        out << USAGE;
        return 0;
    }
    // Usage goes to `err` here, so a script that reads the output does not take it for a result.
    err << "tesk: unknown command \"" << command << "\"\n" << USAGE;
    return 2;
}

}  // namespace tesk::app
