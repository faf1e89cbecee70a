// Settings: every control shows the settings the native side sent and saves
// its own key through "save_settings"; autocorrect, the hotkey and the
// microphone have actions of their own.
"use strict";

Tesk.settings = (() => {
  const { byId, el, clear, asText } = Tesk.dom;

  const MODELS = [
    ["tiny.en", "Tiny · English only · fastest"],
    ["base.en", "Base · English only · recommended"],
    ["small.en", "Small · English only"],
    ["medium.en", "Medium · English only · slow"],
    ["tiny", "Tiny · multilingual"],
    ["base", "Base · multilingual"],
    ["small", "Small · multilingual"],
    ["medium", "Medium · multilingual"],
    ["turbo", "Turbo · multilingual"],
    ["large-v3", "Large v3 · multilingual · slowest"],
  ];
  const FORMAT_HELP = {
    verbatim: "Exactly what Whisper heard, nothing rewritten. Works without a language model.",
    clean: "A language model fixes punctuation, filler words and slips.",
    smart: "Clean, plus wording that suits the app in front and your corrections.",
  };
  const HOTKEY_MODE_HELP = {
    hold: "Hold the hotkey while you speak; letting go transcribes.",
    toggle: "Press the hotkey once to start and once more to stop.",
  };
  const AUTOCORRECT_HELP = {
    accurate: "Fixes only near-certain typos.",
    balanced: "Fixes common typos without second-guessing you.",
    aggressive: "Also fixes words that are further off. May change a rare word.",
  };
  // Page-owned keys: the microphone choice, restored at every start.
  const MIC_NAME_KEY = "_mic_device_name";
  const MIC_GAIN_KEY = "_mic_gain";

  let settings = {};
  let devices = [];
  let restoredMic = false;

  function save(changes) {
    Object.assign(settings, changes);
    Tesk.bridge.post("save_settings", { settings: changes });
  }

  // ---- segmented controls (radio groups with arrow keys) ----------------

  function setSegment(group, value) {
    for (const button of group.querySelectorAll("[role='radio']")) {
      const on = button.dataset.value === value;
      button.setAttribute("aria-checked", String(on));
      button.tabIndex = on ? 0 : -1;
    }
    if (!group.querySelector("[aria-checked='true']")) group.querySelector("[role='radio']").tabIndex = 0;
  }

  function wireSegments(group, onChoose) {
    const buttons = [...group.querySelectorAll("[role='radio']")];
    buttons.forEach((button, index) => {
      button.addEventListener("click", () => onChoose(button.dataset.value));
      button.addEventListener("keydown", (event) => {
        const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
        if (!step) return;
        event.preventDefault();
        const next = buttons[(index + step + buttons.length) % buttons.length];
        next.focus();
        onChoose(next.dataset.value);
      });
    });
  }

  function chooseFormat(value) {
    setSegment(byId("format-mode"), value);
    byId("format-mode-help").textContent = FORMAT_HELP[value] || FORMAT_HELP.smart;
  }

  function chooseAutocorrectMode(value) {
    setSegment(byId("autocorrect-mode"), value);
    byId("autocorrect-mode-help").textContent = AUTOCORRECT_HELP[value] || AUTOCORRECT_HELP.balanced;
  }

  // ---- model -------------------------------------------------------------

  function renderModels(selected) {
    const select = byId("setting-model");
    clear(select);
    const names = MODELS.map(([name]) => name);
    for (const [name, label] of MODELS) select.append(el("option", { text: label, attrs: { value: name } }));
    if (selected && !names.includes(selected)) select.append(el("option", { text: selected, attrs: { value: selected } }));
    select.value = selected || "base.en";
  }

  // ---- language -----------------------------------------------------------

  const AUTO = "auto";
  const isEnglishOnly = (model) => model.endsWith(".en");
  const modelLabel = (model) => (MODELS.find(([name]) => name === model) || [model, model])[1].split(" · ").slice(0, 2).join(" · ");

  function chosenLanguage() {
    const language = asText(settings["setting-language"]);
    return language || "en";
  }

  function spokenLanguages() {
    const list = settings["setting-languages"];
    return Array.isArray(list) ? list.filter((code) => typeof code === "string" && code !== "") : [];
  }

  function renderLanguages() {
    const language = chosenLanguage();
    const select = byId("setting-language");
    clear(select);
    select.append(el("option", { text: "English", attrs: { value: "en" } }));
    select.append(el("option", { text: "Detect automatically", attrs: { value: AUTO } }));
    const group = el("optgroup", { attrs: { label: "One language" } });
    for (const [code, name] of Tesk.languages.others()) group.append(el("option", { text: name, attrs: { value: code } }));
    select.append(group);
    if (language !== AUTO && !Tesk.languages.known(language)) select.append(el("option", { text: language, attrs: { value: language } }));
    select.value = language;
    byId("language-help").textContent = language === AUTO
      ? "Each dictation is transcribed in the language you speak, never translated. A short dictation can be taken for another language: if you dictate in one language, choose it."
      : `Dictation is transcribed in ${Tesk.languages.name(language)}, never translated.`;

    const spoken = spokenLanguages();
    byId("languages-row").hidden = language !== AUTO;
    const list = byId("languages-list");
    clear(list);
    for (const code of spoken) {
      const name = Tesk.languages.name(code);
      const remove = el("button", { class: "chip-remove", attrs: { "aria-label": `Remove ${name}` } }, Tesk.icons.make("x"));
      remove.addEventListener("click", () => {
        save({ "setting-languages": spoken.filter((other) => other !== code) });
        renderLanguages();
        byId("languages-add").focus();
      });
      list.append(el("li", { class: "chip chip-term" }, el("span", { class: "chip-label", text: name }), remove));
    }
    const add = byId("languages-add");
    clear(add);
    add.append(el("option", { text: "Add a language…", attrs: { value: "" } }));
    for (const [code, name] of Tesk.languages.LIST.filter(([code]) => !spoken.includes(code))
      .sort((a, b) => a[1].localeCompare(b[1], "en"))) {
      add.append(el("option", { text: name, attrs: { value: code } }));
    }
    add.value = "";
    renderLanguageModelNotice();
  }

  // An English-only model with another language: never English instead,
  // but the multilingual model of the same size, one click away.
  function renderLanguageModelNotice() {
    const model = asText(settings["setting-model"]) || "base.en";
    const language = chosenLanguage();
    const mismatch = isEnglishOnly(model) && language !== "en";
    byId("language-model-notice").hidden = !mismatch;
    if (!mismatch) return;
    const multilingual = model.slice(0, -".en".length);
    const wanted = language === AUTO ? "detect the language" : `transcribe ${Tesk.languages.name(language)}`;
    byId("language-model-text").textContent =
      `The model ${modelLabel(model)} cannot ${wanted}: dictation fails until you choose a multilingual model.`;
    const button = byId("language-model-switch");
    button.textContent = `Use ${modelLabel(multilingual)}`;
    button.dataset.model = multilingual;
  }

  function chooseLanguage(value) {
    save({ "setting-language": value });
    renderLanguages();
  }

  // ---- microphone ---------------------------------------------------------

  function renderDevices() {
    const select = byId("mic-device");
    const chosen = select.value;
    clear(select);
    select.append(el("option", { text: "System default", attrs: { value: "" } }));
    for (const device of devices) select.append(el("option", { text: device.name, attrs: { value: String(device.id) } }));
    const stillThere = devices.some((device) => String(device.id) === chosen);
    select.value = stillThere ? chosen : "";
    if (!restoredMic) return;
    // The chosen microphone was unplugged: record from the default meanwhile.
    if (chosen !== "" && !stillThere) Tesk.bridge.post("set_mic", { device: null });
    // It is back, perhaps under another index: the name is what the user chose.
    const name = settings[MIC_NAME_KEY];
    const back = select.value === "" && typeof name === "string" && name ? devices.find((d) => d.name === name) : null;
    if (back) {
      select.value = String(back.id);
      Tesk.bridge.post("set_mic", { device: back.id });
    }
  }

  // The device index can change between starts; the name is what the user chose.
  function restoreMicrophone() {
    if (restoredMic || !("_onboarding_completed" in settings)) return;
    restoredMic = true;
    const name = settings[MIC_NAME_KEY];
    const device = typeof name === "string" && name ? devices.find((d) => d.name === name) : null;
    if (device) {
      byId("mic-device").value = String(device.id);
      Tesk.bridge.post("set_mic", { device: device.id });
    }
    const gain = Number(settings[MIC_GAIN_KEY]);
    if (Number.isFinite(gain) && gain !== 1) {
      showGain(gain);
      Tesk.bridge.post("set_mic_gain", { gain });
    }
  }

  function showGain(gain) {
    const clamped = Math.min(5, Math.max(0, gain));
    byId("mic-gain").value = String(clamped);
    byId("mic-gain-value").textContent = `${clamped.toFixed(1)}×`;
  }

  function setLevel(level) {
    const rms = Number(level);
    // RMS on a decibel scale from -60 dBFS (empty) to 0 dBFS (full).
    const db = rms > 0 ? 20 * Math.log10(rms) : -60;
    const percent = Math.round(Math.min(1, Math.max(0, (db + 60) / 60)) * 100);
    byId("level-fill").style.width = `${percent}%`;
    byId("level-fill").parentElement.setAttribute("aria-valuenow", String(percent));
  }

  // ---- from the native side --------------------------------------------

  function load(value) {
    if (!value || typeof value !== "object" || Array.isArray(value)) return;
    settings = { ...value };
    renderModels(asText(settings["setting-model"]));
    renderLanguages();
    chooseFormat(asText(settings["setting-format-mode"]) || "smart");
    for (const input of document.querySelectorAll("input.switch[data-setting]")) {
      input.checked = settings[input.dataset.setting] === true;
    }
    chooseHotkeyMode(asText(settings["setting-hotkey-mode"]) === "toggle" ? "toggle" : "hold");
    if (settings["setting-hotkey"] && typeof settings["setting-hotkey"] === "object") {
      window._currentHotkey = settings["setting-hotkey"];
      Tesk.hotkey.render();
    }
    restoreMicrophone();
  }

  function setDevices(value) {
    devices = (Array.isArray(value) ? value : [])
      .filter((device) => device && Number.isInteger(device.id))
      .map((device) => ({ id: device.id, name: asText(device.name) || `Input ${device.id}` }));
    renderDevices();
    restoreMicrophone();
  }

  function chooseHotkeyMode(mode) {
    setSegment(byId("hotkey-mode"), mode);
    byId("hotkey-mode-help").textContent = HOTKEY_MODE_HELP[mode];
    Tesk.hotkey.setMode(mode);
  }

  // `passwordFieldsKnown` false: the running engine cannot tell password
  // fields apart (no accessibility bus), which the user should know.
  function setAutocorrectState(running, mode, passwordFieldsKnown) {
    byId("autocorrect-enabled").checked = running === true;
    chooseAutocorrectMode(typeof mode === "string" ? mode : "balanced");
    byId("autocorrect-password-notice").hidden = !(running === true && passwordFieldsKnown === false);
  }

  function setVersion(version) {
    byId("app-version").textContent = asText(version) ? `version ${asText(version)}` : "";
  }

  // ---- screen visibility: the level meter's monitor runs only while shown --

  function onShow() {
    Tesk.bridge.post("start_mic_monitor");
  }

  function onHide() {
    Tesk.bridge.post("stop_mic_monitor");
    setLevel(0);
  }

  function init() {
    renderModels("base.en");
    renderDevices();
    chooseFormat("smart");
    chooseAutocorrectMode("balanced");
    renderLanguages();
    byId("setting-model").addEventListener("change", (event) => {
      save({ "setting-model": event.target.value });
      renderLanguageModelNotice();
    });
    byId("setting-language").addEventListener("change", (event) => chooseLanguage(event.target.value));
    byId("languages-add").addEventListener("change", (event) => {
      const code = event.target.value;
      if (code) save({ "setting-languages": [...spokenLanguages(), code] });
      renderLanguages();
      byId("languages-add").focus();
    });
    byId("language-model-switch").addEventListener("click", (event) => {
      const model = event.target.dataset.model;
      save({ "setting-model": model });
      renderModels(model);
      renderLanguageModelNotice();
    });
    wireSegments(byId("format-mode"), (value) => {
      chooseFormat(value);
      save({ "setting-format-mode": value });
    });
    for (const input of document.querySelectorAll("input.switch[data-setting]")) {
      input.addEventListener("change", () => save({ [input.dataset.setting]: input.checked }));
    }
    byId("autocorrect-enabled").addEventListener("change", (event) => {
      Tesk.bridge.post("toggle_autocorrect", { enabled: event.target.checked });
    });
    wireSegments(byId("hotkey-mode"), (value) => {
      chooseHotkeyMode(value);
      save({ "setting-hotkey-mode": value });
    });
    wireSegments(byId("autocorrect-mode"), (value) => {
      chooseAutocorrectMode(value);
      Tesk.bridge.post("set_autocorrect_mode", { mode: value });
    });
    byId("mic-device").addEventListener("change", (event) => {
      const id = event.target.value === "" ? null : Number(event.target.value);
      const device = devices.find((d) => d.id === id);
      Tesk.bridge.post("set_mic", { device: id });
      save({ [MIC_NAME_KEY]: device ? device.name : "" });
    });
    byId("mic-gain").addEventListener("input", (event) => {
      const gain = Number(event.target.value);
      showGain(gain);
      Tesk.bridge.post("set_mic_gain", { gain });
    });
    byId("mic-gain").addEventListener("change", (event) => save({ [MIC_GAIN_KEY]: Number(event.target.value) }));
    byId("check-update").addEventListener("click", () => {
      const button = byId("check-update");
      button.disabled = true;
      button.textContent = "Checking…";
      Tesk.bridge.post("check_for_update");
      setTimeout(() => { button.disabled = false; button.textContent = "Check for updates"; }, 4000);
    });
    byId("show-onboarding").addEventListener("click", () => Tesk.onboarding.show());
    byId("quit-app").addEventListener("click", () => Tesk.bridge.post("quit"));
    setLevel(0);
  }

  return { init, load, setDevices, setAutocorrectState, setVersion, setLevel, onShow, onHide };
})();
