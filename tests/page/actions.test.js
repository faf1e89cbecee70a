// What the page posts: each control, driven as a user drives it, sends the
// action and fields the native side's action table expects.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { sharedBrowser, openPage } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

async function readyPage() {
  const p = await openPage(browser(), { clock: fixtures.NOW });
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  await p.native(`loadVocabulary(${JSON.stringify(fixtures.VOCABULARY)})`);
  return p;
}

const firstCard = "#transcripts > .card:not(.card-error) >> nth=0";

// [what the user does, steps, the messages posted]
const CASES = [
  ["copies a transcript", async ({ page }) => page.click(`${firstCard} >> [aria-label='Copy transcript']`),
    [{ action: "copy", text: fixtures.HISTORY[0].formatted_text }]],
  ["deletes a transcript", async ({ page }) => page.click(`${firstCard} >> [aria-label='Delete transcript']`),
    [{ action: "delete_transcript", id: 7 }, { action: "get_stats" }]],
  ["clears the history after confirming", async ({ page }) => { await page.click("#clear-all-button"); await page.click("#confirm-ok"); },
    [{ action: "clear_all" }, { action: "get_stats" }]],
  ["keeps the history when Clear all is cancelled with Escape", async ({ page }) => { await page.click("#clear-all-button"); await page.keyboard.press("Escape"); },
    []],
  ["stops a recording", async ({ page, native }) => { await native('setStatus("recording", "Recording...")'); await page.click("#stop-button"); },
    [{ action: "stop_recording" }]],
  ["retries loading the model after it failed", async ({ page, native }) => { await native('setStatus("ready", "Model error")'); await page.click("#retry-model-button"); },
    [{ action: "retry_model" }]],
  ["asks for an audio file", async ({ page }) => page.click("#upload-button"), [{ action: "upload_audio_file" }]],
  ["exports the whole history as JSON", async ({ page }) => { await page.click("#export-button"); await page.click("[data-export='json'][data-scope='all']"); },
    [{ action: "export_history", format: "json" }]],
  ["exports the whole history as text with the keyboard", async ({ page }) => {
    await page.focus("#export-button"); await page.keyboard.press("Enter"); await page.keyboard.press("ArrowDown"); await page.keyboard.press("Enter");
  }, [{ action: "export_history", format: "txt" }]],
  ["dismisses the microphone hint", async ({ page, native }) => { await native("showMicModeHint()"); await page.click("#mic-hint-dismiss"); },
    [{ action: "dismiss_mic_mode_hint" }]],
  ["installs an update", async ({ page, native }) => {
    await native('showUpdateBanner({"version": "1.15.0", "notes": "", "isHomebrew": false, "canInstall": true})'); await page.click("#update-install");
  }, [{ action: "install_update" }]],
  ["opens the download page for an update Tesk cannot install", async ({ page, native }) => {
    await native('showUpdateBanner({"version": "1.15.0", "notes": "", "isHomebrew": false, "canInstall": false})'); await page.click("#update-download");
  }, [{ action: "open_download_page" }]],
  ["starts and stops the level monitor with the Settings screen", async ({ page }) => { await page.click("#tab-settings"); await page.click("#tab-home"); },
    [{ action: "start_mic_monitor" }, { action: "stop_mic_monitor" }]],
  ["opens the vocabulary with a fresh copy", async ({ page }) => page.click("#tab-vocabulary"), [{ action: "load_vocab" }]],
  ["signs in", async ({ page }) => { await page.click("#tab-account"); await page.click("#sign-in"); },
    [{ action: "open_auth_login" }]],
  ["signs out", async ({ page, native }) => {
    await native('onAuthStateChanged({"authenticated": true, "email": "ada@example.com"})');
    await page.click("#tab-account"); await page.click("#sign-out");
  }, [{ action: "logout" }]],
  ["adds GNOME's shortcut from Settings, then removes it", async ({ page, native }) => {
    await native(`setDesktopSession(${JSON.stringify(fixtures.GNOME_SESSION)})`);
    await page.click("#tab-settings");
    await page.click("#hotkey-desktop-shortcut-add");
    await native(`setDesktopSession(${JSON.stringify({ ...fixtures.GNOME_SESSION, desktopShortcut: { combination: "Alt+Space" } })})`);
    await page.click("#hotkey-desktop-shortcut-remove");
  }, [{ action: "start_mic_monitor" }, { action: "set_desktop_shortcut", enabled: true },
    { action: "set_desktop_shortcut", enabled: false }]],
  ["adds GNOME's shortcut from the first-run guide and checks again", async ({ page, native }) => {
    await native(`setDesktopSession(${JSON.stringify(fixtures.GNOME_SESSION)})`);
    await native("showOnboarding()");
    await page.click("#onboarding-next");
    await page.click("#onboarding-next");
    await page.click("#check-keys-shortcut");
  }, [{ action: "check_permissions" }, { action: "set_desktop_shortcut", enabled: true }, { action: "check_permissions" }]],
];

