// The transfer page in Debian's Chromium, phone-sized and with touch, against the real server.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  PageServer, launchBrowser, makeImage, makeVideo, openPhone, recordUploads, screenshot, tempDir, uploadsSoFar,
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

// The slices sent cover the file from its first byte to its last.
function assertCovered(slices, size) {
  let end = 0;
  for (const u of [...slices].sort((a, b) => a.offset - b.offset)) {
    assert.ok(u.offset <= end, `a gap before ${u.offset}`);
    end = Math.max(end, u.offset + u.bytes);
  }
  assert.equal(end, size);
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
      // The PC's log names the phone once, from the browser's own User-Agent, however many beats.
      assert.deepEqual(server.logLines(), ['📱 Téléphone connecté : 127.0.0.1 (Android 14 · Chrome)']);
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
    phone = await openPhone(browser, 'about:blank');
    await recordUploads(phone.context);
    await phone.page.goto(server.pageUrl());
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
    // The two pictures together in one request, each with its date and id before it; the video, over
    // 16 MiB, in slices, the first at once (no probe of nothing for a fresh upload).
    const sent = await uploadsSoFar(page);
    assert.equal(uploads.length, sent.length);
    const pictures = sent.filter((u) => u.name === 'IMG_0001.jpg');
    assert.equal(pictures.length, 1);
    assert.deepEqual(pictures[0].parts.map((p) => p.name), ['IMG_0001.jpg', 'Capture écran.png']);
    assert.deepEqual(pictures[0].fields, ['token', 'last_modified', 'file_id', 'files[]', 'last_modified', 'file_id', 'files[]']);
    const slices = sent.filter((u) => u.name === 'VID 20 MiB.mp4');
    assert.deepEqual([slices[0].offset, slices[0].bytes > 0], [0, true], 'the first slice at once');
    assert.ok(slices.every((u) => u.bytes > 0 && u.bytes <= 16 * MiB), 'no probe, no slice over 16 MiB');
    assertCovered(slices, 20 * MiB);
    for (const u of slices) {
      assert.deepEqual(u.fields, ['token', 'upload_id', 'offset', 'total', 'ahead', 'last_modified', 'files[]']);
      assert.match(u.id, /^[A-Za-z0-9_-]{16,64}$/);
      assert.equal(u.id, slices[0].id);
      assert.equal(u.total, 20 * MiB);
    }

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

  test('"Autres fichiers" opens a picker without the media filter, and a PDF chosen there arrives', async () => {
    const { page } = phone;
    const button = page.locator('#pick-other');
    assert.equal((await button.innerText()).trim(), 'Autres fichiers');
    assert.ok(await button.isVisible());
    // The photo-and-video picker keeps its filter; this one has none, so documents show too.
    assert.equal(await page.locator('#picker').getAttribute('accept'), 'image/*,video/*');
    assert.equal(await page.locator('#picker-other').getAttribute('accept'), null);
    assert.equal(await page.locator('#picker-other').evaluate((i) => i.multiple), true);

    const pdf = path.join(tempDir(), 'Facture 2024.pdf');
    fs.writeFileSync(pdf, Buffer.concat([Buffer.from('%PDF-1.4\n'), crypto.randomBytes(200 * 1024), Buffer.from('\n%%EOF\n')]));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button.tap()]);
    assert.equal(await chooser.element().getAttribute('id'), 'picker-other');
    await chooser.setFiles(pdf);
    await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')]
      .some((i) => i.querySelector('.item-name').textContent === 'Facture 2024.pdf' && i.dataset.state === 'done'),
    null, { timeout: 60000 });

    const saved = savedFile(server.reception, 'Facture_2024', '.pdf');
    assert.equal(sha256(fs.readFileSync(path.join(server.reception, saved))), sha256(fs.readFileSync(pdf)));
    assert.ok(server.logLines().includes('✓ Fichier reçu: ' + saved), `log line for ${saved}`);
  });

  test('a capture date sent with a file becomes its modification time', () => {
    const saved = savedFile(server.reception, 'IMG_0001', '.jpg');
    const mtime = fs.statSync(path.join(server.reception, saved)).mtimeMs;
    assert.equal(Math.round(mtime / 1000), captureDate.getTime() / 1000);
    // A file chosen without a date of its own still gets today's.
    const video = savedFile(server.reception, 'VID_20_MiB', '.mp4');
    assert.ok(fs.statSync(path.join(server.reception, video)).mtimeMs > Date.now() - 3600 * 1000);
  });

  test('files picked again ask first: only the new ones, all again, or, after a reload, none', async () => {
    const { page } = phone;
    const dialog = page.locator('#ask');
    const items = page.locator('#queue .item');
    const fresh = path.join(tempDir(), 'IMG_0002.jpg');
    fs.writeFileSync(fresh, crypto.randomBytes(1000));
    const requests = async () => (await uploadsSoFar(page)).length;

    let count = await items.count();
    let before = await requests();
    await page.setInputFiles('#picker', [files.photo.path, fresh]);
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.locator('#ask-title').innerText(), 'Fichier déjà envoyé');
    assert.deepEqual(await page.locator('#ask-list li').allInnerTexts(), ['IMG_0001.jpg']);
    assert.equal(await requests(), before, 'nothing goes while the question is open');
    await screenshot(page, 'page-send-ask.png');
    await page.getByRole('button', { name: 'Envoyer seulement les nouveaux' }).tap();
    await dialog.waitFor({ state: 'hidden' });
    await items.nth(count).and(page.locator('[data-state="done"]')).waitFor();
    assert.equal(await items.count(), count + 1);
    assert.equal(await items.nth(count).locator('.item-name').innerText(), 'IMG_0002.jpg');
    savedFile(server.reception, 'IMG_0001', '.jpg');  // still one

    count = await items.count();
    await page.setInputFiles('#picker', files.photo.path);
    await page.getByRole('button', { name: "L'envoyer à nouveau" }).tap();
    await items.nth(count).and(page.locator('[data-state="done"]')).waitFor();
    assert.equal(fs.readdirSync(server.reception).filter((n) => n.startsWith('IMG_0001_')).length, 2);

    // The page remembers what it sent across a reload.
    await page.reload();
    before = await requests();
    await page.setInputFiles('#picker', fresh);
    await dialog.waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Ne pas le renvoyer' }).tap();
    await dialog.waitFor({ state: 'hidden' });
    await page.waitForTimeout(300);
    assert.equal(await items.count(), 0);
    assert.equal(await requests(), before);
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

      // Cancelling everything asks first; « Non » changes nothing.
      await page.locator('#cancel-all').tap();
      await page.locator('#ask').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#ask-title').innerText(), "Annuler l'envoi ?");
      assert.match(await page.locator('#ask-text').innerText(), /Les 3 fichiers qui ne sont pas encore arrivés/);
      await page.getByRole('button', { name: 'Non, continuer' }).tap();
      await page.locator('#ask').waitFor({ state: 'hidden' });
      assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.dataset.state)), ['done', 'sending', 'sending', 'waiting']);
      await page.locator('#cancel-all').tap();
      await page.getByRole('button', { name: 'Oui, tout annuler' }).tap();
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].slice(1)
        .every((e) => e.dataset.state === 'cancelled'));
      // A summary with files left behind never shows a full bar.
      assert.equal(await page.locator('#summary-title').innerText(), 'Envoi interrompu');
      assert.ok(parseInt(await page.locator('#overall-percent').innerText(), 10) < 100);
      assert.ok(await page.locator('#overall-bar.incomplete').isVisible());
      // Nothing of the cut files stays on the PC, not even a temporary file.
      const deadline = Date.now() + 10000;
      while (fs.readdirSync(server.reception).length > 1 && Date.now() < deadline) await page.waitForTimeout(100);
      assert.equal(fs.readdirSync(server.reception).length, 1, fs.readdirSync(server.reception).join());
      // One file received; the phone's own line (its first heartbeat) aside.
      assert.equal(server.logLines().filter((l) => !l.startsWith('📱 Téléphone connecté : ')).length, 1);
      assert.equal(server.logLines().filter((l) => l.startsWith('📱 Téléphone connecté : 127.0.0.1 (')).length, 1);

      await throttle(-1);
      await items.nth(3).getByRole('button', { name: 'Réessayer' }).tap();
      await items.nth(3).and(page.locator('[data-state="done"]')).waitFor();
      assert.equal(await items.nth(1).getAttribute('data-state'), 'cancelled');
      assert.equal(await page.locator('#summary-title').innerText(), 'Envoi interrompu');
      assert.ok(parseInt(await page.locator('#overall-percent').innerText(), 10) < 100);
      assert.equal(sha256(fs.readFileSync(path.join(server.reception,
        savedFile(server.reception, 'IMG_20240812_101802', '.jpg')))), sha256(fs.readFileSync(chosen[3])));
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// Throttles the phone's upload (bytes per second; -1 lifts it).
async function uploadThrottle(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  return (bytesPerSecond) => cdp.send('Network.emulateNetworkConditions',
    { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
}

function sha256File(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
  });
}

