// Big files in slices: which bytes go next, and what an answer to a slice says the PC holds.

import { MiB } from "./format.mjs";

// Several slices of a big file travel at once, each marked `ahead`: the PC keeps those that
// arrive ahead of what it holds, and every answer says in `received` the bytes it holds from
// the start of the file, the truth the page goes by. A PC that only takes a slice where its
// bytes end refuses one ahead (409): the file then goes one slice after another, as to it.
export const SLICE_MAX = 16 * MiB;
const FIRST_SLICE = 256 * 1024;       // a fresh upload's first request: small, the PC may refuse it
const AHEAD_BYTES_MAX = 96 * MiB;     // the PC keeps slices up to 128 Mio ahead of what it holds
const AHEAD_PIECES_MAX = 12;          // and at most 16 pieces
export const AHEAD_PAUSE_MS = 1000;   // after a slice refused ahead, at the held offset only

// The next slice, [from, end), or null when none is to go now: the first bytes from what the PC
// holds that are neither kept ahead nor on their way, up to the next ones that are, at most
// `bytes` long. Slices refused or cut short are sent again so. Until the PC's first answer,
// one request only: a probe of where it stands ([0, 0]) or a small first slice.
// `aheadRefused`: this PC takes no slice ahead; `now`, the clock of `item.aheadPause`.
export function planSlice(item, aheadRefused, now, bytes) {
  const total = item.file.size, held = item.held;
  if (!item.known) {
    if (item.reqs.size) return null;
    return item.probe ? [0, 0] : [0, Math.min(total, FIRST_SLICE)];
  }
  const taken = item.ahead.slice();
  for (const r of item.reqs) if (r.slice) taken.push([r.slice.from, r.slice.end]);
  taken.sort((a, b) => a[0] - b[0]);
  let from = held;
  for (const [f, e] of taken) if (f <= from && e > from) from = e;
  if (from >= total) return null;
  if (from > held) {
    // Ahead of what the PC holds: only to a PC that keeps such slices, and not too far.
    if (aheadRefused || now < item.aheadPause) return null;
    if (from - held > AHEAD_BYTES_MAX || taken.length >= AHEAD_PIECES_MAX) return null;
  }
  let end = Math.min(total, from + bytes);
  for (const [f] of taken) if (f > from && f < end) end = f;
  return [from, end];
}

// The bytes the PC holds of this upload, from its answer to a slice, or null for a refusal. A 400
// that still says what is held (a slice that arrived cut short) is worth going on from there.
export function heldFrom(status, answer, total) {
  if (status !== 200 && status !== 409 && status !== 400) return null;
  const received = answer ? answer.received : undefined;
  return Number.isSafeInteger(received) && received >= 0 && received <= total ? received : null;
}

// No readable answer to a slice (none, or a 5xx that says neither what is held nor why): the
// slice may have ended the file on the PC, which is asked before the file goes on.
export function sliceUnanswered(status, answer, total) {
  return !answer || (status >= 500 && heldFrom(200, answer, total) === null && typeof answer.message !== "string");
}

// The saved name in a slice answer without `results`: the file was published by this slice.
export function savedNameOf(answer) {
  return answer && Array.isArray(answer.files) && typeof answer.files[0] === "string" ? answer.files[0] : "";
}
