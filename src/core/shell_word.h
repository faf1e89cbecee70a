#pragma once
// A program path written into a command line that a shell (or GLib's parser
// of the same syntax) splits into words: compositor bindings and desktop
// shortcuts run `<path> press`, and an installation under a folder with a
// space in its name must still run.

#include <string>
#include <string_view>

namespace tesk {

// `text` as one POSIX shell word: as it is when it holds only characters the
// shell gives no meaning to, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view text);

}  // namespace tesk
