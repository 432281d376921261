// Small files sharing one request: which files go together, and what the answer says of each.

import { MiB } from "./format.mjs";

// Files that take the link less than a request costs share one: the PC saves each part by
// itself and its answer gives one entry per part in `results`.
export const BATCH_FILES = 64;
export const BATCH_BYTES_MAX = 32 * MiB;

// The files that go with `first` (at index `first` of `items`, the page's list in the order
// chosen): the waiting ones after it, in order, while they fit in `limit` bytes together, up to
// BATCH_FILES. Sliced files and files to ask the PC about are passed over, and so is a file of
// the same name as one already in: two parts of the same name would leave the PC's log unclear
// about which one was lost.
export function pickBatch(items, first, limit) {
  const batch = [items[first]], names = new Set([items[first].file.name]);
  let bytes = items[first].file.size;
  for (let i = first + 1; i < items.length && batch.length < BATCH_FILES; i++) {
    const item = items[i];
    if (item.sliced || item.state !== "waiting" || item.check || names.has(item.file.name)) continue;
    if (bytes + item.file.size > limit) break;
    batch.push(item);
    names.add(item.file.name);
    bytes += item.file.size;
  }
  return batch;
}

// What the PC says of part `index` of its request, from `results`, each entry tied to its part by
// its index (never by a name, which the PC may have cleaned or which may repeat): a file saved
// (or saved already by an earlier copy), one lost with the reason, or null when the answer says
// nothing of it (the request was cut before its end).
export function resultsOf(answer) {
  const byIndex = new Map();
  if (!answer || !Array.isArray(answer.results)) return null;
  for (const r of answer.results) if (r && Number.isSafeInteger(r.index)) byIndex.set(r.index, r);
  return byIndex;
}
export function outcomeOf(entry) {
  if (!entry) return null;
  if (typeof entry.saved === "string") return { done: true, savedName: entry.saved };
  if (entry.skipped) return { done: false, message: "Le PC a ignoré ce fichier : il n'a pas de nom." };
  return { done: false, message: typeof entry.error === "string" && entry.error ? entry.error : "Le PC n'a pas pu enregistrer ce fichier." };
}

// The answer to a shared request: `results` by index, or none; `unknown` when it says nothing
// of any file (a 5xx, an unreadable answer, a 200 without `results`), so that the PC is asked
// about them; neither is a refusal of the whole request (a 4xx, 403 and 413 included).
export function sharedAnswer(status, answer) {
  const results = resultsOf(answer);
  const unknown = !results && status !== 403 && status !== 413 && (status >= 500 || !answer || status === 200);
  return { results, unknown };
}
