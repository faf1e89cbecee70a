// Line icons drawn on a 24×24 grid, built as SVG elements (never parsed
// from text), and the allow-list that admits the native side's banner icons.
"use strict";

Tesk.icons = (() => {
  const SVG_NS = "http://www.w3.org/2000/svg";

  // Each icon is a list of [element, attributes].
  const SHAPES = {
    home: [["path", { d: "M3 10.5 12 3l9 7.5" }], ["path", { d: "M5 9.5V21h5v-6h4v6h5V9.5" }]],
    book: [["path", { d: "M4 19.5V5a2 2 0 0 1 2-2h14v16H6.5A2.5 2.5 0 0 0 4 21.5" }], ["path", { d: "M4 19.5A2.5 2.5 0 0 1 6.5 17H20" }], ["path", { d: "M9 7h7" }]],
    settings: [["circle", { cx: "12", cy: "12", r: "3" }], ["path", { d: "M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1" }]],
    user: [["circle", { cx: "12", cy: "8", r: "4" }], ["path", { d: "M4 21a8 8 0 0 1 16 0" }]],
    upload: [["path", { d: "M12 16V4" }], ["path", { d: "m7 9 5-5 5 5" }], ["path", { d: "M4 17v3h16v-3" }]],
    download: [["path", { d: "M12 4v12" }], ["path", { d: "m7 11 5 5 5-5" }], ["path", { d: "M4 17v3h16v-3" }]],
    search: [["circle", { cx: "11", cy: "11", r: "7" }], ["path", { d: "m20 20-4-4" }]],
    trash: [["path", { d: "M4 7h16" }], ["path", { d: "M9 7V4h6v3" }], ["path", { d: "M6 7l1 13h10l1-13" }]],
    copy: [["rect", { x: "8", y: "8", width: "12", height: "12", rx: "2" }], ["path", { d: "M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2" }]],
    check: [["path", { d: "m5 12 5 5 9-10" }]],
    x: [["path", { d: "M6 6l12 12M18 6 6 18" }]],
    mic: [["rect", { x: "9", y: "2", width: "6", height: "12", rx: "3" }], ["path", { d: "M5 10a7 7 0 0 0 14 0" }], ["path", { d: "M12 17v4" }]],
    info: [["circle", { cx: "12", cy: "12", r: "10" }], ["path", { d: "M12 11v6" }], ["path", { d: "M12 7.5v.01" }]],
    alert: [["circle", { cx: "12", cy: "12", r: "10" }], ["path", { d: "M12 7v6" }], ["path", { d: "M12 16.5v.01" }]],
    app: [["rect", { x: "3", y: "4", width: "18", height: "16", rx: "2" }], ["path", { d: "M3 9h18" }]],
    clock: [["circle", { cx: "12", cy: "12", r: "9" }], ["path", { d: "M12 7v5l3 2" }]],
    globe: [["circle", { cx: "12", cy: "12", r: "9" }], ["path", { d: "M3 12h18" }], ["path", { d: "M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18" }]],
  };

  function make(name) {
    const svg = document.createElementNS(SVG_NS, "svg");
    for (const [attr, value] of Object.entries({
      viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": "2",
      "stroke-linecap": "round", "stroke-linejoin": "round", class: "icon", "aria-hidden": "true",
      focusable: "false",
    })) svg.setAttribute(attr, value);
    for (const [tag, attrs] of SHAPES[name] || []) {
      const shape = document.createElementNS(SVG_NS, tag);
      for (const [attr, value] of Object.entries(attrs)) shape.setAttribute(attr, value);
      svg.append(shape);
    }
    return svg;
  }

  // Every element with data-icon gets its icon as the first child.
  function decorate(root) {
    for (const node of root.querySelectorAll("[data-icon]")) {
      if (node.querySelector(":scope > svg.icon")) continue;
      node.prepend(make(node.dataset.icon));
    }
  }

  // Banner icons come from the native side as SVG markup. They are parsed as
  // XML and kept only if they are plain drawings: known shape elements and
  // presentation attributes, nothing that can run script or load anything.
  const ALLOWED_ELEMENTS = new Set(["svg", "path", "circle", "line", "polyline", "polygon", "rect", "ellipse", "g"]);
  const ALLOWED_ATTRIBUTES = new Set([
    "xmlns", "viewBox", "fill", "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin",
    "d", "cx", "cy", "r", "rx", "ry", "x", "y", "x1", "y1", "x2", "y2", "points", "width", "height",
    "transform", "opacity", "fill-rule", "clip-rule",
  ]);

  function isPlainDrawing(node) {
    if (node.namespaceURI !== SVG_NS || !ALLOWED_ELEMENTS.has(node.localName)) return false;
    for (const attr of node.attributes) {
      if (!ALLOWED_ATTRIBUTES.has(attr.name)) return false;
      if (/url\s*\(|javascript:/i.test(attr.value)) return false;
    }
    return [...node.children].every(isPlainDrawing);
  }

  function fromTrustedMarkup(markup) {
    if (typeof markup !== "string" || markup.length > 4096 || !/^\s*<svg[\s>]/.test(markup)) return null;
    const parsed = new DOMParser().parseFromString(markup, "image/svg+xml");
    const root = parsed.documentElement;
    if (!root || root.querySelector("parsererror") || root.localName === "parsererror") return null;
    if (!isPlainDrawing(root)) return null;
    const svg = document.importNode(root, true);
    svg.setAttribute("class", "icon");
    svg.setAttribute("aria-hidden", "true");
    return svg;
  }

  return { make, decorate, fromTrustedMarkup };
})();
