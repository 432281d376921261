// Files with awkward names made inside the page, and the checks that the reception folder and the
// page's lines tell the same story: each file on the PC once, byte for byte, and every « ✓ » true.
//
// The files are built in the browser (a File with any name, lone surrogates included, and a fixed
// date, so that choosing them again after a reload gives the same files), their bytes drawn from
// a seed by the same code here and there: the test knows what each must hold without sending it.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// xorshift32 over 32-bit words: the bytes of a file from its seed, in node and in the page alike.
function fillWords(words, seed) {
  let x = seed | 0 || 1;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    words[i] = x >>> 0;
  }
}

export function bytesOf(sample) {
  const words = new Uint32Array(Math.ceil(sample.size / 4));
  fillWords(words, sample.seed);
  return Buffer.from(words.buffer, 0, sample.size);
}

export function sha256(bytes) { return crypto.createHash('sha256').update(bytes).digest('hex'); }

const units = (name) => Array.from({ length: name.length }, (_, i) => name.charCodeAt(i));
// The name as a printable text for messages (escapes for what a terminal would hide or mangle).
export const shown = (name) => JSON.stringify(name);

// The name with each lone surrogate as U+FFFD, as a File's name takes it (String's own
// toWellFormed is Node 20's; Debian 12 has Node 18).
function wellFormed(name) {
  return name.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

// A file to choose: its name (any UTF-16, lone surrogates too), size, seed of its bytes, type.
// A File's name is a USVString: a lone surrogate in it becomes U+FFFD, and so the line shows it.
export function sampleFile(name, size, seed, { type = 'image/jpeg', lastModified = 1718000000000 + seed * 1000 } = {}) {
  return { name, units: units(name), shownUnits: units(wellFormed(name)), size, seed, type, lastModified };
}

// Names a phone can really hand over, and some only a program would: every one the page must
// keep on its own line, whatever the PC makes of it.
export const AWKWARD_NAMES = [
  'IMG_0001.jpg',
  'quote"d "twice".jpg',
  '100%.jpg',
  '%22%0D%0A.jpg',               // reads like the browser's own escapes
  'line\rreturn.jpg',
  'line\nfeed.jpg',
  'back\\slash\\.jpg',
  'RTL\u202Egpj.exe.jpg',        // right-to-left override
  'iso\u2066late\u2069.jpg',     // left-to-right isolate
  '🎉 fête 📷.jpg',
  'lone\uD83Dhalf.jpg',          // a lone high surrogate
  'half\uDC00low.jpg',           // a lone low surrogate
  'e\u0301te\u0301 decomposed.jpg',
  'zero\u200Bwidth\uFEFF.jpg',
  '   .jpg',
  'semi;colon=equals.jpg',
];

// Chooses the files in the page's picker, as the phone's file chooser would.
export async function chooseFiles(page, samples, picker = '#picker') {
  await page.evaluate(({ samples, fill, picker }) => {
    const fillWords = new Function('return ' + fill)();
    const dt = new DataTransfer();
    for (const s of samples) {
      const words = new Uint32Array(Math.ceil(s.size / 4));
      fillWords(words, s.seed);
      const name = String.fromCharCode(...s.units);
      dt.items.add(new File([new Uint8Array(words.buffer, 0, s.size)], name, { type: s.type, lastModified: s.lastModified }));
    }
    const input = document.querySelector(picker);
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, { samples, fill: fillWords.toString(), picker });
}

// Every line of the list: the file's name (as UTF-16 units, lone surrogates kept), state, status.
export async function linesOf(page) {
  return page.evaluate(() => [...document.querySelectorAll('#queue .item')].map((el) => {
    const name = el.querySelector('.item-name').textContent;
    return {
      units: Array.from({ length: name.length }, (_, i) => name.charCodeAt(i)),
      state: el.dataset.state,
      status: el.querySelector('.item-status').textContent,
    };
  }));
}

export function sampleOfLine(samples, line) {
  return samples.find((s) => s.shownUnits.length === line.units.length && s.shownUnits.every((u, i) => u === line.units[i]));
}

// The files the PC has saved (hidden ones are being written), by content.
export function folderByHash(folder) {
  const byHash = new Map();
  for (const name of fs.readdirSync(folder)) {
    if (name.startsWith('.')) continue;
    const hash = sha256(fs.readFileSync(path.join(folder, name)));
    byHash.set(hash, [...(byHash.get(hash) || []), name]);
  }
  return byHash;
}

// Resolves once the PC writes nothing any more: no hidden file of a part under way.
export async function folderSettled(folder, timeout = 20000) {
  const until = Date.now() + timeout;
  while (fs.readdirSync(folder).some((n) => n.startsWith('.'))) {
    if (Date.now() > until) throw new Error(`files still being written: ${fs.readdirSync(folder)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const SAVED = '✓ Enregistré sur le PC : ';

// What the folder and the lines say against what was chosen: `refused` names the samples the PC
// refuses (they must be absent and their lines failed). Returns the problems found, with the
// number of files on the PC twice or more (`doubles`) and missing (`missing`).
export function compare(folder, samples, lines, refused = new Set()) {
  const problems = [];
  const byHash = folderByHash(folder);
  let doubles = 0, missing = 0;
  const wanted = new Set();
  for (const sample of samples) {
    const hash = sha256(bytesOf(sample));
    wanted.add(hash);
    const copies = byHash.get(hash) || [];
    if (refused.has(sample)) {
      if (copies.length) problems.push(`${shown(sample.name)} is on the PC though refused: ${copies}`);
    } else if (copies.length === 0) {
      missing++;
      problems.push(`${shown(sample.name)} is not on the PC`);
    } else if (copies.length > 1) {
      doubles += copies.length - 1;
      problems.push(`${shown(sample.name)} is on the PC ${copies.length} times: ${copies.map(shown)}`);
    }
  }
  for (const [hash, names] of byHash) if (!wanted.has(hash)) problems.push(`files on the PC nobody sent: ${names.map(shown)}`);
  for (const line of lines) {
    const sample = sampleOfLine(samples, line);
    if (!sample) {
      problems.push(`a line for a file never chosen: ${shown(String.fromCharCode(...line.units))}`);
      continue;
    }
    if (refused.has(sample)) {
      if (line.state !== 'error') problems.push(`${shown(sample.name)} refused by the PC shows ${line.state}: ${shown(line.status)}`);
      continue;
    }
    if (line.state !== 'done' || !line.status.startsWith(SAVED)) {
      problems.push(`${shown(sample.name)} shows ${line.state}: ${shown(line.status)}`);
      continue;
    }
    const saved = line.status.slice(SAVED.length);
    const file = path.join(folder, saved);
    if (saved.includes('/') || !fs.existsSync(file)) problems.push(`${shown(sample.name)} shows ${shown(saved)}, not in the folder`);
    else if (sha256(fs.readFileSync(file)) !== sha256(bytesOf(sample))) problems.push(`${shown(sample.name)} shows ${shown(saved)}, which holds another file`);
  }
  return { problems, doubles, missing, files: [...byHash.values()].reduce((n, names) => n + names.length, 0) };
}

export function assertAgree(folder, samples, lines, refused) {
  const { problems } = compare(folder, samples, lines, refused);
  assert.deepEqual(problems, []);
}
