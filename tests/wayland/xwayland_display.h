#pragma once
// XWayland's display and its authority are known only inside a compositor's
// session: the compositor runs `report_command()` as a child that lives as
// long as it does and writes them down, and the test exports them once the
// compositor answers, so that the X11 clients it starts join the session.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace tesk::testing {

class XWaylandDisplay {
  public:
    explicit XWaylandDisplay(std::filesystem::path file) : file_(std::move(file)) {}

    // A shell command without backslashes (KWin splits its command line
    // itself and drops them) that writes the display down and stays alive.
    std::string report_command() const;

    // Waits up to 30 s for `compositor` to create `socket` in `runtime_dir`,
    // to answer and for the display to be written down, then sets DISPLAY and
    // XAUTHORITY. Ends the compositor and throws std::runtime_error, naming
    // `log`, when it exits or the time runs out.
    void wait_and_export(pid_t compositor, const std::filesystem::path& socket, const std::function<bool()>& answers,
                         const std::string& name, const std::filesystem::path& log) const;

  private:
    std::filesystem::path file_;
};

}  // namespace tesk::testing
