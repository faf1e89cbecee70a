// Account: sign in through the browser, the signed-in e-mail, sign out.
"use strict";

Tesk.account = (() => {
  const { byId, asText, asObject } = Tesk.dom;
  let waiting = false;

  function setWaiting(on) {
    waiting = on;
    byId("account-waiting").hidden = !on;
    byId("account-signed-out-text").hidden = on;
    byId("sign-in").disabled = on;
    byId("sign-in").textContent = on ? "Waiting for browser…" : "Sign in";
  }

  function setError(message) {
    byId("account-error").textContent = message;
    byId("account-error").hidden = !message;
  }

  function stateChanged(value) {
    const state = asObject(value) || {};
    const signedIn = state.authenticated === true;
    const email = asText(state.email);
    byId("account-signed-in").hidden = !signedIn;
    byId("account-signed-out").hidden = signedIn;
    byId("account-email").textContent = email || "Signed in";
    byId("account-initial").textContent = email ? [...email][0].toUpperCase() : "?";
    if (signedIn) {
      setWaiting(false);
      setError("");
    }
  }

  function succeeded() {
    setWaiting(false);
    setError("");
    Tesk.banners.show({ variant: "success", title: "Signed in", autoHide: 3000 });
  }

  function failed(message) {
    setWaiting(false);
    setError(asText(message) || "Sign-in failed. Please try again.");
  }

  function init() {
    byId("sign-in").addEventListener("click", () => {
      if (waiting) return;
      setError("");
      setWaiting(true);
      Tesk.bridge.post("open_auth_login");
    });
    byId("sign-out").addEventListener("click", () => Tesk.bridge.post("logout"));
    stateChanged({ authenticated: false, email: null });
  }

  return { init, stateChanged, succeeded, failed };
})();
