// The contract between the page and the native side as the sources state
// it: the actions the page posts (resources/js), the actions and fields the
// bridge's dispatch handles (src/app/bridge.cpp), and the page functions and
// globals the native side's scripts use (src/app). Each reader also returns
// `problems`: code written in a way it cannot read, which must fail the
// contract rather than silently drop out of it.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { tokens, closing, topLevel } = require("./tokens.js");

const ROOT = path.resolve(__dirname, "../..");
const PAGE_SCRIPTS = "resources/js";
const BRIDGE_JS = `${PAGE_SCRIPTS}/bridge.js`;
const BRIDGE_CPP = "src/app/bridge.cpp";
const NATIVE_DIR = "src/app";
// The native file whose functions return whole scripts (page::show_banner…).
const SCRIPT_BUILDERS = `${NATIVE_DIR}/page_script.cpp`;

function files(dir, pattern) {
  return fs.readdirSync(path.join(ROOT, dir)).filter((name) => pattern.test(name)).sort().map((name) => `${dir}/${name}`);
}

function read(file, language) {
  try {
    return tokens(fs.readFileSync(path.join(ROOT, file), "utf8"), language);
  } catch (error) {
    throw new Error(`${file}: ${error.message}`);
  }
}

const is = (token, kind, value) => token !== undefined && token.kind === kind && (value === undefined || token.value === value);
const isPunct = (token, value) => is(token, "punct", value);
const isLiteral = (token) => is(token, "string") || (is(token, "template") && !token.substituted);

function addTo(map, key, value) {
  if (!map.has(key)) map.set(key, []);
  map.get(key).push(value);
}

// The top-level keys of the object literal opened at `open`, or null when
// some are computed or spread.
function objectKeys(list, open) {
  const keys = [];
  const inside = topLevel(list, open + 1, closing(list, open));
  for (let k = 0; k < inside.length; k += 1) {
    const startsEntry = k === 0 || isPunct(inside[k - 1], ",");
    if (!startsEntry) continue;
    if (!is(inside[k], "word") && !is(inside[k], "string")) return null;
    keys.push(inside[k].value);
  }
  return keys;
}

// Every Tesk.bridge.post("action", {fields}) in the page's scripts:
// {posts: Map action → [{where, fields}], problems}.
function pagePosts() {
  const posts = new Map();
  const problems = [];
  for (const file of files(PAGE_SCRIPTS, /\.js$/)) {
    const list = read(file, "js");
    for (let k = 0; k < list.length; k += 1) {
      const where = `${file}:${list[k].line}`;
      if (file !== BRIDGE_JS && is(list[k], "word", "messageHandlers")) {
        problems.push(`${where}: posts to the native side directly; only bridge.js may, through Tesk.bridge.post`);
        continue;
      }
      if (!(is(list[k], "word", "Tesk") && isPunct(list[k + 1], ".") && is(list[k + 2], "word", "bridge"))) continue;
      if (file === BRIDGE_JS && isPunct(list[k + 3], "=")) continue;  // its definition
      if (!(isPunct(list[k + 3], ".") && is(list[k + 4], "word", "post") && isPunct(list[k + 5], "("))) {
        problems.push(`${where}: uses Tesk.bridge other than as Tesk.bridge.post("action", {…})`);
        continue;
      }
      const action = list[k + 6];
      if (!isLiteral(action) || !(isPunct(list[k + 7], ",") || isPunct(list[k + 7], ")"))) {
        problems.push(`${where}: the action given to Tesk.bridge.post is not a string literal`);
        continue;
      }
      let fields = [];
      if (isPunct(list[k + 7], ",")) {
        fields = isPunct(list[k + 8], "{") ? objectKeys(list, k + 8) : null;
        if (fields === null) problems.push(`${where}: the fields of "${action.value}" are not an object literal with plain keys`);
      }
      addTo(posts, action.value, { where, fields: fields || [] });
    }
  }
  return { posts, problems };
}

