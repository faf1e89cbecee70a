#pragma once
// Synthetic key chords through the desktop portal's RemoteDesktop interface
// (KWin, Mutter): the paste shortcut on Wayland desktops that offer no
// virtual keyboard. One keyboard session serves the whole life of the object;
// it is started on first use, or earlier with start(). Any thread: calls are
// serialised, and each waits for the portal on a main context of its own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/portal/portal_bus.h"

namespace tesk::platform::linux_desktop {

// Key symbols (XKB) of the keys the paster uses.
inline constexpr std::uint32_t KEYSYM_CONTROL_L = 0xffe3;
inline constexpr std::uint32_t KEYSYM_SHIFT_L = 0xffe1;
inline constexpr std::uint32_t KEYSYM_V = 0x0076;

struct RemoteDesktopOptions {
    std::string bus_address;  // "" for the session bus
    // How long one request may wait for the desktop; a consent dialog
    // (Mutter) waits for the user.
    double response_timeout_s = 60.0;
    // A token from an earlier run that lets the desktop skip its dialog
    // (interface version 2 and later); "" for none.
    std::string restore_token;
    // Called with each new restore token the desktop hands out, for the
    // caller to store. On the calling thread.
    std::function<void(const std::string&)> on_restore_token;
};

class PortalRemoteDesktop {
  public:
    explicit PortalRemoteDesktop(RemoteDesktopOptions options = {});
    ~PortalRemoteDesktop();
    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    // Starts the keyboard session unless it runs. Returns false when there is
    // no portal, a request was refused or cancelled (response code not 0), the
    // desktop gave no keyboard, or the desktop did not answer in time;
    // last_error() says which.
    bool start();

    // Whether start() can succeed without the desktop asking the user: the
    // session ran, or a token from an earlier grant lets the desktop skip its
    // dialog. Never waits for a start in progress.
    bool starts_without_asking() const { return granted_before_; }

    // Presses each of `modifier_keysyms` in order, presses and releases
    // `keysym`, then releases the modifiers in reverse order. Starts the
    // session first when needed. Returns false when the session cannot be
    // started or a key could not be sent; the keys already pressed are then
    // released as far as the desktop allows.
    bool send_chord(const std::vector<std::uint32_t>& modifier_keysyms, std::uint32_t keysym);

    std::string last_error() const;

  private:
    bool start_locked();
    bool start_attempt();
    bool request(const char* method, GVariant* parameters, const std::string& token, GVariantPtr& results);
    bool notify_key(std::uint32_t keysym, bool pressed);
    void prime_keyboard();
    bool send_chord_locked(const std::vector<std::uint32_t>& modifier_keysyms, std::uint32_t keysym);
    void fail(std::string error);

    const RemoteDesktopOptions options_;
    mutable std::mutex session_lock_;  // guards everything below
    GMainContextPtr context_;          // answers to our requests are dispatched here
    GObjectPtr<GDBusConnection> connection_;
    std::string session_;  // "" until started
    std::string restore_token_;
    std::string last_error_;
    std::uint32_t last_response_ = 0;  // of the last request the desktop answered
    std::atomic<bool> granted_before_;  // see starts_without_asking(); any thread
};

}  // namespace tesk::platform::linux_desktop
