// Vocabulary: spoken-form corrections (spoken → written) and the boost
// terms, edited as chips and always saved as the whole list.
"use strict";

Tesk.vocabulary = (() => {
  const { byId, el, clear, asText, asObject } = Tesk.dom;
  const MAX_LENGTH = 200;  // what the vocabulary store accepts, before trimming

  let corrections = {};
  let terms = [];
  let pendingCorrection = null;  // the spoken form last sent, until it shows up

  function problem(text, what) {
    if (text.trim() === "") return `Enter the ${what}.`;
    if ([...text].length > MAX_LENGTH) return `The ${what} must be under ${MAX_LENGTH} characters.`;
    if (/[\r\n]/.test(text)) return `The ${what} cannot contain line breaks.`;
    return null;
  }

  function showError(id, message) {
    const node = byId(id);
    node.textContent = message || "";
    node.hidden = !message;
  }

  // ---- corrections ------------------------------------------------------

  function renderCorrections() {
    const body = byId("corrections-body");
    clear(body);
    const entries = Object.entries(corrections);
    for (const [spoken, written] of entries) {
      const remove = el("button", { class: "icon-button", attrs: { "aria-label": `Remove correction ${spoken}`, title: "Remove" } }, Tesk.icons.make("x"));
      remove.addEventListener("click", () => Tesk.bridge.post("remove_correction", { wrong: spoken }));
      body.append(el("tr", {},
        el("td", { text: spoken, attrs: { dir: "auto" } }),
        el("td", { class: "written", text: asText(written), attrs: { dir: "auto" } }),
        el("td", { class: "cell-action" }, remove)));
    }
    byId("corrections-empty").hidden = entries.length > 0;
    byId("corrections-body").closest("table").hidden = entries.length === 0;
  }

  function addCorrection(event) {
    event.preventDefault();
    const wrong = byId("correction-wrong").value;
    const right = byId("correction-right").value;
    const message = problem(wrong, "spoken form") || problem(right, "written form");
    showError("correction-error", message);
    if (message) {
      byId(problem(wrong, "spoken form") ? "correction-wrong" : "correction-right").focus();
      return;
    }
    pendingCorrection = wrong.trim().toLowerCase();
    Tesk.bridge.post("add_correction", { wrong, right });
  }

  // ---- boost terms ------------------------------------------------------

  function saveTerms(next) {
    Tesk.bridge.post("save_boost_terms", { terms: next });
  }

  function termProblem(term, index) {
    const message = problem(term, "term");
    if (message) return message;
    const trimmed = term.trim();
    if (terms.some((other, i) => i !== index && other === trimmed)) return `“${trimmed}” is already in the list.`;
    return null;
  }

  function editChip(chip, index) {
    const input = el("input", { class: "chip-editor", attrs: { "aria-label": `Edit term ${terms[index]}`, maxlength: "400" } });
    input.value = terms[index];
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const value = input.value;
      if (commit && value.trim() !== terms[index]) {
        const message = termProblem(value, index);
        showError("boost-error", message);
        if (!message) {
          const next = [...terms];
          next[index] = value.trim();
          saveTerms(next);
          return;
        }
      }
      renderTerms();
    };
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") { event.preventDefault(); finish(true); }
      if (event.key === "Escape") { event.preventDefault(); event.stopPropagation(); finish(false); }
    });
    input.addEventListener("blur", () => finish(true));
    chip.replaceWith(input);
    input.focus();
    input.select();
  }

  function renderTerms() {
    const container = byId("boost-chips");
    clear(container);
    terms.forEach((term, index) => {
      const label = el("button", { class: "chip-label", text: term, attrs: { title: "Edit", dir: "auto" } });
      const remove = el("button", { class: "chip-remove", attrs: { "aria-label": `Remove term ${term}` } }, Tesk.icons.make("x"));
      const chip = el("span", { class: "chip chip-term", attrs: { role: "listitem" } }, label, remove);
      label.addEventListener("click", () => editChip(chip, index));
      remove.addEventListener("click", () => saveTerms(terms.filter((_, i) => i !== index)));
      container.append(chip);
    });
    if (terms.length === 0) container.append(el("span", { class: "empty-inline", text: "No boost terms. Add names and jargon you use." }));
  }

  function addTerm(event) {
    event.preventDefault();
    const input = byId("boost-input");
    const message = termProblem(input.value, -1);
    showError("boost-error", message);
    if (message) return;
    saveTerms([...terms, input.value.trim()]);
    input.value = "";
  }

  // ---- from the native side --------------------------------------------

  function load(value) {
    const vocab = asObject(value) || {};
    const map = vocab.corrections && typeof vocab.corrections === "object" && !Array.isArray(vocab.corrections) ? vocab.corrections : {};
    corrections = {};
    for (const [spoken, written] of Object.entries(map)) corrections[spoken] = asText(written);
    terms = Array.isArray(vocab.boost_terms) ? vocab.boost_terms.filter((term) => typeof term === "string") : [];
    if (pendingCorrection !== null && Object.prototype.hasOwnProperty.call(corrections, pendingCorrection)) {
      byId("correction-wrong").value = "";
      byId("correction-right").value = "";
      showError("correction-error", "");
      pendingCorrection = null;
    }
    renderCorrections();
    renderTerms();
  }

  function init() {
    byId("correction-form").addEventListener("submit", addCorrection);
    byId("boost-form").addEventListener("submit", addTerm);
    renderCorrections();
    renderTerms();
  }

  return { init, load };
})();