// The bridge's dispatch: an if-chain of `action == "name"`. Each action's
// fields are the keys its branch reads from `message`:
// {actions: Map action → {where, fields}, problems}.
function bridgeActions() {
  const list = read(BRIDGE_CPP, "cpp");
  const branches = [];
  for (let k = 0; k + 2 < list.length; k += 1) {
    const [a, op, b] = list.slice(k, k + 3);
    if (!isPunct(op, "==")) continue;
    const name = is(a, "word", "action") && is(b, "string") ? b : is(b, "word", "action") && is(a, "string") ? a : null;
    if (name) branches.push({ name: name.value, where: `${BRIDGE_CPP}:${name.line}`, start: k });
  }
  const actions = new Map();
  const problems = [];
  if (branches.length === 0) problems.push(`${BRIDGE_CPP}: found no \`action == "…"\` comparisons; the dispatch has changed shape`);
  branches.forEach((branch, index) => {
    const end = index + 1 < branches.length ? branches[index + 1].start : list.length;
    const fields = new Set();
    for (let k = branch.start; k < end; k += 1) {
      if (!is(list[k], "word", "message")) continue;
      // helper(message, "key", …), message.find("key"), message["key"]
      const next = list.slice(k + 1, k + 5);
      if (isPunct(next[0], ",") && is(next[1], "string")) fields.add(next[1].value);
      else if (isPunct(next[0], ".") && isPunct(next[2], "(") && is(next[3], "string")) fields.add(next[3].value);
      else if (isPunct(next[0], "[") && is(next[1], "string")) fields.add(next[1].value);
    }
    if (actions.has(branch.name)) problems.push(`${branch.where}: "${branch.name}" is handled twice`);
    actions.set(branch.name, { where: branch.where, fields: [...fields] });
  });
  return { actions, problems };
}

// Reads one script text: the functions it calls and the globals it assigns.
function readScript(text, where, found) {
  const list = tokens(text, "js");
  list.forEach((token, k) => {
    if (!is(token, "word")) return;
    const before = list[k - 1];
    if (isPunct(before, ".")) return;
    if (isPunct(list[k + 1], "(")) addTo(found.functions, token.value, where);
    else if (isPunct(list[k + 1], "=") && (!before || isPunct(before, ";"))) addTo(found.globals, token.value, where);
  });
}

// The script text that the top-level operands of tokens [start, end) join
// into: a literal gives its text, any other operand a stand-in value; ""
// when no operand is a literal.
function scriptText(list, start, end) {
  const top = topLevel(list, start, end);
  if (!top.some(isLiteral)) return "";
  const operands = [];
  let current = null;
  for (const token of top) {
    if (isPunct(token, "+")) {
      operands.push(current === null ? "0" : current);
      current = null;
    } else if (isLiteral(token)) {
      current = token.value;
    } else if (current === null) {
      current = "0";
    }
  }
  operands.push(current === null ? "0" : current);
  return operands.join("");
}

// What the native side's scripts use: page::call("name", …), the literal
// scripts given to _run_js(…), and the scripts the builders in
// page_script.cpp return. {functions: Map name → [where], globals: Map
// name → [where], problems}.
function nativeCalls() {
  const found = { functions: new Map(), globals: new Map() };
  const problems = [];
  for (const file of files(NATIVE_DIR, /\.(cpp|h)$/)) {
    const list = read(file, "cpp");
    list.forEach((token, k) => {
      const where = `${file}:${token.line}`;
      if (is(token, "word", "call") && isPunct(list[k + 1], "(") && isPunct(list[k - 1], "::") && is(list[k - 2], "word", "page")) {
        if (is(list[k + 2], "string")) addTo(found.functions, list[k + 2].value, where);
        else problems.push(`${where}: page::call is given a function name that is not a string literal`);
      } else if (is(token, "word", "_run_js") && isPunct(list[k + 1], "(")) {
        const text = scriptText(list, k + 2, closing(list, k + 1));
        if (text) readScript(text, where, found);
      } else if (file === SCRIPT_BUILDERS && is(token, "word", "return")) {
        let end = k + 1;
        while (end < list.length && !isPunct(list[end], ";")) end = isPunct(list[end], "(") || isPunct(list[end], "{") ? closing(list, end) + 1 : end + 1;
        const text = scriptText(list, k + 1, end);
        if (text) readScript(text, where, found);
      }
    });
  }
  return { ...found, problems };
}

// The names bridge.js's `calls` table offers the native side.
function pageOffers() {
  const list = read(BRIDGE_JS, "js");
  const at = list.findIndex((token, k) => is(token, "word", "calls") && isPunct(list[k + 1], "=") && isPunct(list[k + 2], "{"));
  if (at < 0) throw new Error(`${BRIDGE_JS}: no \`calls = {…}\` table`);
  return objectKeys(list, at + 2);
}

module.exports = { pagePosts, bridgeActions, nativeCalls, pageOffers };
