// What the page shows for each call of the native side, and that no text
// from outside the page is ever taken as markup.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { sharedBrowser, openPage, row } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

// [native script(s), selector, expected visible text]
const RENDERS = [
  [['setStatus("processing", "Processing... (Slack)")'], "#status-text", "Processing... (Slack)"],
  [['setStatus("ready", "Error occurred")'], "#status", null, { attribute: ["data-state", "error"] }],
  [['setStatus("recording", "Recording...")'], "#stop-button", "Stop"],
  [["addTranscript('Recording was silent', true)"], "#transcripts > .card-error .card-text", "Recording was silent"],
  [['addTranscript("Deploy on Friday.", false, 2.3, 8, "Slack", "slack")'], "#transcripts > .card >> nth=0 >> .card-text", "Deploy on Friday."],
  [['addTranscript("Deploy on Friday.", false, 2.3, 8, "Slack", "slack")'], "#transcripts > .card >> nth=0 >> .chip", "Chat"],
  [['addTranscript("Morgen deployen wir.", false, 2.3, 8, "Slack", "slack", "de")'], "#transcripts > .card >> nth=0 >> .meta-language", "German"],
  [['loadHistoryFromDB([{"id": 2, "formatted_text": "Hola.", "language": "es"}, {"id": 1, "formatted_text": "Hi.", "language": "en"}])'],
    "#transcripts .meta-language", "Spanish"],
  [['loadSettings({"setting-language": "auto", "setting-languages": ["de", "fr"]})'], "#languages-list", "GermanFrench"],
  [['loadSettings({"setting-model": "small.en", "setting-language": "pt"})'], "#language-model-switch", "Use Small · multilingual"],
  [['loadSettings({"setting-language": "nl"})'], "#language-help", "Dictation is transcribed in Dutch, never translated."],
  [['loadStatsFromDB({"count": 1234567, "total_words": 5, "total_duration": 42.0})'], "#stat-count", "1,234,567"],
  [['loadStatsFromDB({"count": 3, "total_words": 4000, "total_duration": 600})'], "#stat-saved", "1.5 h"],
  [['loadStatsFromDB({"count": 3, "total_words": 40, "total_duration": 45})'], "#stat-duration", "45 s"],
  [['setAutocorrectState(true, "aggressive")'], "#autocorrect-mode [aria-checked='true']", "Aggressive"],
  [['loadSettings({"setting-format-mode": "verbatim", "setting-model": "my-own-model"})'], "#format-mode [aria-checked='true']", "Verbatim"],
  [['loadSettings({"setting-model": "my-own-model"})'], "#setting-model option:checked", "my-own-model"],
  [['loadSettings({"setting-hotkey": {"modifiers": ["ctrl", "meta"], "key": ""}})'], "#hotkey-display", "Ctrl+Super"],
  [['_currentHotkey = {"modifiers": ["alt"], "key": "Space"}; _renderHotkeyDisplay()'], "#home-hint kbd", "Alt+Space"],
  [['_currentHotkey = {"modifiers": ["ctrl", "shift"], "key": "Digit9"}; _renderHotkeyDisplay()', "loadHistoryFromDB([])"], "#history-empty-text",
    "Hold Ctrl+Shift+9 and speak. What you say appears here and where your cursor is."],
  [['onAuthStateChanged({"authenticated": true, "email": "ada@example.com"})'], "#account-email", "ada@example.com"],
  [['onAuthStateChanged({"authenticated": false, "email": null})', "onAuthError(\"Auth timed out \\u2014 please try again\")"], "#account-error", "Auth timed out — please try again"],
  [["onPermissionsStatus(true, false)"], "#check-keys-text", "Global keys and pasting are not available"],
  [["onMicPermissionResult(false)"], "#check-mic-text", "No microphone could be opened"],
  [[`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`], "#hotkey-portal-shortcut-key", "Ctrl+Alt+Space"],
  [[`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`], "#hotkey-portal-shortcut-help",
    "Alt+Space is taken by another shortcut, so your desktop bound push-to-talk to this key instead. You can change it in the desktop's shortcut settings."],
  // The user assigns a key in System Settings; the desktop tells, and so does the page.
  [[`setDesktopSession(${JSON.stringify(fixtures.KDE_UNASSIGNED_SESSION)})`,
    `setDesktopSession(${JSON.stringify({ ...fixtures.KDE_SESSION, portalShortcut: { state: "assigned", trigger: "Meta+D", taken: null, error: null } })})`],
    "#hotkey-portal-shortcut-help", "Your desktop bound push-to-talk to this key. You can change it in the desktop's shortcut settings."],
  [[`setDesktopSession(${JSON.stringify(fixtures.KDE_UNASSIGNED_SESSION)})`], "#hotkey-portal-shortcut-key", null, { attribute: ["hidden", ""] }],
  [[`setDesktopSession(${JSON.stringify(fixtures.KDE_UNASSIGNED_SESSION)})`, "onPermissionsStatus(true, true)"], "#check-keys-text",
    "Your desktop has assigned no key to push-to-talk yet"],
  [[`setDesktopSession(${JSON.stringify(fixtures.SWAY_SESSION)})`], "#hotkey-portal-shortcut", null, { attribute: ["hidden", ""] }],
  // Remote input is asked for only when the user presses Check.
  [[`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`, "onPermissionsStatus(true, false)"], "#check-keys-text",
    "Remote input is not allowed yet"],
  [['showUpdateBanner({"version": "1.15.0", "notes": "x", "isHomebrew": true})'], "#update-package-manager", "Update with your package manager"],
  [['showUpdateBanner({"version": "1.15.0", "notes": "x", "isHomebrew": false, "canInstall": false})'], "#update-download", "Open download page"],
  [['showWhatsNew({"version": "1.14.4", "notes": "Line one\\n- line two"})'], "#whats-new-notes", "Line one\n- line two"],
  [["updateSettingsLevel(0.0316)"], "#level-fill", null, { attribute: ["style", "width: 50%;"] }],
];

