// The transfer page in Debian's Chromium, phone-sized and with touch, against the real server.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  PageServer, launchBrowser, makeImage, makeVideo, openPhone, screenshot, tempDir,
} from './harness.mjs';

const BODY_LIMIT = 524288000;
const MiB = 1024 * 1024;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Nothing may stick out sideways: a phone would then pan the whole page.
async function assertNoSidewaysOverflow(page, what) {
  const wide = await page.evaluate(() => {
    const limit = document.documentElement.clientWidth;
    const out = [...document.querySelectorAll('body *')].filter((e) => {
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.right > limit + 0.5 && !e.closest('[hidden]');
    });
    return out.map((e) => e.id || e.className || e.tagName).slice(0, 5);
  });
  assert.deepEqual(wide, [], what);
}

function sha256(bytes) { return crypto.createHash('sha256').update(bytes).digest('hex'); }

// Saved names are stem_YYYYmmdd_HHMMSS[_n].ext, the stem as the PC cleaned it.
function savedFile(folder, stem, ext) {
  const re = new RegExp(`^${stem}_\\d{8}_\\d{6}(_\\d+)?\\${ext}$`);
  const hits = fs.readdirSync(folder).filter((n) => re.test(n));
  assert.equal(hits.length, 1, `one saved file ${stem}…${ext} in ${fs.readdirSync(folder)}`);
  return hits[0];
}

