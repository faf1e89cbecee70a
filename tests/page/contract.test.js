// The page's side of the contract with the native side: every function and
// global it calls exists, the page-ready calls render, and no value the
// native side may send (missing fields, nulls, wrong types) throws.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { sharedBrowser, openPage } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

const PAGE_FUNCTIONS = [
  "setStatus", "addTranscript", "showBanner", "showMicModeHint", "updateSettingsLevel", "loadHistoryFromDB",
  "showSearchResults", "loadStatsFromDB", "loadVocabulary", "loadSettings", "setAutocorrectState",
  "_renderHotkeyDisplay", "onAuthStateChanged", "onAuthSuccess", "onAuthError", "populateMicDevices",
  "setAppVersion", "showOnboarding", "dismissOnboarding", "switchToSettings", "onMicPermissionResult",
  "onAccessibilityPermissionResult", "onPermissionsStatus", "showUpdateBanner", "showWhatsNew",
];

test("every function and global the native side calls is defined", async () => {
  const p = await openPage(browser());
  const types = await p.page.evaluate((names) => names.map((name) => typeof window[name]), PAGE_FUNCTIONS);
  assert.deepEqual(types, PAGE_FUNCTIONS.map(() => "function"));
  assert.deepEqual(await p.page.evaluate(() => window._currentHotkey), { modifiers: ["alt"], key: "Space" });
  assert.deepEqual(await p.posted(), [{ action: "load_vocab" }], "the page asks for the vocabulary when it loads");
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the page-ready calls fill every screen", async () => {
  const p = await openPage(browser(), { clock: fixtures.NOW });
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  const text = (selector) => p.page.locator(selector).innerText();
  assert.equal(await p.page.locator("#transcripts > .card").count(), fixtures.HISTORY.length);
  assert.equal(await text("#stat-count"), "128");
  assert.equal(await text("#stat-words"), "9,412");
  assert.equal(await text("#status-text"), "Ready");
  assert.equal(await p.page.locator("#app-version").textContent(), "version 1.14.4");
  assert.deepEqual(await p.page.locator("#mic-device option").allTextContents(),
    ["System default", "Built-in Audio Analog Stereo", "Jabra Evolve2 65 Mono"]);
  assert.equal(await p.page.locator("#setting-model").inputValue(), "base.en");
  assert.equal(await p.page.locator("#account-signed-out").isVisible(), false, "account screen is not shown yet");
  assert.equal(await p.page.locator("#onboarding").isVisible(), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("odd values from the native side never throw", async () => {
  const scripts = [
    "setStatus()", 'setStatus(null, 5)', 'setStatus("flying", "Up")',
    "addTranscript()", 'addTranscript(null, false, "x", null, null, null)', "addTranscript(undefined, true)",
    'showBanner()', 'showBanner("text")', 'showBanner({variant: 7, title: null, autoHide: "soon", icon: 12})',
    "updateSettingsLevel()", 'updateSettingsLevel("NaN")', "updateSettingsLevel(-1)", "updateSettingsLevel(40)",
    "loadHistoryFromDB()", "loadHistoryFromDB(null)", 'loadHistoryFromDB([null, 1, "x", {}, {"id": "7", "duration_seconds": "long"}])',
    "showSearchResults({})", "loadStatsFromDB(null)", 'loadStatsFromDB({"count": "many", "total_words": null})',
    "loadVocabulary(null)", 'loadVocabulary({"corrections": [], "boost_terms": "x"})', 'loadVocabulary({"corrections": {"a": null, "b": 5}, "boost_terms": [1, null, "ok"]})',
    "loadSettings(null)", "loadSettings([])", 'loadSettings({"setting-hotkey": null, "setting-model": 5, "setting-format-mode": []})',
    'setAutocorrectState("yes", 5)', "setAutocorrectState()",
    "_currentHotkey = 5; _renderHotkeyDisplay()", '_currentHotkey = {"modifiers": "alt", "key": 3}; _renderHotkeyDisplay()',
    "onAuthStateChanged(null)", 'onAuthStateChanged({"authenticated": "yes", "email": 5})', "onAuthError()", "onAuthSuccess()",
    'populateMicDevices([{"id": "a"}, null, {"id": 2}])', "populateMicDevices(null)",
    "setAppVersion()", "onMicPermissionResult()", "onAccessibilityPermissionResult(null)", "onPermissionsStatus()",
    "showUpdateBanner({})", "showUpdateBanner(null)", "showWhatsNew(null)", "dismissOnboarding()",
  ];
  const p = await openPage(browser());
  for (const script of scripts) {
    await p.native(script);
    assert.deepEqual(p.errors, [], `after ${script}`);
  }
  // Still working afterwards.
  await p.native('setStatus("recording", "Recording...")');
  assert.equal(await p.page.locator("#status-text").innerText(), "Recording...");
  await p.close();
});

test("the page loads nothing from outside and forbids remote origins", async () => {
  const p = await openPage(browser());
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  assert.deepEqual(p.remote, []);
  const html = fs.readFileSync(path.join(__dirname, "../../resources/ui.html"), "utf8");
  const policy = /<meta http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html);
  assert.ok(policy, "the page declares a Content-Security-Policy");
  assert.match(policy[1], /default-src 'none'/);
  assert.doesNotMatch(policy[1], /https?:|\*|'unsafe-inline'|'unsafe-eval'/);
  // No inline handlers or inline scripts: everything is wired from the script files.
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  assert.doesNotMatch(html, /<script>(?!<\/script>)/);
  await p.close();
});