test("each native call shows what it carries", async () => {
  for (const [scripts, selector, text, options = {}] of RENDERS) {
    const p = await openPage(browser());
    await p.page.evaluate(() => { document.querySelector(".content").scrollTop = 0; });
    for (const script of scripts) await p.native(script);
    const node = p.page.locator(selector);
    if (text !== null) assert.equal((await node.textContent()).trim(), text, `${scripts.join("; ")} → ${selector}`);
    if (options.attribute) assert.equal(await node.getAttribute(options.attribute[0]), options.attribute[1], scripts.join("; "));
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test("the update banner offers the install, apt or the download page", async () => {
  const p = await openPage(browser());
  const offers = [
    ['{"isHomebrew": false, "canInstall": true}', "#update-install"],
    ['{"isHomebrew": true, "canInstall": false}', "#update-package-manager"],
    ['{"isHomebrew": false, "canInstall": false}', "#update-download"],
    ['{"isHomebrew": false}', "#update-download"],
    ['{"isHomebrew": true, "canInstall": true}', "#update-package-manager"],
  ];
  for (const [flags, shown] of offers) {
    await p.native(`showUpdateBanner(Object.assign({"version": "1.15.0", "notes": ""}, ${flags}))`);
    for (const offer of ["#update-install", "#update-package-manager", "#update-download"]) {
      assert.equal(await p.page.locator(offer).isVisible(), offer === shown, `${flags}: ${offer}`);
    }
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("autocorrect warns about password fields only while it runs without telling them apart", async () => {
  const CASES = [
    ['setAutocorrectState(true, "balanced", false)', true],
    ['setAutocorrectState(true, "balanced", true)', false],
    ['setAutocorrectState(false, "balanced", false)', false],
    ['setAutocorrectState(true, "balanced")', false],
  ];
  const p = await openPage(browser());
  await p.page.click("#tab-settings");
  for (const [script, shown] of CASES) {
    await p.native(script);
    assert.equal(await p.page.locator("#autocorrect-password-notice").isVisible(), shown, script);
  }
  await p.native('setAutocorrectState(true, "balanced", false)');
  assert.match(await p.page.locator("#autocorrect-password-notice").textContent(), /cannot recognise password fields/);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("banners hide themselves after autoHide", async () => {
  const p = await openPage(browser(), { clock: fixtures.NOW });
  await p.native("showBanner({title:'Transcripts exported',variant:'success',autoHide:3000})");
  await p.native("showBanner({variant:'warning',title:'Formatting unavailable',description:\"timed out\"})");
  assert.deepEqual(await p.page.locator(".banner-title").allTextContents(), ["Transcripts exported", "Formatting unavailable"]);
  await p.page.clock.runFor(3001);
  assert.deepEqual(await p.page.locator(".banner-title").allTextContents(), ["Formatting unavailable"], "a banner without autoHide stays");
  await p.page.click(".banner-close");
  assert.equal(await p.page.locator(".banner").count(), 0);
  await p.close();
});

const HOSTILE = "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script><b>bold</b>";
const H = JSON.stringify(HOSTILE);

// Every text that comes from outside the page, carrying markup.
const INJECTIONS = [
  [`addTranscript(${H}, false, 1.0, 9, ${H}, ${H})`, "#transcripts"],
  [`addTranscript(${H}, true)`, "#transcripts"],
  [`loadHistoryFromDB([${JSON.stringify(row(1, HOSTILE, { app_name: HOSTILE, mode: HOSTILE, created_at: HOSTILE }))}])`, "#transcripts"],
  [`showBanner({variant:'warning',title:${H},description:${H}})`, "#banners"],
  [`setStatus("ready", ${H})`, "#status"],
  [`populateMicDevices([{"id": 1, "name": ${H}}])`, "#mic-device"],
  [`loadVocabulary({"corrections": {${H}: ${H}}, "boost_terms": [${H}]})`, "#screen-vocabulary"],
  [`onAuthStateChanged({"authenticated": true, "email": ${H}})`, "#screen-account"],
  [`onAuthError(${H})`, "#screen-account"],
  [`showUpdateBanner({"version": ${H}, "notes": ${H}, "isHomebrew": false})`, "#update-banner"],
  [`showWhatsNew({"version": ${H}, "notes": ${H}})`, "#whats-new-dialog"],
  [`setAppVersion(${H})`, "#app-version"],
];

test("text from outside is shown as text, never parsed as markup", async () => {
  const p = await openPage(browser());
  for (const [script, container] of INJECTIONS) {
    await p.native(script);
    const found = await p.page.evaluate((selector) => {
      const root = document.querySelector(selector);
      return { elements: root.querySelectorAll("img, script:not([src]), b").length, text: root.textContent };
    }, container);
    assert.equal(found.elements, 0, `${script} created elements`);
    assert.ok(found.text.includes(HOSTILE) || container === "#mic-device", `${script} shows the text literally`);
  }
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.page.locator("#mic-device option >> nth=1").textContent(), HOSTILE);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("a banner icon is kept only when it is a plain drawing", async () => {
  const ICONS = [
    ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="10"/><line x1="12" y1="8" x2="12" y2="12"/><line x1="12" y1="16" x2="12.01" y2="16"/></svg>', true],
    ['<svg xmlns="http://www.w3.org/2000/svg" onload="window.__pwned=3"><circle r="4"/></svg>', false],
    ['<svg xmlns="http://www.w3.org/2000/svg"><script>window.__pwned=4</script></svg>', false],
    ['<svg xmlns="http://www.w3.org/2000/svg"><foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="x"/></foreignObject></svg>', false],
    ['<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 0" fill="url(https://example.com/x)"/></svg>', false],
    ["<img src=x onerror=alert(1)>", false],
    ["not markup", false],
  ];
  const p = await openPage(browser());
  for (const [icon, kept] of ICONS) {
    await p.native(`showBanner({variant:'warning',title:'T',icon:${JSON.stringify(icon)}})`);
    const shapes = await p.page.evaluate(() => [...document.querySelector("#banners .banner-icon svg").children].map((node) => node.tagName).join(","));
    // A refused icon is replaced by the page's own alert icon.
    assert.equal(shapes, kept ? "circle,line,line" : "circle,path,path", icon);
    await p.page.evaluate(() => document.getElementById("banners").replaceChildren());
  }
  assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
  assert.equal(await p.page.locator("foreignObject, [onload]").count(), 0);
  // The page's policy reports the handlers it blocked while the markup was
  // examined; nothing else may go wrong.
  assert.deepEqual(p.errors.filter((error) => !error.includes("Content Security Policy")), []);
  await p.close();
});

test("long words, right-to-left text and emoji keep the layout", async () => {
  const p = await openPage(browser());
  const texts = ["x".repeat(3000), "مرحبا بالعالم، هذا نص تجريبي", "Ship it 🚀👩🏽‍💻 today", "a\nb\n\nc"];
  await p.native(`loadHistoryFromDB(${JSON.stringify(texts.map((text, i) => row(i + 1, text, { app_name: "A".repeat(400) })))})`);
  const layout = await p.page.evaluate(() => {
    const list = document.getElementById("transcripts");
    return {
      overflow: list.scrollWidth > list.clientWidth,
      shown: [...list.querySelectorAll(".card-text")].map((node) => node.textContent),
      directions: [...list.querySelectorAll(".card-text")].map((node) => node.getAttribute("dir")),
    };
  });
  assert.equal(layout.overflow, false, "no card is wider than the list");
  assert.deepEqual(layout.shown, texts);
  assert.deepEqual(layout.directions, texts.map(() => "auto"));
  assert.deepEqual(p.errors, []);
  await p.close();
});