const SETTINGS_CASES = [
  ["chooses a model", (page) => page.selectOption("#setting-model", "small.en"),
    [{ action: "save_settings", settings: { "setting-model": "small.en" } }]],
  ["chooses one language with a multilingual model", async (page) => {
    await page.selectOption("#setting-model", "base"); await page.selectOption("#setting-language", "de");
  }, [{ action: "save_settings", settings: { "setting-model": "base" } }, { action: "save_settings", settings: { "setting-language": "de" } }]],
  ["switches an English-only model to its multilingual size for another language", async (page) => {
    await page.selectOption("#setting-language", "es");
    assert.match(await page.textContent("#language-model-text"), /The model Base · English only cannot transcribe Spanish: dictation fails/);
    await page.click("#language-model-switch");
    assert.equal(await page.isHidden("#language-model-notice"), true);
    assert.equal(await page.inputValue("#setting-model"), "base");
  }, [{ action: "save_settings", settings: { "setting-language": "es" } }, { action: "save_settings", settings: { "setting-model": "base" } }]],
  ["detects the language among those the user speaks", async (page) => {
    assert.equal(await page.isHidden("#languages-row"), true);
    await page.selectOption("#setting-language", "auto");
    await page.selectOption("#languages-add", "fr");
    await page.selectOption("#languages-add", "en");
    await page.click("[aria-label='Remove French']");
  }, [{ action: "save_settings", settings: { "setting-language": "auto" } }, { action: "save_settings", settings: { "setting-languages": ["fr"] } },
    { action: "save_settings", settings: { "setting-languages": ["fr", "en"] } }, { action: "save_settings", settings: { "setting-languages": ["en"] } }]],
  ["goes back to English, which every model transcribes", async (page) => {
    await page.selectOption("#setting-language", "it");
    await page.selectOption("#setting-language", "en");
    assert.equal(await page.isHidden("#language-model-notice"), true);
  }, [{ action: "save_settings", settings: { "setting-language": "it" } }, { action: "save_settings", settings: { "setting-language": "en" } }]],
  ["chooses the clean format", (page) => page.click("#format-mode [data-value='clean']"),
    [{ action: "save_settings", settings: { "setting-format-mode": "clean" } }]],
  ["moves the format with the arrow keys", async (page) => { await page.focus("#format-mode [data-value='smart']"); await page.keyboard.press("ArrowLeft"); },
    [{ action: "save_settings", settings: { "setting-format-mode": "clean" } }]],
  ["turns the coding assistant on", (page) => page.click("#setting-claude-assist"),
    [{ action: "save_settings", settings: { "setting-claude-assist": true } }]],
  ["turns noise reduction off", (page) => page.click("#setting-noise-reduce"),
    [{ action: "save_settings", settings: { "setting-noise-reduce": false } }]],
  ["turns automatic updates off", (page) => page.click("#setting-auto-update"),
    [{ action: "save_settings", settings: { "setting-auto-update": false } }]],
  ["starts Tesk at login", (page) => page.click("#setting-start-at-login"),
    [{ action: "save_settings", settings: { "setting-start-at-login": true } }]],
  ["turns autopaste off", (page) => page.click("#setting-autopaste"),
    [{ action: "save_settings", settings: { "setting-autopaste": false } }]],
  ["turns autocorrect on", (page) => page.click("#autocorrect-enabled"),
    [{ action: "toggle_autocorrect", enabled: true }]],
  ["makes autocorrect aggressive", (page) => page.click("#autocorrect-mode [data-value='aggressive']"),
    [{ action: "set_autocorrect_mode", mode: "aggressive" }]],
  ["chooses a microphone", (page) => page.selectOption("#mic-device", "3"),
    [{ action: "set_mic", device: 3 }, { action: "save_settings", settings: { _mic_device_name: "Jabra Evolve2 65 Mono" } }]],
  ["goes back to the system default microphone", async (page) => { await page.selectOption("#mic-device", "3"); await page.selectOption("#mic-device", ""); },
    [{ action: "set_mic", device: 3 }, { action: "save_settings", settings: { _mic_device_name: "Jabra Evolve2 65 Mono" } },
      { action: "set_mic", device: null }, { action: "save_settings", settings: { _mic_device_name: "" } }]],
  ["sets the input gain", (page) => page.locator("#mic-gain").fill("2.5"),
    [{ action: "set_mic_gain", gain: 2.5 }, { action: "save_settings", settings: { _mic_gain: 2.5 } }]],
  ["checks for updates", (page) => page.click("#check-update"), [{ action: "check_for_update" }]],
  ["quits", (page) => page.click("#quit-app"), [{ action: "quit" }]],
];

