// Receiving: the PC's list of files, and the grid of cards drawn from it.

import { formatSize } from "./format.mjs";
import { $, TOKEN_QUERY, fileUrl, icon } from "./page.mjs";
import { connState, refused } from "./network.mjs";
import { fitTabs, panels } from "./tabs.mjs";
import { inSight, onScreen, stopPicture, thumbs } from "./pictures.mjs";
import { openViewer, viewer } from "./viewer.mjs";

const grid = $("pc-grid");
// `files` newest first; `etag` is the list's validator, so an unchanged folder costs a 304.
export const pcList = { files: [], etag: "", folder: "", loading: false, failed: false, loaded: false };
const ZIP_ASK_ABOVE = 1024 * 1024 * 1024;   // 1 Go, as formatSize counts

export function isVideo(entry) { return entry.type === "video"; }
function extensionOf(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toUpperCase() : "";
}
function mtimeOf(entry) { return Number.isFinite(entry.mtime) && entry.mtime > 0 ? entry.mtime : 0; }
// The file's state as the PC tells it: its version changes even when a file is rewritten with
// its size and time put back; a PC that doesn't tell one leaves the time and size.
function versionOf(entry) {
  return typeof entry.version === "string" && entry.version !== "" ? entry.version
    : mtimeOf(entry) + "-" + entry.size;
}
function entryKey(entry) { return entry.name + "\n" + entry.size + "\n" + versionOf(entry); }
// The version in the address lets the phone keep a preview for a day, and a file changed on
// the PC gets a new address. `size`: "1" for a card, "screen" for the viewer.
export function previewUrl(entry, size = "1") {
  return "/download-pc-file/" + encodeURIComponent(entry.name) + "?preview=" + size + "&v=" +
    encodeURIComponent(versionOf(entry)) + "&" + TOKEN_QUERY;
}
function newestFirst(a, b) {
  return mtimeOf(b) - mtimeOf(a) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
}

export async function loadPcList() {
  if (pcList.loading) return;
  pcList.loading = true;
  $("refresh").setAttribute("disabled", "");
  if (!pcList.loaded) showSkeletons();
  try {
    const headers = {};
    if (pcList.loaded && !pcList.failed && pcList.etag) headers["If-None-Match"] = pcList.etag;
    const r = await fetch("/list-pc-files?" + TOKEN_QUERY, { cache: "no-store", headers });
    if (r.status === 403) { refused(); throw new Error("Lien expiré : scannez à nouveau le QR code affiché sur le PC."); }
    if (r.status === 304) return;   // nothing changed on the PC
    if (!r.ok) throw new Error("Le PC n'a pas pu lire son dossier d'envoi (erreur " + r.status + ").");
    const answer = await r.json();
    const files = Array.isArray(answer.files) ? answer.files.filter((f) => f && typeof f.name === "string") : [];
    files.sort(newestFirst);
    const wasShown = pcList.loaded && !pcList.failed;
    const same = wasShown && sameList(pcList.files, files);
    pcList.files = files;
    pcList.etag = r.headers.get("ETag") || "";
    pcList.folder = typeof answer.folder === "string" ? answer.folder : "";
    pcList.failed = false;
    pcList.loaded = true;
    if (!same) renderPcList(wasShown);
  } catch (e) {
    pcList.failed = true;
    pcList.etag = "";
    renderGeneration++;
    grid.replaceChildren();
    cards.clear();
    $("pc-empty").hidden = true;
    $("pc-error").hidden = false;
    $("pc-error-text").textContent = e instanceof TypeError
      ? "Impossible de joindre le PC pour lire la liste des fichiers."
      : e.message;
    $("pc-summary").textContent = "";
    setZipLink(0, 0);
  } finally {
    pcList.loading = false;
    $("refresh").removeAttribute("disabled");
  }
}
$("refresh").addEventListener("click", loadPcList);
$("pc-retry").addEventListener("click", loadPcList);

function sameList(a, b) {
  return a.length === b.length && a.every((f, i) => entryKey(f) === entryKey(b[i]) && f.type === b[i].type);
}

