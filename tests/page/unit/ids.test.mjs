// The files' ids and what the PC's /upload-status answer says of each.
import { test } from "node:test";
import assert from "node:assert/strict";
import { webcrypto } from "node:crypto";
import { UPLOAD_ID_RE, fileKey, heldVerdict, lastModifiedOf, newFileId } from "../../../templates/src/js/ids.mjs";

// The page's browser has crypto.getRandomValues; Node 18 (Debian 12's) keeps it in node:crypto.
globalThis.crypto ??= webcrypto;

test("an id is 22 letters of base64url, of the form the PC accepts, and never the same twice", () => {
  const seen = new Set();
  for (let i = 0; i < 2000; i++) {
    const id = newFileId();
    assert.match(id, /^[A-Za-z0-9_-]{22}$/);
    assert.match(id, UPLOAD_ID_RE);
    seen.add(id);
  }
  assert.equal(seen.size, 2000);
  // Every letter of the 64 is drawn: the low six bits of a byte pick one.
  const letters = new Set([...seen].join(""));
  assert.equal(letters.size, 64);
});

test("the id form: 16 to 64 letters of base64url", () => {
  const cases = [["a".repeat(15), false], ["a".repeat(16), true], ["a".repeat(64), true], ["a".repeat(65), false],
    ["abc-def_ghi-jkl_mn", true], ["abc+def/ghi=jkl.mn", false], ["", false], ["é".repeat(20), false]];
  for (const [id, ok] of cases) assert.equal(UPLOAD_ID_RE.test(id), ok, JSON.stringify(id));
});

test("a file is known again by its name, size and date", () => {
  assert.equal(fileKey({ name: "a.jpg", size: 12 }, "1700000000000"), "a.jpg\n12\n1700000000000");
  assert.notEqual(fileKey({ name: "a.jpg", size: 12 }, "1"), fileKey({ name: "a.jpg", size: 13 }, "1"));
  const dates = [[1700000000000.4, "1700000000000"], [1700000000000.6, "1700000000001"], [0, ""], [-5, ""], [NaN, ""], [undefined, ""]];
  for (const [lastModified, text] of dates) assert.equal(lastModifiedOf({ lastModified }), text, String(lastModified));
});

test("what the PC holds of an id: saved with its name, part of a sliced file, or nothing to go by", () => {
  const files = {
    saved: { saved: "IMG_0001 (2).jpg", size: 10 },
    part: { received: 4194304 },
    none: { received: 0 },
    writing: { writing: true },
    odd: { saved: 12, received: "4" },
  };
  const cases = [
    ["saved", false, { held: "saved", saved: "IMG_0001 (2).jpg" }],
    ["saved", true, { held: "saved", saved: "IMG_0001 (2).jpg" }],
    ["part", true, { held: "resume" }],
    ["none", true, { held: "resume" }],
    ["part", false, { held: "send" }],       // a file sent whole has no part to go on from
    ["writing", false, { held: "send" }],    // the PC publishes one of the copies
    ["odd", true, { held: "send" }],
    ["absent", true, { held: "send" }],
    ["toString", false, { held: "send" }],   // a name of Object's, not an id the PC told
    ["__proto__", true, { held: "send" }],
  ];
  for (const [id, sliced, verdict] of cases) assert.deepEqual(heldVerdict(files, id, sliced), verdict, id + (sliced ? " sliced" : ""));
});
