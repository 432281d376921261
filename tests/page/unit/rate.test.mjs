// The speed measure behind the speeds, the times left and the requests' sizes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { RateMeter } from "../../../templates/src/js/rate.mjs";

// Feeds the meter [time in ms, bytes so far] pairs.
function fed(samples) {
  const meter = new RateMeter();
  for (const [at, bytes] of samples) meter.add(bytes, at);
  return meter;
}

test("the speed is the slope over the last seconds, told once a whole second is measured", () => {
  const steady = [];
  for (let t = 0; t <= 1000; t += 100) steady.push([t, t * 1000]);  // 1 000 000 bytes a second
  assert.equal(fed(steady).rate(), 1e6);
  assert.equal(fed(steady.slice(0, 9)).rate(), 0, "800 ms measured: no speed yet");
  assert.equal(fed(steady.slice(0, 4)).rate(250), 1e6, "a quarter of a second is enough for the requests' size");
  assert.equal(fed([[0, 0]]).rate(0), 0, "one sample is no measure");
});

test("samples older than four seconds go, so a burst doesn't linger", () => {
  const samples = [[0, 0], [1000, 10e6]];                       // 10 MB in the first second
  for (let t = 2000; t <= 9000; t += 1000) samples.push([t, 10e6 + (t - 1000) * 1000]);  // then 1 MB/s
  assert.equal(fed(samples).rate(), 1e6);
});

test("bytes moving again after a second without growth start a new measure", () => {
  // 1 MB/s for two seconds, nine seconds of silence (progress events without growth), then 2 MB/s.
  const samples = [[0, 0], [1000, 1e6], [2000, 2e6]];
  for (let t = 3000; t <= 11000; t += 500) samples.push([t, 2e6]);
  samples.push([11500, 3e6], [12000, 4e6]);
  assert.equal(fed(samples).rate(), 0, "one second of the new flow is not measured yet");
  samples.push([12500, 5e6]);
  assert.equal(fed(samples).rate(), 2e6, "the silence is not averaged into the new speed");
  // A few bytes trickling out within the break still leave the measure to start afresh.
  const trickle = [[0, 0], [1000, 1e6], [4000, 1e6], [4500, 1e6 + 10], [6000, 1e6 + 10], [6500, 2e6], [7500, 4e6]];
  assert.equal(fed(trickle).rate(), 2e6);
});

test("reset forgets everything", () => {
  const meter = fed([[0, 0], [2000, 4e6]]);
  meter.reset();
  assert.equal(meter.rate(), 0);
  meter.add(0, 5000);
  meter.add(1e6, 6000);
  assert.equal(meter.rate(), 1e6);
});
