// Export: the whole history is written by the native side; search results
// are assembled here in the same forms as the command line's
// "tesk history export" (oldest first).
"use strict";

Tesk.exporter = (() => {
  const { byId, asText } = Tesk.dom;
  const FIELDS = ["id", "formatted_text", "app_name", "mode", "word_count", "duration_seconds", "created_at", "language"];
  const INTEGER_FIELDS = new Set(["id", "word_count"]);

  // Numbers as the native JSON writer prints them: whole fields as integers,
  // durations always with a fraction ("3.0").
  function number(value, integer) {
    const n = Number(value);
    if (!Number.isFinite(n)) return integer ? "0" : "0.0";
    if (integer) return String(Math.trunc(n));
    return Number.isInteger(n) ? `${n}.0` : String(n);
  }

  function rowJson(row) {
    const lines = FIELDS.map((field) => {
      const value = INTEGER_FIELDS.has(field) || field === "duration_seconds"
        ? number(row[field], INTEGER_FIELDS.has(field))
        : JSON.stringify(asText(row[field]));
      return `    ${JSON.stringify(field)}: ${value}`;
    });
    return `  {\n${lines.join(",\n")}\n  }`;
  }

  function oldestFirst(rows) {
    return [...rows].sort((a, b) => (Number(a.id) || 0) - (Number(b.id) || 0));
  }

  function content(rows, format) {
    const ordered = oldestFirst(rows);
    if (format === "json") {
      return ordered.length ? `[\n${ordered.map(rowJson).join(",\n")}\n]\n` : "[]\n";
    }
    return ordered
      .map((row) => {
        const language = asText(row.language) ? `  ${asText(row.language)}` : "";
        return `${asText(row.created_at)}  ${asText(row.app_name) || "-"}  ${asText(row.mode)}${language}\n${asText(row.formatted_text)}\n\n`;
      })
      .join("");
  }

  function run(format, scope) {
    if (scope === "results") {
      Tesk.bridge.post("export_transcripts", { content: content(Tesk.history.results() || [], format), format });
    } else {
      Tesk.bridge.post("export_history", { format });
    }
  }

  // ---- the Export menu --------------------------------------------------

  function menuItems() {
    return [...byId("export-menu").querySelectorAll(".menu-item:not([hidden])")];
  }

  function setMenuOpen(open) {
    byId("export-menu").hidden = !open;
    byId("export-button").setAttribute("aria-expanded", String(open));
    if (open) menuItems()[0].focus();
  }

  function setResultsAvailable(available) {
    for (const node of byId("export-menu").querySelectorAll("[data-scope='results'], [data-scope-results]")) {
      node.hidden = !available;
    }
  }

  function init() {
    const button = byId("export-button");
    const menu = byId("export-menu");
    button.addEventListener("click", () => setMenuOpen(menu.hidden));
    for (const item of menu.querySelectorAll(".menu-item")) {
      item.addEventListener("click", () => {
        setMenuOpen(false);
        button.focus();
        run(item.dataset.export, item.dataset.scope);
      });
    }
    menu.addEventListener("keydown", (event) => {
      const items = menuItems();
      const index = items.indexOf(document.activeElement);
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        items[(index + step + items.length) % items.length].focus();
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        setMenuOpen(false);
        button.focus();
      }
    });
    document.addEventListener("click", (event) => {
      if (!menu.hidden && !event.target.closest(".menu-anchor")) setMenuOpen(false);
    });
  }

  return { init, setResultsAvailable };
})();
