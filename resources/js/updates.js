// The update notice above every screen, and the release notes shown once
// after an update. Notes are plain text: line breaks kept, nothing rendered.
"use strict";

Tesk.updates = (() => {
  const { byId, asText, asObject } = Tesk.dom;

  function showUpdate(value) {
    const info = asObject(value) || {};
    const version = asText(info.version);
    if (!version) return;
    byId("update-title").textContent = `Tesk ${version} is available`;
    byId("update-notes").textContent = asText(info.notes);
    byId("update-notes").hidden = asText(info.notes).trim() === "";
    // Three ways to the new version: apt brings it (a repository is set up),
    // Tesk installs it (a tree of its own), or the user fetches it from the
    // download page (a .deb installed by hand, a tree made by cmake --install).
    const managed = info.isHomebrew === true;
    const installable = !managed && info.canInstall === true;
    byId("update-install").hidden = !installable;
    byId("update-download").hidden = managed || installable;
    byId("update-package-manager").hidden = !managed;
    byId("update-install").disabled = false;
    byId("update-install").textContent = "Install and restart";
    byId("update-banner").hidden = false;
  }

  function showWhatsNew(value) {
    const info = asObject(value) || {};
    byId("whats-new-title").textContent = asText(info.version) ? `What's new in Tesk ${asText(info.version)}` : "What's new in Tesk";
    byId("whats-new-notes").textContent = asText(info.notes);
    const dialog = byId("whats-new-dialog");
    Tesk.dialogs.open(dialog, { onEnter: () => Tesk.dialogs.close(dialog) });
  }

  function init() {
    byId("update-install").addEventListener("click", () => {
      byId("update-install").disabled = true;
      byId("update-install").textContent = "Installing…";
      Tesk.bridge.post("install_update");
    });
    byId("update-download").addEventListener("click", () => Tesk.bridge.post("open_download_page"));
    byId("update-dismiss").addEventListener("click", () => { byId("update-banner").hidden = true; });
    byId("whats-new-close").addEventListener("click", () => Tesk.dialogs.close(byId("whats-new-dialog")));
  }

  return { init, showUpdate, showWhatsNew };
})();
