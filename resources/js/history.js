// Home: the transcript history, search as you type, statistics and the
// error entries of dictations that failed.
"use strict";

Tesk.history = (() => {
  const { byId, el, clear, asText, asObject } = Tesk.dom;
  const format = Tesk.format;
  const SEARCH_DELAY_MS = 250;
  const PAGE_SIZE = 100;        // cards added to the list at a time
  const MAX_ERROR_ENTRIES = 3;

  let rows = [];                // the history as the native side sent it, newest first
  let results = null;           // search results, or null when not searching
  let query = "";
  let shown = 0;                // how many cards of the current list are in the document
  let searchTimer = null;
  let errorEntries = [];
  let observer = null;
  let loaded = false;           // no empty state before the history first arrives

  const asRows = (value) => (Array.isArray(value) ? value.filter((row) => row && typeof row === "object") : []);
  const currentList = () => results || rows;
  const isSearching = () => query.trim() !== "";

  function wordCount(text) {
    const words = asText(text).trim().split(/\s+/u);
    return words[0] === "" ? 0 : words.length;
  }

  function nowStamp() {
    const d = new Date();
    const two = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  }

  // ---- cards ------------------------------------------------------------

  function metaItem(iconName, text, extraClass) {
    return el("span", { class: `meta-item${extraClass ? " " + extraClass : ""}` }, Tesk.icons.make(iconName), el("span", { text }));
  }

  function card(row) {
    const text = asText(row.formatted_text);
    const appName = asText(row.app_name);
    const modeLabel = format.mode(row.mode);
    const created = asText(row.created_at);
    // English is the usual case and older rows have none: only another language shows.
    const language = asText(row.language);
    const languageLabel = language && language !== "en" ? Tesk.languages.name(language) : "";

    const time = el("time", { class: "meta-time", text: format.relativeTime(created), attrs: { title: created } });
    time.dataset.time = created;
    const meta = el("div", { class: "card-meta" },
      appName ? metaItem("app", appName, "meta-app") : null,
      modeLabel ? el("span", { class: "chip", text: modeLabel }) : null,
      languageLabel ? metaItem("globe", languageLabel, "meta-language") : null,
      metaItem("clock", format.duration(row.duration_seconds)),
      time);

    const copy = el("button", { class: "icon-button", attrs: { "aria-label": "Copy transcript", title: "Copy" } }, Tesk.icons.make("copy"));
    copy.addEventListener("click", () => {
      Tesk.bridge.post("copy", { text });
      copy.classList.add("done");
      copy.replaceChildren(Tesk.icons.make("check"));
      setTimeout(() => { copy.classList.remove("done"); copy.replaceChildren(Tesk.icons.make("copy")); }, 1500);
    });
    const remove = el("button", { class: "icon-button", attrs: { "aria-label": "Delete transcript", title: "Delete" } }, Tesk.icons.make("trash"));
    remove.addEventListener("click", () => deleteRow(row.id, item));

    const item = el("li", { class: "card" },
      el("p", { class: "card-text", text, attrs: { dir: "auto" } }),
      el("div", { class: "card-footer" }, meta, el("div", { class: "card-actions" }, copy, remove)));
    return item;
  }

  function errorCard(entry) {
    const close = el("button", { class: "icon-button", attrs: { "aria-label": "Dismiss" } }, Tesk.icons.make("x"));
    close.addEventListener("click", () => {
      errorEntries = errorEntries.filter((other) => other !== entry);
      renderErrors();
    });
    const time = el("time", { class: "meta-time", text: format.relativeTime(entry.created_at), attrs: { title: entry.created_at } });
    time.dataset.time = entry.created_at;
    return el("li", { class: "card card-error", attrs: { role: "alert" } },
      el("span", { class: "card-error-icon" }, Tesk.icons.make("alert")),
      el("p", { class: "card-text", text: entry.message, attrs: { dir: "auto" } }),
      time, close);
  }

  // ---- rendering --------------------------------------------------------

  function renderErrors() {
    const list = byId("transcripts");
    for (const node of [...list.querySelectorAll(":scope > .card-error")]) node.remove();
    const first = list.firstChild;
    for (const entry of errorEntries) list.insertBefore(errorCard(entry), first);
  }

  function appendPage() {
    const list = byId("transcripts");
    const source = currentList();
    const end = Math.min(source.length, shown + PAGE_SIZE);
    const fragment = document.createDocumentFragment();
    for (let i = shown; i < end; i += 1) fragment.append(card(source[i]));
    const sentinel = byId("transcripts-more");
    if (sentinel) sentinel.remove();
    list.append(fragment);
    shown = end;
    if (shown < source.length) {
      const more = el("li", { class: "list-more", attrs: { id: "transcripts-more" } },
        el("button", { class: "button button-quiet", text: `Show more (${format.count(source.length - shown)} left)` }));
      more.querySelector("button").addEventListener("click", appendPage);
      list.append(more);
      if (observer) observer.observe(more);
    }
  }

  function render() {
    const list = byId("transcripts");
    clear(list);
    shown = 0;
    renderErrors();
    appendPage();

    const source = currentList();
    const searching = results !== null;
    byId("list-caption").textContent = searching
      ? `${format.count(source.length)} ${source.length === 1 ? "result" : "results"} for “${query.trim()}”`
      : "";
    byId("list-caption").hidden = !searching;
    byId("history-empty").hidden = source.length > 0 || !loaded;
    byId("history-empty-title").textContent = searching ? "No matches" : "No transcripts yet";
    byId("history-empty-text").textContent = searching
      ? "Nothing in your history matches this search. Try fewer or different words."
      : Tesk.hotkey.instruction("history");
    byId("clear-all-button").disabled = rows.length === 0;
    Tesk.exporter.setResultsAvailable(searching && source.length > 0);
  }

  function refreshTimes() {
    for (const node of document.querySelectorAll("#transcripts time[data-time]")) {
      node.textContent = format.relativeTime(node.dataset.time);
    }
  }

  // ---- actions ----------------------------------------------------------

  function deleteRow(id, item) {
    const sameId = (row) => row.id === id;
    rows = rows.filter((row) => !sameId(row));
    if (results) results = results.filter((row) => !sameId(row));
    if (item && item.isConnected) {
      item.remove();
      shown = Math.max(0, shown - 1);
    }
    if (id !== undefined && id !== null && id !== 0) Tesk.bridge.post("delete_transcript", { id });
    Tesk.bridge.post("get_stats");
    byId("history-empty").hidden = currentList().length > 0;
    byId("clear-all-button").disabled = rows.length === 0;
  }

  async function clearAll() {
    const confirmed = await Tesk.dialogs.confirm({
      title: "Delete every transcript?",
      text: `All ${format.count(rows.length)} transcripts in your history are deleted from this computer. This cannot be undone.`,
      confirmLabel: "Delete all",
    });
    if (!confirmed) return;
    Tesk.bridge.post("clear_all");
    rows = [];
    results = results ? [] : null;
    render();
    Tesk.bridge.post("get_stats");
  }

  function onSearchInput() {
    query = byId("search-input").value;
    clearTimeout(searchTimer);
    if (!isSearching()) {
      // Back to the history at once; the native side answers a blank query
      // with the fresh history.
      results = null;
      render();
    }
    searchTimer = setTimeout(() => {
      searchTimer = null;
      Tesk.bridge.post("search_history", { query });
    }, SEARCH_DELAY_MS);
  }

  function focusSearch() {
    const input = byId("search-input");
    input.focus();
    input.select();
  }

  // ---- calls from the native side --------------------------------------

  function loadHistory(value) {
    loaded = true;
    rows = asRows(value);
    if (!isSearching()) results = null;
    render();
  }

  function showResults(value) {
    if (!isSearching()) return;  // the search was cleared before its answer came
    results = asRows(value);
    render();
  }

  function loadStats(value) {
    const stats = asObject(value) || {};
    byId("stat-count").textContent = format.count(stats.count);
    byId("stat-words").textContent = format.count(stats.total_words);
    byId("stat-duration").textContent = format.shortDuration(stats.total_duration);
    byId("stat-saved").textContent = format.timeSaved(stats.total_words, stats.total_duration);
  }

  function addTranscript(text, isError, seconds, id, appName, mode, language) {
    if (isError === true) {
      errorEntries = [{ message: asText(text), created_at: nowStamp() }, ...errorEntries].slice(0, MAX_ERROR_ENTRIES);
      renderErrors();
      return;
    }
    const row = {
      id, formatted_text: asText(text), app_name: asText(appName), mode: asText(mode),
      word_count: wordCount(text), duration_seconds: Number(seconds) || 0, created_at: nowStamp(),
      language: asText(language),
    };
    rows = [row, ...rows];
    errorEntries = [];
    if (!isSearching()) render();
    Tesk.bridge.post("get_stats");
  }

  function init() {
    byId("search-input").addEventListener("input", onSearchInput);
    byId("search-input").addEventListener("keydown", (event) => {
      if (event.key === "Escape" && byId("search-input").value !== "") {
        event.preventDefault();
        byId("search-input").value = "";
        onSearchInput();
      }
    });
    byId("clear-all-button").addEventListener("click", clearAll);
    byId("upload-button").addEventListener("click", () => Tesk.bridge.post("upload_audio_file"));
    if ("IntersectionObserver" in window) {
      observer = new IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) appendPage();
      }, { root: document.querySelector(".content") });
    }
    setInterval(refreshTimes, 60000);
    render();
  }

  return { init, render, focusSearch, loadHistory, showResults, loadStats, addTranscript, results: () => results };
})();
