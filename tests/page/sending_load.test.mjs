// The transfer page while it sends a lot: a big file in slices must not hold the heartbeat up,
// and a long list must not cost the page a frame per progress event.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { PageServer, launchBrowser, openPhone, tempDir } from './harness.mjs';

const MiB = 1024 * 1024;
// The page pings every 2 s; one late heartbeat may take a bit more, never this long.
const LONGEST_HEARTBEAT_GAP_MS = 5000;
// The page draws its progress at most 4 times a second; a little slack for state changes.
const DRAWS_PER_SECOND = 5;
// A line's writes as a file goes (its state, bar, text; more of the passing states are drawn on a
// busy machine: 5.7 a file alone here, 8.4 under load), against a page that touched every line at
// each change: 200 a file and more for 200 files.
const WRITES_PER_FILE = 16;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The longest wait between two times of a sorted list, including from `from` to the first and
// from the last to `to`.
function longestGap(times, from, to) {
  const all = [from, ...times.filter((t) => t > from && t < to), to];
  let longest = 0, at = from;
  for (let i = 1; i < all.length; i++) {
    if (all[i] - all[i - 1] > longest) { longest = all[i] - all[i - 1]; at = all[i - 1]; }
  }
  return { longest, at: at - from, count: all.length - 2 };
}

