// The two tabs: sending to the PC, receiving from it.

import { $ } from "./page.mjs";
import { loadPcList } from "./receive.mjs";

const tabs = { send: $("tab-send"), receive: $("tab-receive") };
export const panels = { send: $("panel-send"), receive: $("panel-receive") };
function showTab(name) {
  for (const key of Object.keys(tabs)) {
    const on = key === name;
    tabs[key].setAttribute("aria-selected", on ? "true" : "false");
    panels[key].hidden = !on;
  }
  if (name === "receive") loadPcList();
}
tabs.send.addEventListener("click", () => showTab("send"));

// Each tab says its long label where it fits whole beside its badge, else its short one: measured
// when the tabs' width or the badge changes, never while files move.
export function fitTabs() {
  for (const tab of Object.values(tabs)) {
    const label = tab.querySelector(".tab-label");
    tab.classList.remove("tight");
    // To the fraction of a pixel, as the ellipsis comes: scrollWidth is rounded.
    const long = label.querySelector(".long").getBoundingClientRect().width;
    if (long > label.getBoundingClientRect().width + 0.01) tab.classList.add("tight");
  }
}
if ("ResizeObserver" in window) new ResizeObserver(fitTabs).observe(document.querySelector("nav.tabs"));
else addEventListener("resize", fitTabs);
if (document.fonts) document.fonts.ready.then(fitTabs);
tabs.receive.addEventListener("click", () => showTab("receive"));
