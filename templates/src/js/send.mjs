// Sending: the files chosen, their states, and the requests started as lanes free up.

import { MiB } from "./format.mjs";
import { RateMeter } from "./rate.mjs";
import { LINK_EXPIRED, STALL_TEXT_MS } from "./texts.mjs";
import { REQUEST_RATE_SPAN_MS, judgeLanes, newLanes, requestSize } from "./lanes.mjs";
import { $ } from "./page.mjs";
import { OPEN_MAX, Stopped, connState, lastMoved, leaving, moved, movedBy, ping, refused, requests, sentBytes, stop, tokenRefused } from "./network.mjs";
import { fileIdsChanged, forgetUpload, recordSent, showUnfinished } from "./store.mjs";
import { ask } from "./questions.mjs";
import { STATUS_IDS_MAX, askStatus, unanswered } from "./status.mjs";
import { batchFrom, sendBatch } from "./shared.mjs";
import { beginSlices, nextSlice, sendSlice } from "./slices.mjs";
import { dirty, draw, keepInView, renderItem, tick, updateSummary } from "./draw.mjs";

export const queueList = $("queue");
export const items = [];            // every file of this visit, in the order chosen
export const overallMeter = new RateMeter();
export const lanes = newLanes();

// Above this size a file travels as a series of requests, one slice each: a dropped network
// then costs one slice at most, and no request comes near the PC's body limit, whatever the size.
export const SLICE_ABOVE = 16 * MiB;
// A request that has not moved for this long is given up, and picked up again later. Sooner when
// the heartbeat is lost too: the network is gone, not merely slow.
const STALL_ABORT_MS = 60000;
const STALL_ABORT_DOWN_MS = 8000;
// Waits before each automatic new try of a file the network dropped; a try also waits for the
// heartbeat to come back. After the last one the file waits for a tap on « Réessayer ».
const RETRY_WAITS_S = [1, 3, 8, 20, 45];
const ACTIVE = ["waiting", "sending", "processing", "paused"];
export const isActive = (item) => ACTIVE.includes(item.state);
export function busy() { return items.some(isActive); }

export function requestBytes(max) { return requestSize(overallMeter.rate(REQUEST_RATE_SPAN_MS), lanes.count, max); }

export function pump() {
  if (tokenRefused) {
    // The PC refuses this link: the files still to go would only be refused one by one.
    for (const item of items) {
      if (item.state === "waiting" || item.state === "paused") {
        item.state = "error";
        item.message = LINK_EXPIRED;
        renderItem(item);
      }
    }
  }
  while (leaving() < lanes.count && requests.size < OPEN_MAX && sendNext()) { /* one more on its way */ }
  updateSummary();
}

// The next request, for the first file in the list that has something to send; false when
// none has.
function sendNext() {
  for (const item of items) {
    if (item.state === "waiting" && item.check) {
      // One question for all the files waiting to be asked about, then on to the others.
      if (!item.checking) askStatus(items.filter((i) => i.state === "waiting" && i.check && !i.checking).slice(0, STATUS_IDS_MAX));
      continue;
    }
    if (item.state === "waiting") begin(item);
    if (item.state !== "sending") continue;
    if (item.sliced) {
      const range = nextSlice(item);
      if (range) {
        sendSlice(item, range);
        return true;
      }
      // Its first answer will soon give it every lane: nothing after it starts meanwhile.
      if (!item.known) return false;
    } else if (!item.reqs.size) {
      sendBatch(batchFrom(item));
      return true;
    }
  }
  return false;
}

export function begin(item) {
  const now = performance.now();
  item.run++;
  item.state = "sending";
  item.message = "";
  item.lastProgress = now;
  movedBy(now);
  item.loaded = item.sliced ? item.held : 0;
  item.meter.reset();
  item.meter.add(item.loaded);
  if (item.sliced) beginSlices(item);
  renderItem(item);
  keepInView();
}

export function progress(item, loaded) {
  if (loaded > item.loaded) moved(item, loaded - item.loaded);
  item.loaded = loaded;
  item.meter.add(loaded);
  tick(item);
}

export function finish(item, outcome) {
  fileIdsChanged();
  if (outcome.done) {
    item.loaded = item.file.size;
    item.savedName = outcome.savedName || "";
    if (item.sliced) forgetUpload(item);
    recordSent(item);
    setItem(item, "done", "");
  } else {
    setItem(item, "error", outcome.message);
  }
}

// A request of this file ended without an answer.
export function stopped(item, e) {
  if (e instanceof Stopped && e.reason === "network") unanswered(item);
  else if (e instanceof Stopped) setItem(item, "cancelled", "Envoi annulé.");
  else setItem(item, "error", "Erreur inattendue de la page : " + e.message);
}

