// In-page modal dialogs: one shown at a time over a backdrop, later ones
// stacked on earlier ones. Focus stays inside the dialog; Escape and Enter
// do what each dialog says; focus returns where it was when the last closes.
"use strict";

Tesk.dialogs = (() => {
  const { byId } = Tesk.dom;
  const stack = [];  // {dialog, options, returnFocus}
  let backdrop = null;

  function top() {
    return stack.length ? stack[stack.length - 1] : null;
  }

  function focusables(dialog) {
    return [...dialog.querySelectorAll("button, input, select, textarea, [tabindex]:not([tabindex='-1'])")]
      .filter((node) => !node.disabled && !node.closest("[hidden]"));
  }

  function open(dialog, options = {}) {
    if (stack.some((entry) => entry.dialog === dialog)) return;
    const current = top();
    if (current) current.dialog.hidden = true;
    stack.push({ dialog, options, returnFocus: document.activeElement });
    backdrop.hidden = false;
    dialog.hidden = false;
    const target = options.initialFocus ? options.initialFocus() : focusables(dialog)[0];
    if (target) target.focus();
  }

  function close(dialog) {
    const index = stack.findIndex((entry) => entry.dialog === dialog);
    if (index < 0) return;
    const [entry] = stack.splice(index, 1);
    dialog.hidden = true;
    const current = top();
    if (current) {
      current.dialog.hidden = false;
      const target = focusables(current.dialog)[0];
      if (target) target.focus();
    } else {
      backdrop.hidden = true;
      if (entry.returnFocus && document.contains(entry.returnFocus)) entry.returnFocus.focus();
    }
  }

  function anyOpen() {
    return stack.length > 0;
  }

  function onKeyDown(event) {
    const current = top();
    if (!current) return;
    const { dialog, options } = current;
    if (options.captureKeys && options.captureKeys(event)) return;
    if (event.key === "Escape") {
      event.preventDefault();
      if (options.onEscape) options.onEscape(); else close(dialog);
    } else if (event.key === "Enter" && options.onEnter && !(event.target instanceof HTMLButtonElement)) {
      event.preventDefault();
      options.onEnter();
    } else if (event.key === "Tab") {
      const nodes = focusables(dialog);
      if (nodes.length === 0) return;
      const first = nodes[0];
      const last = nodes[nodes.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      } else if (!dialog.contains(document.activeElement)) {
        event.preventDefault();
        first.focus();
      }
    }
  }

  // A question with a destructive answer; resolves true when confirmed.
  function confirm({ title, text, confirmLabel }) {
    const dialog = byId("confirm-dialog");
    byId("confirm-title").textContent = title;
    byId("confirm-text").textContent = text;
    const ok = byId("confirm-ok");
    ok.textContent = confirmLabel;
    return new Promise((resolve) => {
      const finish = (answer) => {
        ok.removeEventListener("click", onOk);
        byId("confirm-cancel").removeEventListener("click", onCancel);
        close(dialog);
        resolve(answer);
      };
      const onOk = () => finish(true);
      const onCancel = () => finish(false);
      ok.addEventListener("click", onOk);
      byId("confirm-cancel").addEventListener("click", onCancel);
      open(dialog, { onEscape: onCancel, onEnter: onOk, initialFocus: () => byId("confirm-cancel") });
    });
  }

  function init() {
    backdrop = byId("dialog-backdrop");
    document.addEventListener("keydown", onKeyDown, true);
  }

  return { init, open, close, anyOpen, confirm };
})();
