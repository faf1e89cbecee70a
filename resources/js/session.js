// The desktop session as Settings shows it: on Wayland, which way each part
// takes, the key bindings to add where the compositor's own bindings drive
// the hotkey (with a Copy button and whether their first press arrived),
// the shortcut Tesk can add to GNOME's settings, the key the desktop's
// global shortcuts assigned, and what does not work there (modifier-only
// hotkeys, autocorrect).
"use strict";

Tesk.session = (() => {
  const { byId, asText, asObject } = Tesk.dom;

  const WAYS = {
    "x11-grab": "an X11 key grab",
    "compositor-bindings": "your compositor's key bindings",
    "shortcuts-portal": "the desktop's global shortcuts",
    "desktop-shortcut": "a keyboard shortcut in GNOME's settings",
    xtest: "X11 key events",
    "virtual-keyboard": "a virtual keyboard",
    "remote-desktop": "remote input, which the desktop asks you to allow once",
    none: "not possible here: press Ctrl+V yourself",
    x11: "X11",
    "data-control": "the compositor's clipboard protocol",
    "foreign-toplevel": "the compositor's window list",
    "kwin-script": "a KWin script",
    accessibility: "the accessibility bus; an app that does not report its window there gets the general style, and the text goes to the window that has the focus",
  };
  const CONFIG_FILES = {
    sway: "~/.config/sway/config, then reload Sway",
    hyprland: "~/.config/hypr/hyprland.conf",
    river: "~/.config/river/init, and run them once now",
  };

  const FRONTMOST_NONE = "not visible to Tesk, so the text goes to the window that has the focus";

  let bindings = "";

  function way(name) {
    return WAYS[asText(name)] || "unknown";
  }

  function showBindings(info) {
    const lines = info.bindings && typeof info.bindings === "object"
      ? [asText(info.bindings.press), asText(info.bindings.release)].filter(Boolean) : [];
    byId("hotkey-bindings").hidden = lines.length === 0;
    if (lines.length === 0) return;
    bindings = lines.join("\n");
    byId("hotkey-bindings-lines").textContent = bindings;
    const where = CONFIG_FILES[asText(info.compositor)] || "your compositor's configuration";
    byId("hotkey-bindings-help").textContent =
      `Wayland lets no application watch the keys, so your compositor runs Tesk when you press and release the hotkey. Add these lines to ${where}. The recording stops when you let go of the key.`;
    byId("hotkey-bindings-status").textContent = typeof info.firstCommandAt === "number"
      ? `Working: the first press arrived at ${new Date(info.firstCommandAt * 1000).toLocaleTimeString()}.`
      : "No press has arrived from these bindings yet.";
  }

  // Whether Tesk's shortcut is in the desktop's settings, and its combination.
  function showDesktopShortcut(info) {
    const shortcut = asObject(info.desktopShortcut);
    byId("hotkey-desktop-shortcut").hidden = !shortcut;
    if (!shortcut) return;
    const combination = asText(shortcut.combination);
    byId("hotkey-desktop-shortcut-add").hidden = Boolean(combination);
    byId("hotkey-desktop-shortcut-remove").hidden = !combination;
    byId("hotkey-desktop-shortcut-status").textContent = combination
      ? `Added: ${combination} starts and stops dictation.`
      : "No shortcut yet: the hotkey does nothing until you add one.";
  }

  // The key the desktop runs push-to-talk with when it is not simply the
  // user's hotkey: GNOME's custom shortcut, or the global shortcut the
  // desktop assigned; "" when the user's hotkey is the key.
  function keyBound(info) {
    const desktop = asObject(info.desktopShortcut);
    if (desktop && asText(desktop.combination)) return asText(desktop.combination);
    const portal = asObject(info.portalShortcut);
    if (portal && asText(portal.state) === "assigned" && asText(portal.trigger)) return asText(portal.trigger);
    return "";
  }

  // The key the desktop's global shortcuts bound to push-to-talk, as it
  // reports it (and again whenever the user changes it there).
  function showPortalShortcut(info) {
    const shortcut = asObject(info.portalShortcut);
    byId("hotkey-portal-shortcut").hidden = !shortcut;
    if (!shortcut) return;
    const state = asText(shortcut.state);
    const trigger = asText(shortcut.trigger);
    const taken = asText(shortcut.taken);
    const key = byId("hotkey-portal-shortcut-key");
    const help = byId("hotkey-portal-shortcut-help");
    key.hidden = state !== "assigned";
    key.textContent = trigger;
    if (state === "assigned") {
      help.textContent = (taken
        ? `${taken} is taken by another shortcut, so your desktop bound push-to-talk to this key instead.`
        : "Your desktop bound push-to-talk to this key.") + " You can change it in the desktop's shortcut settings.";
    } else if (state === "unassigned") {
      help.textContent = "Not assigned yet: your desktop leaves the key for you to choose. On KDE Plasma, assign one to Push to talk in System Settings › Shortcuts › Tesk.";
    } else if (state === "failed") {
      help.textContent = `Not available: your desktop's global shortcuts did not work (${asText(shortcut.error) || "no reason given"}). Start dictation from Tesk's tray menu instead.`;
    } else {
      help.textContent = "Waiting for your desktop to bind push-to-talk; it may ask you to confirm the shortcut.";
    }
  }

  function set(info) {
    if (!info || typeof info !== "object" || Array.isArray(info)) return;
    const wayland = info.wayland === true;
    byId("desktop-session").hidden = !wayland;
    if (wayland) {
      const compositor = asText(info.compositor) || "unknown compositor";
      byId("desktop-session-text").textContent =
        `Wayland (${compositor}). Hotkey: ${way(info.hotkeyWay)}. Pasting: ${way(info.pasteWay)}. ` +
        `Clipboard: ${way(info.clipboardWay)}. ` +
        `App in front: ${asText(info.frontmostWay) === "none" ? FRONTMOST_NONE : way(info.frontmostWay)}.`;
    }
    const pressesOnly = wayland && asText(info.hotkeyWay) === "desktop-shortcut";
    byId("hotkey-mode-row").hidden = pressesOnly;
    Tesk.hotkey.setSession(wayland, pressesOnly, wayland ? keyBound(info) : "");
    showBindings(info);
    showDesktopShortcut(info);
    showPortalShortcut(info);
    const seesKeys = info.seesTypedKeys !== false;
    byId("autocorrect-enabled").disabled = !seesKeys;
    byId("autocorrect-help").textContent = seesKeys
      ? "Fixes misspelt words as you type in other apps (not in terminals and code editors)."
      : "Works in X11 sessions only: Wayland shows no application the keys typed into another.";
    Tesk.onboarding.setSession(info);
  }

  function init() {
    byId("hotkey-bindings-copy").addEventListener("click", () => {
      if (!bindings) return;
      Tesk.bridge.post("copy", { text: bindings });
      byId("hotkey-bindings-status").textContent = "Copied.";
    });
    byId("hotkey-desktop-shortcut-add").addEventListener("click", () => {
      Tesk.bridge.post("set_desktop_shortcut", { enabled: true });
    });
    byId("hotkey-desktop-shortcut-remove").addEventListener("click", () => {
      Tesk.bridge.post("set_desktop_shortcut", { enabled: false });
    });
  }

  return { init, set };
})();
