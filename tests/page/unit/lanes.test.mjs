// How many requests carry bytes at once, and how big each one is.
import { test } from "node:test";
import assert from "node:assert/strict";
import { judgeLanes, newLanes, requestSize } from "../../../templates/src/js/lanes.mjs";

const MiB = 1024 * 1024;

// Runs the half-second judge for `seconds` at `rate` bytes a second, from `lanes.t`.
function run(lanes, seconds, rate, full = true) {
  for (let i = 0; i < seconds * 2; i++) {
    lanes.t += 500;
    lanes.sent += rate / 2;
    judgeLanes(lanes, lanes.t, full, lanes.sent);
  }
  return lanes.count;
}
function fresh() { return Object.assign(newLanes(), { t: 1000, sent: 0 }); }

test("two lanes to start; one more is tried after three seconds with every lane full", () => {
  const lanes = fresh();
  assert.equal(lanes.count, 2);
  assert.equal(run(lanes, 2.5, 10 * MiB), 2);
  assert.equal(run(lanes, 1, 10 * MiB), 3);
  assert.ok(lanes.trying);
});

test("the lane tried stays when the goodput grows by more than a tenth, and goes otherwise", () => {
  const cases = [
    { name: "grows by a fifth", after: 12, count: 3 },
    { name: "grows by a twentieth", after: 10.5, count: 2 },
    { name: "falls", after: 8, count: 2 },
  ];
  for (const c of cases) {
    const lanes = fresh();
    run(lanes, 3.5, 10 * MiB);
    assert.equal(lanes.count, 3, c.name);
    run(lanes, 3, c.after * MiB);
    assert.equal(lanes.count, c.count, c.name);
    assert.equal(lanes.trying, false, c.name);
  }
});

test("a lane given back is not tried again for thirty seconds; never more than four", () => {
  const lanes = fresh();
  run(lanes, 3.5, 10 * MiB);
  run(lanes, 3, 10 * MiB);       // no gain: back to 2
  assert.equal(lanes.count, 2);
  assert.equal(run(lanes, 25, 10 * MiB), 2, "held at two");
  assert.equal(run(lanes, 6, 10 * MiB), 3, "tried again after the hold");
  let rate = 10 * MiB;
  for (let i = 0; i < 10; i++) run(lanes, 3, (rate *= 1.5));
  assert.equal(lanes.count, 4);
});

test("a window is measured only while every lane is full: a gap starts it again", () => {
  const lanes = fresh();
  run(lanes, 2.5, 10 * MiB);
  run(lanes, 0.5, 0, false);
  assert.equal(run(lanes, 2.5, 10 * MiB), 2, "the window started again at the gap");
  assert.equal(run(lanes, 1, 10 * MiB), 3);
});

test("a request's size: a second of one lane at the speed of the moment, by 64 Kio, within bounds", () => {
  const cases = [
    [0, 2, 32 * MiB, MiB],                  // no speed known yet
    [NaN, 2, 32 * MiB, MiB],
    [0, 2, 300 * 1024, 300 * 1024],         // never above max
    [4 * MiB, 2, 32 * MiB, 2 * MiB],
    [4 * MiB, 4, 32 * MiB, MiB],
    [100 * 1024, 2, 32 * MiB, 256 * 1024],  // never below 256 Kio
    [1000 * 1024, 2, 32 * MiB, 512 * 1024], // 500 Kio rounded to the nearest 64 Kio
    [1100 * 1024, 2, 32 * MiB, 576 * 1024],
    [200 * MiB, 2, 16 * MiB, 16 * MiB],
  ];
  for (const [rate, lanes, max, size] of cases) assert.equal(requestSize(rate, lanes, max), size, [rate, lanes, max].join(", "));
});
