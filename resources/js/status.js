// The status line under the navigation: what Tesk is doing right now, and
// the Stop button while it records.
"use strict";

Tesk.status = (() => {
  const { byId, asText } = Tesk.dom;
  // Texts the native side sends with the "ready" state after something failed.
  const ERROR_TEXTS = new Set(["Error occurred", "Model error", "Microphone unavailable"]);
  const STATES = new Set(["recording", "processing", "ready"]);
  let current = "idle";

  function set(state, text) {
    const known = STATES.has(state) ? state : "ready";
    const label = asText(text) || (known === "recording" ? "Recording…" : known === "processing" ? "Working…" : "Ready");
    current = known === "ready" && ERROR_TEXTS.has(label) ? "error" : known;
    const node = byId("status");
    node.dataset.state = current;
    byId("status-text").textContent = label;
    node.title = label;
    byId("stop-button").hidden = current !== "recording";
  }

  function init() {
    byId("status-text").textContent = "Ready";
    byId("stop-button").addEventListener("click", () => Tesk.bridge.post("stop_recording"));
  }

  return { init, set };
})();