// While the list is on screen, files the PC's user drops in the folder show up by themselves;
// a tab out of sight asks nothing.
setInterval(() => {
  if (!panels.receive.hidden && viewer.hidden && !document.hidden && connState === "ok") loadPcList();
}, 10000);
document.addEventListener("visibilitychange", () => {
  if (!document.hidden && !panels.receive.hidden && viewer.hidden && pcList.loaded) loadPcList();
});

function showSkeletons() {
  const n = 4;
  grid.replaceChildren();
  cards.clear();
  for (let i = 0; i < n; i++) {
    const li = document.createElement("li");
    li.className = "skeleton";
    grid.appendChild(li);
  }
}

function setZipLink(count, total) {
  const a = $("download-all");
  const size = $("download-all-size");
  if (count > 0) {
    a.href = "/download-all?" + TOKEN_QUERY;
    a.setAttribute("download", "Plovarin_Fichiers.zip");
    a.removeAttribute("aria-disabled");
    size.textContent = count + " fichier" + (count > 1 ? "s" : "") + " · " + formatSize(total);
  } else {
    a.href = "#";
    a.removeAttribute("download");
    a.setAttribute("aria-disabled", "true");
    size.textContent = "";
  }
  a.dataset.total = String(total);
}
$("download-all").addEventListener("click", (e) => {
  const a = $("download-all");
  if (a.getAttribute("aria-disabled") === "true") { e.preventDefault(); return; }
  const total = Number(a.dataset.total) || 0;
  if (total > ZIP_ASK_ABOVE &&
      !confirm("Le fichier ZIP fera environ " + formatSize(total) + ". Sur les données mobiles, cela peut coûter cher et prendre longtemps.\n\nLe télécharger maintenant ?")) {
    e.preventDefault();
  }
});

// ---- The grid: newest first, one heading per day, drawn a slice at a time ----
const dayFormat = new Intl.DateTimeFormat("fr-FR", { weekday: "long", day: "numeric", month: "long", year: "numeric" });
function dayKey(ms) {
  if (!ms) return "";
  const d = new Date(ms);
  return d.getFullYear() + "-" + d.getMonth() + "-" + d.getDate();
}
function dayTitle(ms) {
  if (!ms) return "Date inconnue";
  const key = dayKey(ms);
  const today = new Date();
  if (key === dayKey(today.getTime())) return "Aujourd'hui";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (key === dayKey(yesterday.getTime())) return "Hier";
  const text = dayFormat.format(new Date(ms));
  return text.charAt(0).toUpperCase() + text.slice(1);
}
function dayHeading(title) {
  const li = document.createElement("li");
  li.className = "day";
  // Under the page's h1: each day is a section of the list.
  const h = document.createElement("h2");
  h.textContent = title;
  li.appendChild(h);
  return li;
}

const cards = new Map();   // entryKey → card element, kept across refreshes with its picture
let renderGeneration = 0;
const SLICE_MS = 15;       // the page stays responsive while thousands of cards are made (layout adds to it)

function renderPcList(keepPlace) {
  const files = pcList.files;
  $("pc-error").hidden = true;
  $("pc-empty").hidden = files.length > 0;
  $("pc-folder").textContent = "« " + (pcList.folder || "Envoi_Mobile") + " »";
  const badge = $("pc-badge");
  badge.hidden = files.length === 0;
  if (badge.textContent !== String(files.length)) {
    badge.textContent = String(files.length);
    fitTabs();
  }
  const total = files.reduce((n, f) => n + (Number(f.size) || 0), 0);
  $("pc-summary").textContent = files.length
    ? files.length + " fichier" + (files.length > 1 ? "s" : "") + " sur le PC, les plus récents d'abord"
    : "";
  setZipLink(files.length, total);

  const generation = ++renderGeneration;
  const first = grid.querySelector(".card") === null;
  const old = cards;
  const fresh = new Map();
  const nodes = [];
  let lastDay = null, i = 0;
  const build = (deadline) => {
    for (; i < files.length && performance.now() < deadline; i++) {
      const entry = files[i];
      const day = dayKey(mtimeOf(entry));
      if (day !== lastDay) { nodes.push(dayHeading(dayTitle(mtimeOf(entry)))); lastDay = day; }
      const key = entryKey(entry);
      let el = old.get(key);
      if (!el) el = card(entry);
      el.dataset.index = String(i);
      fresh.set(key, el);
      nodes.push(el);
    }
  };
  const step = () => {
    if (generation !== renderGeneration) return;   // a newer list took over
    const from = nodes.length;
    build(performance.now() + SLICE_MS);
    if (first) {
      // Nothing to keep in place: show each slice as soon as it is made.
      if (from === 0) grid.replaceChildren();
      grid.append(...nodes.slice(from));
    }
    if (i < files.length) { setTimeout(step, 0); return; }
    if (!first) swapIn(nodes, keepPlace);
    for (const [key, el] of old) if (!fresh.has(key)) forgetCard(el);
    cards.clear();
    for (const [key, el] of fresh) cards.set(key, el);
    if (!files.length) grid.replaceChildren();
  };
  step();
}

