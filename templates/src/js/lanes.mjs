// How many requests carry bytes at once, and how big each one is.

// One more lane is tried while bytes keep flowing with every lane busy: it stays if the
// goodput grows with it by a tenth, otherwise the page goes back and tries again later.
const LANES_MIN = 2, LANES_MAX = 4;
const LANE_WINDOW_MS = 3000;
const LANE_HOLD_MS = 30000;
export function newLanes() {
  return { count: LANES_MIN, since: 0, bytes: 0, before: 0, trying: false, holdUntil: 0 };
}
// Every half second: `full` when every lane carries a body and bytes are moving on a link that
// answers; `sent`, the bytes that ever left the phone.
export function judgeLanes(lanes, now, full, sent) {
  if (!full) { lanes.since = 0; return; }
  if (!lanes.since) { lanes.since = now; lanes.bytes = sent; return; }
  if (now - lanes.since < LANE_WINDOW_MS) return;
  const rate = (sent - lanes.bytes) * 1000 / (now - lanes.since);
  lanes.since = now;
  lanes.bytes = sent;
  if (lanes.trying) {
    lanes.trying = false;
    if (rate > lanes.before * 1.1) {
      lanes.before = rate;
      return;
    }
    lanes.count--;
    lanes.before = 0;
    lanes.holdUntil = now + LANE_HOLD_MS;
    return;
  }
  lanes.before = rate;
  if (lanes.count < LANES_MAX && now >= lanes.holdUntil) {
    lanes.count++;
    lanes.trying = true;
  }
}

// Bytes for one request: about a second of one lane at the speed of the moment (`rate`, bytes
// per second, 0 when not known yet), so that a fast link carries big requests and a slow one
// small ones (a drop then costs little); never above `max`.
const REQUEST_SECONDS = 1;
const REQUEST_MIN = 256 * 1024;
const REQUEST_FIRST = 1024 * 1024;  // before any speed is known
export const REQUEST_RATE_SPAN_MS = 250;
export function requestSize(rate, laneCount, max) {
  if (!(rate > 0)) return Math.min(REQUEST_FIRST, max);
  const bytes = Math.round(rate * REQUEST_SECONDS / laneCount / (64 * 1024)) * 64 * 1024;
  return Math.max(REQUEST_MIN, Math.min(max, bytes));
}
