// Big files in slices: the requests of each, and what their answers do to the file's line.

import { outcomeOf, resultsOf } from "./batch.mjs";
import { AHEAD_PAUSE_MS, SLICE_MAX, heldFrom, planSlice, savedNameOf, sliceUnanswered } from "./slice.mjs";
import { TOKEN } from "./page.mjs";
import { moved, post } from "./network.mjs";
import { rememberUpload } from "./store.mjs";
import { dropRequests, finish, pump, refusal, requestBytes, setItem, stopped } from "./send.mjs";
import { unanswered } from "./status.mjs";
import { tick } from "./draw.mjs";

let aheadKept = false;     // this PC has kept a slice ahead
let aheadRefused = false;  // this PC refused one ahead without ever keeping one: one at a time

export function beginSlices(item) {
  // The upload's id is the file's (see addFiles): the same file chosen again after a reload goes
  // on with the upload the PC already has.
  // Where the PC stands is asked only when it may hold some of the file already: after a
  // reload, a drop, a cancel or a refusal. A fresh upload sends its first bytes at once.
  item.probe = item.resuming || item.tried;
  item.known = false;     // what the PC holds is known in this run
  item.ahead = [];        // ranges the PC kept ahead of what it holds
  item.aheadPause = 0;
  item.heldSince = 0;     // when an answer last said the PC holds more
  item.stuck = 0;
  rememberUpload(item);
}

export function sendSlice(item, [from, end]) {
  const file = item.file, total = file.size, run = item.run;
  const form = new FormData();
  // Token first; the upload's fields before the slice, which the PC writes at `offset`.
  form.append("token", TOKEN);
  form.append("upload_id", item.uploadId);
  form.append("offset", String(from));
  form.append("total", String(total));
  form.append("ahead", "1");  // the PC may keep it if it arrives ahead of what it holds
  if (item.lastModified) form.append("last_modified", item.lastModified);
  form.append("files[]", file.slice(from, end), file.name);
  if (end > from) item.tried = true;
  const slice = { from, end, sent: 0, sentAt: performance.now() };
  const r = post(form, (sent) => {
    if (run !== item.run || r.dropped) return;
    sent = Math.min(sent, end - from);
    if (sent > slice.sent) moved(item, sent - slice.sent);
    slice.sent = sent;
    showSliced(item);
  }, null);
  r.items = [item];
  r.slice = slice;
  item.reqs.add(r);
  r.done.then(({ status, answer }) => {
    item.reqs.delete(r);
    if (run !== item.run || r.dropped) return;
    sliceAnswered(item, slice, status, answer);
    pump();
  }, (e) => {
    item.reqs.delete(r);
    if (run !== item.run || r.dropped) return;
    stopped(item, e);
  }).catch((e) => setItem(item, "error", "Erreur inattendue de la page : " + e.message));
}

export function nextSlice(item) {
  return planSlice(item, aheadRefused, performance.now(), requestBytes(SLICE_MAX));
}

// The line of a sliced file: what the PC holds, and what is on its way above that.
function showSliced(item) {
  const total = item.file.size, held = item.held;
  let bytes = held;
  for (const [from, end] of item.ahead) bytes += Math.max(0, end - Math.max(from, held));
  for (const r of item.reqs) if (r.slice) bytes += Math.max(0, r.slice.from + r.slice.sent - Math.max(r.slice.from, held));
  const loaded = Math.min(total, bytes);
  if (loaded < item.loaded) item.meter.reset();
  item.loaded = loaded;
  item.meter.add(loaded);
  tick(item);
}

function sliceAnswered(item, slice, status, answer) {
  const total = item.file.size;
  if (sliceUnanswered(status, answer, total)) {
    // No readable answer: the slice may have ended the file on the PC. Asked before going on.
    dropRequests(item);
    unanswered(item);
    return;
  }
  const received = heldFrom(status, answer, total);
  if (received === null) {
    dropRequests(item);
    finish(item, refusal(status, answer));
    return;
  }
  if (received === total) {
    dropRequests(item);
    item.held = total;
    const entry = resultsOf(answer);
    const saved = entry && outcomeOf(entry.get(0));
    finish(item, saved && saved.done ? saved : { done: true, savedName: savedNameOf(answer) });
    return;
  }
  const before = item.held;
  const { from, end } = slice;
  // Sent where the PC still holds up to: an answer that does not move on from there is a PC
  // that takes no more. A slice that began below (the PC's held offset moved past it while it was
  // on its way, with bytes it had from before a cut) is only a late duplicate.
  const atHeld = from === before;
  if (received < before && slice.sentAt < item.heldSince) {
    // Less than an answer that came back while this request was on its way: this answer was
    // overtaken by that one, and says nothing new. A request sent later would tell a loss.
    if (status === 200 && end > from) item.ahead.push([from, end]);
    return;
  }
  if (received < before) {
    // The PC holds less than it said (its hidden file went, or it started again): everything
    // from there goes again, and the slices on their way would be of no use.
    dropRequests(item);
    item.ahead = [];
  } else if (end > from && from > received) {
    if (status === 200) {
      // Kept ahead of what the PC holds.
      aheadKept = true;
      item.ahead.push([from, end]);
    } else if (status === 409) {
      // Refused ahead: a PC that takes none (one slice after another from now on), or one that
      // wants the gap filled first (at the held offset only, for a moment).
      if (!aheadKept) aheadRefused = true;
      item.aheadPause = performance.now() + AHEAD_PAUSE_MS;
    }
  }
  if (received > before) item.heldSince = performance.now();
  item.held = received;
  item.ahead = item.ahead.filter(([, e]) => e > received);
  if (!item.known) {
    item.known = true;
    item.resuming = false;
  }
  rememberUpload(item);
  showSliced(item);
  if (received > before) {
    // Moving again: the next drop starts a fresh series of automatic tries.
    item.stuck = 0;
    item.autoRetries = 0;
    item.lastProgress = performance.now();
  } else if (atHeld && end > from && ++item.stuck >= 3) {
    // A PC that takes the slice at its own held offset without ever moving on would keep this
    // file going forever.
    dropRequests(item);
    finish(item, status === 400 ? refusal(status, answer)
      : { done: false, message: "Le PC n'accepte pas la suite de ce fichier (erreur " + status + ")." });
  }
}
