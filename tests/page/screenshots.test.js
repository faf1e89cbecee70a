// Every screen and state, light and dark, at the window's 860×580, written
// to <build>/page-screenshots for a person to look at. Each state must also
// fit the window's width.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { sharedBrowser, openPage, screenshot, row } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

const MIC_ICON = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M12 2a3 3 0 0 0-3 3v7a3 3 0 0 0 6 0V5a3 3 0 0 0-3-3z\"/><path d=\"M19 10v2a7 7 0 0 1-14 0v-2\"/><line x1=\"12\" y1=\"19\" x2=\"12\" y2=\"22\"/></svg>";

// [name, steps after the page-ready calls]
const STATES = [
  ["home", async () => {}],
  ["home-empty", async ({ native }) => {
    await native("loadHistoryFromDB([])");
    await native('loadStatsFromDB({"count": 0, "total_words": 0, "total_duration": 0})');
  }],
  ["home-recording", async ({ native }) => {
    await native('setStatus("recording", "Recording...")');
    await native("showMicModeHint()");
  }],
  ["home-problems", async ({ native }) => {
    await native('showUpdateBanner({"version": "1.15.0", "notes": "Faster start-up.\\nPasting into terminals fixed.", "isHomebrew": false, "canInstall": true})');
    await native("addTranscript('Recording was silent', true)");
    await native('setStatus("ready", "Error occurred")');
    await native(`showBanner({variant:'warning',title:'Microphone issue detected',description:"Input overflowed",autoHide:5000,icon:${JSON.stringify(MIC_ICON)}})`);
  }],
  ["update-download", async ({ native }) => native('showUpdateBanner({"version": "1.15.0", "notes": "Faster start-up.", "isHomebrew": false, "canInstall": false})')],
  ["update-apt", async ({ native }) => native('showUpdateBanner({"version": "1.15.0", "notes": "Faster start-up.", "isHomebrew": true, "canInstall": false})')],
  ["home-model-error", async ({ native }) => {
    await native(`showBanner({variant:"warning",title:"Model failed to load",description:"Could not download model base.en from https://huggingface.co: the model host could not be reached. Check the internet connection and try again.",autoHide:6000})`);
    await native('setStatus("ready", "Model error")');
  }],
  ["home-model-download", async ({ native }) => native('setStatus("processing", "Loading model base.en \u2014 42% of 145 MB\u2026")')],
  ["home-search", async ({ page, native }) => {
    await page.fill("#search-input", "deploy");
    await page.clock.runFor(300);
    await native(`showSearchResults(${JSON.stringify([fixtures.HISTORY[2], row(2, "Deploy the API after the migration is green.", { created_at: "2026-11-02 16:20:00" })])})`);
    await page.click("#export-button");
  }],
  ["home-clear-confirm", async ({ page }) => page.click("#clear-all-button")],
  ["home-languages", async ({ native }) => {
    await native(`loadHistoryFromDB(${JSON.stringify([
      row(9, "Die Datenbank läuft jetzt auf PostgreSQL und der Cache auf Redis.", { app_name: "Slack", mode: "slack", created_at: "2026-12-16 09:50:00", language: "de" }),
      row(8, "Ship the release notes before lunch.", { app_name: "Obsidian", mode: "notes", created_at: "2026-12-16 09:45:00", language: "en" }),
      ...fixtures.HISTORY])})`);
    await native('addTranscript("Nous allons déployer la nouvelle version du serveur demain matin.", false, 4.1, 10, "Firefox", "default", "fr")');
  }],
  ["vocabulary", async ({ page, native }) => {
    await page.click("#tab-vocabulary");
    await native(`loadVocabulary(${JSON.stringify(fixtures.VOCABULARY)})`);
  }],
  ["vocabulary-terms", async ({ page, native }) => {
    await page.click("#tab-vocabulary");
    await native(`loadVocabulary(${JSON.stringify(fixtures.VOCABULARY)})`);
    await page.fill("#boost-input", "nginx");
    await page.press("#boost-input", "Enter");
    await page.locator("#boost-form").scrollIntoViewIfNeeded();
  }],
  ["settings", async ({ page }) => page.click("#tab-settings")],
  ["settings-language-detect", async ({ page, native }) => {
    await native(`loadSettings(${JSON.stringify({ ...fixtures.SETTINGS, "setting-model": "small", "setting-language": "auto", "setting-languages": ["en", "de", "pt"] })})`);
    await page.click("#tab-settings");
  }],
  ["settings-language-english-only-model", async ({ page, native }) => {
    await native(`loadSettings(${JSON.stringify({ ...fixtures.SETTINGS, "setting-language": "de" })})`);
    await page.click("#tab-settings");
  }],
  ["settings-microphone", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native("updateSettingsLevel(0.0631)");
    await page.locator("#mic-device").scrollIntoViewIfNeeded();
    await page.evaluate(() => { document.querySelector(".content").scrollTop += 120; });
  }],
  ["settings-hotkey-autocorrect", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native('setAutocorrectState(true, "balanced")');
    await page.locator("#autocorrect-enabled").scrollIntoViewIfNeeded();
  }],
  ["settings-autocorrect-no-accessibility-bus", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native('setAutocorrectState(true, "balanced", false)');
    await page.locator("#autocorrect-enabled").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-sway", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify(fixtures.SWAY_SESSION)})`);
    await page.locator("#hotkey-bindings").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-sway-first-press", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify({ ...fixtures.SWAY_SESSION, firstCommandAt: 1797523200 })})`);
    await page.locator("#desktop-session").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-kde-autocorrect", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`);
    await page.locator("#autocorrect-enabled").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-kde-fallback", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`);
    await page.locator("#hotkey-portal-shortcut").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-kde-unassigned", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify(fixtures.KDE_UNASSIGNED_SESSION)})`);
    await page.locator("#desktop-session").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-gnome", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify(fixtures.GNOME_SESSION)})`);
    await page.locator("#hotkey-desktop-shortcut").scrollIntoViewIfNeeded();
  }],
  ["settings-wayland-gnome-shortcut-added", async ({ page, native }) => {
    await page.click("#tab-settings");
    await native(`setDesktopSession(${JSON.stringify({
      ...fixtures.GNOME_SESSION, desktopShortcut: { combination: "Ctrl+Alt+Space" } })})`);
    await page.locator("#desktop-session").scrollIntoViewIfNeeded();
  }],
  ["settings-updates", async ({ page }) => {
    await page.click("#tab-settings");
    await page.evaluate(() => { const c = document.querySelector(".content"); c.scrollTop = c.scrollHeight; });
  }],
  ["hotkey-recorder", async ({ page }) => {
    await page.click("#tab-settings");
    await page.click("#hotkey-change");
    await page.keyboard.down("Control");
    await page.keyboard.down("Alt");
  }],
  ["account-signed-out", async ({ page }) => page.click("#tab-account")],
  ["account-waiting", async ({ page }) => { await page.click("#tab-account"); await page.click("#sign-in"); }],
  ["account-error", async ({ page, native }) => {
    await page.click("#tab-account");
    await page.click("#sign-in");
    await native("onAuthError(\"Auth timed out \\u2014 please try again\")");
  }],
  ["account-signed-in", async ({ page, native }) => {
    await native('onAuthStateChanged({"authenticated": true, "email": "ada.lovelace@example.com"})');
    await page.click("#tab-account");
  }],
  ["onboarding-welcome", async ({ native }) => native("showOnboarding()")],
  ["onboarding-microphone", async ({ page, native }) => {
    await native("showOnboarding()");
    await page.click("#onboarding-next");
    await native("onMicPermissionResult(false)");
  }],
  ["onboarding-keyboard", async ({ page, native }) => {
    await native("showOnboarding()");
    await native("onPermissionsStatus(true, false)");
    await page.click("#onboarding-next");
    await page.click("#onboarding-next");
  }],
  ["onboarding-keyboard-sway", async ({ page, native }) => {
    await native(`setDesktopSession(${JSON.stringify(fixtures.SWAY_SESSION)})`);
    await native("showOnboarding()");
    await native("onPermissionsStatus(true, true)");
    await page.click("#onboarding-next");
    await page.click("#onboarding-next");
  }],
  ["onboarding-keyboard-kde", async ({ page, native }) => {
    await native(`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`);
    await native("showOnboarding()");
    await native("onPermissionsStatus(true, false)");
    await page.click("#onboarding-next");
    await page.click("#onboarding-next");
  }],
  ["onboarding-keyboard-gnome", async ({ page, native }) => {
    await native(`setDesktopSession(${JSON.stringify(fixtures.GNOME_SESSION)})`);
    await native("showOnboarding()");
    await native("onPermissionsStatus(true, true)");
    await page.click("#onboarding-next");
    await page.click("#onboarding-next");
  }],
  ["onboarding-try", async ({ page, native }) => {
    await native("showOnboarding()");
    await native("onPermissionsStatus(true, true)");
    for (let i = 0; i < 3; i += 1) await page.click("#onboarding-next");
  }],
  // Toggle mode (GNOME before 48): press again instead of letting go.
  ["onboarding-try-toggle", async ({ page, native }) => {
    await native(`loadSettings(${JSON.stringify({ ...fixtures.SETTINGS, "setting-hotkey-mode": "toggle" })})`);
    await native("showOnboarding()");
    await native("onPermissionsStatus(true, true)");
    for (let i = 0; i < 3; i += 1) await page.click("#onboarding-next");
  }],
  ["home-empty-toggle", async ({ native }) => {
    await native(`loadSettings(${JSON.stringify({ ...fixtures.SETTINGS, "setting-hotkey-mode": "toggle" })})`);
    await native("loadHistoryFromDB([])");
    await native('loadStatsFromDB({"count": 0, "total_words": 0, "total_duration": 0})');
  }],
  // GNOME: its shortcut landed on Ctrl+Alt+Space, the key the user is told to press.
  ["home-empty-gnome", async ({ native }) => {
    await native(`setDesktopSession(${JSON.stringify({
      ...fixtures.GNOME_SESSION, desktopShortcut: { combination: "Ctrl+Alt+Space" } })})`);
    await native("loadHistoryFromDB([])");
    await native('loadStatsFromDB({"count": 0, "total_words": 0, "total_duration": 0})');
  }],
  ["whats-new", async ({ native }) => native('showWhatsNew({"version": "1.14.4", "notes": "Dictation starts faster.\\n\\n- Export writes the whole history.\\n- Dark mode follows the desktop."})')],
];

for (const scheme of ["light", "dark"]) {
  test(`screenshots in ${scheme}`, async () => {
    for (const [name, steps] of STATES) {
      const p = await openPage(browser(), { colorScheme: scheme, clock: fixtures.NOW });
      for (const script of fixtures.pageReadyScripts()) await p.native(script);
      await steps(p);
      await screenshot(p.page, `${name}-${scheme}`);
      const width = await p.page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 860, `${name} is ${width} px wide`);
      assert.deepEqual(p.errors, [], name);
      await p.close();
    }
  });
}

test("every screen fits the smallest window, 640×420", async () => {
  const p = await openPage(browser(), { clock: fixtures.NOW });
  await p.page.setViewportSize({ width: 640, height: 420 });
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  await p.native(`loadVocabulary(${JSON.stringify(fixtures.VOCABULARY)})`);
  for (const screen of ["home", "vocabulary", "settings", "account"]) {
    await p.page.click(`#tab-${screen}`);
    await screenshot(p.page, `smallest-${screen}-light`);
    const width = await p.page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 640, `${screen} is ${width} px wide`);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});
