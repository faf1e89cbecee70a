// The page's frame: navigation between screens, keyboard shortcuts, the
// microphone hint, and start-up of every screen.
"use strict";

Tesk.app = (() => {
  const { byId } = Tesk.dom;
  const SCREENS = ["home", "vocabulary", "settings", "account"];
  let current = null;

  function showScreen(name) {
    if (!SCREENS.includes(name) || name === current) return;
    const previous = current;
    current = name;
    for (const screen of SCREENS) {
      const tab = byId(`tab-${screen}`);
      const selected = screen === name;
      byId(`screen-${screen}`).hidden = !selected;
      tab.setAttribute("aria-selected", String(selected));
      tab.tabIndex = selected ? 0 : -1;
    }
    document.querySelector(".content").scrollTop = 0;
    if (previous === "settings") Tesk.settings.onHide();
    if (name === "settings") Tesk.settings.onShow();
    if (name === "vocabulary") Tesk.bridge.post("load_vocab");
  }

  function wireNavigation() {
    const tabs = SCREENS.map((screen) => byId(`tab-${screen}`));
    tabs.forEach((tab, index) => {
      tab.addEventListener("click", () => showScreen(tab.dataset.screen));
      tab.addEventListener("keydown", (event) => {
        const step = { ArrowDown: 1, ArrowUp: -1 }[event.key];
        if (!step) return;
        event.preventDefault();
        const next = tabs[(index + step + tabs.length) % tabs.length];
        next.focus();
        showScreen(next.dataset.screen);
      });
    });
  }

  function onShortcut(event) {
    if (Tesk.dialogs.anyOpen() || !(event.ctrlKey || event.metaKey) || event.altKey) return;
    if (event.key === "f" || event.key === "F") {
      event.preventDefault();
      showScreen("home");
      Tesk.history.focusSearch();
    } else if (/^[1-4]$/.test(event.key)) {
      event.preventDefault();
      showScreen(SCREENS[Number(event.key) - 1]);
      byId(`tab-${current}`).focus();
    } else if (event.key === ",") {
      event.preventDefault();
      showScreen("settings");
    }
  }

  function showMicHint() {
    byId("mic-mode-hint").hidden = false;
  }

  function wireMicHint() {
    byId("mic-hint-dismiss").addEventListener("click", () => {
      byId("mic-mode-hint").hidden = true;
      Tesk.bridge.post("dismiss_mic_mode_hint");
    });
    byId("mic-hint-settings").addEventListener("click", () => {
      byId("mic-mode-hint").hidden = true;
      showScreen("settings");
      byId("setting-noise-reduce").focus();
    });
  }

  function init() {
    Tesk.icons.decorate(document);
    Tesk.dialogs.init();
    Tesk.status.init();
    Tesk.exporter.init();
    Tesk.history.init();
    Tesk.vocabulary.init();
    Tesk.hotkey.init();
    Tesk.settings.init();
    Tesk.session.init();
    Tesk.account.init();
    Tesk.onboarding.init();
    Tesk.updates.init();
    wireNavigation();
    wireMicHint();
    document.addEventListener("keydown", onShortcut);
    showScreen("home");
  }

  return { init, showScreen, showMicHint };
})();
