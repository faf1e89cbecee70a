// The only place that talks to the native side. Messages go out as JSON
// text on the "bridge" message handler; the native side calls the global
// functions below. None of them lets an exception escape: a bad value from
// the native side is logged and the page carries on.
"use strict";

Tesk.bridge = (() => {
  function post(action, fields) {
    const message = JSON.stringify({ action, ...(fields || {}) });
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bridge;
    if (handler) handler.postMessage(message);
    else console.warn("No native bridge for", message);
  }
  return { post };
})();

// The hotkey in force; the native side assigns it when a requested hotkey
// fell back, then calls _renderHotkeyDisplay().
var _currentHotkey = { modifiers: ["alt"], key: "Space" };

(() => {
  function guarded(name, fn) {
    return function (...args) {
      try {
        return fn(...args);
      } catch (error) {
        console.error(`${name} failed:`, error);
        return undefined;
      }
    };
  }

  const calls = {
    setStatus: (state, text) => Tesk.status.set(state, text),
    addTranscript: (text, isError, seconds, id, appName, mode, language) =>
      Tesk.history.addTranscript(text, isError, seconds, id, appName, mode, language),
    showBanner: (banner) => { Tesk.banners.show(banner); },
    showMicModeHint: () => Tesk.app.showMicHint(),
    updateSettingsLevel: (level) => Tesk.settings.setLevel(level),
    loadHistoryFromDB: (rows) => Tesk.history.loadHistory(rows),
    showSearchResults: (rows) => Tesk.history.showResults(rows),
    loadStatsFromDB: (stats) => Tesk.history.loadStats(stats),
    loadVocabulary: (vocab) => Tesk.vocabulary.load(vocab),
    loadSettings: (settings) => Tesk.settings.load(settings),
    setAutocorrectState: (running, mode, passwordFieldsKnown) =>
      Tesk.settings.setAutocorrectState(running, mode, passwordFieldsKnown),
    _renderHotkeyDisplay: () => Tesk.hotkey.render(),
    onAuthStateChanged: (state) => Tesk.account.stateChanged(state),
    onAuthSuccess: () => Tesk.account.succeeded(),
    onAuthError: (message) => Tesk.account.failed(message),
    populateMicDevices: (devices) => Tesk.settings.setDevices(devices),
    setAppVersion: (version) => Tesk.settings.setVersion(version),
    showOnboarding: () => Tesk.onboarding.show(),
    dismissOnboarding: () => Tesk.onboarding.dismiss(),
    switchToSettings: () => Tesk.app.showScreen("settings"),
    onMicPermissionResult: (granted) => Tesk.onboarding.micResult(granted),
    onAccessibilityPermissionResult: (granted) => Tesk.onboarding.keysResult(granted),
    onPermissionsStatus: (microphone, accessibility) => Tesk.onboarding.permissionsStatus(microphone, accessibility),
    showUpdateBanner: (info) => Tesk.updates.showUpdate(info),
    showWhatsNew: (info) => Tesk.updates.showWhatsNew(info),
    setDesktopSession: (info) => Tesk.session.set(info),
  };
  for (const [name, fn] of Object.entries(calls)) window[name] = guarded(name, fn);

  Tesk.app.init();
  // The native side pushes everything else when the page has loaded; the
  // vocabulary is asked for here.
  Tesk.bridge.post("load_vocab");
})();
