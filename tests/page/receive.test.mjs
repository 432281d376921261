// The « Recevoir du PC » side on a phone with real files: what the first screen costs, big
// folders, the list's validator, the viewer in both orientations and on mobile data, contrast and
// names.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  PageServer, launchBrowser, makeImage, makeVideo, openPhone, PHONE, tempDir,
} from './harness.mjs';

const MiB = 1024 * 1024;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Camera-sized JPEGs (4000 × 3000, grain that doesn't compress away), made once by ImageMagick.
const photoDir = tempDir();
function cameraPhoto(index) {
  const file = path.join(photoDir, `camera${index}.jpg`);
  if (!fs.existsSync(file)) {
    const colours = [['#3080c0', '#c08030'], ['#a04060', '#40c0a0']][index % 2];
    execFileSync('convert', ['-size', '4000x3000', `gradient:${colours[0]}-${colours[1]}`, '-attenuate', '0.4',
      '+noise', 'Gaussian', '-quality', '88', file]);
  }
  return file;
}

// `count` photos in `folder`, hard links of two real 12-megapixel JPEGs (every name is still
// its own preview for the PC), named as a camera names them.
function fillWithPhotos(folder, count) {
  const sources = [cameraPhoto(0), cameraPhoto(1)];
  for (let i = 0; i < count; i++) {
    fs.linkSync(sources[i % 2], path.join(folder, `IMG_2024${String(i).padStart(5, '0')}.jpg`));
  }
}

// Every byte the page receives, from the network's own accounting.
async function countBytes(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const meter = { bytes: 0, urls: new Map(), finished: [], sizes: [] };
  cdp.on('Network.requestWillBeSent', (e) => meter.urls.set(e.requestId, e.request.url));
  cdp.on('Network.loadingFinished', (e) => {
    meter.bytes += e.encodedDataLength;
    meter.finished.push(meter.urls.get(e.requestId) || '');
    meter.sizes.push([meter.urls.get(e.requestId) || '', e.encodedDataLength]);
  });
  meter.cdp = cdp;
  return meter;
}

// True once every card that shows on screen has its picture (a video's card is plain).
function screenFilled() {
  const top = document.querySelector('header').getBoundingClientRect().bottom;
  const onScreen = [...document.querySelectorAll('#pc-grid .card')].filter((c) => {
    const r = c.getBoundingClientRect();
    return r.bottom > top && r.top < innerHeight;
  });
  return onScreen.length > 0 && onScreen.every((c) => c.dataset.kind === 'video' || c.querySelector('.thumb.has-picture'));
}

function visibleNames() {
  const top = document.querySelector('header').getBoundingClientRect().bottom;
  return [...document.querySelectorAll('#pc-grid .card')].filter((c) => {
    const r = c.querySelector('.thumb').getBoundingClientRect();
    return r.bottom > top && r.top < innerHeight;
  }).map((c) => c.querySelector('.card-name').textContent);
}

describe('pictures of the PC on a phone', () => {
  test('the first screen of a 200-photo folder costs under 1 MiB, with no original fetched', async () => {
    const server = await PageServer.start();
    fillWithPhotos(server.send, 200);
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    try {
      const meter = await countBytes(context, page);
      await page.goto(server.pageUrl());
      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').nth(199).waitFor({ state: 'attached' });
      await page.waitForFunction(screenFilled, null, { timeout: 30000 });
      await page.waitForTimeout(500);  // anything late still counts
      const previews = meter.finished.filter((u) => u.includes('preview=1'));
      const originals = meter.finished.filter((u) => u.includes('/download-pc-file/') && !u.includes('preview=1'));
      console.log(`first screen: ${meter.bytes} bytes in all, ${previews.length} previews`);
      assert.deepEqual(originals, []);
      assert.ok(previews.length >= 4 && previews.length <= 16, `previews fetched: ${previews.length}`);
      assert.ok(meter.bytes < MiB, `${meter.bytes} bytes`);
      // Each preview is a small JPEG of the whole picture, at most 480 px on its longest edge.
      const sizes = await page.locator('#pc-grid .thumb img').evaluateAll((imgs) => imgs.map((i) => [i.naturalWidth, i.naturalHeight]));
      for (const [w, h] of sizes) assert.deepEqual([w, h], [480, 360]);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('2,000 files: drawn in slices, and after a fling only the screen stopped at is fetched', async () => {
    const server = await PageServer.start();
    fillWithPhotos(server.send, 2000);
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    try {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      // Home Wi-Fi: 48 Mbit/s.
      await cdp.send('Network.emulateNetworkConditions',
        { offline: false, latency: 5, downloadThroughput: 6e6, uploadThroughput: 6e6 });
      await page.goto(server.pageUrl());
      // A phone's processor, slower than this machine's: the cards cost what they cost there.
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
      await page.evaluate(() => {
        // Every task that held the page 50 ms or more, and the grid's size each time it grew.
        window.__longTasks = [];
        new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__longTasks.push([e.startTime, e.duration]); })
          .observe({ type: 'longtask' });
        window.__grown = [];
        const grid = document.getElementById('pc-grid');
        new MutationObserver(() => { window.__grown.push([performance.now(), grid.querySelectorAll('.card').length]); })
          .observe(grid, { childList: true });
      });
      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').nth(1999).waitFor({ state: 'attached', timeout: 30000 });
      await page.waitForFunction(screenFilled, null, { timeout: 30000 });
      const firstScreen = (await page.evaluate(visibleNames)).length;
      const { grown, longTasks, lists } = await page.evaluate(() => ({
        grown: window.__grown, longTasks: window.__longTasks,
        lists: performance.getEntriesByType('resource').filter((e) => e.name.includes('/list-pc-files')).map((e) => e.responseEnd),
      }));
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
      // The fill: from the list's arrival to the grid holding every card.
      const begun = Math.max(...lists.filter((t) => t <= grown[0][0]));
      const full = grown.find(([, cards]) => cards === 2000)[0];
      const fill = full - begun;
      const held = Math.max(0, ...longTasks.filter(([start, d]) => start < full && start + d > begun).map(([, d]) => d));
      const screenAt = grown.find(([, cards]) => cards >= firstScreen)[0] - begun;
      console.log(`2,000 cards made in ${Math.round(fill)} ms at a phone's speed, in ${grown.filter(([t]) => t <= full).length} steps; ` +
        `the page held at most ${Math.round(held)} ms at a time; the first screen's ${firstScreen} cards after ${Math.round(screenAt)} ms`);
      // However fast the machine: the page is never held for the better part of the fill, and the
      // first screen is there early. A fill too short to be felt has nothing to show.
      if (fill >= 100) {
        assert.ok(held <= fill / 2, `the page held ${Math.round(held)} ms at a time during a ${Math.round(fill)} ms fill`);
        assert.ok(screenAt <= fill / 2, `the first screen after ${Math.round(screenAt)} ms of a ${Math.round(fill)} ms fill`);
      }

      const requested = [];
      page.on('request', (r) => { if (r.url().includes('preview=1')) requested.push(decodeURIComponent(r.url().split('/').pop().split('?')[0])); });
      // A fling to the middle of the folder, then a stop, played by the page itself, a step a
      // frame. Cards under a step that lingered long enough to count as a stop (a busy machine)
      // may be asked for, as they would for a finger that paused there.
      const { lingered, flingMs } = await page.evaluate(async (settleMs) => {
        const height = document.documentElement.scrollHeight;
        const seen = new Set();
        const started = performance.now();
        const step = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
        for (let y = 0; y < height / 2; y += 1500) {
          scrollTo(0, y);
          const at = performance.now();
          await step();
          if (performance.now() - at >= settleMs * 0.8) {
            const top = document.querySelector('header').getBoundingClientRect().bottom;
            for (const c of document.querySelectorAll('#pc-grid .card')) {
              const r = c.querySelector('.thumb').getBoundingClientRect();
              if (r.bottom > top - 60 && r.top < innerHeight + 60) seen.add(c.querySelector('.card-name').textContent);
            }
          }
        }
        scrollTo(0, Math.round(height / 2));
        return { lingered: [...seen], flingMs: performance.now() - started };
      }, 150);
      const stopped = Date.now();
      await page.waitForFunction(screenFilled, null, { timeout: 30000 });
      const filledIn = Date.now() - stopped;
      console.log(`the fling itself took ${Math.round(flingMs)} ms; ${lingered.length} cards under a lingering step`);
      const shown = await page.evaluate(visibleNames);
      console.log(`2,000 files: screen after the fling filled in ${filledIn} ms at 48 Mbit/s; ${requested.length} previews asked for ${shown.length} cards on screen`);
      // What the fling passed over was never asked for.
      const extra = requested.filter((n) => !shown.includes(n) && !lingered.includes(n));
      assert.ok(extra.length <= 8, `previews for cards not on screen: ${extra.length} of ${requested.length}`);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// The top of `target` once it stays put over three looks a tenth of a second apart.
async function restingY(page, target) {
  let y = (await target.boundingBox()).y;
  for (let still = 0; still < 3;) {
    await page.waitForTimeout(100);
    const now = (await target.boundingBox()).y;
    still = Math.abs(now - y) < 0.5 ? still + 1 : 0;
    y = now;
  }
  return y;
}

describe('the list of the PC', () => {
  test('newest first under day headings; refreshed with a 304 only while shown; new files never move the card in view', async () => {
    const server = await PageServer.start();
    const day = (iso) => new Date(iso);
    const files = [
      ['ancienne.jpg', day('2023-03-04T09:00:00')],
      ['vacances_1.jpg', day('2024-08-12T10:00:00')],
      ['vacances_2.jpg', day('2024-08-12T18:30:00')],
      ['hier.png', new Date(Date.now() - 86400000)],
    ];
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    try {
      const sample = await makeImage(page, { width: 120, height: 90, type: 'image/jpeg' });
      for (const [name, when] of files) {
        fs.writeFileSync(path.join(server.send, name), sample);
        fs.utimesSync(path.join(server.send, name), when, when);
      }
      for (let i = 0; i < 30; i++) {
        const name = path.join(server.send, `plus_${String(i).padStart(2, '0')}.jpg`);
        fs.writeFileSync(name, sample);
        fs.utimesSync(name, day('2022-01-01T12:00:00'), day('2022-01-01T12:00:00'));
      }
      const lists = [];
      page.on('response', async (r) => {
        if (!r.url().includes('/list-pc-files')) return;
        lists.push({ status: r.status(), tag: r.request().headers()['if-none-match'] || '', at: Date.now() });
      });
      await page.goto(server.pageUrl());
      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').nth(33).waitFor();
      const names = await page.locator('#pc-grid .card-name').allInnerTexts();
      assert.deepEqual(names.slice(0, 4), ['hier.png', 'vacances_2.jpg', 'vacances_1.jpg', 'ancienne.jpg']);
      const headings = await page.locator('#pc-grid .day h2').allInnerTexts();
      assert.deepEqual(headings, ['Hier', 'Lundi 12 août 2024', 'Samedi 4 mars 2023', 'Samedi 1 janvier 2022']);

      // Scrolled down to a card, the list asked again after a while: unchanged, 304.
      const target = page.locator('#pc-grid .card', { hasText: 'plus_20.jpg' });
      await target.scrollIntoViewIfNeeded();
      // At rest first: cards coming into view take their real height over the next frames.
      const before = await restingY(page, target);
      const seen = lists.length;
      while (lists.length === seen) await page.waitForTimeout(200);
      assert.equal(lists.at(-1).status, 304);
      assert.notEqual(lists.at(-1).tag, '');

      // A photo arrives on the PC, at the top: the card under the finger doesn't move.
      fs.writeFileSync(path.join(server.send, 'nouvelle.jpg'), sample);
      const count = lists.length;
      while (lists.length === count) await page.waitForTimeout(200);
      assert.equal(lists.at(-1).status, 200);
      await page.locator('#pc-grid .card', { hasText: 'nouvelle.jpg' }).waitFor({ state: 'attached' });
      // Where it comes to rest, however many frames the new list takes to settle.
      const after = await restingY(page, target);
      assert.ok(Math.abs(after - before) < 1, `card moved from ${before} to ${after}; scrollY ${await page.evaluate(() => scrollY)}`);
      assert.equal(await page.locator('#pc-grid .card-name').first().evaluate((e) => e.textContent), 'nouvelle.jpg');

      // On the other tab, the list is not asked for at all.
      await page.evaluate(() => scrollTo(0, 0));
      await page.locator('#tab-send').tap();
      const quiet = lists.length;
      await page.waitForTimeout(11000);
      assert.equal(lists.length, quiet);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('a picture rewritten on the PC with its size and time put back (cp -p) shows anew', async () => {
    const server = await PageServer.start();
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    try {
      const red = await makeImage(page, { width: 120, height: 90, type: 'image/jpeg', hue: 0 });
      const green = await makeImage(page, { width: 120, height: 90, type: 'image/jpeg', hue: 120 });
      // Both the same length: bytes after a JPEG's end are no part of the picture.
      const length = Math.max(red.length, green.length);
      const padded = (b) => Buffer.concat([b, Buffer.alloc(length - b.length)]);
      const file = path.join(server.send, 'IMG_0001.jpg');
      const when = new Date('2024-08-12T10:00:00');
      fs.writeFileSync(file, padded(red));
      fs.utimesSync(file, when, when);
      const previews = [];
      page.on('response', (r) => {
        if (r.url().includes('preview=1')) previews.push({ url: r.url(), status: r.status() });
      });
      // The colour of the card's picture as the phone shows it.
      const shown = () => page.evaluate(() => {
        const img = document.querySelector('#pc-grid .card .thumb img');
        if (!img || !img.complete || !img.naturalWidth) return '';
        const c = document.createElement('canvas');
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const [r, gr] = g.getImageData(4, 4, 1, 1).data;
        return r > gr + 60 ? 'red' : gr > r + 60 ? 'green' : `rgb ${r} ${gr}`;
      });
      await page.goto(server.pageUrl());
      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card .thumb.has-picture').waitFor();
      assert.equal(await shown(), 'red');
      assert.equal(previews.length, 1);

      // Rewritten in place with other bytes, same size, its time put back: only the change time
      // says so (stamped a clock tick or more after the first write).
      const before = fs.statSync(file, { bigint: true });
      for (let i = 0; i < 100; i++) {
        fs.writeFileSync(path.join(server.send, '.sonde'), 'x');
        if (fs.statSync(path.join(server.send, '.sonde'), { bigint: true }).ctimeNs > before.ctimeNs) break;
        await page.waitForTimeout(20);
      }
      fs.rmSync(path.join(server.send, '.sonde'));
      fs.writeFileSync(file, padded(green));
      fs.utimesSync(file, when, when);
      const after = fs.statSync(file, { bigint: true });
      assert.equal(after.size, before.size);
      assert.equal(after.mtimeNs, before.mtimeNs);
      assert.equal(after.ino, before.ino);
      assert.ok(after.ctimeNs > before.ctimeNs);

      await page.locator('#refresh').tap();
      // Looked at for up to 15 s.
      let colour = '';
      for (let i = 0; i < 75 && colour !== 'green'; i++) {
        colour = await shown();
        if (colour !== 'green') await page.waitForTimeout(200);
      }
      assert.equal(colour, 'green', 'the new picture, not the one the phone kept');
      assert.equal(previews.length, 2);
      assert.notEqual(previews[1].url, previews[0].url);
      assert.equal(previews[1].status, 200);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('"Tout télécharger" tells count and size, and asks first above 1 Go', async () => {
    const server = await PageServer.start();
    const film = path.join(server.send, 'film.mp4');
    fs.closeSync(fs.openSync(film, 'w'));
    fs.truncateSync(film, 1536 * MiB);  // sparse: no room taken
    const { context, page } = await openPhone(browser, server.pageUrl());
    try {
      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').first().waitFor();
      assert.equal(await page.locator('#download-all').innerText(), 'Tout télécharger (ZIP)\n1 fichier · 1,5 Go');
      let downloads = 0;
      page.on('download', () => downloads++);
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push([d.type(), d.message()]); d.dismiss(); });
      await page.locator('#download-all').tap();
      // However long the question takes to come; then a moment for a download that should not start.
      await until(() => dialogs.length > 0, 'the question before the download');
      await page.waitForTimeout(500);
      assert.equal(dialogs.length, 1);
      assert.equal(dialogs[0][0], 'confirm');
      assert.match(dialogs[0][1], /environ 1,5 Go/);
      assert.equal(downloads, 0);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// Where the picture or the video is drawn inside its element (object-fit: contain).
function mediaRect(el) {
  const r = el.getBoundingClientRect();
  const w = el.naturalWidth || el.videoWidth, h = el.naturalHeight || el.videoHeight;
  const scale = Math.min(r.width / w, r.height / h);
  return { left: r.left + (r.width - w * scale) / 2, top: r.top + (r.height - h * scale) / 2,
    width: w * scale, height: h * scale, box: { top: r.top, bottom: r.bottom, left: r.left, right: r.right } };
}

describe('the viewer', () => {
  let server, phone;
  const names = { portrait: 'portrait.jpg', landscape: 'paysage.jpg', tall: 'capture_1080x2400.png', video: 'video.webm' };
  before(async () => {
    server = await PageServer.start();
    phone = await openPhone(browser, 'about:blank');
    const { page } = phone;
    fs.writeFileSync(path.join(server.send, names.portrait), await makeImage(page, { width: 900, height: 1600, type: 'image/jpeg' }));
    fs.writeFileSync(path.join(server.send, names.landscape), await makeImage(page, { width: 1600, height: 900, type: 'image/jpeg', hue: 40 }));
    fs.writeFileSync(path.join(server.send, names.tall), await makeImage(page, { width: 1080, height: 2400, hue: 300 }));
    fs.writeFileSync(path.join(server.send, names.video), await makeVideo(page, { width: 640, height: 360 }));
    await page.goto(server.pageUrl());
    await page.locator('#tab-receive').tap();
    await page.locator('#pc-grid .card').nth(3).waitFor();
  });
  after(async () => {
    const errors = phone?.errors ?? [];
    await phone?.context.close();
    await server?.stop();
    assert.deepEqual(errors.map(String), [], 'no script error in the page');
  });

  for (const [w, h] of [[360, 740], [740, 360]]) {
    for (const kind of ['portrait', 'landscape', 'tall', 'video']) {
      test(`${kind} at ${w} × ${h}: whole on screen, controls in reach`, async () => {
        const { page } = phone;
        await page.setViewportSize({ width: w, height: h });
        await page.locator('#pc-grid .card', { hasText: names[kind] }).locator('.thumb').tap();
        await page.locator('#viewer').waitFor({ state: 'visible' });
        // A picture once its screen-sized version has taken the preview's place.
        const sel = kind === 'video' ? '#viewer-stage video' : '#viewer-stage img[src*="preview=screen"]';
        await page.waitForFunction((s) => {
          const m = document.querySelector(s);
          return m && (m.tagName === 'VIDEO' ? m.videoWidth > 0 : m.complete && m.naturalWidth > 0);
        }, sel, { timeout: 15000 });
        const drawn = await page.locator(sel).evaluate(mediaRect);
        const eps = 1;
        assert.ok(drawn.top >= -eps && drawn.left >= -eps && drawn.top + drawn.height <= h + eps && drawn.left + drawn.width <= w + eps,
          JSON.stringify(drawn));
        // It uses the room it has: one side fills the stage.
        const stage = await page.locator('#viewer-stage').boundingBox();
        assert.ok(Math.abs(drawn.width - stage.width) < 2 || Math.abs(drawn.height - stage.height) < 2, JSON.stringify({ drawn, stage }));
        // The element itself (and so a video's control bar along its bottom) stays on screen.
        assert.ok(drawn.box.bottom <= h + eps && drawn.box.right <= w + eps && drawn.box.top >= 0, JSON.stringify(drawn.box));
        const close = await page.locator('#viewer-close').boundingBox();
        assert.ok(close.y >= 0 && close.y + close.height <= h);
        await page.locator('#viewer-close').tap();
        await page.locator('#viewer').waitFor({ state: 'hidden' });
      });
    }
  }
});

// Resolves once `check()` holds, polling; fails after `timeout` ms with `what`.
async function until(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A finger's drag across the screen, from `from` to `to` ([x, y] each), as real touch events.
async function swipe(cdp, from, to) {
  const at = (f) => [{ x: from[0] + (to[0] - from[0]) * f, y: from[1] + (to[1] - from[1]) * f, id: 1 }];
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(0) });
  for (let i = 1; i <= 6; i++) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(i / 6) });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

// A 4G link as a phone has it: 60 ms each way, 20 Mbit/s down, 8 up.
const LINK_4G = { offline: false, latency: 60, downloadThroughput: 20e6 / 8, uploadThroughput: 8e6 / 8 };

// Every picture the viewer's stage showed, in order, with whether it was whole when it came.
async function watchStage(page) {
  await page.evaluate(() => {
    window.__shown = [];
    const stage = document.getElementById('viewer-stage');
    const note = () => {
      const img = stage.querySelector('img');
      const last = window.__shown[window.__shown.length - 1];
      if (img && (!last || last.src !== img.src)) window.__shown.push({ src: img.src, complete: img.complete, at: performance.now() });
    };
    new MutationObserver(note).observe(stage, { childList: true, subtree: true, attributes: true, attributeFilter: ['src'] });
  });
}

describe('the viewer on mobile data', () => {
  test('a photo shows at once from its card, then sharp at screen size; its neighbours come ahead; the original only with « Enregistrer »', async () => {
    const server = await PageServer.start();
    fillWithPhotos(server.send, 5);
    const context = await browser.newContext(PHONE);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    const asked = [];
    page.on('request', (r) => asked.push(r.url()));
    const originals = () => asked.filter((u) => u.includes('/download-pc-file/') && !u.includes('preview='));
    const screenAsked = (name) => asked.some((u) => u.includes(`/${name}?preview=screen&`));
    try {
      const meter = await countBytes(context, page);
      await meter.cdp.send('Network.emulateNetworkConditions', LINK_4G);
      await page.goto(server.pageUrl());
      await page.locator('#tab-receive').tap();
      await page.waitForFunction(screenFilled, null, { timeout: 30000 });
      const names = await page.locator('#pc-grid .card-name').allInnerTexts();
      assert.equal(names.length, 5);
      assert.equal(asked.some((u) => u.includes('preview=screen')), false, 'nothing of the viewer before it opens');
      await watchStage(page);

      const tapped = await page.evaluate(() => performance.now());
      await page.getByRole('button', { name: 'Afficher ' + names[2] }).tap();
      await page.waitForFunction(() => {
        const img = document.querySelector('#viewer-stage img');
        return img && img.src.includes('preview=screen') && img.complete;
      }, null, { timeout: 30000 });
      const shown = await page.evaluate(() => window.__shown);
      assert.equal(shown.length, 2, JSON.stringify(shown));
      assert.ok(shown[0].src.includes('preview=1&') && shown[0].complete, `the card's preview, whole at once: ${JSON.stringify(shown[0])}`);
      assert.ok(shown[1].src.includes(`/${names[2]}?preview=screen&`), shown[1].src);
      assert.deepEqual(await page.locator('#viewer-stage img').evaluate((i) => [i.naturalWidth, i.naturalHeight]), [1600, 1200]);
      console.log(`viewer on a 4G-like link: the preview at ${Math.round(shown[0].at - tapped)} ms, sharp at ${Math.round(shown[1].at - tapped)} ms`);

      // The pictures on either side are fetched once the one shown is sharp.
      await until(() => screenAsked(names[1]) && screenAsked(names[3]), 'the neighbours fetched ahead');
      assert.equal(screenAsked(names[0]) || screenAsked(names[4]), false, 'only the neighbours');
      await page.waitForFunction((n) => performance.getEntriesByType('resource')
        .some((e) => e.name.includes(`/${n}?preview=screen&`) && e.responseEnd > 0), names[3]);
      // Moving on shows the next one sharp at once.
      await page.evaluate(() => { window.__shown = []; });
      await page.locator('#viewer-next').tap();
      await page.waitForFunction((n) => document.getElementById('viewer-name').textContent === n, names[3]);
      const next = await page.evaluate(() => window.__shown);
      assert.ok(next[0].src.includes(`/${names[3]}?preview=screen&`) && next[0].complete, JSON.stringify(next));
      await until(() => screenAsked(names[4]), 'the next neighbour fetched ahead');
      const perPhoto = meter.sizes.filter(([u]) => u.includes('preview=screen'));
      console.log(`viewer: ${perPhoto.length} screen-sized pictures, ${Math.round(perPhoto.reduce((n, [, b]) => n + b, 0) / perPhoto.length)} bytes each (the original: ${fs.statSync(path.join(server.send, names[3])).size})`);

      // No original so far; « Enregistrer » fetches this one, as an attachment.
      assert.deepEqual(originals(), []);
      const download = page.waitForEvent('download');
      await page.locator('#viewer-save').tap();
      const file = await download;
      assert.equal(file.suggestedFilename(), names[3]);
      const saved = path.join(tempDir(), 'saved.jpg');
      await file.saveAs(saved);
      assert.ok(fs.readFileSync(saved).equals(fs.readFileSync(path.join(server.send, names[3]))));
      assert.ok(new URL(file.url()).pathname.endsWith(`/${names[3]}`) && !file.url().includes('preview='), file.url());
      assert.deepEqual(originals().filter((u) => u !== file.url()), [], 'that one only');
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('video cards cost no video byte on the first screen; a swipe over a playing video moves on, a drag along its bar does not', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    try {
      for (let i = 0; i < 4; i++) {
        fs.writeFileSync(path.join(server.send, `VID_000${i}.webm`), await makeVideo(page, { width: 640, height: 360, frames: 20 }));
        fs.copyFileSync(cameraPhoto(i), path.join(server.send, `IMG_000${i}.jpg`));
      }
      const meter = await countBytes(context, page);
      await page.goto(server.pageUrl());
      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').nth(7).waitFor();
      await page.waitForFunction(screenFilled, null, { timeout: 30000 });
      await page.waitForTimeout(1000);  // anything late still counts
      const videos = meter.finished.filter((u) => u.includes('.webm'));
      const cardsOnScreen = await page.evaluate(() => [...document.querySelectorAll('#pc-grid .card[data-kind="video"]')]
        .filter((c) => c.getBoundingClientRect().top < innerHeight).length);
      console.log(`first screen with ${cardsOnScreen} video cards: ${meter.bytes} bytes in all`);
      assert.ok(cardsOnScreen >= 1, 'a video card on the first screen');
      assert.deepEqual(videos, [], 'no video byte');
      assert.ok(meter.bytes < 1.5 * MiB, `${meter.bytes} bytes`);
      // The plain card: play mark, type and size.
      const card = page.locator('#pc-grid .card[data-kind="video"]').first();
      assert.equal(await card.locator('.play').count(), 1);
      assert.equal(await card.locator('.ext').innerText(), 'WEBM');
      assert.match(await card.locator('.card-size').innerText(), /^[\d,]+ Ko$/);

      const names = await page.locator('#pc-grid .card-name').allInnerTexts();
      const at = names.findIndex((n, i) => n.endsWith('.webm') && i < names.length - 1);
      await page.getByRole('button', { name: 'Lire ' + names[at] }).tap();
      await page.waitForFunction(() => {
        const v = document.querySelector('#viewer video');
        return v && v.videoWidth > 0 && v.currentTime > 0;
      }, null, { timeout: 15000 });
      const cdp = await context.newCDPSession(page);
      const box = await page.locator('#viewer-stage video').boundingBox();
      const bar = box.y + box.height - 20;
      await swipe(cdp, [box.x + box.width * 0.8, bar], [box.x + box.width * 0.2, bar]);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#viewer-name').innerText(), names[at], 'a drag along the bar is for the bar');
      const middle = box.y + box.height / 2;
      await swipe(cdp, [box.x + box.width * 0.8, middle], [box.x + box.width * 0.2, middle]);
      await page.waitForFunction((n) => document.getElementById('viewer-name').textContent === n, names[at + 1]);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// WCAG contrast of every visible text node against what is really behind it (the colours of its
// ancestors, composed), both tabs and the viewer.
async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, below) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
    };
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const background = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const c = parse(s.backgroundColor);
        if (s.backgroundImage !== 'none' && !s.backgroundImage.startsWith('url(')) return null;  // a gradient: not judged here
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      let color = [0, 0, 0, 1];
      for (let i = layers.length - 1; i >= 0; i--) color = over(layers[i], color);
      return color;
    };
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim()) continue;
      const el = n.parentElement;
      if (el.closest('[aria-disabled="true"], [disabled], svg, template, script, style')) continue;
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      if (!r.width || !r.height || s.visibility === 'hidden' || r.bottom < 0 || r.top > innerHeight) continue;
      if (el.closest('[hidden]')) continue;
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      const bg = background(el);
      if (!bg) continue;
      const fg = parse(s.color);
      fg[3] *= opacity;
      const text = over(fg, bg);
      const [l1, l2] = [lum(text), lum(bg)].sort((a, b) => b - a);
      const ratio = (l1 + 0.05) / (l2 + 0.05);
      if (ratio < 4.5) bad.push(`${n.textContent.trim().slice(0, 40)} (${s.color} on rgb(${bg.slice(0, 3).map(Math.round)})): ${ratio.toFixed(2)}`);
    }
    return bad;
  });
}

describe('readable and named', () => {
  test('every visible text is at least 4.5:1 on both tabs and in the viewer; files are named on their buttons', async () => {
    // A PC with little room left, so the big file is refused and the send list shows its
    // error colours too.
    const server = await PageServer.start({ freeSpace: 100 * MiB });
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    try {
      fs.writeFileSync(path.join(server.send, 'IMG_1234.jpg'), await makeImage(page, { width: 800, height: 600, type: 'image/jpeg' }));
      fs.writeFileSync(path.join(server.send, 'VID_0001.webm'), await makeVideo(page));
      await page.goto(server.pageUrl());
      await page.locator('#conn[data-state="ok"]').waitFor();
      const dir = tempDir();
      fs.writeFileSync(path.join(dir, 'petit.jpg'), await makeImage(page, { width: 100, height: 100, type: 'image/jpeg' }));
      const huge = path.join(dir, 'énorme.mp4');
      fs.closeSync(fs.openSync(huge, 'w'));
      fs.truncateSync(huge, 600 * MiB);
      await page.setInputFiles('#picker', [path.join(dir, 'petit.jpg'), huge]);
      await page.locator('#queue .item[data-state="done"]').waitFor();
      await page.locator('#queue .item[data-state="error"]').waitFor();
      assert.deepEqual(await lowContrast(page), [], 'send tab');

      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').nth(1).waitFor();
      await page.waitForFunction(screenFilled);
      assert.deepEqual(await lowContrast(page), [], 'receive tab');
      // Touch leaves the last tapped button hovered: that state must be readable too.
      await page.locator('#refresh').hover();
      assert.deepEqual(await lowContrast(page), [], 'receive tab, button hovered');

      await page.getByRole('link', { name: 'Enregistrer IMG_1234.jpg' }).waitFor();
      await page.getByRole('link', { name: 'Enregistrer VID_0001.webm' }).waitFor();
      await page.getByRole('button', { name: 'Afficher IMG_1234.jpg' }).tap();
      await page.locator('#viewer').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#viewer-save').getAttribute('aria-label'), 'Enregistrer IMG_1234.jpg');
      assert.deepEqual(await lowContrast(page), [], 'viewer');

      // The page says it is dark, so a browser's forced dark mode leaves it alone.
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'dark');
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});
