// The page's side of the contract with the native side, read from both
// sides' sources: every action the page posts is handled with the fields it
// sends, every handled action has a sender, every function and global the
// native side's scripts use exists; and the page-ready calls render, and no
// value the native side may send (missing fields, nulls, wrong types) throws.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { sharedBrowser, openPage } = require("./harness.js");
const fixtures = require("./fixtures.js");
const { pagePosts, bridgeActions, nativeCalls, pageOffers } = require("./contract_sources.js");

const browser = sharedBrowser();

// Actions the bridge handles that the page never posts, and who does.
const NOT_POSTED_BY_PAGE = new Map([
  ["open_login_page", "the desktop tests' probe pages report through it; the page signs in with open_auth_login"],
  ["load_history", "pushed at page-ready and after each dictation; the soak bench and the shell test post it"],
  ["get_auth_state", "pushed at page-ready and after signing in or out; the bridge's unit tests post it"],
  ["load_settings", "pushed at page-ready; nothing posts it"],
  ["get_autocorrect_state", "pushed at page-ready and after each autocorrect change; nothing posts it"],
]);

function readBothSides() {
  const page = pagePosts();
  const bridge = bridgeActions();
  assert.deepEqual([...page.problems, ...bridge.problems], [], "sources these checks cannot read");
  return { posts: page.posts, actions: bridge.actions };
}

test("every action the page posts is handled by the bridge", () => {
  const { posts, actions } = readBothSides();
  const unhandled = [...posts].filter(([action]) => !actions.has(action))
    .map(([action, uses]) => `"${action}" (posted at ${uses.map((use) => use.where).join(", ")})`);
  assert.deepEqual(unhandled, [], "posted by the page, but src/app/bridge.cpp has no branch for them");
});

test("every action the bridge handles is posted by the page or known to come from elsewhere", () => {
  const { posts, actions } = readBothSides();
  const unsent = [...actions].filter(([action]) => !posts.has(action) && !NOT_POSTED_BY_PAGE.has(action))
    .map(([action, handler]) => `"${action}" (handled at ${handler.where})`);
  assert.deepEqual(unsent, [], "handled by the bridge, but the page never posts them");
  const stale = [...NOT_POSTED_BY_PAGE.keys()].filter((action) => posts.has(action) || !actions.has(action));
  assert.deepEqual(stale, [], "NOT_POSTED_BY_PAGE lists them, but the page posts them or the bridge no longer handles them");
});

test("the page sends each action the fields its handler reads", () => {
  const { posts, actions } = readBothSides();
  const mismatches = [];
  for (const [action, uses] of posts) {
    if (!actions.has(action)) continue;
    const sent = [...new Set(uses.flatMap((use) => use.fields))].sort();
    const read = [...actions.get(action).fields].sort();
    if (sent.join() !== read.join()) mismatches.push(`"${action}": the page sends [${sent}], ${actions.get(action).where} reads [${read}]`);
  }
  assert.deepEqual(mismatches, [], "the page and the bridge disagree on the fields of these actions");
});

test("every function and global the native side's scripts use is defined by the page", async () => {
  const { functions, globals, problems } = nativeCalls();
  assert.deepEqual(problems, [], "native calls these checks cannot read");
  const p = await openPage(browser());
  const types = await p.page.evaluate((names) => Object.fromEntries(names.map((name) => [name, typeof window[name]])),
    [...functions.keys(), ...globals.keys()]);
  const missing = [
    ...[...functions].filter(([name]) => types[name] !== "function").map(([name, where]) => `${name}() (called at ${where.join(", ")})`),
    ...[...globals].filter(([name]) => types[name] === "undefined").map(([name, where]) => `${name} (assigned at ${where.join(", ")})`),
  ];
  assert.deepEqual(missing, [], "used by the native side, but the page does not define them");
  assert.deepEqual(await p.page.evaluate(() => window._currentHotkey), { modifiers: ["alt"], key: "Space" });
  assert.deepEqual(await p.posted(), [{ action: "load_vocab" }], "the page asks for the vocabulary when it loads");
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Also shows that the native side's calls were all found: a call written in a
// way nativeCalls() does not read leaves its page function here.
test("every function the page offers the native side is called by it", () => {
  const { functions } = nativeCalls();
  const uncalled = pageOffers().filter((name) => !functions.has(name));
  assert.deepEqual(uncalled, [], "in bridge.js's calls table, but no native script calls them");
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
    'loadSettings({"setting-language": 3, "setting-languages": "de"})', 'loadSettings({"setting-language": "xx-weird", "setting-languages": [null, 4, "de"]})',
    'addTranscript("x", false, 1, 2, "a", "b", 5)',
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
