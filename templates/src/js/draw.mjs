// Drawing: the file lines and the summary, a few times a second, only what changed; the file in
// flight kept on screen, and the sticky parts measured.

import { formatDuration, formatSize, formatSpeed } from "./format.mjs";
import { STALL_TEXT_MS, downAlertText, statusLine, summaryTitle } from "./texts.mjs";
import { $, button, showName } from "./page.mjs";
import { connState, lastMoved, linesSayWaiting, sentBytes } from "./network.mjs";
import { panels } from "./tabs.mjs";
import { busy, cancel, isActive, items, overallMeter, queueList, retry } from "./send.mjs";

// The file in flight stays on screen, unless the user is reading elsewhere in the list.
let lastTouch = -Infinity;
for (const type of ["touchstart", "wheel", "keydown"]) {
  addEventListener(type, () => { lastTouch = performance.now(); }, { passive: true });
}
export function keepInView() {
  if (panels.send.hidden || performance.now() - lastTouch < 5000) return;
  const item = items.find((i) => i.state === "sending" || i.state === "processing");
  if (!item || !item.el) return;
  const box = item.el.getBoundingClientRect();
  const top = $("summary").getBoundingClientRect().bottom;
  if (box.top >= top && box.bottom <= innerHeight) return;
  const smooth = !matchMedia("(prefers-reduced-motion: reduce)").matches;
  item.el.scrollIntoView({ block: "start", behavior: smooth ? "smooth" : "auto" });
}

// The sticky parts' heights, for what sits under them.
const root = document.documentElement;
function measureSticky() {
  const header = document.querySelector("header");
  const stuck = getComputedStyle(header).position === "sticky";
  root.style.setProperty("--header-h", (stuck ? header.offsetHeight : 0) + "px");
  root.style.setProperty("--summary-h", $("summary").offsetHeight + "px");
}
if ("ResizeObserver" in window) {
  const watcher = new ResizeObserver(measureSticky);
  watcher.observe(document.querySelector("header"));
  watcher.observe($("summary"));
}
addEventListener("resize", measureSticky);
measureSticky();

// Progress events come many times a second; the screen follows at most a few times a second,
// and only what changed is written: the bars move by transform (no layout), texts change in
// place, and a line that did not change is not touched, so a long list costs what one line
// costs. A busy screen would otherwise hold up the requests and timers behind its frames.
const DRAW_EVERY_MS = 250;
let drawQueued = false;
let lastDraw = -Infinity;
export const dirty = new Set();
function scheduleDraw() {
  if (drawQueued) return;
  drawQueued = true;
  setTimeout(() => requestAnimationFrame(() => {
    drawQueued = false;
    draw();
  }), Math.max(0, lastDraw + DRAW_EVERY_MS - performance.now()));
}
// The item's line (and the summary) will be drawn again; `null` for the summary alone.
export function tick(item) {
  if (item) dirty.add(item);
  scheduleDraw();
}
export function renderItem(item) { tick(item); }
export function updateSummary() { tick(null); }

// Also called straight after a tap, so that what the user did shows at once.
export function draw() {
  lastDraw = performance.now();
  const fresh = document.createDocumentFragment();
  let moved = false;
  for (const item of dirty) {
    if (item.removed) continue;
    if (!item.ui) fresh.appendChild(makeLine(item));
    if (drawItem(item)) moved = true;
  }
  dirty.clear();
  if (fresh.firstChild) queueList.appendChild(fresh);
  drawSummary();
  // A file that started or ended may have moved the one in flight out of sight.
  if (moved && busy()) keepInView();
}

// Writes that happen only when the value changes: the same text or flag again costs nothing.
function setText(node, text) { if (node.textContent !== text) node.textContent = text; }
// A file's status; a saved name at its end shows on one line, cut in its middle if need be.
function setStatus(node, text, name) {
  if (node.textContent === text) return;
  const named = Boolean(name) && text.endsWith(name);
  if (!named) { node.textContent = text; return; }
  const words = document.createElement("span"), shown = document.createElement("span");
  words.textContent = text.slice(0, -name.length);
  shown.className = "fname";
  showName(shown, name, 400);
  node.replaceChildren(words, shown);
}
function setHidden(node, hidden) { if (node.hidden !== hidden) node.hidden = hidden; }
const shownPercent = new WeakMap();
function setFill(fill, pct) {
  if (shownPercent.get(fill) === pct) return;
  shownPercent.set(fill, pct);
  fill.style.transform = "scaleX(" + pct / 100 + ")";
}

