#pragma once
// A D-Bus daemon of a test's own, apart from the session bus: a fake portal
// can own the portal's name on it, and a compositor's session lives on it.
// Ended by pid when it goes.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tesk::testing {

class PrivateBus {
  public:
    // Listens on `dir`/bus. The system's D-Bus services named in
    // `activatable` (such as "org.freedesktop.portal.Desktop") start on
    // demand; no other does, so nothing the test did not ask for outlives it.
    // Throws std::runtime_error when the daemon does not come up.
    explicit PrivateBus(const std::filesystem::path& dir, const std::vector<std::string>& activatable = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    std::string address_;
    pid_t daemon_ = -1;
};

}  // namespace tesk::testing