describe('heartbeat while a big file goes', () => {
  test('a 600 Mio file sent in slices never leaves the PC without a heartbeat for more than 5 s', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    // A phone's processor, slower than this machine's: what the page costs shows more.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await page.goto(server.pageUrl());
    const big = path.join(tempDir(), 'VID_600.mp4');
    const size = 600 * MiB;
    // Sparse: the page reads zeros, the PC writes them all.
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, size);
    // What the page sends and what comes back, as the browser sees it; what the PC receives, in
    // its own lines (one per heartbeat it saw, on its own clock).
    const sent = [], answered = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/ping') sent.push(Date.now()); });
    page.on('response', (r) => { if (new URL(r.url()).pathname === '/ping') answered.push(Date.now()); });
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      const fromLine = server.lines.length;
      const start = Date.now();
      await page.setInputFiles('#picker', big);
      const item = page.locator('#queue .item').first();
      await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 300000 });
      const end = Date.now();
      const received = server.lines.slice(fromLine).filter((l) => l.startsWith('PING '))
        .map((l) => Number(l.split(' ')[1]) * 1000);
      const gaps = {
        sent: longestGap(sent, start, end),
        answered: longestGap(answered, start, end),
        received: longestGap(received, start, end),
      };
      console.log(`# ${size / MiB} Mio in ${((end - start) / 1000).toFixed(1)} s; longest heartbeat gaps (ms):`,
        JSON.stringify(gaps));
      // A real measure: each list saw the heartbeats of the whole upload.
      for (const [what, gap] of Object.entries(gaps)) {
        assert.ok(gap.count >= Math.floor((end - start) / LONGEST_HEARTBEAT_GAP_MS),
          `${what}: ${gap.count} heartbeats over ${end - start} ms`);
        assert.ok(gap.longest <= LONGEST_HEARTBEAT_GAP_MS,
          `${what}: ${gap.longest} ms without a heartbeat, ${gap.at} ms into the upload`);
      }
      assert.equal(await page.locator('#conn').getAttribute('data-state'), 'ok');
      assert.deepEqual(errors.map(String), []);
    } finally {
      fs.rmSync(big, { force: true });
      for (const name of fs.readdirSync(server.reception)) fs.rmSync(path.join(server.reception, name), { force: true });
      await context.close();
      await server.stop();
    }
  });

  test('heartbeats held up while a file is visibly going are no lost network; without uploads they are', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, server.pageUrl());
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 2 * MiB });
    const video = path.join(tempDir(), 'VID_lent.mp4');
    fs.writeFileSync(video, crypto.randomBytes(32 * MiB));
    const states = [];
    await page.exposeFunction('noteConnection', (state) => states.push(state));
    await page.evaluate(() => new MutationObserver(() => window.noteConnection(document.getElementById('conn').dataset.state))
      .observe(document.getElementById('conn'), { attributes: true, attributeFilter: ['data-state'] }));
    // Every heartbeat answered only after the page has given up on it.
    let holding = true;
    await page.route((url) => url.pathname === '/ping', async (route) => {
      if (holding) await new Promise((resolve) => setTimeout(resolve, 5000));
      await route.continue().catch(() => {});  // given up by the page meanwhile
    });
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      await page.setInputFiles('#picker', video);
      const item = page.locator('#queue .item').first();
      // Long enough for several heartbeats to be lost in a row.
      await page.waitForTimeout(10000);
      assert.equal(await item.getAttribute('data-state'), 'sending', 'the file is still going');
      assert.deepEqual(states.filter((s) => s === 'down'), [], `connection states: ${states}`);
      // The file ends: lost heartbeats now mean a lost PC.
      await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 60000 });
      await page.locator('#conn[data-state="down"]').waitFor({ timeout: 15000 });
      holding = false;
      await page.locator('#conn[data-state="ok"]').waitFor({ timeout: 15000 });
      assert.deepEqual(errors.map(String), []);
    } finally {
      holding = false;
      await context.close();
      await server.stop();
    }
  });

  test('heartbeats still reach the PC while downloads hold every connection the browser opens to it', async () => {
    const server = await PageServer.start();
    fs.writeFileSync(path.join(server.send, 'VID_grand.mp4'), Buffer.alloc(64 * MiB));
    const { context, page, errors } = await openPhone(browser, server.pageUrl());
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: 256 * 1024, uploadThroughput: -1 });
    try {
      await page.locator('#conn[data-state="ok"]').waitFor();
      // Six downloads at once, as many connections as the browser opens to one server.
      await page.evaluate((query) => {
        window.__downloadsDone = 0;
        for (let i = 0; i < 6; i++) {
          fetch(`/download-pc-file/VID_grand.mp4?copy=${i}&${query}`).then((r) => r.arrayBuffer())
            .catch(() => {}).finally(() => { window.__downloadsDone++; });
        }
      }, `token=${encodeURIComponent(server.token)}`);
      const fromLine = server.lines.length;
      const start = Date.now();
      await page.waitForTimeout(10000);
      const end = Date.now();
      assert.equal(await page.evaluate(() => window.__downloadsDone), 0, 'the downloads are still going');
      const received = server.lines.slice(fromLine).filter((l) => l.startsWith('PING '))
        .map((l) => Number(l.split(' ')[1]) * 1000);
      const gap = longestGap(received, start, end);
      assert.ok(gap.longest <= LONGEST_HEARTBEAT_GAP_MS, `${gap.longest} ms without a heartbeat, ${gap.at} ms in`);
      assert.equal(await page.locator('#conn').getAttribute('data-state'), 'ok');
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

// Every change the page makes to the list and the overall progress, batched as the browser hands
// them over (one batch per task that wrote something), with when each batch came.
async function watchWrites(page) {
  await page.evaluate(() => {
    window.__writes = { records: 0, batches: [] };
    const observer = new MutationObserver((records) => {
      window.__writes.records += records.length;
      window.__writes.batches.push(performance.now());
    });
    for (const id of ['queue', 'summary']) {
      observer.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    }
  });
}
const writesSoFar = (page) => page.evaluate(() => ({ ...window.__writes, now: performance.now() }));

describe('a sending screen that costs little', () => {
  test('200 small files: a handful of list writes per file, whatever the length of the list', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, server.pageUrl());
    const dir = tempDir();
    const chosen = [];
    for (let i = 0; i < 200; i++) {
      const name = path.join(dir, `IMG_${String(i).padStart(4, '0')}.jpg`);
      fs.writeFileSync(name, crypto.randomBytes(2048));
      chosen.push(name);
    }
    try {
      await watchWrites(page);
      await page.setInputFiles('#picker', chosen);
      await page.waitForFunction(() => {
        const items = document.querySelectorAll('#queue .item');
        return items.length === 200 && [...items].every((i) => i.dataset.state === 'done');
      }, null, { timeout: 120000 });
      const writes = await writesSoFar(page);
      console.log(`# 200 files: ${writes.records} records in ${writes.batches.length} batches`);
      assert.equal(fs.readdirSync(server.reception).length, 200);
      assert.ok(writes.records >= 200, 'the writes are seen');
      assert.ok(writes.records <= 200 * WRITES_PER_FILE, `${writes.records / 200} writes per file`);
      assert.equal(await page.locator('#overall-count').innerText(), 'Envoyés : 200 / 200');
      for (const status of await page.locator('#queue .item-status').allInnerTexts()) assert.match(status, /^✓ Enregistré sur le PC/);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });

  test('a file going slowly is redrawn a few times a second, not at every progress event', async () => {
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, server.pageUrl());
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 6 * MiB });
    const video = path.join(tempDir(), 'VID_30.mp4');
    fs.writeFileSync(video, crypto.randomBytes(30 * MiB));
    try {
      await watchWrites(page);
      await page.setInputFiles('#picker', video);
      const item = page.locator('#queue .item').first();
      await item.and(page.locator('[data-state="done"]')).waitFor({ timeout: 60000 });
      const writes = await writesSoFar(page);
      const seconds = (writes.batches.at(-1) - writes.batches[0]) / 1000;
      console.log(`# one file: ${writes.records} records in ${writes.batches.length} batches over ${seconds.toFixed(1)} s`);
      assert.ok(seconds >= 2, 'the file took a few seconds');
      // Each draw is one batch; state changes may add a few of their own.
      assert.ok(writes.batches.length <= DRAWS_PER_SECOND * seconds + 10,
        `${writes.batches.length} batches of writes in ${seconds.toFixed(1)} s`);
      assert.deepEqual(errors.map(String), []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});
