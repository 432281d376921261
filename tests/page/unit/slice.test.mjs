// Big files in slices: which bytes go next, and what an answer to a slice says the PC holds.
import { test } from "node:test";
import assert from "node:assert/strict";
import { heldFrom, planSlice, savedNameOf, sliceUnanswered } from "../../../templates/src/js/slice.mjs";

const MiB = 1024 * 1024;
// A sliced file as the page keeps it: `flying`, the slices on their way ([from, end)).
function upload({ size = 100 * MiB, held = 0, known = true, probe = false, ahead = [], flying = [], aheadPause = 0 } = {}) {
  return { file: { size }, held, known, probe, ahead, aheadPause,
    reqs: new Set(flying.map(([from, end]) => ({ slice: { from, end } }))) };
}

test("the next slice, from what the PC holds, past what is kept ahead or on its way", () => {
  const cases = [
    { name: "first request of a fresh upload: a small slice", item: upload({ known: false }), want: [0, 256 * 1024] },
    { name: "first request of a small sliced file", item: upload({ known: false, size: 100 * 1024 }), want: [0, 100 * 1024] },
    { name: "first request after a reload or a drop: where does the PC stand", item: upload({ known: false, probe: true }), want: [0, 0] },
    { name: "nothing more before the first answer", item: upload({ known: false, flying: [[0, 256 * 1024]] }), want: null },
    { name: "from the held offset", item: upload({ held: 10 * MiB }), want: [10 * MiB, 14 * MiB] },
    { name: "the end of the file", item: upload({ held: 98 * MiB }), want: [98 * MiB, 100 * MiB] },
    { name: "after the slices on their way", item: upload({ held: 10 * MiB, flying: [[10 * MiB, 14 * MiB], [14 * MiB, 18 * MiB]] }), want: [18 * MiB, 22 * MiB] },
    { name: "after a range kept ahead that touches them", item: upload({ held: 10 * MiB, flying: [[10 * MiB, 14 * MiB]], ahead: [[14 * MiB, 16 * MiB]] }), want: [16 * MiB, 20 * MiB] },
    { name: "up to the next range taken: a gap is filled", item: upload({ held: 10 * MiB, ahead: [[12 * MiB, 20 * MiB]] }), want: [10 * MiB, 12 * MiB] },
    { name: "all on its way", item: upload({ held: 90 * MiB, flying: [[90 * MiB, 100 * MiB]] }), want: null },
    { name: "too far ahead of what the PC holds", item: upload({ held: 0, flying: [[0, 97 * MiB]] }), want: null },
    { name: "too many pieces ahead", item: upload({ held: 0, flying: Array.from({ length: 12 }, (_, i) => [i * MiB, (i + 1) * MiB]) }), want: null },
    { name: "just under the pieces' limit", item: upload({ held: 0, flying: Array.from({ length: 11 }, (_, i) => [i * MiB, (i + 1) * MiB]) }), want: [11 * MiB, 15 * MiB] },
    { name: "paused after a refusal ahead", item: upload({ held: 0, flying: [[0, 4 * MiB]], aheadPause: 2000 }), want: null },
    { name: "paused, but at the held offset", item: upload({ held: 0, aheadPause: 2000 }), want: [0, 4 * MiB] },
  ];
  for (const c of cases) assert.deepEqual(planSlice(c.item, false, 1000, 4 * MiB), c.want, c.name);
  // A PC that keeps no slice ahead gets them one after another.
  assert.equal(planSlice(upload({ held: 0, flying: [[0, 4 * MiB]] }), true, 1000, 4 * MiB), null);
  assert.deepEqual(planSlice(upload({ held: 4 * MiB }), true, 1000, 4 * MiB), [4 * MiB, 8 * MiB]);
});

test("what a slice's answer says the PC holds, or null for a refusal", () => {
  const total = 100;
  const cases = [
    [200, { received: 50 }, 50], [200, { received: 0 }, 0], [200, { received: 100 }, 100],
    [409, { received: 30 }, 30],               // refused ahead: still tells where the PC stands
    [400, { received: 20 }, 20],               // a slice cut short
    [400, { success: false, message: "Requête invalide" }, null],
    [200, { received: 101 }, null], [200, { received: -1 }, null], [200, { received: 1.5 }, null],
    [200, { received: "50" }, null], [200, null, null],
    [403, { received: 50 }, null], [413, { received: 50 }, null], [500, { received: 50 }, null],
  ];
  for (const [status, answer, held] of cases) assert.equal(heldFrom(status, answer, total), held, status + " " + JSON.stringify(answer));
});

test("an answer to a slice that says nothing readable: the PC is asked before the file goes on", () => {
  const cases = [
    [200, null, true], [0, null, true],
    [500, {}, true], [503, { success: false }, true],
    [500, { success: false, message: "Erreur interne du serveur" }, false],  // a reason to show
    [500, { received: 40 }, false],                                          // where the PC stands
    [400, {}, false], [409, {}, false], [200, { received: 10 }, false],
  ];
  for (const [status, answer, unanswered] of cases) {
    assert.equal(sliceUnanswered(status, answer, 100), unanswered, status + " " + JSON.stringify(answer));
  }
});

test("the name saved, from a final slice's answer without results", () => {
  assert.equal(savedNameOf({ files: ["VID_1 (2).mp4"] }), "VID_1 (2).mp4");
  for (const answer of [null, {}, { files: [] }, { files: [3] }, { files: "x" }]) assert.equal(savedNameOf(answer), "");
});
