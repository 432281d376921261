// The link to the PC: the heartbeat and the light it drives, the upload requests, the bytes that left.

import { $, TOKEN_QUERY } from "./page.mjs";
import { pump } from "./send.mjs";
import { connectionChanged } from "./draw.mjs";
import { loadPcList, pcList } from "./receive.mjs";

const PING_EVERY_MS = 2000;
const PING_TIMEOUT_MS = 4000;

const conn = $("conn"), connText = $("conn-text");
export let connState = "connecting";
let failedPings = 0;
export let tokenRefused = false;

// The light tells what the file lines tell: while they say they wait for the network (bytes
// stopped leaving), it no longer says « Connecté », even before the heartbeat has given up.
let linesWaitNet = false;
function showLight() {
  const shown = connState === "ok" && linesWaitNet ? "connecting" : connState;
  if (conn.dataset.state === shown) return;
  conn.dataset.state = shown;
  connText.textContent = { ok: "Connecté", connecting: "Connexion…", down: "PC injoignable", expired: "Lien expiré" }[shown];
}
export function linesSayWaiting(waiting) {
  linesWaitNet = waiting;
  showLight();
}

function setConnection(state) {
  if (tokenRefused) state = "expired";
  if (state === connState) return;
  const was = connState;
  connState = state;
  showLight();
  $("alert-expired").hidden = state !== "expired";
  $("alert-down").hidden = state !== "down";
  document.body.dataset.connection = state;
  connectionChanged();
  // Back after a loss: whatever failed meanwhile can be fetched again without a tap.
  if (state === "ok" && (was === "down" || was === "connecting") && pcList.failed) loadPcList();
}
// Any 403 means the PC no longer knows this link (it was restarted, or the link was wrong).
export function refused() {
  tokenRefused = true;
  setConnection("expired");
}

// The heartbeat goes every PING_EVERY_MS from when the last one left, whether or not that one
// has answered yet: a slow answer never holds the next one up. It asks for no cookies, which
// gives it connections of its own in the browser: it never queues behind the uploads for one
// of the few connections a browser opens to a server.
let pingTimer = 0;
let pingSent = -Infinity;
let pingCount = 0;
let lastPingOk = 0;          // number of the last heartbeat answered
// When the PC last showed signs of life through the uploads: bytes leaving, or an answer.
let uploadsHeard = -Infinity;
function uploadsMoving() { return performance.now() - uploadsHeard < PING_TIMEOUT_MS + PING_EVERY_MS; }
export function ping() {
  const now = performance.now();
  clearTimeout(pingTimer);
  // Asked for again at once (back online, page shown again): one is enough.
  if (now - pingSent < 200) {
    pingTimer = setTimeout(ping, PING_EVERY_MS - (now - pingSent));
    return;
  }
  pingSent = now;
  pingTimer = setTimeout(ping, PING_EVERY_MS);
  heartbeat(++pingCount);
}
async function heartbeat(number) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PING_TIMEOUT_MS);
  let ok = false, status = 0;
  try {
    const r = await fetch("/ping?" + TOKEN_QUERY, { cache: "no-store", credentials: "omit", signal: abort.signal });
    status = r.status;
    ok = r.ok;
    // Read to its end, so the connection serves the next heartbeat.
    await r.arrayBuffer().catch(() => {});
  } catch (e) {
    // Lost, or too late: counted below.
  } finally {
    clearTimeout(timer);
  }
  if (status === 403) { refused(); return; }
  if (ok) {
    lastPingOk = Math.max(lastPingOk, number);
    failedPings = 0;
    setConnection("ok");
    return;
  }
  // A newer heartbeat already came back: this one's loss says nothing.
  if (number < lastPingOk) return;
  // Uploads still moving show the PC is there: a heartbeat lost or late on a busy network is
  // no lost network. Otherwise one lost heartbeat is not worth an alarm; two in a row are.
  if (uploadsMoving() && connState === "ok") return;
  if (++failedPings >= 2 || connState === "connecting") setConnection("down");
}
document.addEventListener("visibilitychange", () => { if (!document.hidden) ping(); });
addEventListener("online", () => ping());

// Bytes leave by several requests at once: up to `lanes.count` bodies on their way together
// (2 to 4, from what the link gives), and at most OPEN_MAX requests open in all, what a browser
// opens to one server. A request whose body has left frees its lane while its answer comes
// back, so the next one is already on its way: no idle link between two requests.
export const OPEN_MAX = 6;
export const requests = new Set();  // every upload request open
export function leaving() {
  let n = 0;
  for (const r of requests) if (r.leaving) n++;
  return n;
}

// Why a request ended without an answer: "network" (the PC could not be reached, or the request
// stopped moving and was given up), "cancel" (the user's tap), "over" (of no use any more).
export class Stopped extends Error {
  constructor(reason) { super(reason); this.reason = reason; }
}

// One POST to /upload; `done` resolves with the status and the JSON answer, whatever the
// status, and rejects with Stopped when no answer came.
export function post(form, onSent, onAllSent) {
  const xhr = new XMLHttpRequest();
  const r = { xhr, leaving: true, lastProgress: performance.now(), abortReason: "", items: [], done: null };
  const sent = () => {
    if (!r.leaving) return;
    r.leaving = false;
    r.lastProgress = performance.now();
    if (onAllSent) onAllSent();
  };
  r.done = new Promise((resolve, reject) => {
    xhr.upload.onprogress = (e) => {
      r.lastProgress = performance.now();
      onSent(e.loaded);
    };
    // The body has left: its lane takes the next request at once.
    xhr.upload.onload = () => {
      sent();
      setTimeout(pump, 0);
    };
    xhr.onload = () => {
      requests.delete(r);
      sent();
      if (xhr.status !== 0) uploadsHeard = performance.now();
      let answer = null;
      try { answer = JSON.parse(xhr.responseText); } catch (e) { /* not JSON: the status says enough */ }
      resolve({ status: xhr.status, answer });
    };
    xhr.onerror = xhr.ontimeout = () => {
      requests.delete(r);
      reject(new Stopped("network"));
    };
    xhr.onabort = () => {
      requests.delete(r);
      reject(new Stopped(r.abortReason || "cancel"));
    };
  });
  requests.add(r);
  xhr.open("POST", "/upload");
  xhr.send(form);
  return r;
}

export function stop(r, reason) {
  if (!requests.has(r)) return;
  r.abortReason = reason;
  r.xhr.abort();
}

export let sentBytes = 0;           // bytes that left the phone, ever: the overall speed is its slope
export let lastMoved = 0;           // when sentBytes last grew
// A file began to send: its first bytes are not late yet.
export function movedBy(now) { lastMoved = Math.max(lastMoved, now); }

// Bytes of a file that left the phone: the file's line, the overall speed, the stall watch.
export function moved(item, bytes) {
  const now = performance.now();
  sentBytes += bytes;
  uploadsHeard = now;
  lastMoved = now;
  item.lastProgress = now;
}
