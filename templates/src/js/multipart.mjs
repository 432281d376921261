// The bytes of the upload bodies the browser builds: where each file sits in one, and how big it is.

// The PC refuses any request body above this many bytes, multipart framing included.
export const BODY_LIMIT = 524288000;
const encoder = new TextEncoder();
// Where each file's bytes sit in the multipart body the browser builds for these files (each
// with its date before it), and the body's size. Quotes and line breaks in a name are escaped.
export function multipartLayout(token, files, boundary) {
  const delimiter = 2 + boundary + 2;            // "--" boundary CRLF
  const field = (name, value) =>
    delimiter + encoder.encode('Content-Disposition: form-data; name="' + name + '"').length + 4 +
    encoder.encode(value).length + 2;
  let at = field("token", token);
  const parts = files.map(({ file, lastModified, id }) => {
    if (lastModified) at += field("last_modified", lastModified);
    if (id) at += field("file_id", id);
    const escapes = (file.name.match(/["\r\n]/g) || []).length * 2;
    const type = file.type || "application/octet-stream";
    at += delimiter + encoder.encode('Content-Disposition: form-data; name="files[]"; filename=""').length +
      encoder.encode(file.name).length + escapes + 2 + encoder.encode("Content-Type: " + type).length + 4;
    const start = at;
    at += file.size;
    const part = { start, end: at };
    at += 2;
    return part;
  });
  return { size: at + 2 + boundary + 2 + 2, parts };  // "--" boundary "--" CRLF
}
// An upper bound for one file: the boundary taken at its longest.
export function multipartBodySize(token, file, lastModified, id) { return multipartLayout(token, [{ file, lastModified, id }], 70).size; }
// The boundary Chromium draws ("----WebKitFormBoundary" and 16 letters): for progress only, where
// another browser's few bytes more or less make no difference.
export const CHROMIUM_BOUNDARY = 38;
