// Realistic data for the page, shaped as the native side sends it.
"use strict";

const { row } = require("./harness.js");

const NOW = new Date(2026, 11, 16, 10, 0, 0);  // local time of the page's clock in tests

const HISTORY = [
  row(7, "Refactor the request handler so that it retries on timeouts, and log the attempt count at debug level.", { created_at: "2026-12-16 09:58:40", duration_seconds: 6.1 }),
  row(6, "Hi Sam, I'll be ten minutes late to the stand-up. Start without me.", { app_name: "Slack", mode: "slack", created_at: "2026-12-16 09:41:02", duration_seconds: 3.4 }),
  row(5, "kubectl rollout restart deployment/api --namespace staging", { app_name: "GNOME Terminal", mode: "terminal", created_at: "2026-12-16 08:12:55", duration_seconds: 4.0 }),
  row(4, "Meeting notes: ship the PostgreSQL migration on Thursday; Priya owns the rollback plan.", { app_name: "Obsidian", mode: "notes", created_at: "2026-12-15 17:20:00", duration_seconds: 7.9 }),
  row(3, "Interview with the product team, recorded on Monday.", { app_name: "interview-monday", mode: "upload", created_at: "2026-12-12 14:03:11", duration_seconds: 312.5 }),
];

const STATS = { count: 128, total_words: 9412, total_duration: 2934.6 };

const SETTINGS = {
  "setting-model": "base.en", "setting-language": "en", "setting-languages": [],
  "setting-format-mode": "smart", "setting-context-aware": true,
  "setting-vocab-bias": true, "setting-vocab-corrections": true, "setting-developer-mode": false,
  "setting-claude-assist": false, "setting-autopaste": true, "setting-auto-update": true, "setting-start-at-login": false,
  "setting-autocorrect": false, "setting-autocorrect-mode": "balanced",
  "setting-hotkey": { modifiers: ["alt"], key: "Space" }, "setting-noise-reduce": true,
  "setting-auto-gain": true, "setting-silence-removal": true, "_onboarding_completed": true,
};

const VOCABULARY = {
  corrections: { "cube control": "kubectl", "engine x": "nginx", "pie torch": "PyTorch", "post gres": "Postgres", "git hub": "GitHub", "fast api": "FastAPI" },
  boost_terms: ["kubectl", "nginx", "PyTorch", "Postgres", "PostgreSQL", "gRPC", "webpack", "TypeScript", "GraphQL", "Redis", "Docker", "Kubernetes", "GitHub", "VS Code", "localhost", "HTTPS"],
};

const DEVICES = [{ id: 0, name: "Built-in Audio Analog Stereo" }, { id: 3, name: "Jabra Evolve2 65 Mono" }];

// What the native side says of a Sway session, KDE Plasma ones and a GNOME
// one before GNOME 48 (whose shortcut Tesk has not added yet).
const SWAY_SESSION = {
  wayland: true, compositor: "sway", hotkeyWay: "compositor-bindings", pasteWay: "virtual-keyboard",
  clipboardWay: "data-control", frontmostWay: "foreign-toplevel", seesTypedKeys: false,
  bindings: {
    press: "bindsym --no-repeat Mod1+space exec /usr/bin/tesk-hotkey press",
    release: "bindsym --release Mod1+space exec /usr/bin/tesk-hotkey release",
  },
  firstCommandAt: null,
};
const KDE_SESSION = {
  wayland: true, compositor: "kwin", hotkeyWay: "shortcuts-portal", pasteWay: "remote-desktop",
  clipboardWay: "data-control", frontmostWay: "kwin-script", seesTypedKeys: false, bindings: null, firstCommandAt: null,
  // Alt+Space is KRunner's there: Tesk asked for the first fallback.
  portalShortcut: { state: "assigned", trigger: "Ctrl+Alt+Space", taken: "Alt+Space", error: null },
};
// Plasma 5.27 assigns no key itself: the user does in System Settings.
const KDE_UNASSIGNED_SESSION = { ...KDE_SESSION, portalShortcut: { state: "unassigned", trigger: null, taken: "Alt+Space", error: null } };
const GNOME_SESSION = {
  wayland: true, compositor: "gnome", hotkeyWay: "desktop-shortcut", pasteWay: "remote-desktop",
  clipboardWay: "x11", frontmostWay: "accessibility", seesTypedKeys: false, bindings: null,
  desktopShortcut: { combination: null }, firstCommandAt: null,
};

// The calls of the native side's page-ready routine, with this data.
function pageReadyScripts() {
  return [
    `populateMicDevices(${JSON.stringify(DEVICES)})`,
    "setAppVersion('1.14.4')",
    `loadHistoryFromDB(${JSON.stringify(HISTORY)})`,
    `loadStatsFromDB(${JSON.stringify(STATS)})`,
    `loadSettings(${JSON.stringify(SETTINGS)})`,
    'setAutocorrectState(false, "balanced")',
    'onAuthStateChanged({"authenticated":false,"email":null})',
    'setStatus("ready", "Ready")',
  ];
}

module.exports = { NOW, HISTORY, STATS, SETTINGS, VOCABULARY, DEVICES, SWAY_SESSION, KDE_SESSION, KDE_UNASSIGNED_SESSION, GNOME_SESSION, pageReadyScripts };