const VOCABULARY_CASES = [
  ["adds a correction", async (page) => {
    await page.fill("#correction-wrong", "tea ess"); await page.fill("#correction-right", "TS"); await page.click("#correction-add");
  }, [{ action: "add_correction", wrong: "tea ess", right: "TS" }]],
  ["adds a correction with Enter", async (page) => {
    await page.fill("#correction-wrong", "why amel"); await page.fill("#correction-right", "YAML"); await page.press("#correction-right", "Enter");
  }, [{ action: "add_correction", wrong: "why amel", right: "YAML" }]],
  ["refuses a correction without a written form", async (page) => {
    await page.fill("#correction-wrong", "tea ess"); await page.fill("#correction-right", "   "); await page.click("#correction-add");
  }, []],
  ["refuses a spoken form of 201 characters", async (page) => {
    await page.fill("#correction-wrong", "a".repeat(201)); await page.fill("#correction-right", "b"); await page.click("#correction-add");
  }, []],
  ["accepts a spoken form of 200 characters", async (page) => {
    await page.fill("#correction-wrong", "a".repeat(200)); await page.fill("#correction-right", "b"); await page.click("#correction-add");
  }, [{ action: "add_correction", wrong: "a".repeat(200), right: "b" }]],
  ["removes a correction", (page) => page.click("[aria-label='Remove correction cube control']"),
    [{ action: "remove_correction", wrong: "cube control" }]],
  ["adds a boost term with spaces", async (page) => { await page.fill("#boost-input", "  Visual Studio  "); await page.press("#boost-input", "Enter"); },
    [{ action: "save_boost_terms", terms: [...fixtures.VOCABULARY.boost_terms, "Visual Studio"] }]],
  ["refuses a boost term already in the list", async (page) => { await page.fill("#boost-input", "nginx"); await page.press("#boost-input", "Enter"); },
    []],
  ["removes a boost term", (page) => page.click("[aria-label='Remove term gRPC']"),
    [{ action: "save_boost_terms", terms: fixtures.VOCABULARY.boost_terms.filter((term) => term !== "gRPC") }]],
  ["edits a boost term in place", async (page) => {
    await page.click(".chip-label >> text=webpack"); await page.fill(".chip-editor", "Webpack 5"); await page.press(".chip-editor", "Enter");
  }, [{ action: "save_boost_terms", terms: fixtures.VOCABULARY.boost_terms.map((term) => (term === "webpack" ? "Webpack 5" : term)) }]],
  ["leaves a boost term with Escape", async (page) => {
    await page.click(".chip-label >> text=webpack"); await page.fill(".chip-editor", "nope"); await page.press(".chip-editor", "Escape");
  }, []],
];

// Each table's controls live on one screen, opened before the case runs.
const TABLES = [["home and account", null, CASES], ["settings", "#tab-settings", SETTINGS_CASES],
  ["vocabulary", "#tab-vocabulary", VOCABULARY_CASES]];

for (const [table, tab, cases] of TABLES) {
  for (const [name, steps, expected] of cases) {
    test(`${table}: ${name}`, async () => {
      const p = await readyPage();
      if (tab) await p.page.click(tab);
      await p.clearPosted();
      await steps(tab ? p.page : p);
      assert.deepEqual(await p.posted(), expected);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
}

test("onboarding walks through both checks and completes", async () => {
  const p = await readyPage();
  await p.clearPosted();
  await p.native("showOnboarding()");
  await p.native("onPermissionsStatus(false, true)");
  await p.page.click("#onboarding-next");
  await p.page.click("#check-mic-button");
  await p.native("onMicPermissionResult(true)");
  await p.page.click("#onboarding-next");
  await p.page.click("#check-keys-button");
  await p.native("onAccessibilityPermissionResult(true)");
  await p.page.click("#onboarding-next");
  await p.page.click("#onboarding-next");
  assert.deepEqual(await p.posted(), [
    { action: "check_permissions" }, { action: "request_mic_permission" },
    { action: "request_accessibility_permission" }, { action: "complete_onboarding" },
  ]);
  assert.equal(await p.page.locator("#onboarding").isVisible(), true, "stays until the native side dismisses it");
  await p.native("dismissOnboarding()");
  assert.equal(await p.page.locator("#onboarding").isVisible(), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the microphone chosen last time is chosen again by name at start", async () => {
  const p = await openPage(browser());
  await p.clearPosted();
  await p.native('populateMicDevices([{"id": 0, "name": "Built-in"}, {"id": 5, "name": "USB Headset"}])');
  await p.native('loadSettings({"_onboarding_completed": true, "_mic_device_name": "USB Headset", "_mic_gain": 1.8})');
  assert.deepEqual(await p.posted(), [{ action: "set_mic", device: 5 }, { action: "set_mic_gain", gain: 1.8 }]);
  assert.equal(await p.page.locator("#mic-device").inputValue(), "5");

  // Unplugged: the default records meanwhile. Plugged back in under another
  // index: chosen again.
  await p.clearPosted();
  await p.native('populateMicDevices([{"id": 0, "name": "Built-in"}])');
  assert.deepEqual(await p.posted(), [{ action: "set_mic", device: null }]);
  assert.equal(await p.page.locator("#mic-device").inputValue(), "");
  await p.clearPosted();
  await p.native('populateMicDevices([{"id": 0, "name": "Built-in"}, {"id": 9, "name": "USB Headset"}])');
  assert.deepEqual(await p.posted(), [{ action: "set_mic", device: 9 }]);
  assert.equal(await p.page.locator("#mic-device").inputValue(), "9");
  assert.deepEqual(p.errors, []);
  await p.close();
});
