// The transfer page while it sends a lot: a long list must not cost the page a frame per progress
// event.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { PageServer, launchBrowser, openPhone, tempDir } from './harness.mjs';

const MiB = 1024 * 1024;
// The page draws its progress at most 4 times a second; a little slack for state changes.
const DRAWS_PER_SECOND = 5;
const WRITES_PER_FILE = 8;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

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
