// The hotkey recorder: real key presses in, the exact setting object out.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { sharedBrowser, openPage } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

// [name, keys (down:/up:/press:), posted hotkey or null, display afterwards]
const CASES = [
  ["a key with two modifiers", ["down:Control", "down:Shift", "press:KeyK", "up:Shift", "up:Control"],
    { modifiers: ["ctrl", "shift"], key: "KeyK" }, "Ctrl+Shift+K"],
  ["modifiers alone", ["down:Control", "down:Meta", "up:Meta", "up:Control"],
    { modifiers: ["ctrl", "meta"], key: "" }, "Ctrl+Super"],
  ["one modifier alone", ["down:Alt", "up:Alt"], { modifiers: ["alt"], key: "" }, "Alt"],
  ["Super with Space", ["down:Meta", "press:Space", "up:Meta"], { modifiers: ["meta"], key: "Space" }, "Super+Space"],
  ["a function key", ["down:Alt", "press:F5", "up:Alt"], { modifiers: ["alt"], key: "F5" }, "Alt+F5"],
  ["a digit by its position", ["down:Control", "down:Alt", "press:Digit3", "up:Alt", "up:Control"],
    { modifiers: ["ctrl", "alt"], key: "Digit3" }, "Ctrl+Alt+3"],
  ["Escape cancels", ["press:Escape"], null, "Alt+Space"],
  ["a key without a modifier is refused", ["press:KeyK"], null, "Alt+Space"],
  ["a key the hotkey cannot use is refused", ["down:Control", "press:Home", "up:Control"], null, "Alt+Space"],
  ["Shift alone is refused", ["down:Shift", "up:Shift"], null, "Alt+Space"],
];

for (const [name, keys, expected, display] of CASES) {
  test(`hotkey recorder: ${name}`, async () => {
    const p = await openPage(browser());
    for (const script of fixtures.pageReadyScripts()) await p.native(script);
    await p.page.click("#tab-settings");
    await p.page.click("#hotkey-change");
    await p.clearPosted();
    for (const key of keys) {
      const [kind, code] = key.split(":");
      await p.page.keyboard[kind](code);
    }
    const posted = (await p.posted()).filter((message) => message.action === "update_hotkey");
    assert.deepEqual(posted, expected ? [{ action: "update_hotkey", hotkey: expected }] : []);
    assert.equal(await p.page.locator("#hotkey-display").textContent(), display);
    const stillOpen = await p.page.locator("#hotkey-dialog").isVisible();
    const refused = expected === null && name !== "Escape cancels";
    assert.equal(stillOpen, refused, "the recorder stays open only after a refusal");
    if (refused) assert.notEqual(await p.page.locator("#hotkey-error").textContent(), "");
    assert.deepEqual(p.errors, []);
    await p.close();
  });
}

