/*
 * Sends key chords over a private bus connection, through one portal session that is opened on
 * demand and then reused. Opening it takes three requests in a fixed order, CreateSession,
 * SelectDevices and Start, each waited for before the next. The keys then go out as blocking
 * calls, one per press or release. The public entry points that touch the session take
 * session_lock_, and the private methods rely on it being held. A non-empty session_ means the
 * keyboard was granted.
 */
#include "platform/linux/portal/portal_remote_desktop.h"

#include "core/logging.h"

namespace tesk::platform::linux_desktop {
namespace {

constexpr const char* INTERFACE = "org.freedesktop.portal.RemoteDesktop";
constexpr std::uint32_t DEVICE_KEYBOARD = 1;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
constexpr int KEY_CALL_TIMEOUT_MS = 5000;
constexpr std::uint32_t RESPONSE_OTHER = 2;
constexpr gulong START_RETRY_DELAY_US = 1000000;
// How long the first chord of a session waits after the harmless key that
// opens it (the time Mutter was seen to need).
constexpr gulong PRIME_SETTLE_US = 300000;

// The caller owns the returned builder. g_variant_new() ends it but doesn't free it, so each use
// is followed by an unref.
GVariantBuilder* new_options(const std::string& token) {
    GVariantBuilder* options = g_variant_builder_new(G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return options;
}

}  // namespace

PortalRemoteDesktop::PortalRemoteDesktop(RemoteDesktopOptions options)
    : options_(std::move(options)),
      context_(g_main_context_new()),
      restore_token_(options_.restore_token),
      granted_before_(!options_.restore_token.empty()) {}

PortalRemoteDesktop::~PortalRemoteDesktop() {
    const std::lock_guard lock(session_lock_);
    // Without a connection no session was ever opened. Otherwise the flush sends what is still
    // queued before the connection closes.
    if (!connection_) return;
    close_portal_session(connection_.get(), session_);
    g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

bool PortalRemoteDesktop::start() {
    const std::lock_guard lock(session_lock_);
    return start_locked();
}

std::string PortalRemoteDesktop::last_error() const {
    const std::lock_guard lock(session_lock_);
    return last_error_;
}

void PortalRemoteDesktop::fail(std::string error) {
    logging::get("paster")->warn("Remote desktop: {}", error);
    last_error_ = std::move(error);
}

// Makes an asynchronous portal request look synchronous: the callback fills two locals while
// wait_all() waits. `results` is replaced only on success, so after a failure it still holds the
// previous reply.
bool PortalRemoteDesktop::request(const char* method, GVariant* parameters, const std::string& token,
                                  GVariantPtr& results) {
    PortalRequests requests(connection_.get());
    PortalResponse answer;
    bool answered = false;
    requests.call(INTERFACE, method, parameters, token, [&](PortalResponse response) {
        answer = std::move(response);
        answered = true;
    });
    if (!requests.wait_all(options_.response_timeout_s) || !answered) {
        fail(std::string(method) + ": no answer from the desktop within " +
             std::to_string(static_cast<int>(options_.response_timeout_s)) + " s");
        return false;
    }
    if (!answer.error.empty()) {
        fail(std::string(method) + " failed: " + answer.error);
        return false;
    }
    // Recorded only for a real answer. A timeout or a call error leaves the value alone, which
    // start_locked() relies on when it decides about a retry.
    last_response_ = answer.code;
    if (answer.code != 0) {
        fail(std::string(method) + (answer.code == 1 ? " was cancelled" : " was refused") + " (response " +
             std::to_string(answer.code) + ")");
        return false;
    }
    results = std::move(answer.results);
    return true;
}

bool PortalRemoteDesktop::start_locked() {
    if (!session_.empty()) return true;
    if (start_attempt()) return true;
    // Only response 2 earns a second attempt. A user who cancelled (1) isn't asked again at once,
    // and failures without a response code leave 0 here.
    if (last_response_ != RESPONSE_OTHER) return false;
    // KDE's backend (5.27) refuses Start with "no screen to select" while it
    // is still coming up and has not yet seen KWin's outputs, as when the
    // bus has just started it for us. A moment later it answers.
    g_usleep(START_RETRY_DELAY_US);
    return start_attempt();
}

bool PortalRemoteDesktop::start_attempt() {
    last_response_ = 0;
    // GDBus delivers signals on the context that was the thread's default at subscription, so
    // context_ takes that place for the whole attempt and the answers don't depend on the caller's
    // main loop.
    const ThreadDefaultContext scope(context_.get());
    // The connection outlives a failed attempt or a lost session; later attempts reuse it.
    if (!connection_) {
        std::string error;
        connection_ = open_private_bus(options_.bus_address, error);
        if (!connection_) {
            fail("no session bus: " + error);
            return false;
        }
        register_with_portal(connection_.get());
    }
    const std::uint32_t version = portal_interface_version(connection_.get(), INTERFACE);
    if (version == 0) {
        fail("the desktop offers no RemoteDesktop portal");
        return false;
    }

    GVariantPtr results;
    std::string token = new_portal_token();
    GVariantBuilder* options = new_options(token);
    g_variant_builder_add(options, "{sv}", "session_handle_token", g_variant_new_string(new_portal_token().c_str()));
    const bool created = request("CreateSession", g_variant_new("(a{sv})", options), token, results);
    g_variant_builder_unref(options);
    if (!created) return false;
    const std::string session = session_handle_of(results.get());
    if (session.empty()) {
        fail("CreateSession gave no session handle");
        return false;
    }

    token = new_portal_token();
    options = new_options(token);
    g_variant_builder_add(options, "{sv}", "types", g_variant_new_uint32(DEVICE_KEYBOARD));
    // Version 1 of the interface gets only "types"; the persistence options and the restore token
    // belong to version 2 and later.
    if (version >= 2) {
        g_variant_builder_add(options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        if (!restore_token_.empty()) {
            g_variant_builder_add(options, "{sv}", "restore_token", g_variant_new_string(restore_token_.c_str()));
        }
    }
    const bool selected = request("SelectDevices", g_variant_new("(oa{sv})", session.c_str(), options), token, results);
    g_variant_builder_unref(options);
    if (!selected) {
        close_portal_session(connection_.get(), session);
        return false;
    }

    token = new_portal_token();
    options = new_options(token);
    const bool started = request("Start", g_variant_new("(osa{sv})", session.c_str(), "", options), token, results);
    g_variant_builder_unref(options);
    std::uint32_t devices = 0;
    // `started` is tested first because after a failed Start `results` still holds the
    // SelectDevices reply. `devices` is a bit mask: 3 includes the keyboard bit, 2 doesn't.
    if (started && !(g_variant_lookup(results.get(), "devices", "u", &devices) && (devices & DEVICE_KEYBOARD))) {
        fail("the desktop granted no keyboard");
    }
    if (!started || !(devices & DEVICE_KEYBOARD)) {
        close_portal_session(connection_.get(), session);
        return false;
    }
    const char* token_out = nullptr;
    // token_out points into `results`, so it is copied before use. The callback runs with
    // session_lock_ held: calling start(), send_chord() or last_error() from it would deadlock.
    if (g_variant_lookup(results.get(), "restore_token", "&s", &token_out) && restore_token_ != token_out) {
        restore_token_ = token_out;
        if (options_.on_restore_token) options_.on_restore_token(restore_token_);
    }
    // Set before priming, since notify_key() reads session_. The error is cleared before priming
    // too, so a failed priming key leaves its message, though the start still counts as
    // successful.
    session_ = session;
    granted_before_ = true;
    last_error_.clear();
    prime_keyboard();
    return true;
}

// Mutter drops the first key of a new session while it sets up the
// session's keymap: a key of no effect takes that place, before the chord.
void PortalRemoteDesktop::prime_keyboard() {
    if (notify_key(KEYSYM_SHIFT_L, true)) notify_key(KEYSYM_SHIFT_L, false);
    g_usleep(PRIME_SETTLE_US);
}

// Blocks until the portal replies or the timeout passes. The null in the arguments stands for an
// empty options dictionary.
bool PortalRemoteDesktop::notify_key(std::uint32_t keysym, bool pressed) {
    GError* raw_error = nullptr;
    const GVariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, INTERFACE, "NotifyKeyboardKeysym",
        g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<gint32>(keysym), pressed ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, KEY_CALL_TIMEOUT_MS, nullptr, &raw_error));
    const GErrorPtr error(raw_error);
    if (!reply) fail("sending a key failed: " + std::string(error ? error->message : "unknown"));
    return static_cast<bool>(reply);
}

bool PortalRemoteDesktop::send_chord(const std::vector<std::uint32_t>& modifier_keysyms, std::uint32_t keysym) {
    const std::lock_guard lock(session_lock_);
    // Must be read before start_locked(), which fills session_ and would make a fresh session look
    // like an old one.
    const bool was_running = !session_.empty();
    if (!start_locked()) return false;
    if (send_chord_locked(modifier_keysyms, keysym)) return true;
    // A session opened by this very call gets no second try. For an older one, clearing session_
    // keeps start_locked() from returning early, and the whole chord is sent again.
    if (!was_running) return false;
    // The desktop may have ended a session that ran for hours (a restart of
    // the portal); one fresh session gets one more try.
    session_.clear();
    return start_locked() && send_chord_locked(modifier_keysyms, keysym);
}

bool PortalRemoteDesktop::send_chord_locked(const std::vector<std::uint32_t>& modifier_keysyms,
                                            std::uint32_t keysym) {
    std::size_t pressed = 0;
    bool sent = true;
    for (; pressed < modifier_keysyms.size() && sent; ++pressed) sent = notify_key(modifier_keysyms[pressed], true);
    // The loop also counts the failed key. With Control and Shift, if Shift fails, `pressed` is 2
    // and drops to 1, so only Control is released below.
    if (!sent) --pressed;  // the one that failed is not held
    if (sent) sent = notify_key(keysym, true) && notify_key(keysym, false);
    // Runs after a failure too, so that no modifier stays down. One failed release makes the
    // result false but doesn't stop the others.
    while (pressed > 0) {
        if (!notify_key(modifier_keysyms[--pressed], false)) sent = false;
    }
    return sent;
}

}  // namespace tesk::platform::linux_desktop
