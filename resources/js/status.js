// The status line under the navigation: what Tesk is doing right now, and
// the Stop button while it records, and Try again when the speech model
// could not be loaded (offline, host refused).
"use strict";

Tesk.status = (() => {
  const { byId, asText } = Tesk.dom;
  // Texts the native side sends with the "ready" state after something failed.
  const MODEL_ERROR = "Model error";
  const ERROR_TEXTS = new Set(["Error occurred", MODEL_ERROR, "Microphone unavailable"]);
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
    byId("retry-model-button").hidden = label !== MODEL_ERROR;
  }

  function init() {
    byId("status-text").textContent = "Ready";
    byId("stop-button").addEventListener("click", () => Tesk.bridge.post("stop_recording"));
    byId("retry-model-button").addEventListener("click", () => Tesk.bridge.post("retry_model"));
  }

  return { init, set };
})();
