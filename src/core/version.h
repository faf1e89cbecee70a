#pragma once
// The application's version string: shown in the menu and the page, sent in
// User-Agent headers and compared by the update checker. Any thread.

namespace tesk {

inline constexpr const char* VERSION = "1.14.4";

}  // namespace tesk
