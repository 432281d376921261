// What this phone remembers between visits (localStorage), written once per change of the list.

import { formatSize } from "./format.mjs";
import { UPLOAD_ID_RE } from "./ids.mjs";
import { $, TOKEN } from "./page.mjs";
import { isActive, items } from "./send.mjs";

// Uploads under way, by file, so that a reload can carry on where the PC stands; the PC forgets
// an unfinished upload after a day or when it restarts (a restart also changes the token).
const UPLOADS_KEY = "plovarin.uploads";
// Files already sent from this page, to ask before sending one twice.
const SENT_KEY = "plovarin.sent";
const DAY_MS = 24 * 3600 * 1000;
const SENT_KEEP_MS = 90 * DAY_MS;
const SENT_KEEP_COUNT = 5000;

function readStore(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key) || "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch (e) {
    return {};
  }
}
function writeStore(key, value) {
  // Private browsing or a full store: only the memory of earlier uploads is lost.
  try { localStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* nothing to do */ }
}

export function openUploads() {
  const all = readStore(UPLOADS_KEY);
  const now = Date.now();
  for (const [key, u] of Object.entries(all)) {
    if (!u || u.token !== TOKEN || !(now - u.at < DAY_MS) || !UPLOAD_ID_RE.test(String(u.id))) delete all[key];
  }
  return all;
}
export function rememberUpload(item) {
  const all = openUploads();
  all[item.key] = { id: item.uploadId, token: TOKEN, name: item.file.name, size: item.file.size, held: item.held, at: Date.now() };
  writeStore(UPLOADS_KEY, all);
}
export function forgetUpload(item) {
  const all = openUploads();
  if (all[item.key] && all[item.key].id === item.uploadId) delete all[item.key];
  writeStore(UPLOADS_KEY, all);
}
export function sentRecords() {
  const all = readStore(SENT_KEY);
  const now = Date.now();
  for (const [key, at] of Object.entries(all)) if (!(now - at < SENT_KEEP_MS)) delete all[key];
  return all;
}
// Kept with the ids (saveFileIds): one write for all the files a request saved.
const sentNow = new Set();
export function recordSent(item) {
  sentNow.add(item.key);
  fileIdsChanged();
}
function saveSent() {
  if (!sentNow.size) return;
  const all = sentRecords();
  const now = Date.now();
  for (const key of sentNow) all[key] = now;
  sentNow.clear();
  const keys = Object.keys(all);
  if (keys.length > SENT_KEEP_COUNT) {
    keys.sort((a, b) => all[a] - all[b]);
    for (const key of keys.slice(0, keys.length - SENT_KEEP_COUNT)) delete all[key];
  }
  writeStore(SENT_KEY, all);
}
// The ids of the files of this page not yet known saved on the PC, by file, for a reload: the
// same file chosen again gets its id back, and the PC is asked about it before it goes again.
// Written once per change of the list (a batch chosen, a request answered), never once per
// file: a phone writes the whole record each time.
const FILE_IDS_KEY = "plovarin.fileIds";
export function openFileIds() {
  const all = readStore(FILE_IDS_KEY);
  const now = Date.now();
  for (const [key, f] of Object.entries(all)) {
    if (!f || f.token !== TOKEN || !(now - f.at < DAY_MS) || !UPLOAD_ID_RE.test(String(f.id))) delete all[key];
  }
  return all;
}
let fileIdsDirty = false;
export function fileIdsChanged() {
  if (fileIdsDirty) return;
  fileIdsDirty = true;
  setTimeout(saveFileIds, 0);
}
function saveFileIds() {
  if (!fileIdsDirty) return;
  fileIdsDirty = false;
  const all = openFileIds();
  const now = Date.now();
  for (const item of items) {
    if (item.state === "done" || item.state === "refused") {
      if (all[item.key] && all[item.key].id === item.id) delete all[item.key];
    } else if (!all[item.key] || all[item.key].id !== item.id) {
      all[item.key] = { id: item.id, token: TOKEN, at: now };
    }
  }
  writeStore(FILE_IDS_KEY, all);
  saveSent();
}
addEventListener("pagehide", saveFileIds);

// Files left unfinished by an earlier visit: the phone can't reopen them itself, the user can.
export function showUnfinished() {
  const open = openUploads();
  const left = Object.entries(open).filter(([key]) => !items.some((i) => i.key === key));
  $("unfinished").hidden = left.length === 0;
  $("unfinished-list").replaceChildren(...left.map(([, u]) => {
    const li = document.createElement("li");
    const pct = u.size > 0 ? Math.floor(Math.min(u.held || 0, u.size) * 100 / u.size) : 0;
    li.textContent = u.name + " (" + formatSize(u.size) + ", " + pct + " % déjà sur le PC)";
    return li;
  }));
}
$("unfinished-forget").addEventListener("click", () => {
  const open = openUploads();
  for (const key of Object.keys(open)) if (!items.some((i) => i.key === key && isActive(i))) delete open[key];
  writeStore(UPLOADS_KEY, open);
  showUnfinished();
});
