// Small DOM helpers shared by every screen. Text from outside the page only
// ever reaches the document through textContent or text nodes.
"use strict";

window.Tesk = window.Tesk || {};

Tesk.dom = (() => {
  const byId = (id) => document.getElementById(id);

  // el("p", {class: "x", text: "…", attrs: {title: "…"}}, child, …)
  function el(tag, options, ...children) {
    const node = document.createElement(tag);
    const opts = options || {};
    if (opts.class) node.className = opts.class;
    if (opts.text !== undefined) node.textContent = opts.text;
    if (opts.attrs) {
      for (const [name, value] of Object.entries(opts.attrs)) node.setAttribute(name, value);
    }
    for (const child of children) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.firstChild.remove();
  }

  // The native side may send anything: every value shown is made a string.
  function asText(value) {
    if (value === null || value === undefined) return "";
    return typeof value === "string" ? value : String(value);
  }

  // What the native side sent where an object belongs; null for anything else.
  function asObject(value) {
    return value && typeof value === "object" ? value : null;
  }

  function show(node, visible) {
    node.hidden = !visible;
  }

  return { byId, el, clear, asText, asObject, show };
})();
