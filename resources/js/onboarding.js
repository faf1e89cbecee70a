// First run: a short guide that checks the microphone and whether Tesk can
// use the keyboard (an X11 session), then tells the native side it is done.
"use strict";

Tesk.onboarding = (() => {
  const { byId, asObject } = Tesk.dom;
  const LAST_STEP = 3;
  let step = 0;

  const dialog = () => byId("onboarding");

  function showStep(next) {
    step = Math.max(0, Math.min(LAST_STEP, next));
    for (const node of dialog().querySelectorAll(".onboarding-step")) node.hidden = Number(node.dataset.step) !== step;
    for (const node of dialog().querySelectorAll(".steps li")) {
      const index = Number(node.dataset.step);
      node.classList.toggle("current", index === step);
      node.classList.toggle("done", index < step);
      if (index === step) node.setAttribute("aria-current", "step"); else node.removeAttribute("aria-current");
    }
    byId("onboarding-back").hidden = step === 0;
    byId("onboarding-next").textContent = step === LAST_STEP ? "Start using Tesk" : "Continue";
    byId("onboarding-next").focus();
  }

  function setCheck(id, result, okText, missingText) {
    const node = byId(id);
    node.dataset.result = result === true ? "ok" : "missing";
    byId(`${id}-text`).textContent = result === true ? okText : missingText;
    byId(`${id}-help`).hidden = result === true;
  }

  function micResult(granted) {
    setCheck("check-mic", granted, "Microphone works", "No microphone could be opened");
    byId("check-mic-button").disabled = false;
    byId("check-mic-button").textContent = "Test again";
  }

  // The session as the native side described it; null on X11 until told.
  let session = null;

  // What a Wayland user must do for the hotkey and pasting, by the ways in force.
  function waylandSteps(info) {
    const steps = [];
    if (info.hotkeyWay === "compositor-bindings") {
      steps.push("Your compositor's own key bindings start and stop Tesk: add the two lines shown in Settings › Hotkey (they have a Copy button) to its configuration, then press the hotkey once.");
    } else if (info.hotkeyWay === "desktop-shortcut") {
      steps.push("GNOME lets Tesk add a keyboard shortcut to its settings: press Add GNOME shortcut. Press it once to start dictating and again to stop.");
    } else if (info.hotkeyWay === "shortcuts-portal") {
      steps.push("Your desktop asks you to confirm the push-to-talk shortcut. On KDE Plasma 5.27 assign it in System Settings › Shortcuts › Tesk.");
    }
    if (info.pasteWay === "remote-desktop") {
      steps.push("Your desktop asks you to allow remote input, so Tesk can press Ctrl+V for you: press Check and allow it.");
    } else if (info.pasteWay === "none") {
      steps.push("This compositor lets no application type into another: transcripts stay on the clipboard, press Ctrl+V to paste them.");
    }
    return steps.join(" ");
  }

  function setSession(info) {
    session = info && info.wayland === true ? info : null;
    if (!session) return;
    byId("check-keys-intro").textContent = "On Wayland, Tesk reaches other apps through your desktop, which needs a step from you.";
    byId("check-keys-help").textContent = waylandSteps(session);
    const shortcut = asObject(session.desktopShortcut);
    byId("check-keys-shortcut").hidden = !shortcut || Boolean(shortcut.combination);
  }

  function keysResult(granted) {
    // With bindings, the check passes once their first press has arrived;
    // with a GNOME shortcut, once it is in GNOME's settings; with the
    // desktop's global shortcuts, once the desktop assigned a key.
    const bindings = session && session.hotkeyWay === "compositor-bindings";
    const shortcut = session && session.hotkeyWay === "desktop-shortcut";
    const portal = session && session.hotkeyWay === "shortcuts-portal";
    const shortcutAdded = shortcut && session.desktopShortcut && Boolean(session.desktopShortcut.combination);
    const portalAssigned = portal && session.portalShortcut && session.portalShortcut.state === "assigned";
    const working = bindings ? granted === true && typeof session.firstCommandAt === "number"
      : shortcut ? granted === true && shortcutAdded
        : portal ? granted === true && portalAssigned : granted;
    const remoteInput = session && session.pasteWay === "remote-desktop";
    const missing = remoteInput && granted !== true ? "Remote input is not allowed yet"
      : bindings && granted === true ? "No press has arrived from your bindings yet"
      : shortcut && granted === true ? "No GNOME shortcut yet"
        : portal && granted === true ? "Your desktop has assigned no key to push-to-talk yet"
          : "Global keys and pasting are not available";
    setCheck("check-keys", working, "Global keys and pasting are available", missing);
  }

  function permissionsStatus(microphone, keyboard) {
    if (microphone === true) micResult(true);
    keysResult(keyboard);
  }

  function show() {
    showStep(0);
    Tesk.dialogs.open(dialog(), { initialFocus: () => byId("onboarding-next") });
    Tesk.bridge.post("check_permissions");
  }

  function dismiss() {
    Tesk.dialogs.close(dialog());
  }

  function init() {
    byId("onboarding-next").addEventListener("click", () => {
      if (step === LAST_STEP) Tesk.bridge.post("complete_onboarding");
      else showStep(step + 1);
    });
    byId("onboarding-back").addEventListener("click", () => showStep(step - 1));
    byId("check-mic-button").addEventListener("click", () => {
      byId("check-mic-button").disabled = true;
      byId("check-mic-text").textContent = "Opening the microphone…";
      Tesk.bridge.post("request_mic_permission");
    });
    byId("check-keys-button").addEventListener("click", () => Tesk.bridge.post("request_accessibility_permission"));
    byId("check-keys-shortcut").addEventListener("click", () => {
      Tesk.bridge.post("set_desktop_shortcut", { enabled: true });
      Tesk.bridge.post("check_permissions");
    });
  }

  return { init, show, dismiss, micResult, keysResult, permissionsStatus, setSession };
})();
