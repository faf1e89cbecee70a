// Opens resources/ui.html in Debian's Chromium with a stand-in for the
// native side: the bridge records every message the page posts, and tests
// call page functions with the same script texts the native side evaluates.
"use strict";

const path = require("node:path");
const fs = require("node:fs");
const { pathToFileURL } = require("node:url");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "../..");
const PAGE_URL = pathToFileURL(path.join(ROOT, "resources/ui.html")).href;
const BUILD_DIR = process.env.TESK_BUILD_DIR || path.join(ROOT, "build");
const SCREENSHOT_DIR = path.join(BUILD_DIR, "page-screenshots");

async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--allow-file-access-from-files",
    ],
  });
}

// A fresh page. Options: colorScheme ("light" | "dark"), clock (a Date: the
// page's clock stands still at it until a test runs it forward).
async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 860, height: 580 },
    colorScheme: options.colorScheme || "light",
    locale: "en-GB",
    timezoneId: "UTC",
    reducedMotion: "reduce",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  // Any request beyond the page's own files is a fault.
  const remote = [];
  await context.route((url) => !url.href.startsWith("file:") && !url.href.startsWith("data:"), (route) => {
    remote.push(route.request().url());
    return route.abort();
  });
  if (options.clock) {
    // Paused: page time moves only when a test runs it forward.
    await page.clock.install({ time: new Date(options.clock.getTime() - 60000) });
    await page.clock.pauseAt(options.clock);
  }
  await page.addInitScript(() => {
    window.__posted = [];
    window.webkit = { messageHandlers: { bridge: { postMessage: (text) => window.__posted.push(text) } } };
  });
  await page.goto(PAGE_URL);
  return {
    page,
    errors,
    remote,
    // Evaluates a script text exactly as the native side would send it.
    native: (script) => page.evaluate(script),
    // Every message posted so far, parsed; posted bodies must be JSON text.
    posted: async () => (await page.evaluate(() => window.__posted)).map((text) => {
      if (typeof text !== "string") throw new Error(`posted a non-string: ${typeof text}`);
      return JSON.parse(text);
    }),
    clearPosted: () => page.evaluate(() => { window.__posted.length = 0; }),
    close: () => context.close(),
  };
}

// One browser for a test file: started before its first test, closed after
// its last. Returns a getter, since the browser exists only once they run.
function sharedBrowser() {
  const { before, after } = require("node:test");
  let browser = null;
  before(async () => { browser = await launch(); });
  after(async () => { await browser.close(); });
  return () => browser;
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
}

// A history row as the native side sends it.
function row(id, text, extra = {}) {
  return {
    id, formatted_text: text, app_name: "Visual Studio Code", mode: "code",
    word_count: text.split(/\s+/).length, duration_seconds: 4.2, created_at: "2026-12-16 09:30:00", ...extra,
  };
}

module.exports = { launch, sharedBrowser, openPage, screenshot, row, PAGE_URL, SCREENSHOT_DIR };