// The file's own requests still open are of no use any more: given up, their answers ignored.
export function dropRequests(item) {
  for (const r of [...item.reqs]) {
    if (r.items.length > 1) continue;  // shared with other files: see cancel()
    r.dropped = true;
    stop(r, "over");
    item.reqs.delete(r);
  }
}
// What a refusal says, for the file's line.
export function refusal(status, answer) {
  if (status === 403) {
    refused();
    return { done: false, message: LINK_EXPIRED };
  }
  if (status === 413) {
    return { done: false, message: "Le PC a refusé ce fichier : avec l'envoi, il dépasse 500 Mio." };
  }
  let text = "";
  if (answer && Array.isArray(answer.errors) && answer.errors.length) text = String(answer.errors[0]);
  else if (answer && typeof answer.message === "string") text = answer.message;
  else if (answer && typeof answer.error === "string") text = answer.error;
  return { done: false, message: text || "Le PC n'a pas pu enregistrer ce fichier (erreur " + status + ")." };
}

// The PC could not be reached: wait for it, then try again by ourselves, a few times.
export function networkLost(item) {
  dropRequests(item);
  item.autoRetries++;
  if (item.autoRetries > RETRY_WAITS_S.length) {
    setItem(item, "error", "Connexion au PC perdue pendant l'envoi.");
    return;
  }
  item.retryAt = performance.now() + RETRY_WAITS_S[item.autoRetries - 1] * 1000;
  setItem(item, "paused", "");
  ping();  // is it the PC or only this request?
}

export function setItem(item, state, message) {
  item.state = state;
  item.message = message;
  // What the PC holds of a sliced file stays shown: the next try starts from there.
  if (state !== "done" && state !== "sending" && state !== "processing") item.loaded = item.sliced ? item.held : 0;
  renderItem(item);
  pump();
}

export function cancel(item) {
  if (!isActive(item)) return;
  item.run++;
  for (const r of [...item.reqs]) {
    if (r.items.length < 2) continue;
    // A file sharing its request with others: the request, a second's worth of bytes, goes on
    // to its end, for only its answer tells which files the PC saved: stopped, it would leave
    // the others' fate unknown (their bytes may be on the PC already), to be lost or sent twice.
    // The cancelled file's line says what the answer says of it. Stopped only once every file
    // in it is cancelled.
    item.reqs.delete(r);
    if (r.items.every((other, i) => other.run !== r.runs[i])) stop(r, "over");
  }
  // Bytes of it may have reached the PC, all of them even: asked before it goes again.
  if (item.state !== "waiting" && item.state !== "paused") item.check = true;
  dropRequests(item);
  setItem(item, "cancelled", "Envoi annulé.");
}

export function retry(item) {
  if (item.state !== "error" && item.state !== "cancelled" && item.state !== "paused") return;
  item.state = "waiting";
  item.message = "";
  item.autoRetries = 0;
  renderItem(item);
  pump();
}

// Every half second: stalls, requests to give up, files to try again, the number of lanes.
setInterval(() => {
  const now = performance.now();
  const down = connState === "down";
  if (!document.hidden) {
    for (const r of requests) {
      // A network that drops without a word (Wi-Fi lost, phone asleep) leaves a request hanging.
      const quiet = now - r.lastProgress;
      if ((r.leaving && quiet >= STALL_ABORT_MS) || (down && quiet >= STALL_ABORT_DOWN_MS)) stop(r, "network");
    }
  }
  let due = false;
  for (const item of items) {
    if (item.state === "sending") {
      dirty.add(item);
    } else if (item.state === "paused") {
      if (connState === "ok" && now >= item.retryAt && !tokenRefused) {
        item.state = "waiting";
        renderItem(item);
        due = true;
      } else {
        dirty.add(item);
      }
    }
  }
  judgeLanes(lanes, now, leaving() >= lanes.count && now - lastMoved < STALL_TEXT_MS && connState === "ok", sentBytes);
  if (due) pump();
  else if (busy()) tick(null);
  // Lines above grow as they finish and push the file in flight down: follow it.
  if (busy()) keepInView();
}, 500);
// A page put away is frozen for a while: its silence is no sign of a broken network.
document.addEventListener("visibilitychange", () => {
  const now = performance.now();
  for (const r of requests) r.lastProgress = now;
  for (const item of items) if (item.state === "sending" || item.state === "processing") item.lastProgress = now;
});

$("cancel-all").addEventListener("click", async () => {
  const left = items.filter(isActive);
  if (!left.length) return;
  const one = left.length === 1;
  const yes = await ask({
    title: "Annuler l'envoi ?",
    text: (one ? "Le fichier qui n'est pas encore arrivé sur le PC ne sera pas envoyé."
      : "Les " + left.length + " fichiers qui ne sont pas encore arrivés sur le PC ne seront pas envoyés.") +
      " Ceux déjà enregistrés sur le PC y restent.",
    yes: "Oui, tout annuler",
    no: "Non, continuer",
    danger: true,
  });
  if (!yes) return;
  // Waiting files first, so that freeing a slot doesn't start the next one.
  for (const item of items) if (item.state === "waiting" || item.state === "paused") cancel(item);
  for (const item of items) cancel(item);
  draw();
});
$("retry-all").addEventListener("click", () => {
  for (const item of items) if (item.state === "error" || item.state === "cancelled") retry(item);
  draw();
});
$("clear-done").addEventListener("click", () => {
  for (let i = items.length - 1; i >= 0; i--) {
    if (!isActive(items[i])) {
      if (items[i].el) items[i].el.remove();
      items[i].removed = true;
      items.splice(i, 1);
    }
  }
  showUnfinished();
  draw();
});

