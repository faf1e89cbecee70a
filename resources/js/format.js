// How numbers, times, modes and hotkeys read on screen.
"use strict";

Tesk.format = (() => {
  const { asObject } = Tesk.dom;
  const numberFormat = new Intl.NumberFormat(undefined);

  function count(value) {
    const number = Number(value);
    return Number.isFinite(number) ? numberFormat.format(Math.round(number)) : "0";
  }

  // 4.2 → "4.2 s", 75 → "1 min 15 s", 4000 → "1 h 6 min".
  function duration(seconds) {
    const total = Number(seconds);
    if (!Number.isFinite(total) || total <= 0) return "0 s";
    if (total < 60) return `${Math.round(total * 10) / 10} s`;
    const minutes = Math.floor(total / 60);
    if (minutes < 60) {
      const rest = Math.round(total - minutes * 60);
      return rest ? `${minutes} min ${rest} s` : `${minutes} min`;
    }
    const hours = Math.floor(minutes / 60);
    const restMinutes = minutes - hours * 60;
    return restMinutes ? `${count(hours)} h ${restMinutes} min` : `${count(hours)} h`;
  }

  // For the statistics tiles: one short figure. 42 → "42 s", 456 → "7.6 min",
  // 5400 → "1.5 h".
  function shortDuration(seconds) {
    const total = Number(seconds);
    if (!Number.isFinite(total) || total <= 0) return "0 s";
    const oneDecimal = (value) => (value < 10 ? Math.round(value * 10) / 10 : count(value));
    if (total < 60) return `${Math.round(total)} s`;
    if (total < 3600) return `${oneDecimal(total / 60)} min`;
    return `${oneDecimal(total / 3600)} h`;
  }

  // Typing at 40 words a minute against the time actually spent speaking.
  const TYPING_WORDS_PER_MINUTE = 40;
  function timeSaved(words, spokenSeconds) {
    const typing = (Number(words) || 0) / TYPING_WORDS_PER_MINUTE * 60;
    const saved = typing - (Number(spokenSeconds) || 0);
    if (saved < 60) return "0 min";
    return shortDuration(saved);
  }

  // The history stores local time as "YYYY-MM-DD HH:MM:SS".
  function parseStoredTime(text) {
    const match = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(typeof text === "string" ? text : "");
    if (!match) return null;
    const [, y, mo, d, h, mi, s] = match.map(Number);
    const date = new Date(y, mo - 1, d, h, mi, s || 0);
    return Number.isNaN(date.getTime()) ? null : date;
  }

  const timeOfDay = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
  const dayAndMonth = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" });
  const fullDate = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" });

  function relativeTime(text, now = new Date()) {
    const date = parseStoredTime(text);
    if (!date) return typeof text === "string" ? text : "";
    const seconds = (now - date) / 1000;
    if (seconds < 45) return "Just now";
    if (seconds < 3600) return `${Math.max(1, Math.round(seconds / 60))} min ago`;
    const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    if (date >= startOfToday) return timeOfDay.format(date);
    const startOfYesterday = new Date(startOfToday.getTime() - 86400000);
    if (date >= startOfYesterday) return `Yesterday, ${timeOfDay.format(date)}`;
    if (date.getFullYear() === now.getFullYear()) return dayAndMonth.format(date);
    return fullDate.format(date);
  }

  const MODE_LABELS = {
    code: "Code", terminal: "Terminal", slack: "Chat", notes: "Notes", upload: "Audio file", default: "",
  };
  function mode(value) {
    if (typeof value !== "string") return "";
    return Object.prototype.hasOwnProperty.call(MODE_LABELS, value) ? MODE_LABELS[value] : value;
  }

  // {"modifiers": ["ctrl", "shift"], "key": "KeyK"} → "Ctrl+Shift+K".
  const MODIFIER_LABELS = { ctrl: "Ctrl", alt: "Alt", shift: "Shift", meta: "Super" };
  const MODIFIER_ORDER = ["ctrl", "alt", "shift", "meta"];
  const KEY_LABELS = {
    Space: "Space", Enter: "Enter", Tab: "Tab", Backspace: "Backspace", Escape: "Esc",
    ArrowUp: "↑", ArrowDown: "↓", ArrowLeft: "←", ArrowRight: "→", Minus: "-", Equal: "=",
    BracketLeft: "[", BracketRight: "]", Backslash: "\\", Semicolon: ";", Quote: "'",
    Comma: ",", Period: ".", Slash: "/", Backquote: "`",
  };
  function keyLabel(code) {
    if (typeof code !== "string" || code === "") return "";
    if (KEY_LABELS[code]) return KEY_LABELS[code];
    if (/^Key[A-Z]$/.test(code)) return code.slice(3);
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    return code;
  }
  function hotkey(value) {
    const setting = asObject(value) || {};
    const modifiers = Array.isArray(setting.modifiers) ? setting.modifiers : ["alt"];
    const key = setting.key === undefined ? "Space" : setting.key;
    const parts = MODIFIER_ORDER.filter((name) => modifiers.includes(name)).map((name) => MODIFIER_LABELS[name]);
    const label = keyLabel(key);
    if (label) parts.push(label);
    return parts.length ? parts.join("+") : "Alt+Space";
  }

  return { count, duration, shortDuration, timeSaved, relativeTime, mode, hotkey };
})();
