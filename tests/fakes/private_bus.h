#pragma once
// A D-Bus daemon of a test's own, apart from the session bus: a fake portal
// can own the portal's name on it, and a compositor's session lives on it.
// Ended by pid when it goes.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tesk::testing {

class PrivateBus {
  public:
    enum class Activation {
        none,      // only the names that the test's own processes own
        services,  // the system's service files: the real portals start on demand
    };

    // Listens on `dir`/bus. Throws std::runtime_error when the daemon does
    // not come up.
    PrivateBus(const std::filesystem::path& dir, Activation activation);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

  private:
    std::string address_;
    pid_t daemon_ = -1;
};

}  // namespace tesk::testing
