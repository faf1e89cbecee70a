#pragma once
// The application's version string: shown in the menu and the page, sent in
// User-Agent headers and compared by the update checker. Any thread.
// Defined in version.cpp alone, so that a build of another version recompiles
// one file.

namespace tesk {

extern const char VERSION[];

}  // namespace tesk
