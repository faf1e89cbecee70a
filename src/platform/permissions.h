#pragma once
// What the system lets the application do: watch and post keyboard events
// (accessibility) and record the microphone, and what a user can do about a
// permission that is missing. UI thread, except where a member says otherwise.

#include <functional>
#include <string>

namespace tesk::platform {

enum class MicrophoneAuthorization { not_determined, restricted, denied, authorized };

enum class Permission { input_control, microphone };

// Said to the user after the sentence naming what failed: what is missing on
// this system and what to do about it.
struct PermissionAdvice {
    std::string what_to_do;
    bool has_settings = false;  // open_settings can show a settings panel for it
};

class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether the process may watch and post input events, told to `done`
    // once on the UI thread: at once where the system knows (X11), or when
    // the desktop answers where it must be asked (a portal, which may wait
    // for the user). With `prompt` the system may ask the user; without it
    // nothing is asked and what is not allowed yet answers false. Any
    // failure answers false.
    virtual void accessibility_trusted(bool prompt, std::function<void(bool trusted)> done) = 0;

    // Any thread, and never the UI thread: it may open the microphone and
    // wait for the sound server.
    virtual MicrophoneAuthorization microphone_authorization() = 0;

    virtual PermissionAdvice advice(Permission permission) = 0;

    // Shows the system's settings for the permission; false when there are
    // none or they could not be opened.
    virtual bool open_settings(Permission permission) = 0;
};

}  // namespace tesk::platform
