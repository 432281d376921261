// The files' ids, which make every file land on the PC once, and what the PC says it holds of them.

export const UPLOAD_ID_RE = /^[A-Za-z0-9_-]{16,64}$/;
const ID_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each file gets its id when it is chosen, and keeps it whatever happens after: every try, a
// cancel then « Réessayer », a reload. The PC saves one file once per id, so a file sent again
// after a lost answer is not saved twice, and it tells what became of an id (/upload-status).
// A sliced file's id is its upload's id. 22 letters of base64url, 132 random bits.
export function newFileId() {
  // 64 letters: one random byte's low six bits pick one without bias.
  const bytes = crypto.getRandomValues(new Uint8Array(22));
  let id = "";
  for (const b of bytes) id += ID_CHARS[b & 63];
  return id;
}

// A file as this phone knows it again on a later visit: name, size and date.
export function fileKey(file, lastModified) { return file.name + "\n" + file.size + "\n" + lastModified; }
export function lastModifiedOf(file) {
  return Number.isFinite(file.lastModified) && file.lastModified > 0 ? String(Math.round(file.lastModified)) : "";
}

// What /upload-status says of a file's id (`files`, its answer's map by id): "saved" with the
// PC's name, "resume" for a sliced file the PC holds part of (its next slice asks from where),
// or "send" (unknown to the PC, or still being written by a request it has not finished: the
// PC publishes one copy per id).
export function heldVerdict(files, id, sliced) {
  const held = Object.prototype.hasOwnProperty.call(files, id) ? files[id] : null;
  if (held && typeof held.saved === "string") return { held: "saved", saved: held.saved };
  if (held && sliced && Number.isSafeInteger(held.received)) return { held: "resume" };
  return { held: "send" };
}
