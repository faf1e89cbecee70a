// The page follows the desktop's light or dark preference: its surfaces are
// measured, not only photographed, so a dark palette that stopped applying
// (or a surface left out of it) fails here rather than in someone's eyes.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { sharedBrowser, openPage } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

const SURFACES = [
  ["the window", "body"],
  ["the sidebar", ".sidebar"],
  ["the screen", "main.content"],
  ["a transcript card", "#transcripts > .card"],
];

// Normal-sized text needs 4.5:1 against its background to be read easily
// (WCAG 2 level AA).
const MINIMUM_CONTRAST = 4.5;
const TEXTS = [
  ["the main text", "body"],
  ["a screen's heading", "#screen-home h1"],
  ["a sidebar tab", "#tab-vocabulary"],
  ["a transcript", "#transcripts > .card .card-text"],
  ["a transcript's details", "#transcripts > .card .card-meta"],
];

// Relative luminance: dark surfaces stay below the first, light ones above
// the second.
const DARK_BELOW = 0.1;
const LIGHT_ABOVE = 0.6;

// The colours an element shows: its background as painted (its own and its
// ancestors' translucent layers over the nearest opaque one) and its text
// colour over that, as [r, g, b] from 0 to 255.
function shownColours(selector) {
  const parse = (text) => {
    const match = /^rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)$/.exec(text);
    if (!match) throw new Error(`${selector}: cannot read the colour ${text}`);
    return [Number(match[1]), Number(match[2]), Number(match[3]), match[4] === undefined ? 1 : Number(match[4])];
  };
  const over = (top, bottom) => bottom.map((channel, k) => top[k] * top[3] + channel * (1 - top[3]));
  const element = document.querySelector(selector);
  if (!element) throw new Error(`nothing matches ${selector}`);
  const layers = [];
  for (let node = element; node; node = node.parentElement) {
    const colour = parse(getComputedStyle(node).backgroundColor);
    if (colour[3] > 0) layers.push(colour);
    if (colour[3] === 1) break;
  }
  if (!layers.length || layers[layers.length - 1][3] !== 1) throw new Error(`${selector}: no opaque background behind it`);
  const background = layers.reverse().reduce((below, layer) => over(layer, below), [0, 0, 0]);
  return { background, text: over(parse(getComputedStyle(element).color), background) };
}

function luminance([r, g, b]) {
  const linear = (channel) => {
    const c = channel / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

const describe = (rgb) => `rgb(${rgb.map(Math.round).join(", ")}), luminance ${luminance(rgb).toFixed(3)}`;

for (const scheme of ["light", "dark"]) {
  test(`with the desktop in ${scheme}, the surfaces are ${scheme} and the text stands out from them`, async () => {
    const p = await openPage(browser(), { colorScheme: scheme, clock: fixtures.NOW });
    for (const script of fixtures.pageReadyScripts()) await p.native(script);
    const measure = (selector) => p.page.evaluate(shownColours, selector);
    const isShade = scheme === "dark" ? (rgb) => luminance(rgb) < DARK_BELOW : (rgb) => luminance(rgb) > LIGHT_ABOVE;
    const isOpposite = scheme === "dark" ? (rgb) => luminance(rgb) > LIGHT_ABOVE : (rgb) => luminance(rgb) < DARK_BELOW;

    for (const [name, selector] of SURFACES) {
      const { background } = await measure(selector);
      assert.ok(isShade(background), `${name} (${selector}) should be ${scheme}: ${describe(background)}`);
    }
    const { text } = await measure("body");
    assert.ok(isOpposite(text), `the main text should be ${scheme === "dark" ? "light" : "dark"}: ${describe(text)}`);
    for (const [name, selector] of TEXTS) {
      const colours = await measure(selector);
      const ratio = contrast(colours.text, colours.background);
      assert.ok(ratio >= MINIMUM_CONTRAST,
        `${name} (${selector}) contrasts ${ratio.toFixed(2)}:1 with its background: ${describe(colours.text)} on ${describe(colours.background)}`);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });
}
