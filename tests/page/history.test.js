// Home's behaviours over time: search as you type, new transcripts, large
// histories and the content of an export of search results.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { sharedBrowser, openPage, row } = require("./harness.js");
const fixtures = require("./fixtures.js");

const browser = sharedBrowser();

async function readyPage() {
  const p = await openPage(browser(), { clock: fixtures.NOW });
  for (const script of fixtures.pageReadyScripts()) await p.native(script);
  await p.clearPosted();
  return p;
}

const cardTexts = (p) => p.page.locator("#transcripts > .card:not(.card-error) .card-text").allTextContents();
const searches = async (p) => (await p.posted()).filter((message) => message.action === "search_history");

test("search waits for a pause in typing, then asks once with the last query", async () => {
  const p = await readyPage();
  await p.page.locator("#search-input").pressSequentially("kube", { delay: 50 });
  await p.page.clock.runFor(200);
  assert.deepEqual(await searches(p), [], "nothing is asked while typing");
  await p.page.clock.runFor(100);
  assert.deepEqual(await searches(p), [{ action: "search_history", query: "kube" }]);

  const result = row(5, "kubectl rollout restart deployment/api --namespace staging");
  await p.native(`showSearchResults(${JSON.stringify([result])})`);
  assert.deepEqual(await cardTexts(p), [result.formatted_text]);
  assert.equal(await p.page.locator("#list-caption").textContent(), "1 result for “kube”");
  await p.close();
});

test("clearing the search shows the history at once and ignores a late answer", async () => {
  const p = await readyPage();
  await p.page.fill("#search-input", "deploy");
  await p.page.clock.runFor(300);
  await p.page.fill("#search-input", "");
  assert.deepEqual(await cardTexts(p), fixtures.HISTORY.map((r) => r.formatted_text), "history back before any answer");
  await p.native(`showSearchResults(${JSON.stringify([row(99, "late answer")])})`);
  assert.deepEqual(await cardTexts(p), fixtures.HISTORY.map((r) => r.formatted_text), "a late answer does not replace the history");
  await p.page.clock.runFor(300);
  assert.deepEqual(await searches(p), [{ action: "search_history", query: "deploy" }, { action: "search_history", query: "" }]);
  assert.equal(await p.page.locator("#list-caption").isVisible(), false);
  await p.close();
});

test("a search without matches says so; Ctrl+F and Escape reach the search field", async () => {
  const p = await readyPage();
  await p.page.click("#tab-settings");
  await p.page.keyboard.press("Control+f");
  assert.equal(await p.page.evaluate(() => document.activeElement.id), "search-input");
  assert.equal(await p.page.locator("#screen-home").isVisible(), true);
  await p.page.keyboard.type("zzz");
  await p.page.clock.runFor(300);
  await p.native("showSearchResults([])");
  assert.equal(await p.page.locator("#history-empty-title").textContent(), "No matches");
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.locator("#search-input").inputValue(), "");
  assert.equal(await p.page.locator("#transcripts > .card").count(), fixtures.HISTORY.length);
  await p.close();
});

test("a new transcript goes on top and the statistics are asked for again", async () => {
  const p = await readyPage();
  await p.native("addTranscript('Model still loading \\u2014 please try again', true)");
  await p.native('addTranscript("Ship it on Friday.", false, 2.3, 8, "Slack", "slack")');
  assert.deepEqual((await cardTexts(p))[0], "Ship it on Friday.");
  assert.equal(await p.page.locator(".card-error").count(), 0, "a success clears the error entries");
  assert.deepEqual(await p.posted(), [{ action: "get_stats" }]);
  // It can be deleted straight away with the id it came with.
  await p.clearPosted();
  await p.page.click("#transcripts > .card >> nth=0 >> [aria-label='Delete transcript']");
  assert.deepEqual(await p.posted(), [{ action: "delete_transcript", id: 8 }, { action: "get_stats" }]);
  await p.close();
});

test("ten thousand rows render a page at a time", async () => {
  const p = await readyPage();
  const rows = Array.from({ length: 10000 }, (_, i) => row(10000 - i, `Transcript number ${10000 - i} with some words in it`));
  await p.native(`loadHistoryFromDB(${JSON.stringify(rows)})`);
  const first = await p.page.locator("#transcripts > .card").count();
  assert.ok(first > 0 && first <= 200, `only a page of cards at first (${first})`);
  await p.page.click("#transcripts-more button");
  assert.ok(await p.page.locator("#transcripts > .card").count() > first, "Show more adds cards");
  assert.deepEqual(p.errors, []);
  await p.close();
});

const RESULTS = [
  row(12, "Second \"quoted\" line\nwith a break", { app_name: "", mode: "default", duration_seconds: 3, word_count: 6, created_at: "2026-12-16 09:00:00" }),
  row(4, "First: ünïcode ✓", { app_name: "Slack", mode: "slack", duration_seconds: 2.5, word_count: 3, created_at: "2026-12-15 08:00:00", language: "fr" }),
];

// The same forms as "tesk history export": oldest first; a row of an older
// history (no language) exports an empty one, as the native writer does.
const EXPECTED = {
  json: `[
  {
    "id": 4,
    "formatted_text": "First: ünïcode ✓",
    "app_name": "Slack",
    "mode": "slack",
    "word_count": 3,
    "duration_seconds": 2.5,
    "created_at": "2026-12-15 08:00:00",
    "language": "fr"
  },
  {
    "id": 12,
    "formatted_text": "Second \\"quoted\\" line\\nwith a break",
    "app_name": "",
    "mode": "default",
    "word_count": 6,
    "duration_seconds": 3.0,
    "created_at": "2026-12-16 09:00:00",
    "language": ""
  }
]
`,
  txt: "2026-12-15 08:00:00  Slack  slack  fr\nFirst: ünïcode ✓\n\n2026-12-16 09:00:00  -  default\nSecond \"quoted\" line\nwith a break\n\n",
};

for (const format of ["json", "txt"]) {
  test(`search results export as ${format} in the command line's form`, async () => {
    const p = await readyPage();
    await p.page.fill("#search-input", "line");
    await p.page.clock.runFor(300);
    await p.native(`showSearchResults(${JSON.stringify(RESULTS)})`);
    await p.clearPosted();
    await p.page.click("#export-button");
    await p.page.click(`[data-export='${format}'][data-scope='results']`);
    assert.deepEqual(await p.posted(), [{ action: "export_transcripts", content: EXPECTED[format], format }]);
    await p.close();
  });
}

test("search results cannot be exported when there is no search", async () => {
  const p = await readyPage();
  await p.page.click("#export-button");
  assert.equal(await p.page.locator("[data-scope='results']:visible").count(), 0);
  await p.close();
});