// What the page has written down as held by the PC, for its uploads under way (at least `atLeast`
// when it is given, for waitForFunction).
function heldOnPage(atLeast) {
  const uploads = Object.values(JSON.parse(localStorage.getItem('plovarin.uploads') || '{}'));
  const held = Math.max(0, ...uploads.map((u) => u.held || 0));
  return atLeast === undefined ? held : held >= atLeast;
}

// Every text the first file's line showed, with the time it appeared.
async function watchFirstStatus(page) {
  await page.evaluate(() => {
    window.__statuses = [];
    const note = () => {
      const status = document.querySelector('#queue .item .item-status');
      const text = status ? status.textContent : '';
      const last = window.__statuses[window.__statuses.length - 1];
      if (!last || last[1] !== text) window.__statuses.push([performance.now(), text]);
    };
    new MutationObserver(note).observe(document.getElementById('queue'), { childList: true, characterData: true, subtree: true });
  });
}

describe('big files and a shaky network', () => {
  test('a file over 500 Mio goes in slices, none near the body limit, and arrives identical', async () => {
    const server = await PageServer.start();
    const { context, page } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    // Sparse, with its own offset written every MiB, so that a slice in the wrong place shows.
    const big = path.join(tempDir(), 'VID_4K.mp4');
    const size = BODY_LIMIT + 5 * MiB + 123;
    const fd = fs.openSync(big, 'w');
    for (let at = 0; at < size; at += MiB) fs.writeSync(fd, Buffer.from(`@${at}@`), 0, undefined, at);
    fs.ftruncateSync(fd, size);
    fs.closeSync(fd);
    try {
      await page.setInputFiles('#picker', big);
      const item = page.locator('#queue .item').first();
      await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 240000 });
      const sent = await uploadsSoFar(page);
      assert.deepEqual(sent[0], { ...sent[0], offset: 0, total: size }, 'the first slice at once');
      for (const u of sent) assert.ok(u.bytes > 0 && u.bytes <= 16 * MiB, `slice of ${u.bytes} bytes`);
      assertCovered(sent, size);
      const saved = path.join(server.reception, savedFile(server.reception, 'VID_4K', '.mp4'));
      assert.equal(fs.statSync(saved).size, size);
      assert.equal(await sha256File(saved), await sha256File(big));
      fs.unlinkSync(saved);
    } finally {
      fs.rmSync(big, { force: true });
      await context.close();
      await server.stop();
    }
  });

  test('a file the PC has no room for is refused with its message after one small slice, nothing more sent', async () => {
    const server = await PageServer.start({ freeSpace: 1024 * MiB });
    const { context, page } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const big = path.join(tempDir(), 'VID_long.mp4');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 3 * 1024 * MiB);  // sparse
    try {
      await page.setInputFiles('#picker', big);
      const item = page.locator('#queue .item[data-state="error"]');
      await item.waitFor();
      assert.match(await item.locator('.item-status').innerText(),
        /^✗ Espace disque insuffisant sur le PC : il faut 3,1 Go, il reste 1,0 Go$/);
      assert.deepEqual((await uploadsSoFar(page)).map((u) => [u.offset, u.bytes]), [[0, 256 * 1024]]);
      await assertNoSidewaysOverflow(page, 'summary with a failure');
      assert.equal(await item.getByRole('button', { name: 'Réessayer' }).isVisible(), true);
      assert.equal(await page.locator('#summary-title').innerText(), 'Envoi échoué');
      assert.equal(await page.locator('#overall-percent').innerText(), '0 %');
      assert.deepEqual(fs.readdirSync(server.reception).filter((n) => !n.startsWith('.')), []);
    } finally {
      fs.rmSync(big, { force: true });
      await context.close();
      await server.stop();
    }
  });

  test('a PC gone silent mid-video: the stall shows within 3 s, and the video resumes where the PC stands', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const throttle = await uploadThrottle(context, page);
    const video = path.join(tempDir(), 'VID_20240812_101620.mp4');
    const size = 40 * MiB + 4321;
    fs.writeFileSync(video, crypto.randomBytes(size));
    try {
      await throttle(4 * MiB);
      await watchFirstStatus(page);
      await page.setInputFiles('#picker', video);
      // 16 MiB on the PC, more under way: the PC stops answering (Wi-Fi lost).
      await page.waitForFunction(heldOnPage, 16 * MiB);
      server.freeze();
      const item = page.locator('#queue .item').first();
      await page.waitForFunction(() => /en attente du réseau/.test(document.querySelector('#queue .item-status').textContent));
      assert.equal(await page.locator('#overall-speed').innerText(), 'en attente du réseau…');
      assert.equal(await page.locator('#overall-eta').innerText(), '');
      // Measured from the last bytes the browser reported leaving to the first word of the stall.
      const [statuses, progressTimes] = await page.evaluate(() => [window.__statuses, window.__progressTimes]);
      const stalledAt = statuses.find(([, text]) => /en attente du réseau/.test(text))[0];
      const lastMove = Math.max(...progressTimes.filter((t) => t < stalledAt));
      assert.ok(stalledAt - lastMove <= 3000, `the stall showed ${stalledAt - lastMove} ms after the last progress`);

      // The heartbeat is lost too: the request is given up and the file waits for the PC.
      await item.and(page.locator('[data-state="paused"]')).waitFor({ timeout: 30000 });
      await page.locator('#alert-down').waitFor({ state: 'visible' });
      assert.match(await page.locator('#alert-down').innerText(), /L'envoi interrompu reprendra tout seul/);
      assert.equal(await page.locator('#summary-title').innerText(), 'Envoi en pause');
      await screenshot(page, 'page-send-stalled.png');
      const before = (await uploadsSoFar(page)).length;

      await throttle(-1);
      server.thaw();
      await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 60000 });
      const after = (await uploadsSoFar(page)).slice(before);
      assert.deepEqual([after[0].offset, after[0].bytes], [0, 0], 'asks where the PC stands');
      assert.ok(after[1].offset >= 16 * MiB, `resumed at ${after[1].offset}`);
      const resent = after.reduce((n, u) => n + u.bytes, 0);
      assert.ok(resent <= size - 16 * MiB, `${resent} bytes sent after resuming`);
      assert.equal(sha256(fs.readFileSync(path.join(server.reception, savedFile(server.reception, 'VID_20240812_101620', '.mp4')))),
        sha256(fs.readFileSync(video)));
      assert.equal(await page.locator('#alert-down').isVisible(), false);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('a cut told truly: the light leaves « Connecté » with the first « en attente du réseau… », the alert shows whole under the top bar of a scrolled page, no stale time left after the return', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const throttle = await uploadThrottle(context, page);
    const dir = tempDir();
    const video = path.join(dir, 'VID_coupure.mp4');
    const size = 40 * MiB + 99;
    fs.writeFileSync(video, crypto.randomBytes(size));
    // Small photos after it: lines enough for the page to scroll.
    const photos = Array.from({ length: 24 }, (_, i) => {
      const file = path.join(dir, `IMG_${i}.jpg`);
      fs.writeFileSync(file, crypto.randomBytes(2000));
      return file;
    });
    // The browser holds each request to this rate, and the page sends a video's slices several at
    // once: slow enough that much of the video is still to go after the return.
    const rate = 1 * MiB;
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      await throttle(rate);
      await watchFirstStatus(page);
      // The light, the overall time left and percent, each time one of them changes.
      await page.evaluate(() => {
        window.__seen = [];
        const conn = document.getElementById('conn'), eta = document.getElementById('overall-eta');
        const pct = document.getElementById('overall-percent');
        const note = () => {
          const now = [conn.dataset.state, eta.textContent, pct.textContent];
          const last = window.__seen[window.__seen.length - 1];
          if (!last || now.some((v, i) => v !== last[i + 1])) window.__seen.push([performance.now(), ...now]);
        };
        new MutationObserver(note).observe(document.body,
          { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-state'] });
      });
      await page.setInputFiles('#picker', [video, ...photos]);
      await page.waitForFunction(heldOnPage, 16 * MiB, { timeout: 60000 });
      await page.evaluate(() => scrollTo(0, document.documentElement.scrollHeight));
      const cutAt = await page.evaluate(() => performance.now());
      server.freeze();

      // The light says what the line says, at once.
      await page.waitForFunction(() => window.__statuses.some(([, t]) => /en attente du réseau/.test(t)));
      await page.waitForFunction(() => document.getElementById('conn').dataset.state !== 'ok', null, { timeout: 15000 });
      const [statuses, seen] = await page.evaluate(() => [window.__statuses, window.__seen]);
      const waitingAt = statuses.find(([, t]) => /en attente du réseau/.test(t))[0];
      const lightAt = seen.find(([t, state]) => t > cutAt && state !== 'ok')[0];
      assert.ok(Math.abs(lightAt - waitingAt) < 600,
        `the light left « Connecté » ${Math.round(lightAt - waitingAt)} ms after the line said it waits for the network`);
      assert.notEqual(await page.locator('#conn-text').innerText(), 'Connecté');

      // The alert, when it comes, is whole in sight under the top bar, its first line included.
      await page.locator('#alert-down').waitFor({ state: 'visible', timeout: 30000 });
      const alert = await page.evaluate(() => {
        const box = document.getElementById('alert-down').getBoundingClientRect();
        const line = document.getElementById('alert-down-text').getClientRects()[0];
        const hit = document.elementFromPoint(line.left + 10, line.top + line.height / 2);
        return { scrolled: scrollY, top: box.top, bottom: box.bottom, tabsBottom: document.querySelector('nav.tabs').getBoundingClientRect().bottom,
          height: innerHeight, firstLineSeen: Boolean(hit && hit.closest('#alert-down')) };
      });
      assert.ok(alert.scrolled > 200, `the page is scrolled: ${alert.scrolled}`);
      assert.ok(alert.top >= alert.tabsBottom - 0.5 && alert.bottom <= alert.height && alert.firstLineSeen, JSON.stringify(alert));

      // Back: every time left told stands for the speed the link gives now, none for the
      // seconds of silence before.
      const item = page.locator('#queue .item').first();
      await item.and(page.locator('[data-state="paused"]')).waitFor({ timeout: 30000 });
      const backAt = await page.evaluate(() => performance.now());
      server.thaw();
      await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 60000 });
      await page.locator('#conn[data-state="ok"]').waitFor();
      const seconds = (text) => {
        const m = text.match(/reste (?:(\d+) h )?(?:(\d+) min )?(?:(\d+) s)?/);
        return (Number(m[1] || 0) * 60 + Number(m[2] || 0)) * 60 + Number(m[3] || 0);
      };
      const total = size + photos.length * 2000;
      const told = [
        ...(await page.evaluate(() => window.__seen)).filter(([t, , eta]) => t > backAt && eta.startsWith('reste '))
          .map(([, , eta, pct]) => [eta, parseInt(pct, 10), total]),
        ...(await page.evaluate(() => window.__statuses)).filter(([t, text]) => t > backAt && /reste/.test(text))
          .map(([, text]) => [text.slice(text.indexOf('reste')), parseInt(text, 10), size]),
      ];
      assert.ok(told.length > 0, 'a time left is told once the speed is measured again');
      for (const [text, pct, bytes] of told) {
        const truth = (bytes * (100 - pct) / 100) / rate;
        assert.ok(seconds(text) <= 3 * truth + 5, `« ${text} » at ${pct} %, when ${truth.toFixed(1)} s are left at the link's speed`);
      }
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('the PC program stopped and started again under the same token: the files that failed go again by themselves', async () => {
    const first = await PageServer.start();
    const { context, page } = await openPhone(browser, first.pageUrl());
    const throttle = await uploadThrottle(context, page);
    let server = first;
    const dir = tempDir();
    const chosen = ['IMG_1.jpg', 'IMG_2.jpg', 'IMG_3.jpg'].map((name) => {
      fs.writeFileSync(path.join(dir, name), crypto.randomBytes(3 * MiB));
      return path.join(dir, name);
    });
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      await throttle(1 * MiB);
      await page.setInputFiles('#picker', chosen);
      await page.waitForFunction(() => /^[1-9]\d? %/.test(document.querySelector('#queue .item-status').textContent));
      await server.stop();
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].every((e) => e.dataset.state === 'paused'));
      await page.locator('#alert-down').waitFor({ state: 'visible' });
      assert.match(await page.locator('#alert-down').innerText(), /Les 3 envois interrompus reprendront tout seuls/);
      assert.equal(await page.locator('#overall-speed').innerText(), 'en attente du réseau…');
      assert.match(await page.locator('#queue .item-status').first().innerText(), /en attente du réseau… reprise automatique/);

      await throttle(-1);
      server = await PageServer.start({ port: first.port, reception: first.reception, send: first.send });
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].every((e) => e.dataset.state === 'done'),
        null, { timeout: 60000 });
      for (const file of chosen) {
        const stem = path.basename(file, '.jpg');
        assert.equal(sha256(fs.readFileSync(path.join(server.reception, savedFile(server.reception, stem, '.jpg')))),
          sha256(fs.readFileSync(file)));
      }
      assert.equal(await page.locator('#summary-title').innerText(), 'Envoi terminé');
      assert.equal(await page.locator('#overall-percent').innerText(), '100 %');
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('cancel then retry, and a reload mid-video: each carries on from the PC\'s last byte', async () => {
    const server = await PageServer.start();
    const { context, page } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const throttle = await uploadThrottle(context, page);
    const video = path.join(tempDir(), 'VID_reprise.mp4');
    const size = 40 * MiB;
    fs.writeFileSync(video, crypto.randomBytes(size));
    try {
      await throttle(4 * MiB);
      await page.setInputFiles('#picker', video);
      // Cancelled with 8 MiB or more on the PC: « Réessayer » asks the PC and goes on from there.
      await page.waitForFunction(heldOnPage, 8 * MiB);
      const item = page.locator('#queue .item').first();
      await item.getByRole('button', { name: /Annuler/ }).tap();
      const atCancel = await page.evaluate(heldOnPage);
      assert.equal(await item.locator('.item-status').innerText(),
        `Envoi annulé à ${Math.floor(atCancel * 100 / size)} % : « Réessayer » repartira de là.`);
      const before = (await uploadsSoFar(page)).length;
      await item.getByRole('button', { name: 'Réessayer' }).tap();
      await page.waitForFunction(heldOnPage, 16 * MiB);
      const retried = (await uploadsSoFar(page)).slice(before);
      assert.deepEqual([retried[0].offset, retried[0].bytes], [0, 0], 'asks where the PC stands');
      assert.ok(retried[1].offset >= atCancel, `goes on at ${retried[1].offset}, the PC held ${atCancel}`);

      const id = (await uploadsSoFar(page))[0].id;
      const atReload = await page.evaluate(heldOnPage);
      await page.reload();
      await throttle(-1);
      const notice = page.locator('#unfinished');
      await notice.waitFor({ state: 'visible' });
      assert.match(await notice.innerText(), /VID_reprise\.mp4 \(40 Mo, \d+ % déjà sur le PC\)/);

      await page.setInputFiles('#picker', video);
      await page.locator('#queue .item[data-state="done"]').waitFor({ timeout: 60000 });
      const sent = await uploadsSoFar(page);
      assert.ok(sent.every((u) => u.id === id), 'the same upload');
      assert.deepEqual([sent[0].offset, sent[0].bytes], [0, 0]);
      assert.ok(sent[1].offset >= atReload, `resumed at ${sent[1].offset}, the PC held ${atReload}`);
      // What the PC held is not sent again; a PC that keeps no slice ahead costs one slice more.
      const resent = sent.reduce((n, u) => n + u.bytes, 0);
      assert.ok(resent <= size - atReload + 16 * MiB, `${resent} bytes sent after the reload`);
      assert.equal(sha256(fs.readFileSync(path.join(server.reception, savedFile(server.reception, 'VID_reprise', '.mp4')))),
        sha256(fs.readFileSync(video)));
      assert.equal(await notice.isVisible(), false);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('with 40 files, the overall progress stays on screen and the file in flight stays in view', async () => {
    const server = await PageServer.start();
    const { context, page } = await openPhone(browser, server.pageUrl());
    const throttle = await uploadThrottle(context, page);
    const dir = tempDir();
    const chosen = Array.from({ length: 40 }, (_, i) => {
      const file = path.join(dir, `IMG_2024_${String(i).padStart(4, '0')}.jpg`);
      fs.writeFileSync(file, crypto.randomBytes(160 * 1024));
      return file;
    });
    try {
      await throttle(512 * 1024);
      await page.setInputFiles('#picker', chosen);
      await page.waitForFunction(() => document.querySelectorAll('#queue .item')[24]?.dataset.state === 'sending', null, { timeout: 60000 });
      // Files start every fraction of a second here: the page follows them within a moment.
      const where = () => {
        const box = (e) => e.getBoundingClientRect();
        const sending = [...document.querySelectorAll('#queue .item')].find((e) => e.dataset.state === 'sending');
        return { scrolled: scrollY, header: box(document.querySelector('header')).bottom, summary: box(document.getElementById('summary')),
          sending: sending && box(sending), height: innerHeight };
      };
      const inSight = (v) => v.sending && v.sending.top >= v.summary.bottom - 1 && v.sending.bottom <= v.height + 1;
      // Looked at in the page itself, at a moment the file in flight is in sight: a look from
      // outside could fall between a file starting and the page following it. A page that never
      // follows never gets there.
      const view = await (await page.waitForFunction(`(() => { const v = (${where})(); return (${inSight})(v) && v; })()`,
        null, { timeout: 30000 })).jsonValue();
      assert.ok(view.scrolled > 0, 'the list has scrolled');
      assert.ok(Math.abs(view.summary.top - view.header) <= 1, `the progress sits under the top bar: ${JSON.stringify(view)}`);
      assert.ok(inSight(view), `the file in flight is in sight: ${JSON.stringify(view)}`);
      await assertNoSidewaysOverflow(page, 'long send list');
      await screenshot(page, 'page-send-long.png');
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// The most requests of `uploads` open at the same time.
function mostOpenAtOnce(uploads) {
  const events = uploads.flatMap((u) => [[u.sentAt, 1], [u.endedAt ?? Infinity, -1]]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let open = 0, most = 0;
  for (const [, step] of events) most = Math.max(most, open += step);
  return most;
}

describe('several requests at once', () => {
  test('a big file goes with several slices in flight and arrives identical', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const video = path.join(tempDir(), 'VID_parallel.mp4');
    const size = 48 * MiB + 777;
    fs.writeFileSync(video, crypto.randomBytes(size));
    try {
      await page.setInputFiles('#picker', video);
      await page.locator('#queue .item[data-state="done"]').waitFor({ timeout: 60000 });
      const sent = await uploadsSoFar(page);
      assert.ok(mostOpenAtOnce(sent) > 1, 'more than one slice open at once');
      assert.deepEqual([sent[0].offset, sent[0].bytes > 0], [0, true], 'no probe before a fresh upload');
      assert.ok(sent.every((u) => u.fields.includes('ahead')));
      assertCovered(sent, size);
      // Kept wherever they arrived: no byte sent twice.
      assert.equal(sent.reduce((n, u) => n + u.bytes, 0), size, JSON.stringify(sent.map((u) => [u.offset, u.bytes, u.status])));
      assert.equal(await sha256File(path.join(server.reception, savedFile(server.reception, 'VID_parallel', '.mp4'))),
        await sha256File(video));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('small files go several to a request, each line with its own saved name, all identical', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const dir = tempDir();
    const chosen = Array.from({ length: 120 }, (_, i) => {
      const file = path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`);
      fs.writeFileSync(file, crypto.randomBytes(8 * 1024 + i * 97));
      return file;
    });
    try {
      await page.setInputFiles('#picker', chosen);
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].every((e) => e.dataset.state === 'done'),
        null, { timeout: 60000 });
      const sent = await uploadsSoFar(page);
      assert.deepEqual(sent.flatMap((u) => u.parts.map((p) => p.name)).sort(), chosen.map((f) => path.basename(f)).sort(),
        'each file once');
      assert.ok(sent.length <= chosen.length / 4, `${sent.length} requests for ${chosen.length} files`);
      const statuses = await page.locator('#queue .item-status').allInnerTexts();
      for (const [i, file] of chosen.entries()) {
        const stem = path.basename(file, '.jpg');
        const saved = savedFile(server.reception, stem, '.jpg');
        assert.equal(statuses[i], '✓ Enregistré sur le PC : ' + saved);
        assert.equal(sha256(fs.readFileSync(path.join(server.reception, saved))), sha256(fs.readFileSync(file)));
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('a file the PC loses in a shared request is marked alone, with the reason, and goes again alone', async () => {
    const server = await PageServer.start({ refuseName: 'IMG_0003.jpg' });
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const dir = tempDir();
    const chosen = Array.from({ length: 6 }, (_, i) => {
      const file = path.join(dir, `IMG_000${i}.jpg`);
      fs.writeFileSync(file, crypto.randomBytes(20 * 1024));
      return file;
    });
    try {
      await page.setInputFiles('#picker', chosen);
      const items = page.locator('#queue .item');
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].every((e) => ['done', 'error'].includes(e.dataset.state)));
      assert.deepEqual(await items.evaluateAll((els) => els.map((e) => e.dataset.state)), ['done', 'done', 'done', 'error', 'done', 'done']);
      assert.match(await items.nth(3).locator('.item-status').innerText(), /^✗ Impossible d'enregistrer IMG_0003\.jpg : .+/);
      const shared = (await uploadsSoFar(page)).find((u) => u.parts.some((p) => p.name === 'IMG_0003.jpg'));
      assert.ok(shared.parts.length > 1, 'it went with others');
      for (const i of [0, 1, 2, 4, 5]) {
        const saved = savedFile(server.reception, `IMG_000${i}`, '.jpg');
        assert.equal(await items.nth(i).locator('.item-status').innerText(), '✓ Enregistré sur le PC : ' + saved);
      }
      assert.equal(await page.locator('#summary-title').innerText(), 'Envoi terminé, avec des échecs');

      const before = (await uploadsSoFar(page)).length;
      await items.nth(3).getByRole('button', { name: 'Réessayer' }).tap();
      await items.nth(3).and(page.locator('[data-state="error"]')).waitFor();
      const again = (await uploadsSoFar(page)).slice(before);
      assert.deepEqual(again.map((u) => u.parts.map((p) => p.name)), [['IMG_0003.jpg']]);
      assert.equal(fs.readdirSync(server.reception).filter((n) => !n.startsWith('.')).length, 5);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('cancelling one file of a shared request: the others arrive once each, the line says what the PC holds', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await page.goto(server.pageUrl());
    const throttle = await uploadThrottle(context, page);
    const dir = tempDir();
    const chosen = Array.from({ length: 3 }, (_, i) => {
      const file = path.join(dir, `IMG_100${i}.jpg`);
      fs.writeFileSync(file, crypto.randomBytes(300 * 1024));
      return file;
    });
    try {
      await throttle(128 * 1024);
      await page.setInputFiles('#picker', chosen);
      const items = page.locator('#queue .item');
      // The three go together; the second is cancelled while the first is still on its way.
      await page.waitForFunction(() => /^[1-9]\d? %/.test(document.querySelector('#queue .item-status').textContent));
      const shared = (await uploadsSoFar(page))[0];
      assert.equal(shared.parts.length, 3);
      await items.nth(1).getByRole('button', { name: /Annuler/ }).tap();
      assert.equal(await items.nth(1).getAttribute('data-state'), 'cancelled');
      await throttle(-1);
      await page.waitForFunction(() => [...document.querySelectorAll('#queue .item')].every((e) => ['done', 'cancelled'].includes(e.dataset.state)));
      const states = await items.evaluateAll((els) => els.map((e) => e.dataset.state));
      assert.deepEqual([states[0], states[2]], ['done', 'done']);
      // Nothing sent twice: each file once on the PC, the cancelled one there only if its line says so.
      assert.equal((await uploadsSoFar(page)).length, 1);
      for (const i of [0, 1, 2]) {
        if (i === 1 && states[1] === 'cancelled') continue;
        const saved = savedFile(server.reception, `IMG_100${i}`, '.jpg');
        assert.equal(sha256(fs.readFileSync(path.join(server.reception, saved))), sha256(fs.readFileSync(chosen[i])));
        assert.equal(await items.nth(i).locator('.item-status').innerText(), '✓ Enregistré sur le PC : ' + saved);
      }
      assert.equal(fs.readdirSync(server.reception).length, states[1] === 'done' ? 3 : 2, fs.readdirSync(server.reception).join());
      assert.deepEqual(errors, []);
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

  test('the PC list shows every picture as a loaded thumbnail, the video as a plain card with a play mark, names as text', async () => {
    const { page } = phone;
    const videoAsked = [];
    const onRequest = (r) => { if (r.url().includes('/download-pc-file/Anniversaire.webm')) videoAsked.push(r.url()); };
    page.on('request', onRequest);
    await page.locator('#tab-receive').tap();
    await page.locator('#pc-grid .card').nth(4).waitFor();
    assert.equal(await page.locator('#pc-grid .card').count(), 5);
    assert.equal(await page.locator('#pc-badge').innerText(), '5');

    const cardNames = await page.locator('#pc-grid .card-name').allInnerTexts();
    assert.deepEqual([...cardNames].sort(), [names.jpeg, names.png, names.webp, names.video, hostile].sort());
    // Pictures come only for cards on screen: bring each one into view in turn.
    for (const card of await page.locator('#pc-grid .card').all()) {
      await card.scrollIntoViewIfNeeded();
      await card.locator('.thumb img, .thumb .play').first().waitFor({ timeout: 15000 });
    }
    await page.waitForFunction(() => [...document.querySelectorAll('#pc-grid .thumb img')]
      .every((img) => img.complete && img.naturalWidth > 0), null, { timeout: 15000 });
    assert.equal(await page.locator('#pc-grid .thumb img').count(), 4);
    assert.equal(await page.locator('#pc-grid .thumb .play').count(), 1);
    // The video's card tells its type and size and costs no byte of it until it is played.
    const videoCard = page.locator('#pc-grid .card[data-kind="video"]');
    assert.equal(await videoCard.locator('.thumb .ext').innerText(), 'WEBM');
    assert.match(await videoCard.locator('.card-size').innerText(), /^[\d,]+ Ko$/);
    assert.equal(await videoCard.locator('.thumb img, .thumb canvas, .thumb video').count(), 0);
    assert.deepEqual(videoAsked, []);
    page.off('request', onRequest);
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