describe('connection', () => {
  test('the heartbeat reaches the PC every few seconds and the page says it is connected', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, server.pageUrl());
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      assert.match(await page.locator('#conn').innerText(), /Connecté/);
      // Several pings, each seen by the server (not only the first one at load).
      await server.waitForLine(/^PING /);
      const seen = server.pings();
      await server.waitForLine(/^PING /, 10000, server.lines.length);
      assert.ok(server.pings() > seen);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('a PC that stops answering is shown, the page recovers alone, and a new token shows the expired link', async () => {
    const first = await PageServer.start();
    const port = first.port;
    const { context, page } = await openPhone(browser, first.pageUrl());
    let server = first;
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      assert.equal(await page.locator('#alert-expired').isVisible(), false);

      await server.stop();
      await page.locator('#alert-down').waitFor({ state: 'visible' });
      assert.match(await page.locator('#alert-down').innerText(), /Le PC ne répond plus/);

      // Same program back on the same port: the page finds it without a tap.
      server = await PageServer.start({ port, reception: first.reception, send: first.send });
      await page.locator('#conn[data-state="ok"]').waitFor();
      assert.equal(await page.locator('#alert-down').isVisible(), false);

      // The program restarted with a new token: the old link is refused (403).
      await server.stop();
      server = await PageServer.start({ port, token: 'Another-token_01234567' });
      await page.locator('#alert-expired').waitFor({ state: 'visible' });
      assert.match(await page.locator('#alert-expired').innerText(),
        /Lien expiré ou invalide : scannez à nouveau le QR code/);
      assert.equal(await page.locator('#conn').getAttribute('data-state'), 'expired');

      // A file sent with the old link is refused with the same advice, and nothing is written.
      const photo = path.join(tempDir(), 'photo.jpg');
      fs.writeFileSync(photo, 'jpeg');
      await page.setInputFiles('#picker', photo);
      const item = page.locator('#queue .item[data-state="error"]');
      await item.waitFor();
      assert.match(await item.locator('.item-status').innerText(), /Lien expiré : scannez à nouveau le QR code/);
      assert.deepEqual(fs.readdirSync(server.reception), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

describe('sending to the PC', () => {
  let server, phone, files;
  const captureDate = new Date('2021-06-15T10:20:30.000Z');

  before(async () => {
    server = await PageServer.start();
    phone = await openPhone(browser, server.pageUrl());
    const dir = tempDir();
    files = {
      photo: { path: path.join(dir, 'IMG_0001.jpg'), stem: 'IMG_0001', ext: '.jpg' },
      shot: { path: path.join(dir, 'Capture écran.png'), stem: 'Capture_ecran', ext: '.png' },
      video: { path: path.join(dir, 'VID 20 MiB.mp4'), stem: 'VID_20_MiB', ext: '.mp4' },
    };
    fs.writeFileSync(files.photo.path, await makeImage(phone.page, { width: 800, height: 600, type: 'image/jpeg' }));
    fs.writeFileSync(files.shot.path, await makeImage(phone.page, { width: 300, height: 600, hue: 30 }));
    fs.writeFileSync(files.video.path, crypto.randomBytes(20 * MiB));
    fs.utimesSync(files.photo.path, captureDate, captureDate);
  });
  after(async () => {
    const errors = phone?.errors ?? [];
    await phone?.context.close();
    await server?.stop();
    assert.deepEqual(errors.map(String), [], 'no script error in the page');
  });

  test('three files land byte-identical, progress reaches 100 % and the saved names show', async () => {
    const { page } = phone;
    const uploads = [];
    page.on('request', (r) => { if (r.url().endsWith('/upload')) uploads.push(r); });
    const percents = new Set();
    await page.exposeFunction('notePercent', (p) => percents.add(p));
    await page.evaluate(() => new MutationObserver(() => window.notePercent(document.getElementById('overall-percent').textContent))
      .observe(document.getElementById('overall-percent'), { childList: true, characterData: true, subtree: true }));

    await page.setInputFiles('#picker', [files.photo.path, files.shot.path, files.video.path]);
    await page.locator('#queue .item').nth(2).waitFor();
    await page.waitForFunction(() => {
      const items = [...document.querySelectorAll('#queue .item')];
      return items.length === 3 && items.every((i) => i.dataset.state === 'done');
    }, null, { timeout: 60000 });

    assert.equal(await page.locator('#overall-percent').innerText(), '100 %');
    assert.ok(percents.has('100 %'));
    assert.equal(await page.locator('#summary-title').innerText(), 'Envoi terminé');
    assert.equal(uploads.length, 3, 'one request per file');

    const logged = server.logLines();
    for (const file of Object.values(files)) {
      const saved = savedFile(server.reception, file.stem, file.ext);
      assert.equal(sha256(fs.readFileSync(path.join(server.reception, saved))), sha256(fs.readFileSync(file.path)),
        `${saved} is the file sent`);
      assert.ok(logged.includes('✓ Fichier reçu: ' + saved), `log line for ${saved}`);
    }
    const statuses = await page.locator('#queue .item-status').allInnerTexts();
    assert.equal(statuses.length, 3);
    for (const status of statuses) assert.match(status, /^✓ Enregistré sur le PC/);
    // The PC names what it saved when its answer says so.
    const names = fs.readdirSync(server.reception);
    const shown = statuses.join('\n');
    const namedInAnswer = names.filter((n) => shown.includes(n));
    assert.ok(namedInAnswer.length === 0 || namedInAnswer.length === 3, shown);
    await screenshot(page, 'page-send-done.png');
  });

  test('a capture date sent with a file becomes its modification time', () => {
    const saved = savedFile(server.reception, 'IMG_0001', '.jpg');
    const mtime = fs.statSync(path.join(server.reception, saved)).mtimeMs;
    assert.equal(Math.round(mtime / 1000), captureDate.getTime() / 1000);
    // A file chosen without a date of its own still gets today's.
    const video = savedFile(server.reception, 'VID_20_MiB', '.mp4');
    assert.ok(fs.statSync(path.join(server.reception, video)).mtimeMs > Date.now() - 3600 * 1000);
  });

  test('a file over the limit is refused before anything is sent', async () => {
    const { page } = phone;
    const dir = tempDir();
    // Sparse: takes no room on disk.
    const huge = path.join(dir, 'trop_gros.mp4');
    fs.closeSync(fs.openSync(huge, 'w'));
    fs.truncateSync(huge, BODY_LIMIT);
    const before = fs.readdirSync(server.reception).length;
    const logLines = server.logLines().length;
    let sent = 0;
    const onRequest = (r) => { if (r.url().endsWith('/upload')) sent++; };
    page.on('request', onRequest);
    const count = await page.locator('#queue .item').count();
    await page.setInputFiles('#picker', huge);
    const item = page.locator('#queue .item').nth(count);
    await item.waitFor();
    assert.equal(await item.getAttribute('data-state'), 'refused');
    assert.match(await item.locator('.item-status').innerText(), /Trop volumineux.*500 Mo.*n'a pas été envoyé/);
    await page.waitForTimeout(500);
    page.off('request', onRequest);
    assert.equal(sent, 0);
    assert.equal(fs.readdirSync(server.reception).length, before);
    assert.equal(server.logLines().length, logLines);

    // Just under the limit, framing included, a file goes (cut short here: the test needs no 500 MB).
    const fits = path.join(dir, 'juste.mp4');
    fs.closeSync(fs.openSync(fits, 'w'));
    fs.truncateSync(fits, BODY_LIMIT - 1024);
    const cdp = await phone.context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
    try {
      const request = page.waitForRequest((r) => r.url().endsWith('/upload'));
      await page.setInputFiles('#picker', fits);
      await request;
      const going = page.locator('#queue .item').nth(count + 1);
      assert.equal(await going.getAttribute('data-state'), 'sending');
      await going.getByRole('button', { name: /Annuler/ }).tap();
      assert.equal(await going.getAttribute('data-state'), 'cancelled');
    } finally {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
      await cdp.detach();
    }
  });
});

describe('sending on a slow network', () => {
  test('two files go at a time; cancel stops them and leaves nothing; a cancelled file can be sent again', async () => {
    const server = await PageServer.start();
    const { context, page } = await openPhone(browser, server.pageUrl());
    const cdp = await context.newCDPSession(page);
    const throttle = (bytesPerSecond) => cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
    try {
      await cdp.send('Network.enable');
      await throttle(512 * 1024);
      const dir = tempDir();
      const chosen = [
        ['IMG_20240812_101500.jpg', await makeImage(page, { width: 400, height: 300, type: 'image/jpeg' })],
        ['VID_20240812_101620.mp4', crypto.randomBytes(6 * MiB)],
        ['IMG_20240812_101733.jpg', crypto.randomBytes(4 * MiB)],
        ['IMG_20240812_101802.jpg', crypto.randomBytes(3 * MiB)],
      ].map(([name, bytes]) => {
        fs.writeFileSync(path.join(dir, name), bytes);
        return path.join(dir, name);
      });
      await page.locator('#tab-send').tap();  // a touch first, as a person would: leaving may then ask
      await page.setInputFiles('#picker', chosen);
      const items = page.locator('#queue .item');
      await items.nth(0).and(page.locator('[data-state="done"]')).waitFor();
      // Percent, speed and time left, for the file and for the whole.
      const withSpeed = /^\d+ % · [\d,]+ [KM]o\/s · reste \d+/;
      await page.waitForFunction((re) => new RegExp(re).test(document.querySelectorAll('#queue .item-status')[1].textContent)
        && /^reste \d+/.test(document.getElementById('overall-eta').textContent), withSpeed.source);
      const states = await items.evaluateAll((els) => els.map((e) => e.dataset.state));
      assert.deepEqual(states, ['done', 'sending', 'sending', 'waiting']);
      await assertNoSidewaysOverflow(page, 'send list');
      await screenshot(page, 'page-send.png');

      // Leaving the page now would cut the transfer: the browser asks first.
      const dialog = page.waitForEvent('dialog');
      await page.close({ runBeforeUnload: true });
      const asked = await dialog;
      assert.equal(asked.type(), 'beforeunload');
      await asked.dismiss();
      assert.equal(page.isClosed(), false);

      await page.locator('#cancel-all').tap();
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].slice(1)
        .every((e) => e.dataset.state === 'cancelled'));
      // Nothing of the cut files stays on the PC, not even a temporary file.
      const deadline = Date.now() + 10000;
      while (fs.readdirSync(server.reception).length > 1 && Date.now() < deadline) await page.waitForTimeout(100);
      assert.equal(fs.readdirSync(server.reception).length, 1, fs.readdirSync(server.reception).join());
      assert.equal(server.logLines().length, 1);

      await throttle(-1);
      await items.nth(3).getByRole('button', { name: 'Réessayer' }).tap();
      await items.nth(3).and(page.locator('[data-state="done"]')).waitFor();
      assert.equal(await items.nth(1).getAttribute('data-state'), 'cancelled');
      assert.equal(sha256(fs.readFileSync(path.join(server.reception,
        savedFile(server.reception, 'IMG_20240812_101802', '.jpg')))), sha256(fs.readFileSync(chosen[3])));
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

describe('receiving from the PC', () => {
  let server, phone;
  const hostile = '<img src=x onerror="window.__pwned=1">.png';
  const names = {};

  before(async () => {
    server = await PageServer.start();
    phone = await openPhone(browser, 'about:blank');
    const { page } = phone;
    names.jpeg = 'Plage été 2024.jpg';
    names.png = 'Coucher_de_soleil.png';
    names.webp = 'IMG_20240101.webp';
    names.video = 'Anniversaire.webm';
    fs.writeFileSync(path.join(server.send, names.jpeg), await makeImage(page, { width: 1200, height: 800, type: 'image/jpeg', hue: 190 }));
    fs.writeFileSync(path.join(server.send, names.png), await makeImage(page, { width: 600, height: 900, hue: 20 }));
    fs.writeFileSync(path.join(server.send, names.webp), await makeImage(page, { width: 640, height: 640, type: 'image/webp', hue: 280 }));
    fs.writeFileSync(path.join(server.send, hostile), await makeImage(page, { width: 200, height: 200, hue: 100 }));
    fs.writeFileSync(path.join(server.send, names.video), await makeVideo(page));
    fs.writeFileSync(path.join(server.send, 'notes.txt'), 'not media');
    await page.goto(server.pageUrl());
  });
  after(async () => {
    const errors = phone?.errors ?? [];
    await phone?.context.close();
    await server?.stop();
    assert.deepEqual(errors.map(String), [], 'no script error in the page');
  });

  test('the PC list shows every picture as a loaded thumbnail, the video with a play mark, names as text', async () => {
    const { page } = phone;
    await page.locator('#tab-receive').tap();
    await page.locator('#pc-grid .card').nth(4).waitFor();
    assert.equal(await page.locator('#pc-grid .card').count(), 5);
    assert.equal(await page.locator('#pc-badge').innerText(), '5');

    const cardNames = await page.locator('#pc-grid .card-name').allInnerTexts();
    assert.deepEqual([...cardNames].sort(), [names.jpeg, names.png, names.webp, names.video, hostile].sort());
    // Pictures come only for cards on screen: bring each one into view in turn.
    for (const card of await page.locator('#pc-grid .card').all()) {
      await card.scrollIntoViewIfNeeded();
      await card.locator('.thumb img, .thumb canvas').first().waitFor({ timeout: 15000 });
    }
    await page.waitForFunction(() => [...document.querySelectorAll('#pc-grid .thumb img')]
      .every((img) => img.complete && img.naturalWidth > 0), null, { timeout: 15000 });
    assert.equal(await page.locator('#pc-grid .thumb img').count(), 4);
    assert.equal(await page.locator('#pc-grid .thumb .play').count(), 1);
    // The video's box shows a still of it, drawn once its first frames arrive.
    await page.locator('#pc-grid .thumb canvas').waitFor({ timeout: 15000 });
    await page.evaluate(() => scrollTo(0, 0));

    // The hostile name is only text: no element was made from it and nothing ran.
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#pc-grid img[src="x"]').count(), 0);
    const hostileCard = page.locator('#pc-grid .card', { hasText: 'onerror' });
    assert.equal(await hostileCard.locator('.card-name').innerText(), hostile);
    const href = await hostileCard.locator('a.btn').getAttribute('href');
    assert.ok(href.startsWith('/download-pc-file/' + encodeURIComponent(hostile) + '?'), href);

    // Every box is square before and after its picture arrives: nothing moves.
    const boxes = await page.locator('#pc-grid .thumb').evaluateAll((els) => els.map((e) => e.getBoundingClientRect()));
    for (const b of boxes) assert.ok(Math.abs(b.width - b.height) < 1, JSON.stringify(b));
    await assertNoSidewaysOverflow(page, 'PC list');
    await screenshot(page, 'page-receive.png');
  });

  test('tapping a picture shows it full screen; the back button closes it', async () => {
    const { page } = phone;
    await page.locator('#pc-grid .card', { hasText: names.png }).locator('.thumb').tap();
    const viewer = page.locator('#viewer');
    await viewer.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#viewer-name').innerText(), names.png);
    await page.waitForFunction(() => {
      const img = document.querySelector('#viewer-stage img');
      return img && img.complete && img.naturalWidth === 600;
    });
    await screenshot(page, 'page-viewer.png');
    await page.goBack();
    await viewer.waitFor({ state: 'hidden' });
    assert.ok(page.url().includes('token='), 'still on the page');
  });

  test('a video plays in the viewer, read by byte ranges', async () => {
    const { page } = phone;
    const answers = [];
    const onResponse = (r) => {
      if (r.url().includes('/download-pc-file/Anniversaire.webm')) answers.push([r.request().headers().range, r.status()]);
    };
    page.on('response', onResponse);
    try {
      await page.locator('#pc-grid .card', { hasText: names.video }).locator('.thumb').tap();
      await page.waitForFunction(() => {
        const v = document.querySelector('#viewer video');
        return v && v.videoWidth === 320 && v.currentTime > 0;
      }, null, { timeout: 15000 });
      const src = await page.locator('#viewer video').getAttribute('src');
      assert.ok(src.startsWith('/download-pc-file/Anniversaire.webm?inline=1&token='), src);
      assert.ok(answers.some(([range, status]) => range && range.startsWith('bytes=') && status === 206),
        JSON.stringify(answers));
    } finally {
      page.off('response', onResponse);
      await page.locator('#viewer-close').tap();
    }
    await page.locator('#viewer').waitFor({ state: 'hidden' });
  });

  test('the save button fetches the file as an attachment, byte for byte', async () => {
    const { page } = phone;
    const download = page.waitForEvent('download');
    await page.locator('#pc-grid .card', { hasText: names.jpeg }).locator('a.btn').tap();
    const file = await download;
    assert.equal(file.suggestedFilename(), names.jpeg);
    const saved = path.join(tempDir(), 'saved');
    await file.saveAs(saved);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(fs.readFileSync(path.join(server.send, names.jpeg))));
  });

  test('"Tout télécharger (ZIP)" gives a valid archive of the media', async () => {
    const { page } = phone;
    const download = page.waitForEvent('download');
    await page.locator('#download-all').tap();
    const file = await download;
    const zip = path.join(tempDir(), file.suggestedFilename());
    await file.saveAs(zip);
    assert.equal(path.basename(zip), 'Plovarin_Fichiers.zip');
    execFileSync('python3', ['-m', 'zipfile', '-t', zip]);
    const listed = execFileSync('python3', ['-c',
      'import sys, zipfile; print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', zip]).toString().trim().split('\n');
    assert.deepEqual(listed.sort(), [names.jpeg, names.png, names.webp, names.video, hostile].sort());
  });

  test('an empty send folder says where to put files, and refresh shows new ones', async () => {
    const { page } = phone;
    for (const n of fs.readdirSync(server.send)) fs.unlinkSync(path.join(server.send, n));
    await page.locator('#refresh').tap();
    await page.locator('#pc-empty').waitFor({ state: 'visible' });
    // The PC's own send folder, by its name.
    assert.ok((await page.locator('#pc-empty').innerText()).includes(`« ${path.basename(server.send)} »`));
    assert.equal(await page.locator('#pc-grid .card').count(), 0);
    assert.equal(await page.locator('#download-all').getAttribute('aria-disabled'), 'true');

    fs.writeFileSync(path.join(server.send, 'nouveau.png'), await makeImage(page, { width: 50, height: 50 }));
    await page.locator('#refresh').tap();
    await page.locator('#pc-grid .card').first().waitFor();
    assert.equal(await page.locator('#pc-empty').isVisible(), false);
  });
});

describe('layout', () => {
  test('nothing overflows sideways from 320 px to a tablet', async () => {
    const server = await PageServer.start();
    fs.writeFileSync(path.join(server.send, 'Une photo au nom plutôt long, prise en vacances.jpg'), 'x');
    const { page } = await openPhone(browser, server.pageUrl(), { viewport: { width: 320, height: 640 } });
    try {
      await page.locator('#pc-badge').waitFor();
      for (const width of [320, 360, 390, 800]) {
        await page.setViewportSize({ width, height: 900 });
        for (const tab of ['#tab-send', '#tab-receive']) {
          await page.locator(tab).tap();
          await assertNoSidewaysOverflow(page, `${tab} at ${width} px`);
          const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          assert.equal(wide, 0, `${tab} at ${width} px`);
        }
        await page.locator('#tab-send').tap();
        assert.ok((await page.locator('#pick').boundingBox()).height >= 48);
      }
    } finally {
      await page.context().close();
      await server.stop();
    }
  });
});
