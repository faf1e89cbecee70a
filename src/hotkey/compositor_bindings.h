#pragma once
// The lines a Wayland user adds to their compositor's configuration so that
// its own key bindings drive Tesk's hotkey (`tesk-hotkey press|release`)
// where no application may watch the keys: Sway, Hyprland and river each
// have their own syntax; GNOME's custom shortcuts have one more. Any thread.

#include <optional>
#include <string>

#include "core/json_file.h"

namespace tesk::hotkey {

enum class BindingsSyntax { sway, hyprland, river };

// The syntax of the compositor a session names ("sway", "hyprland",
// "river"); nullopt for any other.
std::optional<BindingsSyntax> bindings_syntax_named(const std::string& compositor);

struct BindingLines {
    std::string press;    // runs `<client> press` when the combination goes down, once
    std::string release;  // runs `<client> release` when it is let go
};

// The two lines for the hotkey setting, running `client` (the tesk-hotkey
// executable, quoted where its path needs it); nullopt for a setting that does not resolve or is
// modifier-only, which no compositor binding can express, and for a client
// path Sway's lines cannot quote (a ' together with one of "$`\).
std::optional<BindingLines> binding_lines(BindingsSyntax syntax, const Json& hotkey_setting,
                                          const std::string& client);

// The hotkey setting as a GNOME shortcut's combination ("<Control><Alt>space");
// nullopt for a setting that does not resolve or is modifier-only.
std::optional<std::string> gnome_accelerator(const Json& hotkey_setting);

}  // namespace tesk::hotkey
