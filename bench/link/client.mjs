// The phone's side of the bench over the emulated link (bench/link/run.sh starts it in namespace
// plv_phone): Debian's Chromium in the page tests' phone context, driven by playwright-core,
// against standalone_server in plv_pc. Every figure of a transfer is its goodput (file bytes ÷
// time) over the link's 4-stream capacity measured by iperf3 in the same run; every file that
// arrives is compared (sha256) with the one sent, and a wrong or missing one fails the run.
//
//   node client.mjs measure CONFIG.json    rows "measure<TAB>value<TAB>budget" to config.rows
//   node client.mjs make-video PATH        a playable WebM clip of about 20 MiB (made once)

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const MiB = 1024 * 1024;
// The harness of the page tests asks for the server and the page folder it is run with.
process.env.PAGE_SERVER ||= process.env.BENCH_SERVER || 'standalone_server';
process.env.PLOVARIN_TEMPLATES ||= process.env.BENCH_TEMPLATES || 'templates';
const { PHONE, launchBrowser } = await import(path.join(here, '../../tests/page/harness.mjs'));

const log = (text) => console.error(`[bench] ${text}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Rejects when `promise` takes longer than `ms`: every step of the bench is bounded.
function bounded(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no end within ${Math.round(ms / 1000)} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// --- files ------------------------------------------------------------------------------------

const hashes = new Map();
function sha256(file) {
  if (hashes.has(file)) return hashes.get(file);
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.allocUnsafe(4 * MiB);
  try {
    for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
  } finally {
    fs.closeSync(fd);
  }
  const digest = h.digest('hex');
  hashes.set(file, digest);
  return digest;
}

// Received files are named stem_YYYYmmdd_HHMMSS[_n].ext: back to the name sent.
const sentName = (received) => received.replace(/_\d{8}_\d{6}(_\d+)?(\.[^.]+)$/, '$2');

// Each sent file once in the reception folder with the same bytes, and nothing else there (no
// hidden leftover either); then the folder is emptied for the next transfer.
function verifyReceived(reception, sent, what) {
  const want = new Map(sent.map((f) => [path.basename(f), f]));
  const seen = new Set();
  const wrong = [];
  for (const name of fs.readdirSync(reception)) {
    const original = want.get(sentName(name));
    if (!original || seen.has(original)) wrong.push(`unexpected ${name}`);
    else if (sha256(path.join(reception, name)) !== sha256(original)) wrong.push(`${name} differs from ${original}`);
    seen.add(original);
  }
  for (const f of sent) if (!seen.has(f)) wrong.push(`missing ${path.basename(f)}`);
  if (wrong.length) throw new Error(`${what}: received files wrong: ${wrong.slice(0, 5).join('; ')}${wrong.length > 5 ? ` (+${wrong.length - 5})` : ''}`);
  for (const name of fs.readdirSync(reception)) fs.rmSync(path.join(reception, name), { recursive: true, force: true });
}

const bytesOf = (files) => files.reduce((n, f) => n + fs.statSync(f).size, 0);

// --- the browser --------------------------------------------------------------------------------

// When the last answer to an upload arrived, as the page's own clock tells, the bytes the
// browser says left, and when files were chosen. Installed before the page's script, so the picker's "change" is seen first.
function watchUploads() {
  window.__bench = { chosen: 0, answered: 0, answers: 0, sent: 0 };
  addEventListener('change', () => { if (!window.__bench.chosen) window.__bench.chosen = performance.now(); }, { capture: true });
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (body) {
    let loaded = 0;
    this.upload.addEventListener('progress', (e) => {
      window.__bench.sent += Math.max(0, e.loaded - loaded);
      loaded = e.loaded;
    });
    this.addEventListener('loadend', () => {
      window.__bench.answered = performance.now();
      window.__bench.answers++;
    });
    return send.call(this, body);
  };
}

async function openPage(browser, cfg, { cdp = false } = {}) {
  const context = await browser.newContext(PHONE);
  await context.addInitScript(watchUploads);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const net = cdp ? await watchNetwork(context, page) : null;
  if (cfg.cpuSlowdown > 1) {
    // A phone's processor, slower than this machine's (as the page tests' load test plays it).
    const session = net ? net.cdp : await context.newCDPSession(page);
    await session.send('Emulation.setCPUThrottlingRate', { rate: cfg.cpuSlowdown });
  }
  await page.goto(`${cfg.base}/?token=${encodeURIComponent(cfg.token)}`, { timeout: 60000 });
  await page.locator('#conn[data-state="ok"]').waitFor({ timeout: 60000 });
  return { context, page, errors, net };
}

// The bytes the browser receives (headers and bodies as they came off the link, requests to
// /ping aside) and which requests are still open, from Chromium's own network events.
async function watchNetwork(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const net = { bytes: 0, open: new Map(), lastEnd: 0, byUrl: new Map() };
  const counted = (url) => !new URL(url).pathname.startsWith('/ping');
  cdp.on('Network.requestWillBeSent', (e) => {
    if (counted(e.request.url)) net.open.set(e.requestId, { url: e.request.url, bytes: 0 });
  });
  cdp.on('Network.dataReceived', (e) => {
    const r = net.open.get(e.requestId);
    if (r) { r.bytes += e.encodedDataLength; net.bytes += e.encodedDataLength; }
  });
  const end = (e) => {
    const r = net.open.get(e.requestId);
    if (!r) return;
    // The finished event carries the whole count (headers too) where data events missed some.
    if (e.encodedDataLength > r.bytes) { net.bytes += e.encodedDataLength - r.bytes; r.bytes = e.encodedDataLength; }
    net.byUrl.set(r.url, (net.byUrl.get(r.url) || 0) + r.bytes);
    net.open.delete(e.requestId);
    net.lastEnd = performance.now();
  };
  cdp.on('Network.loadingFinished', end);
  cdp.on('Network.loadingFailed', end);
  net.cdp = cdp;
  return net;
}

// Resolves once no counted request has been open for `quietMs`.
async function networkQuiet(net, quietMs, timeoutMs, what) {
  const start = performance.now();
  for (;;) {
    const now = performance.now();
    if (net.open.size === 0 && now - Math.max(net.lastEnd, start) >= quietMs) return;
    if (now - start > timeoutMs) throw new Error(`${what}: requests still open after ${timeoutMs / 1000} s: ${[...net.open.values()].map((r) => r.url).join(', ')}`);
    await sleep(50);
  }
}

// A hidden file input of our own, holding `files` (so bare XHRs send the same File objects).
async function benchFiles(page, files) {
  await page.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.id = 'bench-files';
    input.hidden = true;
    document.body.appendChild(input);
  });
  await page.setInputFiles('#bench-files', files);
}

// --- transfers ------------------------------------------------------------------------------------

// "done" once the page shows its `n` files saved, or what a line that failed says.
async function pageOutcome(page, n, timeoutMs) {
  const handle = await bounded(page.waitForFunction((n) => {
    const items = [...document.querySelectorAll('#queue .item')];
    const bad = items.find((i) => ['error', 'refused', 'cancelled'].includes(i.dataset.state));
    if (bad) return `failed: ${bad.innerText.replace(/\s+/g, ' ')}`;
    return items.length === n && items.every((i) => i.dataset.state === 'done') ? 'done' : false;
  }, n, { timeout: 0, polling: 250 }), timeoutMs, 'the page');
  return handle.jsonValue();
}

// The page sends `files` chosen in one pick: from the pick to the last answer.
async function pageSend(browser, cfg, files, timeoutMs) {
  const { context, page, errors } = await openPage(browser, cfg);
  try {
    await page.setInputFiles('#picker', files);
    const state = await pageOutcome(page, files.length, timeoutMs);
    if (state !== 'done') throw new Error(`the page: ${state}`);
    const t = await page.evaluate(() => window.__bench);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    return (t.answered - t.chosen) / 1000;
  } finally {
    await context.close();
  }
}

// Bare XHRs from the same browser: one POST per file, `parallel` at a time.
async function xhrSend(browser, cfg, files, timeoutMs, parallel = 2) {
  const { context, page } = await openPage(browser, cfg);
  try {
    await benchFiles(page, files);
    return await bounded(page.evaluate(async ({ token, parallel }) => {
      const all = [...document.getElementById('bench-files').files];
      const one = (file) => new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('POST', '/upload');
        xhr.onload = () => (xhr.status === 200 ? resolve() : reject(new Error(`${file.name}: ${xhr.status} ${xhr.responseText}`)));
        xhr.onerror = () => reject(new Error(`${file.name}: network error`));
        const form = new FormData();
        form.append('token', token);
        form.append('files[]', file, file.name);
        xhr.send(form);
      });
      let next = 0;
      const t0 = performance.now();
      await Promise.all(Array.from({ length: parallel }, async () => {
        while (next < all.length) await one(all[next++]);
      }));
      return (performance.now() - t0) / 1000;
    }, { token: cfg.token, parallel }), timeoutMs, 'bare XHRs');
  } finally {
    await context.close();
  }
}

// Bare slices of one file from the same browser, one after another, as a sliced upload.
async function sliceSend(browser, cfg, file, timeoutMs, sliceBytes = 8 * MiB) {
  const { context, page } = await openPage(browser, cfg);
  try {
    await benchFiles(page, [file]);
    return await bounded(page.evaluate(async ({ token, sliceBytes }) => {
      const f = document.getElementById('bench-files').files[0];
      const id = 'benchLink' + Math.random().toString(36).slice(2).padEnd(12, 'x');
      const one = (offset, end) => new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('POST', '/upload');
        xhr.onload = () => {
          let answer = null;
          try { answer = JSON.parse(xhr.responseText); } catch (e) { /* reported below */ }
          if (xhr.status === 200 && answer && answer.received === end) resolve();
          else reject(new Error(`slice at ${offset}: ${xhr.status} ${xhr.responseText}`));
        };
        xhr.onerror = () => reject(new Error(`slice at ${offset}: network error`));
        const form = new FormData();
        form.append('token', token);
        form.append('upload_id', id);
        form.append('offset', String(offset));
        form.append('total', String(f.size));
        form.append('files[]', f.slice(offset, end), f.name);
        xhr.send(form);
      });
      const t0 = performance.now();
      for (let offset = 0; offset < f.size; offset += sliceBytes) await one(offset, Math.min(f.size, offset + sliceBytes));
      return (performance.now() - t0) / 1000;
    }, { token: cfg.token, sliceBytes }), timeoutMs, 'bare slices');
  } finally {
    await context.close();
  }
}

// curl in the same namespace: all the files in one multipart POST, as the page's form would.
function curlSend(cfg, files, timeoutMs) {
  const answerFile = path.join(cfg.work, 'link-curl-answer.json');
  const args = ['-sS', '--noproxy', '*', '-H', 'Expect:', '--max-time', String(Math.ceil(timeoutMs / 1000)),
    '-o', answerFile, '-w', '%{time_total}', '-F', `token=${cfg.token}`];
  for (const f of files) args.push('-F', `files[]=@${f}`);
  args.push(`${cfg.base}/upload`);
  return new Promise((resolve, reject) => {
    const p = spawn('curl', args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', (code) => {
      const answer = fs.existsSync(answerFile) ? fs.readFileSync(answerFile, 'utf8') : '';
      if (code !== 0) reject(new Error(`curl ended with ${code}`));
      else if (!answer.includes(`"count":${files.length}`)) reject(new Error(`curl: unexpected answer ${answer.slice(0, 300)}`));
      else resolve(Number(out));
    });
  });
}

// The link cut both ways (the phone out of range), then back, by the emulator's own script.
function link(cfg, what) {
  return new Promise((resolve, reject) => {
    const p = spawn('bash', [cfg.netsh, what], { stdio: ['ignore', 'ignore', 'inherit'] });
    p.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`net.sh ${what} ended with ${code}`))));
  });
}

// The page sends one file and the link is cut for `cutMs` once half of it has left: the seconds
// from the pick to the file saved, or what the page says when it gave up.
async function pageSendCut(browser, cfg, file, timeoutMs, cutMs) {
  const { context, page, errors } = await openPage(browser, cfg);
  let cut = false;
  try {
    await page.setInputFiles('#picker', file);
    await bounded(page.waitForFunction((half) => window.__bench.sent >= half, fs.statSync(file).size / 2,
      { timeout: 0, polling: 100 }), timeoutMs, 'half the file');
    await link(cfg, 'cut');
    cut = true;
    log(`link cut for ${cutMs / 1000} s`);
    await sleep(cutMs);
    await link(cfg, 'uncut');
    cut = false;
    const state = await pageOutcome(page, 1, timeoutMs);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    const t = await page.evaluate(() => window.__bench);
    return { state, seconds: (t.answered - t.chosen) / 1000 };
  } finally {
    if (cut) await link(cfg, 'uncut');
    await context.close();
  }
}

// --- the receive tab and the viewer ---------------------------------------------------------------

// The receive tab's first screen: from the tap on the tab until no request has been open for 2 s
// (heartbeats aside), the bytes received meanwhile and those of the videos' addresses.
async function firstScreen(browser, cfg) {
  const { context, page, errors, net } = await openPage(browser, cfg, { cdp: true });
  try {
    await networkQuiet(net, 1000, 30000, 'the page before the tab');
    const bytes0 = net.bytes;
    net.byUrl.clear();
    const t0 = performance.now();
    await page.locator('#tab-receive').tap();
    await networkQuiet(net, 2000, 120000, 'the receive tab');
    const seconds = (net.lastEnd - t0) / 1000;
    const bytes = net.bytes - bytes0;
    let videoBytes = 0;
    for (const [url, n] of net.byUrl) if (/\/VID_[^/?]*\.webm\?/.test(url)) videoBytes += n;
    const onScreen = await page.evaluate(() => [...document.querySelectorAll('#pc-grid .card')].filter((c) => {
      const r = c.getBoundingClientRect();
      return r.bottom > 0 && r.top < innerHeight;
    }).map((c) => ({ kind: c.dataset.kind, picture: Boolean(c.querySelector('.has-picture')) })));
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    const videos = onScreen.filter((c) => c.kind === 'video');
    return {
      seconds, bytes, videoBytes, cards: onScreen.length, videoCards: videos.length,
      videoPictures: videos.filter((c) => c.picture).length,
    };
  } finally {
    await context.close();
  }
}

// In the page: resolves with the time the viewer shows `name` sharp. Sharp: an <img> of the
// viewer whose address names the file (or, once the viewer's title names it, a blob: or data:
// address that the previous photo didn't have), loaded (complete, with a size), decoded
// (decode() resolved), visible across the middle of the screen, and with at least one pixel of
// its own per device pixel at the size it is drawn (so the grid's 480-px preview is not, a
// screen-sized version or the original is), then one frame later. Whatever the viewer shows
// first, only the final picture passes.
async function sharpIn(name) {
  const enc = encodeURIComponent(name);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const previous = window.__sharpSrc || '';
  const sharp = (img) => {
    const src = img.currentSrc || img.src;
    const local = /^(blob|data):/.test(src) && src !== previous &&
      document.getElementById('viewer-name').textContent === name;
    if (!(src.includes(`/${enc}?`) || local) || !img.complete || !img.naturalWidth) return false;
    const r = img.getBoundingClientRect();
    const style = getComputedStyle(img);
    if (!r.width || !r.height || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    if (r.left > innerWidth / 2 || r.right < innerWidth / 2) return false;
    const scale = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
    return scale * devicePixelRatio <= 1.05;
  };
  for (;;) {
    for (const img of document.querySelectorAll('#viewer img')) {
      if (!sharp(img)) continue;
      const src = img.currentSrc || img.src;
      try { await img.decode(); } catch (e) { continue; }
      if ((img.currentSrc || img.src) !== src || !img.isConnected) continue;
      await frame();
      window.__sharpSrc = src;
      return { t: performance.now(), width: img.naturalWidth, height: img.naturalHeight };
    }
    await frame();
  }
}

// The viewer opened on the first photo, then one swipe to the next each `dwellMs` after the
// photo was sharp: the seconds from each move (the end of the touch) to the sharp photo, and
// the bytes received meanwhile.
async function viewer(browser, cfg) {
  const { context, page, errors, net } = await openPage(browser, cfg, { cdp: true });
  try {
    await page.locator('#tab-receive').tap();
    await page.locator('#pc-grid .card .thumb.has-picture').first().waitFor({ timeout: 60000 });
    await networkQuiet(net, 1000, 60000, 'the grid');
    const names = await page.locator('#pc-grid .card-name').allInnerTexts();
    if (names.length < cfg.viewerPhotos) throw new Error(`the grid shows ${names.length} files`);
    await page.evaluate(() => {
      window.__moved = 0;
      addEventListener('touchend', () => { window.__moved = performance.now(); }, { capture: true });
    });
    const timeOf = async (i) => {
      const shown = await bounded(page.evaluate(sharpIn, names[i]), 120000, `the viewer on ${names[i]}`);
      const moved = await page.evaluate(() => window.__moved);
      return { seconds: (shown.t - moved) / 1000, ...shown };
    };
    let bytes0 = net.bytes;
    await page.locator('#pc-grid .card .thumb').first().tap();
    const first = await timeOf(0);
    first.bytes = net.bytes - bytes0;
    log(`viewer: ${names[0]} sharp ${first.seconds.toFixed(2)} s after the tap (${first.width}×${first.height})`);
    const moves = [];
    const cdp = net.cdp;
    for (let i = 1; i < cfg.viewerPhotos; i++) {
      await sleep(cfg.dwellMs);
      bytes0 = net.bytes;
      const y = 300;
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 300, y }] });
      for (const x of [260, 200, 140, 90]) {
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] });
      }
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      await page.waitForFunction((n) => document.getElementById('viewer-name').textContent === n, names[i], { timeout: 5000 })
        .catch(() => { throw new Error(`a swipe did not move the viewer to ${names[i]}`); });
      const m = await timeOf(i);
      m.bytes = net.bytes - bytes0;
      log(`viewer: ${names[i]} sharp ${m.seconds.toFixed(2)} s after the swipe (${m.width}×${m.height}, ${(m.bytes / MiB).toFixed(2)} MiB)`);
      moves.push(m);
    }
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    return { first, moves };
  } finally {
    await context.close();
  }
}

// --- the run ------------------------------------------------------------------------------------

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(cfg) {
  const rows = [];
  // Told by bench_client_rows once this client ends; the steps' own lines show progress.
  const row = (measure, value, budget = '') => {
    rows.push([measure, value, budget].join('\t'));
    fs.writeFileSync(cfg.rows, rows.join('\n') + '\n');
  };
  const capacity = cfg.capacityUp;  // bit/s, iperf3 with 4 streams, phone to PC
  // A bound for each transfer: ten times what it takes at the link's capacity, and at least 2 min.
  const limitFor = (bytes) => Math.max(120000, 10 * bytes * 8 / capacity * 1000);
  const goodput = (bytes, seconds) => {
    const bps = bytes * 8 / seconds;
    return `${(bps / capacity).toFixed(2)} × link (${(bps / 1e6).toFixed(1)} Mbit/s, ${seconds.toFixed(1)} s)`;
  };
  const browser = await launchBrowser();
  try {
    const transfer = async (label, files, budget, bare) => {
      const bytes = bytesOf(files);
      const limit = limitFor(bytes);
      for (const f of files) sha256(f);
      const step = async (who, send) => {
        const seconds = await send();
        verifyReceived(cfg.reception, files, `${label}, ${who}`);
        log(`${cfg.label} : ${label}, ${who} : ${seconds.toFixed(1)} s, files identical`);
        row(`${label}: ${who}`, goodput(bytes, seconds), who === 'page' ? budget : '');
      };
      await step('page', () => pageSend(browser, cfg, files, limit));
      await step(files.length > 1 ? 'bare XHRs, 2 at once' : 'bare 8-MiB slices', () => bare(limit));
      await step('curl, one request', () => curlSend(cfg, files, limit));
    };
    const pageBudget = cfg.profile === 'wifi' ? '≥ 0.9' : '≥ 0.8';
    if (cfg.photos.length) {
      await transfer(`${cfg.photos.length} photos × 3 MiB`, cfg.photos, pageBudget, (limit) => xhrSend(browser, cfg, cfg.photos, limit));
    }
    if (cfg.small.length) {
      await transfer(`${cfg.small.length} files × 64 KiB`, cfg.small, '≥ 0.5', (limit) => xhrSend(browser, cfg, cfg.small, limit));
    }
    const videoLabel = cfg.video ? `video ${Math.round(fs.statSync(cfg.video).size / MiB)} MiB` : '';
    if (cfg.video) {
      await transfer(videoLabel, [cfg.video], pageBudget, (limit) => sliceSend(browser, cfg, cfg.video, limit));
    }

    // The receive tab with photos and videos, newest first so videos are on the first screen.
    const send = cfg.send;
    const clearSend = () => { for (const n of fs.readdirSync(send)) fs.rmSync(path.join(send, n), { force: true }); };
    const place = (files) => {
      clearSend();
      const now = Date.now() / 1000;
      files.forEach((f, i) => {
        const to = path.join(send, path.basename(f));
        // A copy, not a link: each file has a time of its own.
        fs.copyFileSync(f, to);
        fs.utimesSync(to, now - i * 60, now - i * 60);
      });
    };
    const mixed = [];
    for (let i = 0; i < Math.max(cfg.viewer.length, cfg.clips.length); i++) {
      if (cfg.clips[i]) mixed.push(cfg.clips[i]);
      if (cfg.viewer[i]) mixed.push(cfg.viewer[i]);
    }
    place(mixed);
    const screen = await firstScreen(browser, cfg);
    row('receive tab, first screen: time', `${screen.seconds.toFixed(1)} s`);
    row('receive tab, first screen: data',
      `${(screen.bytes / MiB).toFixed(2)} MiB (${screen.videoCards} of ${screen.cards} cards videos, ` +
      `${screen.videoPictures} with a picture, ${(screen.videoBytes / MiB).toFixed(2)} MiB of video)`,
      cfg.profile === 'wifi' ? '< 1.5 MiB' : '');

    place(cfg.viewer.slice(0, cfg.viewerPhotos));
    const seen = await viewer(browser, cfg);
    const times = seen.moves.map((m) => m.seconds);
    row('viewer: first photo sharp after the tap', `${seen.first.seconds.toFixed(2)} s`);
    row('viewer: swipe → sharp photo, median (min–max)',
      `${median(times).toFixed(2)} s (${Math.min(...times).toFixed(2)}–${Math.max(...times).toFixed(2)} s)`,
      cfg.profile === '4g' ? '≤ 1.5 s' : '');
    row('viewer: data per swipe, median', `${(median(seen.moves.map((m) => m.bytes)) / MiB).toFixed(2)} MiB`);
    clearSend();

    if (cfg.video && cfg.cutSeconds > 0) {
      // Last: what a cut costs is told as found; only a wrong file fails the run.
      const bytes = fs.statSync(cfg.video).size;
      const cut = await pageSendCut(browser, cfg, cfg.video, limitFor(bytes) + cfg.cutSeconds * 1000, cfg.cutSeconds * 1000);
      const measure = `${videoLabel}, link cut ${cfg.cutSeconds} s half-way: page`;
      if (cut.state === 'done') {
        verifyReceived(cfg.reception, [cfg.video], `${videoLabel} after a cut`);
        row(measure, `resumed, identical, ${cut.seconds.toFixed(1)} s in all`, 'resumes, identical');
      } else {
        for (const n of fs.readdirSync(cfg.reception)) fs.rmSync(path.join(cfg.reception, n), { recursive: true, force: true });
        row(measure, `NOT resumed: ${cut.state}`, 'resumes, identical');
      }
    }
  } finally {
    await browser.close();
  }
}

// A WebM clip recorded from a canvas of moving noise at a high rate, so that it is large like a
// phone's video and Chromium really decodes its first frames.
async function makeVideo(out) {
  const browser = await launchBrowser();
  try {
    const page = await (await browser.newContext()).newPage();
    const b64 = await bounded(page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 1280;
      c.height = 720;
      const g = c.getContext('2d');
      const recorder = new MediaRecorder(c.captureStream(30), { mimeType: 'video/webm;codecs=vp8', videoBitsPerSecond: 16e6 });
      const chunks = [];
      recorder.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
      const noise = g.createImageData(c.width, c.height);
      recorder.start(1000);
      const end = performance.now() + 12000;
      for (let f = 0; performance.now() < end; f++) {
        const d = new Uint32Array(noise.data.buffer);
        for (let i = 0; i < d.length; i++) d[i] = (Math.random() * 0xffffff) | 0xff000000;
        g.putImageData(noise, 0, 0);
        g.fillStyle = `hsl(${(f * 7) % 360}, 70%, 50%)`;
        g.fillRect((f * 13) % c.width, 200, 300, 300);
        await new Promise((resolve) => setTimeout(resolve, 30));
      }
      recorder.stop();
      await stopped;
      const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    }), 120000, 'making the video');
    fs.writeFileSync(out, Buffer.from(b64, 'base64'));
    log(`clip made: ${out}, ${(fs.statSync(out).size / MiB).toFixed(1)} MiB`);
  } finally {
    await browser.close();
  }
}

const [what, arg] = process.argv.slice(2);
try {
  if (what === 'measure') await measure(JSON.parse(fs.readFileSync(arg, 'utf8')));
  else if (what === 'make-video') await makeVideo(arg);
  else throw new Error('usage: client.mjs measure CONFIG.json | make-video PATH');
} catch (e) {
  log(`ÉCHEC : ${e.message}`);
  process.exit(1);
}
