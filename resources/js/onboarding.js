// First run: a short guide that checks the microphone and whether Tesk can
// use the keyboard (an X11 session), then tells the native side it is done.
"use strict";

Tesk.onboarding = (() => {
  const { byId } = Tesk.dom;
  const LAST_STEP = 3;
  let step = 0;

  const dialog = () => byId("onboarding");

  function showStep(next) {
    step = Math.max(0, Math.min(LAST_STEP, next));
    for (const node of dialog().querySelectorAll(".onboarding-step")) node.hidden = Number(node.dataset.step) !== step;
    for (const node of dialog().querySelectorAll(".steps li")) {
      const index = Number(node.dataset.step);
      node.classList.toggle("current", index === step);
      node.classList.toggle("done", index < step);
      if (index === step) node.setAttribute("aria-current", "step"); else node.removeAttribute("aria-current");
    }
    byId("onboarding-back").hidden = step === 0;
    byId("onboarding-next").textContent = step === LAST_STEP ? "Start using Tesk" : "Continue";
    byId("onboarding-next").focus();
  }

  function setCheck(id, result, okText, missingText) {
    const node = byId(id);
    node.dataset.result = result === true ? "ok" : "missing";
    byId(`${id}-text`).textContent = result === true ? okText : missingText;
    byId(`${id}-help`).hidden = result === true;
  }

  function micResult(granted) {
    setCheck("check-mic", granted, "Microphone works", "No microphone could be opened");
    byId("check-mic-button").disabled = false;
    byId("check-mic-button").textContent = "Test again";
  }

  function keysResult(granted) {
    setCheck("check-keys", granted, "Global keys and pasting are available", "Global keys and pasting are not available");
  }

  function permissionsStatus(microphone, keyboard) {
    if (microphone === true) micResult(true);
    keysResult(keyboard);
  }

  function show() {
    showStep(0);
    Tesk.dialogs.open(dialog(), { initialFocus: () => byId("onboarding-next") });
    Tesk.bridge.post("check_permissions");
  }

  function dismiss() {
    Tesk.dialogs.close(dialog());
  }

  function init() {
    byId("onboarding-next").addEventListener("click", () => {
      if (step === LAST_STEP) Tesk.bridge.post("complete_onboarding");
      else showStep(step + 1);
    });
    byId("onboarding-back").addEventListener("click", () => showStep(step - 1));
    byId("check-mic-button").addEventListener("click", () => {
      byId("check-mic-button").disabled = true;
      byId("check-mic-text").textContent = "Opening the microphone…";
      Tesk.bridge.post("request_mic_permission");
    });
    byId("check-keys-button").addEventListener("click", () => Tesk.bridge.post("request_accessibility_permission"));
  }

  return { init, show, dismiss, micResult, keysResult, permissionsStatus };
})();