test("the live hotkey is suspended while the recorder is open and resumed before the new one is sent", async () => {
  const p = await openPage(browser());
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  await p.page.click("#tab-settings");
  await p.clearPosted();
  await p.page.click("#hotkey-change");
  assert.deepEqual(await p.posted(), [{ action: "suspend_hotkey" }]);
  await p.page.keyboard.press("Escape");
  assert.deepEqual((await p.posted()).map((m) => m.action), ["suspend_hotkey", "resume_hotkey"]);

  await p.clearPosted();
  await p.page.click("#hotkey-change");
  await p.page.keyboard.down("Control");
  await p.page.keyboard.press("KeyK");
  await p.page.keyboard.up("Control");
  assert.deepEqual((await p.posted()).map((m) => m.action), ["suspend_hotkey", "resume_hotkey", "update_hotkey"]);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("a hotkey that fell back is shown everywhere", async () => {
  const p = await openPage(browser());
  await p.native('_currentHotkey = {"modifiers": ["ctrl", "alt"], "key": "KeyD"}; _renderHotkeyDisplay()');
  assert.deepEqual(await p.page.locator(".hotkey-label").allTextContents(), ["Ctrl+Alt+D", "Ctrl+Alt+D", "Ctrl+Alt+D"]);
  await p.native('_currentHotkey = {"modifiers": ["alt"], "key": "Space"}; _renderHotkeyDisplay()');
  assert.deepEqual(await p.page.locator(".hotkey-label").allTextContents(), ["Alt+Space", "Alt+Space", "Alt+Space"]);
  await p.close();
});

// In toggle mode (GNOME before 48 switches to it) nobody holds the key: every
// instruction says to press it again instead of letting go.
test("every instruction follows how the hotkey records", async () => {
  const p = await openPage(browser());
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  const texts = async () => ({
    home: await p.page.locator("#home-hint").textContent(),
    practice: await p.page.locator("[data-instruction=practice]").textContent(),
    history: await p.page.locator("#history-empty-text").textContent(),
    help: await p.page.locator("#hotkey-help").textContent(),
  });
  await p.native(`loadHistoryFromDB([])`);
  assert.deepEqual(await texts(), {
    home: "Hold Alt+Space, speak, let go.",
    practice: "Click into any text field, hold Alt+Space, say a sentence and let go.",
    history: "Hold Alt+Space and speak. What you say appears here and where your cursor is.",
    help: "Hold to record, let go to transcribe.",
  });
  await p.page.click("#tab-settings");
  await p.page.click('#hotkey-mode [data-value="toggle"]');
  await p.native('_currentHotkey = {"modifiers": ["ctrl", "alt"], "key": "Space"}; _renderHotkeyDisplay()');
  assert.deepEqual(await texts(), {
    home: "Press Ctrl+Alt+Space, speak, press it again.",
    practice: "Click into any text field, press Ctrl+Alt+Space, say a sentence and press it again.",
    history: "Press Ctrl+Alt+Space, speak and press it again. What you say appears here and where your cursor is.",
    help: "Press once to record, again to transcribe.",
  });
  await p.native(`loadSettings(${JSON.stringify({ ...fixtures.SETTINGS, "setting-hotkey-mode": "hold" })})`);
  assert.equal(await p.page.locator("#home-hint").textContent(), "Hold Alt+Space, speak, let go.");
  assert.deepEqual(p.errors, []);
  await p.close();
});

// GNOME's own shortcut reports presses only: each press starts or stops
// whatever the setting says, so hold mode is not offered and no text says
// to hold the key; elsewhere on Wayland the setting holds again.
test("a desktop that reports presses only is always told as press to start and stop", async () => {
  const p = await openPage(browser());
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  await p.native(`loadSettings(${JSON.stringify({ ...fixtures.SETTINGS, "setting-hotkey-mode": "hold" })})`);
  const shown = async () => ({
    modeRow: await p.page.locator("#hotkey-mode-row").isVisible(),
    home: await p.page.locator("#home-hint").textContent(),
    help: await p.page.locator("#hotkey-help").textContent(),
  });
  await p.page.click("#tab-settings");
  await p.native(`setDesktopSession(${JSON.stringify(fixtures.GNOME_SESSION)})`);
  assert.deepEqual(await shown(), {
    modeRow: false,
    home: "Press Alt+Space, speak, press it again.",
    help: "Press once to record, again to transcribe. Hotkeys of modifiers alone (such as Ctrl) work in X11 sessions only.",
  });
  await p.native(`setDesktopSession(${JSON.stringify(fixtures.SWAY_SESSION)})`);
  assert.deepEqual(await shown(), {
    modeRow: true,
    home: "Hold Alt+Space, speak, let go.",
    help: "Hold to record, let go to transcribe. Hotkeys of modifiers alone (such as Ctrl) work in X11 sessions only.",
  });
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Alt+Space is GNOME's window menu and KRunner's on Plasma: the desktop
// runs push-to-talk on another key, and that is the key the user is told
// to press. Settings still shows the hotkey the user chose.
test("the instructions name the key the desktop bound instead of the hotkey", async () => {
  const p = await openPage(browser());
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  await p.native("loadHistoryFromDB([])");
  const keys = async () => ({
    home: await p.page.locator("#home-hint").textContent(),
    practice: await p.page.locator("[data-instruction=practice]").textContent(),
    history: await p.page.locator("#history-empty-text").textContent(),
    settings: await p.page.locator("#hotkey-display").textContent(),
  });
  await p.native(`setDesktopSession(${JSON.stringify({ ...fixtures.GNOME_SESSION, desktopShortcut: { combination: "Ctrl+Alt+Space" } })})`);
  assert.deepEqual(await keys(), {
    home: "Press Ctrl+Alt+Space, speak, press it again.",
    practice: "Click into any text field, press Ctrl+Alt+Space, say a sentence and press it again.",
    history: "Press Ctrl+Alt+Space, speak and press it again. What you say appears here and where your cursor is.",
    settings: "Alt+Space",
  });
  await p.native(`setDesktopSession(${JSON.stringify(fixtures.KDE_SESSION)})`);
  assert.equal((await keys()).home, "Hold Ctrl+Alt+Space, speak, let go.");
  // Not assigned yet: nothing better to name than the hotkey asked for.
  await p.native(`setDesktopSession(${JSON.stringify(fixtures.KDE_UNASSIGNED_SESSION)})`);
  assert.equal((await keys()).home, "Hold Alt+Space, speak, let go.");
  assert.deepEqual(p.errors, []);
  await p.close();
});
