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
tabs.receive.addEventListener("click", () => showTab("receive"));
