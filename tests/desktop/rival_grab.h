#pragma once
// Another X client holding a key combination with a passive grab on the root
// window, as desktop window managers hold Alt+Space, or the whole keyboard.
// Released when it goes.

#include <string>

struct _XDisplay;

namespace tesk::testing {

class RivalGrab {
  public:
    // `keysym_name` as XStringToKeysym knows it ("space"); `modifiers` an X
    // modifier mask. Throws std::runtime_error when the grab fails.
    RivalGrab(const std::string& keysym_name, unsigned modifiers);
    // The whole keyboard, actively, as a screen locker or a pass-phrase
    // prompt holds it.
    RivalGrab();
    ~RivalGrab();
    RivalGrab(const RivalGrab&) = delete;
    RivalGrab& operator=(const RivalGrab&) = delete;

  private:
    _XDisplay* display_;
};

}  // namespace tesk::testing
