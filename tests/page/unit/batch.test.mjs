// Small files sharing one request: which files go together, and what the answer says of each.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BATCH_FILES, outcomeOf, pickBatch, sharedAnswer } from "../../../templates/src/js/batch.mjs";

const KiB = 1024;
// The page's list, from short descriptions: "name:size", then flags (s sliced, w not waiting,
// c to ask the PC about first).
function list(...samples) {
  return samples.map((sample) => {
    const [name, size, flags = ""] = sample.split(":");
    return { file: { name, size: Number(size) * KiB }, sliced: flags.includes("s"), check: flags.includes("c"),
      state: flags.includes("w") ? "sending" : "waiting" };
  });
}
const names = (batch) => batch.map((item) => item.file.name);

test("a batch: the first file, then the waiting ones after it in order while they fit", () => {
  const cases = [
    { name: "all fit", items: list("a:10", "b:10", "c:10"), limit: 100, want: ["a", "b", "c"] },
    { name: "the limit stops the batch, a smaller file after does not jump in", items: list("a:40", "b:40", "c:40", "d:1"), limit: 100, want: ["a", "b"] },
    { name: "exactly at the limit", items: list("a:50", "b:50"), limit: 100, want: ["a", "b"] },
    { name: "a first file bigger than the limit goes alone", items: list("a:500", "b:1"), limit: 100, want: ["a"] },
    { name: "sliced, busy and to-be-asked files are passed over", items: list("a:1", "big:1:s", "b:1:w", "c:1:c", "d:1"), limit: 100, want: ["a", "d"] },
    { name: "a second file of the same name waits for another request", items: list("a:1", "x:1", "x:1", "b:1"), limit: 100, want: ["a", "x", "b"] },
    { name: "files before the first are not taken", items: list("z:1", "a:1", "b:1"), first: 1, limit: 100, want: ["a", "b"] },
  ];
  for (const c of cases) assert.deepEqual(names(pickBatch(c.items, c.first || 0, c.limit * KiB)), c.want, c.name);
});

test("at most BATCH_FILES files in one request", () => {
  const items = list(...Array.from({ length: 100 }, (_, i) => "f" + i + ":1"));
  const batch = pickBatch(items, 0, 1e9);
  assert.equal(batch.length, BATCH_FILES);
  assert.deepEqual(names(batch), names(items.slice(0, BATCH_FILES)));
});

test("a shared answer: each part's result by its index, whatever the order or the names", () => {
  const answer = {
    success: true, count: 2, files: ["b.jpg", "a.jpg"],
    results: [
      { index: 2, id: "c", error: "Espace disque insuffisant sur le PC." },
      { index: 0, id: "a", saved: "a (2).jpg", size: 3 },
      { index: 1, id: "b", saved: "b.jpg", size: 4, again: true },
      { index: 3, skipped: true },
      { index: "4", saved: "not an index" },
      null,
    ],
  };
  const { results, unknown } = sharedAnswer(200, answer);
  assert.equal(unknown, false);
  const outcomes = [0, 1, 2, 3, 4, 5].map((i) => outcomeOf(results.get(i)));
  assert.deepEqual(outcomes, [
    { done: true, savedName: "a (2).jpg" },
    { done: true, savedName: "b.jpg" },
    { done: false, message: "Espace disque insuffisant sur le PC." },
    { done: false, message: "Le PC a ignoré ce fichier : il n'a pas de nom." },
    null,   // the answer says nothing of it: the request was cut before it
    null,
  ]);
  assert.deepEqual(outcomeOf({ index: 0, error: "" }), { done: false, message: "Le PC n'a pas pu enregistrer ce fichier." });
  assert.deepEqual(outcomeOf({ index: 0 }), { done: false, message: "Le PC n'a pas pu enregistrer ce fichier." });
});

test("an answer without results: a refusal of the whole request, or no word on any file", () => {
  const cases = [
    [200, { success: true, files: ["a.jpg"] }, true],     // a 200 that names no part by index
    [500, { success: false, message: "Erreur interne" }, true],
    [502, null, true],
    [400, null, true],                                     // unreadable: nobody knows
    [400, { success: false, errors: ["Aucun fichier transféré"] }, false],
    [403, null, false],
    [413, null, false],
    [409, { success: false, message: "?" }, false],
  ];
  for (const [status, answer, unknown] of cases) {
    const shared = sharedAnswer(status, answer);
    assert.equal(shared.results, null, status + " " + JSON.stringify(answer));
    assert.equal(shared.unknown, unknown, status + " " + JSON.stringify(answer));
  }
  // With results, even a 400 (a body cut after some files were whole) is read part by part.
  const cut = sharedAnswer(400, { success: false, results: [{ index: 0, saved: "a.jpg" }] });
  assert.equal(cut.unknown, false);
  assert.deepEqual(outcomeOf(cut.results.get(0)), { done: true, savedName: "a.jpg" });
  assert.equal(cut.results.get(1), undefined);
});
