// The push-to-talk hotkey: its display everywhere on the page and the
// recorder that captures a new combination (modifiers with a key, or
// modifiers alone) in the browser's KeyboardEvent.code names.
"use strict";

Tesk.hotkey = (() => {
  const { byId } = Tesk.dom;
  const format = Tesk.format;

  const MODIFIER_CODES = {
    ControlLeft: "ctrl", ControlRight: "ctrl", AltLeft: "alt", AltRight: "alt",
    ShiftLeft: "shift", ShiftRight: "shift", MetaLeft: "meta", MetaRight: "meta", OSLeft: "meta", OSRight: "meta",
  };
  const MODIFIER_ORDER = ["ctrl", "alt", "shift", "meta"];
  // The keys the native side can register.
  const USABLE_KEYS = new Set([
    "Space", "Enter", "Tab", "Backspace", "Escape", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Comma", "Period", "Slash", "Backquote",
    ..."ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("").map((letter) => `Key${letter}`),
    ..."0123456789".split("").map((digit) => `Digit${digit}`),
    ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`),
  ]);

  // How each mode is told, around the hotkey's label: the home screen's
  // hint, the first-run guide's last step and the empty history.
  const INSTRUCTIONS = {
    hold: {
      home: ["Hold ", ", speak, let go."],
      practice: ["Click into any text field, hold ", ", say a sentence and let go."],
      history: ["Hold ", " and speak. What you say appears here and where your cursor is."],
    },
    toggle: {
      home: ["Press ", ", speak, press it again."],
      practice: ["Click into any text field, press ", ", say a sentence and press it again."],
      history: ["Press ", ", speak and press it again. What you say appears here and where your cursor is."],
    },
  };

  let mode = "hold";
  // What the desktop session allows: keys of modifiers alone only on X11;
  // where the desktop reports presses only (GNOME's own shortcut) every press
  // starts or stops, whatever the setting says; and the key the desktop bound
  // when it could not take the user's hotkey, which is the one to press.
  let session = { wayland: false, pressesOnly: false, keyInForce: "" };
  let held = new Set();      // modifiers down right now
  let peak = new Set();      // every modifier held since the last full release
  let keyPressed = false;    // a non-modifier key was pressed in this combination

  const ordered = (set) => MODIFIER_ORDER.filter((name) => set.has(name));
  const recording = () => (session.pressesOnly ? "toggle" : mode);
  const keyInForce = () => session.keyInForce || format.hotkey(window._currentHotkey);

  function render() {
    const label = format.hotkey(window._currentHotkey);
    for (const node of document.querySelectorAll("[data-instruction]")) {
      const [before, after] = INSTRUCTIONS[recording()][node.dataset.instruction];
      const key = document.createElement("kbd");
      key.className = "hotkey-label";
      node.replaceChildren(before, key, after);
    }
    // Settings shows the user's hotkey; the instructions, the key to press.
    for (const node of document.querySelectorAll(".hotkey-label")) {
      node.textContent = node.closest("[data-instruction]") ? keyInForce() : label;
    }
    byId("hotkey-help").textContent =
      (recording() === "toggle" ? "Press once to record, again to transcribe." : "Hold to record, let go to transcribe.") +
      (session.wayland ? " Hotkeys of modifiers alone (such as Ctrl) work in X11 sessions only." : "");
    Tesk.history.render();
  }

  // The empty history's text, as a plain string.
  function instruction(where) {
    const [before, after] = INSTRUCTIONS[recording()][where];
    return before + keyInForce() + after;
  }

  // "hold" or "toggle", as the setting says.
  function setMode(value) {
    mode = value === "toggle" ? "toggle" : "hold";
    render();
  }

  function setSession(wayland, pressesOnly, keyBound) {
    session = { wayland: wayland === true, pressesOnly: pressesOnly === true,
      keyInForce: typeof keyBound === "string" ? keyBound : "" };
    render();
  }

  function setError(message) {
    byId("hotkey-error").textContent = message || "";
    byId("hotkey-error").hidden = !message;
  }

  function showCapture(text) {
    byId("hotkey-capture").textContent = text;
  }

  function finish(hotkey) {
    close();
    window._currentHotkey = hotkey;
    render();
    Tesk.bridge.post("update_hotkey", { hotkey });
  }

  function close() {
    window.removeEventListener("keyup", onKeyUp, true);
    Tesk.dialogs.close(byId("hotkey-dialog"));
    Tesk.bridge.post("resume_hotkey");
  }

  function modifiersOf(event) {
    const set = new Set();
    if (event.ctrlKey) set.add("ctrl");
    if (event.altKey) set.add("alt");
    if (event.shiftKey) set.add("shift");
    if (event.metaKey) set.add("meta");
    return set;
  }

  // Returns true: the dialogs module leaves every key to the recorder.
  function onKeyDown(event) {
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat) return true;
    const modifier = MODIFIER_CODES[event.code];
    if (modifier) {
      held = modifiersOf(event);
      held.add(modifier);
      for (const name of held) peak.add(name);
      showCapture(`${format.hotkey({ modifiers: ordered(peak), key: "" })}+…`);
      setError("");
      return true;
    }
    const modifiers = modifiersOf(event);
    if (event.code === "Escape" && modifiers.size === 0) {
      close();
      return true;
    }
    keyPressed = true;
    if (!USABLE_KEYS.has(event.code)) {
      setError("That key can't be used. Choose a letter, a digit, F1–F12, Space or another main key.");
      return true;
    }
    if (modifiers.size === 0) {
      setError("Hold at least one of Ctrl, Alt, Shift or Super with the key.");
      return true;
    }
    if (modifiers.size === 1 && modifiers.has("shift")) {
      setError("Shift with one key would fire while you type. Add Ctrl, Alt or Super.");
      return true;
    }
    finish({ modifiers: ordered(modifiers), key: event.code });
    return true;
  }

  function onKeyUp(event) {
    event.preventDefault();
    const modifier = MODIFIER_CODES[event.code];
    if (!modifier) return;
    held = modifiersOf(event);
    held.delete(modifier);
    if (held.size > 0) return;
    const combination = peak;
    const hadKey = keyPressed;
    peak = new Set();
    keyPressed = false;
    if (hadKey) {
      showCapture("Waiting…");
      return;
    }
    if (combination.size === 1 && combination.has("shift")) {
      setError("Shift alone would fire with every capital letter. Choose another modifier.");
      showCapture("Waiting…");
      return;
    }
    finish({ modifiers: ordered(combination), key: "" });
  }

  function open() {
    held = new Set();
    peak = new Set();
    keyPressed = false;
    setError("");
    showCapture("Waiting…");
    window.addEventListener("keyup", onKeyUp, true);
    // The live hotkey would otherwise start a dictation instead of being recorded.
    Tesk.bridge.post("suspend_hotkey");
    Tesk.dialogs.open(byId("hotkey-dialog"), {
      initialFocus: () => byId("hotkey-capture"),
      // Clicks still reach the Cancel button; every key goes to the recorder.
      captureKeys: onKeyDown,
    });
  }

  function init() {
    byId("hotkey-change").addEventListener("click", open);
    byId("hotkey-cancel").addEventListener("click", close);
    render();
  }

  return { init, render, instruction, setMode, setSession };
})();
