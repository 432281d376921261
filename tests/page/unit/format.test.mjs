// Sizes, speeds and durations as the page writes them (French: decimal comma, narrow spaces).
import { test } from "node:test";
import assert from "node:assert/strict";
import { formatDuration, formatSize, formatSpeed, nameParts, versusLimit } from "../../../templates/src/js/format.mjs";
import { BODY_LIMIT } from "../../../templates/src/js/multipart.mjs";

const NNBSP = "\u202f";  // what fr-FR puts between groups of digits

test("sizes: bytes below a Ko, one decimal below 100, none from 100, the unit moves up at 1024", () => {
  const cases = [
    [0, "0 o"], [1023, "1023 o"], [1024, "1 Ko"], [1536, "1,5 Ko"], [10 * 1024 + 51, "10 Ko"],
    [99.96 * 1024, "100 Ko"], [100 * 1024 - 1, "100 Ko"], [1023 * 1024, "1" + NNBSP + "023 Ko"], [1024 * 1024, "1 Mo"],
    [1.5 * 1024 * 1024, "1,5 Mo"], [5e9, "4,7 Go"], [2 * 1024 ** 4, "2 To"], [3000 * 1024 ** 4, "3" + NNBSP + "000 To"],
    [-1, "—"], [NaN, "—"], [Infinity, "—"],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, "formatSize(" + bytes + ")");
});

test("speeds: a size per second, nothing while nothing moves", () => {
  for (const [rate, text] of [[0, ""], [-5, ""], [NaN, ""], [512, "512 o/s"], [2.5 * 1024 * 1024, "2,5 Mo/s"]]) {
    assert.equal(formatSpeed(rate), text, "formatSpeed(" + rate + ")");
  }
});

test("durations: whole seconds rounded up, then minutes and seconds, then hours and minutes", () => {
  const cases = [
    [0, "0 s"], [0.2, "1 s"], [59, "59 s"], [59.1, "1 min 00 s"], [61, "1 min 01 s"], [3599, "59 min 59 s"],
    [3599.5, "1 h 00 min"], [3661, "1 h 01 min"], [26 * 3600 + 5 * 60, "26 h 05 min"],
    [-1, ""], [NaN, ""], [Infinity, ""],
  ];
  for (const [seconds, text] of cases) assert.equal(formatDuration(seconds), text, "formatDuration(" + seconds + ")");
});

test("a body over the PC's limit is told in Mio, or in bytes when Mio would show the same figure", () => {
  assert.equal(versusLimit(600 * 1024 * 1024), "600 Mio, alors que le PC accepte au plus 500 Mio");
  assert.equal(versusLimit(BODY_LIMIT + 200 * 1024), "500,2 Mio, alors que le PC accepte au plus 500 Mio");
  const group = (digits) => digits.replace(/\B(?=(\d{3})+$)/g, NNBSP);
  assert.equal(versusLimit(BODY_LIMIT + 1), group(String(BODY_LIMIT + 1)) + " octets, alors que le PC accepte au plus " +
    group(String(BODY_LIMIT)) + " octets (500 Mio)");
});

test("a name cut for one line keeps its extension and the 6 characters before it in its end", () => {
  const cases = [
    ["IMG_20240812_101500_004531.jpg", ["IMG_20240812_101500_", "004531.jpg"]],
    ["IMG_20240812_101500_004531_20270104_034012.jpeg", ["IMG_20240812_101500_004531_20270104_", "034012.jpeg"]],
    ["a.jpg", ["", "a.jpg"]],
    ["notes", ["", "notes"]],
    ["Une photo au nom plutôt long", ["Une photo au nom plutô", "t long"]],             // no extension
    ["archive.tar.verylongextension", ["archive.tar.verylongext", "ension"]],         // too long for one
    [".profile_settings", [".profile_se", "ttings"]],                                 // a leading dot is no extension
    ["Été 🌊🌊🌊🌊🌊🌊🌊.png", ["Été 🌊", "🌊🌊🌊🌊🌊🌊.png"]],                      // characters, not halves of them
  ];
  for (const [name, parts] of cases) {
    assert.deepEqual(nameParts(name), parts, name);
    assert.equal(parts.join(""), name);
  }
});