function makeLine(item) {
  const el = $("tpl-item").content.firstElementChild.cloneNode(true);
  showName(el.querySelector(".item-name"), item.file.name);
  el.querySelector(".item-name").title = item.file.name;
  el.querySelector(".item-size").textContent = formatSize(item.file.size);
  if (/^video\//.test(item.file.type)) el.querySelector(".kind use").setAttribute("href", "#i-film");
  else if (!/^image\//.test(item.file.type)) el.querySelector(".kind use").setAttribute("href", "#i-file");
  const bar = el.querySelector(".progress");
  item.el = el;
  item.ui = { bar, fill: bar.firstElementChild, status: el.querySelector(".item-status"),
    actions: el.querySelector(".item-actions"), state: "" };
  return el;
}

// Draws one line; true when its state changed.
function drawItem(item) {
  const ui = item.ui;
  const size = item.file.size;
  const pct = item.state === "done" ? 100 : size > 0 ? Math.floor(item.loaded * 100 / size) : 0;
  const changed = ui.state !== item.state;
  if (changed) {
    ui.state = item.state;
    item.el.dataset.state = item.state;
    ui.bar.classList.toggle("busy", item.state === "processing");
    ui.bar.classList.toggle("failed", item.state === "error" || item.state === "refused");
    ui.bar.classList.toggle("paused", item.state === "paused");
    setHidden(ui.bar, item.state === "refused");
  }
  setFill(ui.fill, pct);
  setStatus(ui.status, statusLine(item, pct, performance.now(), connState === "ok"), item.state === "done" && item.savedName);

  const want = item.state === "error" || item.state === "cancelled" ? "retry" : isActive(item) ? "cancel" : "";
  if (ui.actions.dataset.kind !== want) {
    ui.actions.dataset.kind = want;
    ui.actions.replaceChildren();
    if (want === "retry") ui.actions.appendChild(button("Réessayer", "btn aqua small", () => { retry(item); draw(); }, "retry"));
    if (want === "cancel") {
      const b = button("", "icon-btn", () => { cancel(item); draw(); }, "close");
      b.setAttribute("aria-label", "Annuler l'envoi de " + item.file.name);
      b.title = "Annuler";
      ui.actions.appendChild(b);
    }
  }
  return changed;
}

function drawSummary() {
  const summary = $("summary");
  document.body.classList.toggle("has-items", items.length > 0);
  const wasHidden = summary.hidden;
  setHidden(summary, items.length === 0);
  if (wasHidden !== summary.hidden) measureSticky();
  // One pass over the list, however long it is.
  const count = { done: 0, active: 0, moving: 0, processing: 0, errors: 0, cancelled: 0, retriable: 0 };
  const paused = [];
  let total = 0, loaded = 0, remaining = 0;
  for (const i of items) {
    const size = i.file.size;
    total += size;
    loaded += i.state === "done" ? size : i.loaded;
    if (i.state === "done") count.done++;
    if (isActive(i)) { count.active++; remaining += size - i.loaded; }
    if (i.state === "sending" || i.state === "processing") count.moving++;
    if (i.state === "processing") count.processing++;
    if (i.state === "paused") paused.push(i);
    if (i.state === "error" || i.state === "refused") count.errors++;
    if (i.state === "cancelled") count.cancelled++;
    if (i.state === "error" || i.state === "cancelled") count.retriable++;
  }
  setText($("alert-down-text"), downAlertText(paused));
  if (!items.length) { setHidden($("keep-open"), true); linesSayWaiting(false); return; }
  // Every file chosen counts, refused ones too: 100 % means every one of them is on the PC.
  const working = count.active > 0;
  if (working) overallMeter.add(sentBytes);

  let pct = total > 0 ? Math.floor(loaded * 100 / total) : 0;
  if (count.done < items.length) pct = Math.min(pct, 99);   // 100 % only once the PC has them all
  else pct = 100;
  setText($("overall-percent"), pct + " %");
  const bar = $("overall-bar");
  setFill(bar.firstElementChild, pct);
  if (bar.getAttribute("aria-valuenow") !== String(pct)) bar.setAttribute("aria-valuenow", String(pct));
  bar.classList.toggle("incomplete", !working && count.done < items.length);
  bar.classList.toggle("paused", !count.moving && paused.length > 0);

  setText($("summary-title"), summaryTitle(count, paused.length, working));
  setText($("overall-count"), "Envoyés : " + count.done + " / " + items.length);
  setText($("overall-bytes"), total ? formatSize(loaded) + " sur " + formatSize(total) : "");
  // Speed and time left only while bytes move; otherwise say what the page waits for.
  const waitingNet = (count.moving > 0 && performance.now() - lastMoved > STALL_TEXT_MS && !count.processing)
    || (!count.moving && paused.length > 0);
  linesSayWaiting(waitingNet);
  const rate = working && !waitingNet ? overallMeter.rate() : 0;
  const speed = $("overall-speed");
  setText(speed, waitingNet ? "en attente du réseau…" : rate > 0 ? formatSpeed(rate) : "");
  speed.classList.toggle("stalled", waitingNet);
  setText($("overall-eta"), rate > 0 ? "reste " + formatDuration(remaining / rate) : "");
  setHidden($("keep-open"), !working);
  setHidden($("cancel-all"), !working);
  setHidden($("retry-all"), working || !count.retriable);
  setHidden($("clear-done"), working);
  if (!working) overallMeter.reset();
}

// Leaving now would cut the files in flight: ask first.
addEventListener("beforeunload", (e) => {
  if (!busy()) return;
  e.preventDefault();
  e.returnValue = "";
});

// The paused files' lines and the alert follow the connection, drawn at once together so that
// they never disagree; the half-second scheduler starts the files again once the PC answers.
export function connectionChanged() {
  for (const item of items) if (item.state === "paused") dirty.add(item);
  draw();
}

