#pragma once
// What the system lets the application do: watch and post keyboard events
// (accessibility) and record the microphone. UI thread.

namespace tesk::platform {

enum class MicrophoneAuthorization { not_determined, restricted, denied, authorized };

class Permissions {
public:
    virtual ~Permissions() = default;

    // Whether the process may watch and post input events. With `prompt`
    // the system may ask the user. Returns false on any failure.
    virtual bool accessibility_trusted(bool prompt) = 0;

    virtual MicrophoneAuthorization microphone_authorization() = 0;
};

}  // namespace tesk::platform
