#pragma once
// A private X session for desktop tests: Xvfb on a display of its own with
// openbox as window manager (its Alt+Space window-menu binding removed, as a
// dictation hotkey needs it). DISPLAY is exported while it lives; everything
// it starts is ended by pid when it goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tesk::testing {

class XSession {
  public:
    // Throws std::runtime_error when the server or the window manager does
    // not come up.
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return display_; }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    void stop_all();

    std::filesystem::path dir_;
    std::string display_;
    pid_t server_ = -1;
    pid_t window_manager_ = -1;
};

// Runs an X client tool (xdotool, xprop, xwininfo, import) and returns what
// it printed; "" when it failed.
std::string x_tool(const std::vector<std::string>& args);

// Polls x_tool(args) until its output holds `text`, for up to `timeout_s`.
bool wait_for_x_output(const std::vector<std::string>& args, const std::string& text,
                       double timeout_s);

// Copies `bytes` to the clipboard under `type` as another application does
// (xclip, which serves it from the background) and waits until the clipboard
// serves them: xclip's request to own the clipboard goes out only once its
// background copy runs, after xclip itself has returned. False when the
// bytes were not served within 10 s.
bool copy_with_xclip(const std::filesystem::path& dir, const std::string& type, const std::string& bytes);

// Asks the window manager to close the window, as its close button does
// (_NET_CLOSE_WINDOW, which openbox turns into WM_DELETE_WINDOW). Unlike a
// key chord it does not depend on which window has the focus.
void close_window(const std::string& window_id);

// Waits up to `timeout_s` until the window is no longer shown: unmapped or
// destroyed.
bool wait_until_window_gone(const std::string& window_id, double timeout_s);

}  // namespace tesk::testing
