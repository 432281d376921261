// Where each file's bytes sit in the upload body: checked against a real multipart body, built by
// Node's FormData the way the page builds its own (token, then date and id before each file).
import { test } from "node:test";
import assert from "node:assert/strict";
import { File as BufferFile } from "node:buffer";
import { multipartBodySize, multipartLayout } from "../../../templates/src/js/multipart.mjs";

// A global in a browser and in Node 20; Node 18 (Debian 12's) has it in node:buffer only.
const File = globalThis.File ?? BufferFile;

async function realBody(token, files) {
  const form = new FormData();
  form.append("token", token);
  for (const { file, lastModified, id } of files) {
    if (lastModified) form.append("last_modified", lastModified);
    if (id) form.append("file_id", id);
    form.append("files[]", file, file.name);
  }
  const response = new Response(form);
  const boundary = /boundary=(.+)$/.exec(response.headers.get("content-type"))[1];
  let body = new Uint8Array(await response.arrayBuffer());
  // Browsers end the body with a line break after the closing delimiter; Node 18's FormData
  // (Debian 12's) leaves it out. The page is measured against what a browser sends.
  if (body[body.length - 2] !== 13 || body[body.length - 1] !== 10) body = Uint8Array.from([...body, 13, 10]);
  return { boundary, body };
}

const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed) & 255);

test("each file's bytes start and end where the layout says, and the body is the size it says", async () => {
  const cases = [
    { name: "one photo with its date and id", files: [{ name: "IMG_0001.jpg", type: "image/jpeg", size: 1000, lastModified: "1700000000000", id: "A".repeat(22) }] },
    { name: "no date, no id, no type", files: [{ name: "notes", type: "", size: 10 }] },
    { name: "an empty file between two others", files: [
      { name: "a.png", type: "image/png", size: 300, id: "a".repeat(22) },
      { name: "vide.txt", type: "text/plain", size: 0, id: "b".repeat(22) },
      { name: "c.mp4", type: "video/mp4", size: 4096, lastModified: "1", id: "c".repeat(22) }] },
    { name: "names of several bytes per letter, quotes and line breaks", files: [
      { name: "été à Noël 🎄.jpg", type: "image/jpeg", size: 77, id: "d".repeat(22) },
      { name: 'dit "bonjour"\r\n.jpg', type: "image/jpeg", size: 5, lastModified: "1700000000001", id: "e".repeat(22) }] },
    { name: "a token of the longest form", token: "t".repeat(64), files: [{ name: "x", type: "application/pdf", size: 1, id: "f".repeat(64) }] },
  ];
  for (const c of cases) {
    const token = c.token || "0123456789abcdefABCDEF";
    const files = c.files.map((f, i) => ({
      file: new File([bytes(f.size, i)], f.name, { type: f.type }), lastModified: f.lastModified || "", id: f.id || "",
    }));
    const { boundary, body } = await realBody(token, files);
    const layout = multipartLayout(token, files, boundary.length);
    assert.equal(layout.size, body.length, c.name + ": body size");
    assert.equal(layout.parts.length, files.length);
    layout.parts.forEach((part, i) => {
      assert.equal(part.end - part.start, c.files[i].size, c.name + ": part " + i + " length");
      assert.deepEqual(body.subarray(part.start, part.end), bytes(c.files[i].size, i), c.name + ": part " + i + " bytes");
      // What follows a file's bytes is the CRLF before the next boundary.
      assert.deepEqual([...body.subarray(part.end, part.end + 4)], [13, 10, 45, 45], c.name + ": after part " + i);
    });
  }
});

test("the size told for one file is an upper bound of the body of any boundary up to 70 letters", async () => {
  const file = new File([bytes(1234, 0)], "IMG_20240101.jpg", { type: "image/jpeg" });
  const { body } = await realBody("tok", [{ file, lastModified: "1700000000000", id: "Z".repeat(22) }]);
  const bound = multipartBodySize("tok", file, "1700000000000", "Z".repeat(22));
  assert.ok(bound >= body.length, bound + " >= " + body.length);
  assert.equal(bound, multipartLayout("tok", [{ file, lastModified: "1700000000000", id: "Z".repeat(22) }], 70).size);
});
