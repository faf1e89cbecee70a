// Splits C++ or JavaScript source into words, literals and punctuation,
// without its comments, so that the contract checks read the code and not
// what comments say about it. Enough of both languages for Tesk's sources:
// raw strings and digit separators in C++, template and regular expression
// literals in JavaScript.
"use strict";

// Longest first, so "===" is not read as "==" and "=".
const OPERATORS = ["===", "!==", "...", "==", "!=", "<=", ">=", "&&", "||", "::", "->", "=>", "+=", "-="];

// A "/" after one of these starts a regular expression, not a division.
const BEFORE_EXPRESSION = new Set(["return", "typeof", "case", "do", "else", "in", "of", "new", "delete", "void", "throw", "instanceof", "yield", "await"]);

const ESCAPES = { n: "\n", t: "\t", r: "\r", 0: "\0", b: "\b", f: "\f", v: "\v" };

function unescape(body) {
  return body.replace(/\\(u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|\r?\n|.)/g, (_, code) => {
    if (code[0] === "u" || code[0] === "x") return String.fromCharCode(parseInt(code.slice(1), 16));
    if (code.endsWith("\n")) return "";
    return code in ESCAPES ? ESCAPES[code] : code;
  });
}

// [{kind: "word" | "number" | "string" | "template" | "regex" | "punct", value, line}].
// A string's value is its text with escapes resolved; a template's is its
// raw text, with `substituted` set when it has ${…} parts.
function tokens(text, language) {
  const cpp = language === "cpp";
  const out = [];
  let i = 0;
  let line = 1;
  const advance = (end) => {
    for (let k = i; k < end; k += 1) if (text[k] === "\n") line += 1;
    i = end;
  };
  const fail = (what) => { throw new Error(`line ${line}: ${what}`); };
  const push = (kind, value, end, extra = {}) => {
    out.push({ kind, value, line, ...extra });
    advance(end);
  };
  const previous = () => out[out.length - 1];
  const startsExpression = () => {
    const last = previous();
    if (!last) return true;
    if (last.kind === "word") return BEFORE_EXPRESSION.has(last.value);
    return last.kind === "punct" && !/^[)\]}]$/.test(last.value);
  };

  while (i < text.length) {
    const c = text[i];
    const rest = text.slice(i, i + 3);
    if (/\s/.test(c)) {
      advance(i + 1);
    } else if (rest.startsWith("//")) {
      const end = text.indexOf("\n", i);
      advance(end < 0 ? text.length : end);
    } else if (rest.startsWith("/*")) {
      const end = text.indexOf("*/", i + 2);
      if (end < 0) fail("unterminated comment");
      advance(end + 2);
    } else if (cpp && /^(u8|[uUL])?R"/.test(text.slice(i, i + 4))) {
      const quote = text.indexOf('"', i);
      const open = text.indexOf("(", quote);
      const close = `)${text.slice(quote + 1, open)}"`;
      const end = text.indexOf(close, open);
      if (end < 0) fail("unterminated raw string");
      push("string", text.slice(open + 1, end), end + close.length);
    } else if (c === '"' || c === "'") {
      let k = i + 1;
      while (k < text.length && text[k] !== c) {
        if (text[k] === "\n") fail("line break in a string");
        k += text[k] === "\\" ? 2 : 1;
      }
      if (k >= text.length) fail("unterminated string");
      push("string", unescape(text.slice(i + 1, k)), k + 1);
    } else if (!cpp && c === "`") {
      let k = i + 1;
      let depth = 0;
      let substituted = false;
      while (k < text.length && (depth > 0 || text[k] !== "`")) {
        if (text[k] === "\\") k += 1;
        else if (depth === 0 && text.startsWith("${", k)) { depth = 1; substituted = true; k += 1; }
        else if (depth > 0 && text[k] === "{") depth += 1;
        else if (depth > 0 && text[k] === "}") depth -= 1;
        k += 1;
      }
      if (k >= text.length) fail("unterminated template literal");
      push("template", text.slice(i + 1, k), k + 1, { substituted });
    } else if (!cpp && c === "/" && startsExpression()) {
      let k = i + 1;
      let inClass = false;
      while (k < text.length && (inClass || text[k] !== "/")) {
        if (text[k] === "\n") fail("line break in a regular expression");
        if (text[k] === "\\") k += 1;
        else if (text[k] === "[") inClass = true;
        else if (text[k] === "]") inClass = false;
        k += 1;
      }
      const flags = /^[a-z]*/.exec(text.slice(k + 1))[0];
      push("regex", text.slice(i, k + 1 + flags.length), k + 1 + flags.length);
    } else if (/[A-Za-z_$]/.test(c)) {
      const word = /^[\w$]+/.exec(text.slice(i, i + 200))[0];
      push("word", word, i + word.length);
    } else if (/[0-9]/.test(c)) {
      const number = (cpp ? /^[\w.']+/ : /^[\w.]+/).exec(text.slice(i, i + 100))[0];
      push("number", number, i + number.length);
    } else {
      const operator = OPERATORS.find((op) => text.startsWith(op, i)) || c;
      push("punct", operator, i + operator.length);
    }
  }
  return out;
}

// The index of the token closing the bracket opened at `open`.
function closing(list, open) {
  const pairs = { "(": ")", "[": "]", "{": "}" };
  const stack = [];
  for (let k = open; k < list.length; k += 1) {
    const { kind, value } = list[k];
    if (kind !== "punct") continue;
    if (pairs[value]) stack.push(pairs[value]);
    else if (value === stack[stack.length - 1] && (stack.pop(), stack.length === 0)) return k;
  }
  throw new Error(`line ${list[open].line}: "${list[open].value}" is never closed`);
}

// The tokens from `start` up to `end` (not included) that are not inside a
// bracket opened in that range.
function topLevel(list, start, end) {
  const out = [];
  for (let k = start; k < end; k += 1) {
    out.push(list[k]);
    if (list[k].kind === "punct" && "([{".includes(list[k].value)) k = closing(list, k);
  }
  return out;
}

module.exports = { tokens, closing, topLevel };
