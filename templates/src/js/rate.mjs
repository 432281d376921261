// How fast bytes go: the measure behind the speeds and times left shown, and the requests' sizes.

// Speed over the last few seconds, so a stall shows quickly and a burst doesn't linger. Bytes
// moving again after a break (a network cut, then back) start a new measure: the seconds of
// silence say nothing of the speed after them, and no speed (so no time left) is told until a
// second of the new one is measured. A break is a second without growth: a few bytes that
// trickle out just before the flow comes back (a small file sent while a big one waited) must
// not join the seconds of silence to the new measure.
const RATE_BREAK_MS = 1000;
const RATE_MEASURED_MS = 1000;
export class RateMeter {
  constructor() { this.reset(); }
  add(bytes, now = performance.now()) {
    const last = this.samples[this.samples.length - 1];
    if (last && bytes > last[1]) {
      if (now - this.grewAt > RATE_BREAK_MS) this.samples = [];
      this.grewAt = now;
    } else if (!last) {
      this.grewAt = now;
    }
    this.samples.push([now, bytes]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 4000) this.samples.shift();
  }
  // `span`: how long a measure must be to count; what is shown waits for a whole second, the
  // size of the next request only for a quarter (the first requests would stay small otherwise).
  rate(span = RATE_MEASURED_MS) {
    if (this.samples.length < 2) return 0;
    const [t0, b0] = this.samples[0];
    const [t1, b1] = this.samples[this.samples.length - 1];
    return t1 - t0 >= span ? (b1 - b0) * 1000 / (t1 - t0) : 0;
  }
  reset() { this.samples = []; this.grewAt = -Infinity; }
}
