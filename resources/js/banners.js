// Toast banners in the corner: a title, an optional description and icon,
// hidden after autoHide milliseconds or when closed.
"use strict";

Tesk.banners = (() => {
  const { byId, el, asText, asObject } = Tesk.dom;
  const MAX_VISIBLE = 4;
  const MAX_AUTO_HIDE_MS = 60000;

  function show(options) {
    const banner = asObject(options) || {};
    const variant = banner.variant === "success" ? "success" : "warning";
    const icon = Tesk.icons.fromTrustedMarkup(banner.icon) || Tesk.icons.make(variant === "success" ? "check" : "alert");
    const description = asText(banner.description);
    const node = el("div", { class: `banner banner-${variant}`, attrs: { role: variant === "warning" ? "alert" : "status" } },
      el("span", { class: "banner-icon" }, icon),
      el("div", { class: "banner-body" },
        el("strong", { class: "banner-title", text: asText(banner.title) || (variant === "success" ? "Done" : "Something went wrong") }),
        description ? el("p", { class: "banner-description", text: description }) : null),
      el("button", { class: "icon-button banner-close", attrs: { "aria-label": "Close" } }, Tesk.icons.make("x")));
    node.querySelector(".banner-close").addEventListener("click", () => node.remove());

    const container = byId("banners");
    container.append(node);
    while (container.children.length > MAX_VISIBLE) container.firstElementChild.remove();

    const autoHide = Number(banner.autoHide);
    if (Number.isFinite(autoHide) && autoHide > 0) {
      setTimeout(() => node.remove(), Math.min(autoHide, MAX_AUTO_HIDE_MS));
    }
    return node;
  }

  return { show };
})();