// Puts the new list in place without moving what the user is looking at: the first card on
// screen stays where it was, whatever appeared above it.
function swapIn(nodes, keepPlace) {
  let anchor = null, top = 0;
  if (keepPlace) {
    const headerBottom = document.querySelector("header").getBoundingClientRect().bottom;
    for (const el of grid.querySelectorAll(".card")) {
      const r = el.getBoundingClientRect();
      if (r.bottom > headerBottom) { anchor = el; top = r.top; break; }
    }
  }
  grid.replaceChildren(...nodes);
  if (!anchor || !anchor.isConnected) return;
  const hold = () => {
    const moved = anchor.getBoundingClientRect().top - top;
    if (Math.abs(moved) > 0.5) scrollBy(0, moved);
  };
  hold();
  // Cards out of sight take their real height only once drawn: hold the place for the next
  // frames too, unless the user has started to scroll.
  const y = scrollY;
  requestAnimationFrame(() => {
    if (scrollY !== y) return;
    hold();
    const y2 = scrollY;
    requestAnimationFrame(() => { if (scrollY === y2) hold(); });
  });
}

function card(entry) {
  const li = document.createElement("li");
  li.className = "card";
  li.dataset.kind = isVideo(entry) ? "video" : "image";

  const thumb = document.createElement("button");
  thumb.type = "button";
  thumb.className = "thumb";
  thumb.setAttribute("aria-label", (isVideo(entry) ? "Lire " : "Afficher ") + entry.name);
  const placeholder = document.createElement("span");
  placeholder.className = "ph";
  placeholder.appendChild(icon(isVideo(entry) ? "film" : "image"));
  thumb.appendChild(placeholder);
  if (isVideo(entry)) {
    const play = document.createElement("span");
    play.className = "play";
    play.appendChild(icon("play"));
    thumb.appendChild(play);
    // A plain card (the play mark, the type here and the size below): no byte of the video
    // until it is played.
    const ext = extensionOf(entry.name);
    if (ext) {
      const tag = document.createElement("span");
      tag.className = "ext";
      tag.textContent = ext;
      thumb.appendChild(tag);
    }
  }
  thumbs.set(thumb, { entry, state: "idle", img: null });
  if (onScreen) onScreen.observe(thumb);
  thumb.addEventListener("click", () => openViewer(Number(li.dataset.index)));
  li.appendChild(thumb);

  const body = document.createElement("div");
  body.className = "card-body";
  const name = document.createElement("div");
  name.className = "card-name";
  name.textContent = entry.name;
  name.title = entry.name;
  const size = document.createElement("div");
  size.className = "card-size";
  size.textContent = formatSize(Number(entry.size));
  const save = document.createElement("a");
  save.className = "btn small";
  save.href = fileUrl(entry.name, false);
  save.setAttribute("download", entry.name);
  save.setAttribute("aria-label", "Enregistrer " + entry.name);
  save.appendChild(icon("save"));
  save.appendChild(document.createTextNode("Enregistrer"));
  body.append(name, size, save);
  li.appendChild(body);
  return li;
}

function forgetCard(li) {
  const thumb = li.querySelector(".thumb");
  if (!thumb) return;
  if (onScreen) onScreen.unobserve(thumb);
  stopPicture(thumb);
  thumbs.delete(thumb);
  inSight.delete(thumb);
}
