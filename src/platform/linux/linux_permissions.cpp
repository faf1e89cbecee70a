/*
 * Answers what the user has allowed on a Linux desktop and what they can do about the rest. Input
 * control is read off the session unless a remote-desktop portal is in use, in which case a
 * detached thread asks the portal and posts the answer to the main loop. The microphone is judged
 * by opening it. One lookup of the installed sound settings program serves both the advice text
 * and the button that opens it, so the two agree as long as the environment and installed programs
 * stay the same.
 */
#include "platform/linux/linux_permissions.h"

#include <glib.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/logging.h"
#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {
namespace {

// An unset variable and an empty one both come back as "", so callers need no null check.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Colons around both the list and the name make this a whole-entry match: "ubuntu:GNOME" becomes
// ":ubuntu:GNOME:", which contains ":GNOME:", while an entry "GNOME-Classic" does not match
// "GNOME". Case matters.
bool desktop_is(std::string_view name) {
    // XDG_CURRENT_DESKTOP is a colon-separated list such as "ubuntu:GNOME".
    const std::string desktops = ":" + env("XDG_CURRENT_DESKTOP") + ":";
    return desktops.find(":" + std::string(name) + ":") != std::string::npos;
}

// GLib returns a newly allocated path or null; the holder frees it once it has been compared.
bool installed(const char* program) {
    return GCharPtr(g_find_program_in_path(program)) != nullptr;
}

}  // namespace

// The first match wins, as an argv list with the program first. A recognised desktop whose own
// program is missing falls through to the mixer: "ubuntu:GNOME" without gnome-control-center gives
// pavucontrol if that is installed, else nullopt.
std::optional<std::vector<std::string>> sound_settings_command() {
    if (desktop_is("GNOME") && installed("gnome-control-center")) return {{"gnome-control-center", "sound"}};
    if (desktop_is("KDE")) {
        // The program goes by either name, depending on the installation; the unsuffixed one is
        // preferred when both exist.
        for (const char* program : {"systemsettings", "systemsettings5"}) {
            if (installed(program)) return {{program, "kcm_pulseaudio"}};
        }
    }
    if (desktop_is("X-Cinnamon") && installed("cinnamon-settings")) return {{"cinnamon-settings", "sound"}};
    if (desktop_is("MATE") && installed("mate-volume-control")) return {{"mate-volume-control", "--page=input"}};
    // The sound server's own mixer, on its input devices tab.
    if (installed("pavucontrol")) return {{"pavucontrol", "--tab=4"}};
    return std::nullopt;
}

// `done` runs before this returns when the answer is known at once, and later through `main_loop_`
// when the portal is asked, so callers must cope with both. The portal route needs a non-null
// `main_loop_`. The thread captures shared pointers rather than `this`, so it may outlive this
// object.
void LinuxPermissions::accessibility_trusted(bool prompt, std::function<void(bool trusted)> done) {
    if (!remote_desktop_) {
        // With no portal to ask, the session settles it: on Wayland any paste way but "none" will
        // do, on X11 a non-empty DISPLAY.
        done(session_.wayland ? session_.paste_way != "none" : !env("DISPLAY").empty());
        return;
    }
    // Unprompted, a desktop that has not granted remote input yet would have
    // to ask: that is not allowed yet.
    if (!prompt && !remote_desktop_->starts_without_asking()) {
        done(false);
        return;
    }
    // The desktop may show its dialog and wait for the user; the UI thread
    // must not wait with it.
    std::thread([portal = remote_desktop_, main_loop = main_loop_, done = std::move(done)]() mutable {
        // Stays false if start() throws, so the caller still gets an answer through the post
        // below.
        bool granted = false;
        try {
            granted = portal->start();
            if (!granted) logging::get("app")->info("Remote input is not allowed: {}", portal->last_error());
        } catch (...) {
            logging::log_exception(*logging::get("app"), spdlog::level::warn, "Asking for remote input failed");
        }
        main_loop->post([done = std::move(done), granted] { done(granted); });
    }).detach();
}

// Blocks the caller while the sound server answers. No audio is read; a successful open is the
// whole test.
MicrophoneAuthorization LinuxPermissions::microphone_authorization() {
    // Opens the default input for a moment, as recording will.
    const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, "Tesk", PA_STREAM_RECORD, nullptr, "microphone check", &format, nullptr, nullptr, &error);
    // Every failure counts as denied, whether the server is unreachable or has no usable input;
    // only the log tells them apart.
    if (!stream) {
        logging::get("app")->info("No microphone opens: {}", pa_strerror(error));
        return MicrophoneAuthorization::denied;
    }
    pa_simple_free(stream);
    return MicrophoneAuthorization::authorized;
}

// Any permission other than the microphone is treated as input control. The flag at the end of
// each result says whether open_settings has something to open, so it must stay in step with that
// method.
PermissionAdvice LinuxPermissions::advice(Permission permission) {
    if (permission == Permission::microphone) {
        const bool has_settings = sound_settings_command().has_value();
        return {std::string("No microphone could be opened. Plug one in, check that it is not muted and that it is "
                            "chosen as the input") +
                    (has_settings ? " in the sound settings." : " in your desktop's sound settings."),
                has_settings};
    }
    if (session_.wayland) {
        return {"This Wayland compositor lets no application type into other windows (it offers neither the "
                "virtual-keyboard protocol nor the remote-desktop portal). Transcripts stay on the clipboard: press "
                "Ctrl+V to paste them. An \"on Xorg\" or \"X11\" session at the login screen pastes by itself.",
                false};
    }
    return {"Tesk uses the X server's keyboard for this. Another program may hold the keyboard (a screen locker or "
            "a password prompt) or use the same keys; try again once it is gone, or choose another hotkey in Tesk's "
            "settings.",
            false};
}

// True means the program was started, not that its window appeared; nothing waits for it.
bool LinuxPermissions::open_settings(Permission permission) {
    if (permission != Permission::microphone) return false;
    const auto command = sound_settings_command();
    if (!command) return false;
    // These pointers borrow from the strings in `command`, which must stay alive and unchanged
    // until the spawn returns. GLib takes non-const pointers and finds the end by the null, as in
    // {"pavucontrol", "--tab=4", nullptr}.
    std::vector<gchar*> argv;
    for (const auto& part : *command) argv.push_back(const_cast<gchar*>(part.c_str()));
    argv.push_back(nullptr);
    GError* raw_error = nullptr;
    const gboolean started = g_spawn_async(
        nullptr, argv.data(), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
        nullptr, nullptr, nullptr, &raw_error);
    const GErrorPtr error(raw_error);
    if (!started) logging::get("app")->warn("Cannot open the sound settings: {}", error ? error->message : "");
    return started;
}

}  // namespace tesk::platform::linux_desktop
