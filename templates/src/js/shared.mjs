// Small files sharing one request: the request, its progress by file, its answer by file.

import { CHROMIUM_BOUNDARY, multipartLayout } from "./multipart.mjs";
import { BATCH_BYTES_MAX, outcomeOf, pickBatch, sharedAnswer } from "./batch.mjs";
import { TOKEN } from "./page.mjs";
import { post } from "./network.mjs";
import { begin, finish, items, networkLost, progress, refusal, requestBytes, setItem, stopped } from "./send.mjs";
import { unanswered } from "./status.mjs";
import { tick } from "./draw.mjs";

// `first` has begun; the files that join it begin now.
export function batchFrom(first) {
  const batch = pickBatch(items, items.indexOf(first), requestBytes(BATCH_BYTES_MAX));
  for (let i = 1; i < batch.length; i++) begin(batch[i]);
  return batch;
}

export function sendBatch(batch) {
  const form = new FormData();
  // The PC checks the token before it writes a byte, so the token comes first, then before each
  // file the date and the id that belong to it.
  form.append("token", TOKEN);
  for (const item of batch) {
    if (item.lastModified) form.append("last_modified", item.lastModified);
    form.append("file_id", item.id);
    form.append("files[]", item.file, item.file.name);
  }
  const layout = multipartLayout(TOKEN, batch, CHROMIUM_BOUNDARY).parts;
  const runs = batch.map((item) => item.run);
  const mine = (item, i) => item.run === runs[i];
  const r = post(form, (sent) => {
    batch.forEach((item, i) => {
      if (!mine(item, i) || item.state === "processing") return;
      const part = layout[i];
      progress(item, Math.max(0, Math.min(item.file.size, sent - part.start)));
      if (sent >= part.end) saving(item);
    });
  }, () => batch.forEach((item, i) => { if (mine(item, i)) saving(item); }));
  r.items = batch;
  r.runs = runs;
  for (const item of batch) item.reqs.add(r);
  r.done.then(({ status, answer }) => batchAnswered(batch, runs, status, answer), (e) => {
    batch.forEach((item, i) => {
      item.reqs.delete(r);
      if (mine(item, i)) stopped(item, e);
    });
  }).catch((e) => batch.forEach((item) => setItem(item, "error", "Erreur inattendue de la page : " + e.message)));
}

// All of the file's bytes have left: the PC writes it.
function saving(item) {
  if (item.state !== "sending") return;
  progress(item, item.file.size);
  item.state = "processing";
  tick(item);
}

// Each file of the request gets its own result from the answer, the entry of `results` with its
// index. One the answer says nothing of did not arrive whole (the request was cut) and goes
// again. No `results` at all: a refusal of the whole request (a 4xx), or, from a 5xx or an
// unreadable answer, no word on any file, which the PC is then asked about.
function batchAnswered(batch, runs, status, answer) {
  const { results, unknown } = sharedAnswer(status, answer);
  batch.forEach((item, i) => {
    for (const r of item.reqs) if (r.items === batch) item.reqs.delete(r);
    const result = results ? outcomeOf(results.get(i)) : unknown ? null : refusal(status, answer);
    if (item.run !== runs[i]) {
      // Cancelled while it shared its request with others: if the PC saved it all the same,
      // that is what its line says; if nobody knows, the PC is asked before it goes again.
      if (item.state === "cancelled" && result && result.done) finish(item, result);
      else if (unknown) item.check = true;
      return;
    }
    if (unknown) unanswered(item);
    else if (!result) networkLost(item);
    else finish(item, result);
  });
}
