// Choosing files: the pickers, the question before sending a file twice, the new lines.

import { versusLimit } from "./format.mjs";
import { RateMeter } from "./rate.mjs";
import { BODY_LIMIT, multipartBodySize } from "./multipart.mjs";
import { fileKey, lastModifiedOf, newFileId } from "./ids.mjs";
import { $, TOKEN } from "./page.mjs";
import { fileIdsChanged, openFileIds, openUploads, sentRecords, showUnfinished } from "./store.mjs";
import { ask } from "./questions.mjs";
import { SLICE_ABOVE, isActive, items, pump, retry } from "./send.mjs";
import { draw, renderItem } from "./draw.mjs";

const picker = $("picker");
const pickerOther = $("picker-other");

function addFiles(files) {
  // Ids kept by an earlier visit: a file chosen again gets its own back, unless another line of
  // this page goes by it already (the user asked for a second copy).
  const kept = openFileIds(), open = openUploads();
  for (const file of files) {
    const lastModified = lastModifiedOf(file);
    const key = fileKey(file, lastModified);
    const known = kept[key] ? kept[key].id : open[key] ? open[key].id : "";
    const again = Boolean(known) && !items.some((i) => i.id === known);
    const id = again ? known : newFileId();
    const item = {
      file, lastModified, key, sliced: file.size > SLICE_ABOVE, id,
      state: "waiting", loaded: 0, held: 0, uploadId: "", run: 0, reqs: new Set(), resuming: false, tried: false,
      savedName: "", message: "", autoRetries: 0, retryAt: 0, lastProgress: 0, meter: new RateMeter(), el: null, ui: null,
      removed: false,
      // The PC may hold it already (an answer that never came, a cancel, an earlier visit): it is
      // asked before the file goes again.
      check: again, checking: false,
    };
    if (item.sliced) {
      item.uploadId = id;
      item.resuming = again && Boolean(open[key] && open[key].id === id);
    }
    // A slice is never near the limit; one request for the whole file can be.
    const body = item.sliced ? 0 : multipartBodySize(TOKEN, file, lastModified, id);
    if (body > BODY_LIMIT) {
      item.state = "refused";
      item.message = "Trop volumineux : " + versusLimit(body) + " par envoi. Ce fichier n'a pas été envoyé.";
    }
    items.push(item);
    renderItem(item);
  }
  fileIdsChanged();
  showUnfinished();
  pump();
  // The files just chosen show at once, not at the next frame of progress.
  draw();
}

// Both pickers: photos and videos, or any other file.
async function filesChosen(input) {
  const files = Array.from(input.files || []);
  input.value = "";  // choosing the same files again must fire "change" again
  if (!files.length) return;
  const sent = sentRecords();
  const fresh = [], again = [];
  for (const file of files) {
    const key = fileKey(file, lastModifiedOf(file));
    const mine = items.filter((i) => i.key === key);
    // Chosen again after a failure or a cancel: that is a new try of the same entry.
    const stopped = mine.find((i) => i.state === "error" || i.state === "cancelled" || i.state === "paused");
    if (stopped && !mine.some((i) => i.state === "done" || isActive(i) && i !== stopped)) {
      stopped.file = file;
      retry(stopped);
    } else if (sent[key] || mine.some((i) => i.state === "done" || isActive(i))) {
      again.push(file);
    } else {
      fresh.push(file);
    }
  }
  let chosen = fresh;
  if (again.length) {
    const one = again.length === 1;
    const yes = await ask({
      title: one ? "Fichier déjà envoyé" : "Fichiers déjà envoyés",
      text: (one ? "Ce fichier a déjà été envoyé" : again.length + " de ces fichiers ont déjà été envoyés") +
        " au PC depuis cette page (même nom, même taille, même date). Les envoyer à nouveau en ferait des doubles sur le PC.",
      list: again.map((f) => f.name),
      yes: one ? "L'envoyer à nouveau" : "Les envoyer à nouveau",
      no: fresh.length ? "Envoyer seulement les nouveaux" : one ? "Ne pas le renvoyer" : "Ne pas les renvoyer",
    });
    if (yes) chosen = files.filter((f) => fresh.includes(f) || again.includes(f));
  }
  if (chosen.length) addFiles(chosen);
}
picker.addEventListener("change", () => filesChosen(picker));
pickerOther.addEventListener("change", () => filesChosen(pickerOther));
