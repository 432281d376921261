// Each file the page sends lands on the PC once, and every « ✓ » it shows is true: awkward names,
// a file the PC loses in a shared request, a cancel then « Réessayer », and a link that cuts
// requests and loses answers (cutting_relay.mjs) with a reload in the middle.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AWKWARD_NAMES, assertAgree, bytesOf, chooseFiles, sampleFile, folderSettled, linesOf, sha256, shown,
} from './awkward_files.mjs';
import { REFUSED_NAME, runCutBatch } from './cut_batch.mjs';
import { CuttingRelay } from './cutting_relay.mjs';
import { PageServer, launchBrowser, openPhone, recordUploads, uploadsSoFar } from './harness.mjs';
import fs from 'node:fs';
import path from 'node:path';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const finished = () => [...document.querySelectorAll('#queue .item')].every((e) => ['done', 'error', 'cancelled'].includes(e.dataset.state));
const SAVED = '✓ Enregistré sur le PC : ';

async function withPage(serverOptions, body) {
  const server = await PageServer.start(serverOptions);
  const { context, page, errors } = await openPhone(browser, 'about:blank');
  await recordUploads(context);
  await page.goto(server.pageUrl());
  try {
    await body({ server, context, page });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
}

describe('each file on the PC once, each line true', () => {
  // The PC's reason names the file as sent: a name that begins another's must not take its fault.
  const LOST = [
    { refused: REFUSED_NAME, names: ['IMG_0001.jpg', REFUSED_NAME, 'IMG_0002.jpg'], stems: ['IMG_0001', null, 'IMG_0002'] },
    { refused: REFUSED_NAME + ' : IMG.jpg', names: [REFUSED_NAME, REFUSED_NAME + ' : IMG.jpg', 'IMG_0003.jpg'], stems: ['a_b', null, 'IMG_0003'] },
  ];
  for (const { refused, names, stems } of LOST) {
    test(`the PC loses ${refused} in a shared request: that line fails, the two others show their own names`, async () => {
      const samples = names.map((name, i) => sampleFile(name, 30000, 11 + i));
      await withPage({ refuseName: refused }, async ({ server, page }) => {
        await chooseFiles(page, samples);
        await page.waitForFunction(finished);
        const sent = await uploadsSoFar(page);
        assert.equal(sent[0].parts.length, 3, 'the three went in one request');
        const lines = await linesOf(page);
        assert.deepEqual(lines.map((l) => l.state), ['done', 'error', 'done']);
        assert.match(lines[1].status, /^✗ Impossible d'enregistrer .+ : .+/);
        for (const i of [0, 2]) assert.match(lines[i].status, new RegExp(`^✓ Enregistré sur le PC : ${stems[i]}_\\d{8}_\\d{6}\\.jpg$`));
        assertAgree(server.reception, samples, lines, new Set([samples[1]]));
      });
    });
  }

  test('awkward names in shared requests, one lost by the PC: every line gets its own state and name', async () => {
    // The one lost: the browser sends "%22" as it is, and the PC reads it as a quote, as it reads
    // the browser's escape of one, so its reason names the file otherwise than the page does.
    const names = [...AWKWARD_NAMES.slice(0, 8), 'lost 100%22.jpg', ...AWKWARD_NAMES.slice(8)];
    const samples = names.map((name, i) => sampleFile(name, 5000 + i * 3001, 100 + i));
    const refused = samples[8];
    await withPage({ refuseName: 'lost 100".jpg' }, async ({ server, page }) => {
      await chooseFiles(page, samples);
      await page.waitForFunction(finished);
      assert.ok((await uploadsSoFar(page)).some((u) => u.parts.length > 1), 'files went several to a request');
      const lines = await linesOf(page);
      assert.equal(lines.length, samples.length);
      lines.forEach((line, i) => {
        assert.deepEqual(line.units, samples[i].shownUnits, `line ${i} is ${shown(samples[i].name)}`);
        assert.equal(line.state, i === 8 ? 'error' : 'done', `${shown(samples[i].name)}: ${shown(line.status)}`);
      });
      assertAgree(server.reception, samples, lines, new Set([refused]));
      assert.equal(fs.readdirSync(server.reception).length, samples.length - 1);
    });
  });

  test('a file cancelled in a shared request and sent again at once is on the PC once', async () => {
    const samples = [0, 1, 2].map((i) => sampleFile(`IMG_200${i}.jpg`, 300 * 1024, 200 + i));
    await withPage({}, async ({ server, context, page }) => {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      const throttle = (bytesPerSecond) => cdp.send('Network.emulateNetworkConditions',
        { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
      await throttle(128 * 1024);
      await chooseFiles(page, samples);
      const items = page.locator('#queue .item');
      // The three go together; the second is cancelled while the first is still on its way, and
      // sent again at once, while the request that carries it still goes.
      await page.waitForFunction(() => /^[1-9]\d? %/.test(document.querySelector('#queue .item-status').textContent));
      assert.equal((await uploadsSoFar(page))[0].parts.length, 3);
      await items.nth(1).getByRole('button', { name: /Annuler/ }).tap();
      assert.equal(await items.nth(1).getAttribute('data-state'), 'cancelled');
      await items.nth(1).getByRole('button', { name: 'Réessayer' }).tap();
      await throttle(-1);
      await page.waitForFunction(finished);
      await folderSettled(server.reception);
      const lines = await linesOf(page);
      assert.deepEqual(lines.map((l) => l.state), ['done', 'done', 'done']);
      assertAgree(server.reception, samples, lines);
      assert.equal(fs.readdirSync(server.reception).length, 3, fs.readdirSync(server.reception).join());
      const saved = lines[1].status.slice(SAVED.length);
      assert.equal(sha256(fs.readFileSync(path.join(server.reception, saved))), sha256(bytesOf(samples[1])));
    });
  });
});

describe('a shared request broken once', () => {
  // Three photos in one request; the link breaks it once, the PC having saved two of them (a cut
  // after 250 kB) or all three (the answer lost, or replaced by a bare 500).
  const BREAKS = [
    { kind: 'body', what: 'the link drops after 250 kB' },
    { kind: 'answer', what: 'the answer is lost on its way back' },
    { kind: 'bare500', what: 'a bare 500 comes back after all were saved' },
    { kind: 'cut500', what: 'a bare 500 comes back after 250 kB' },
  ];
  for (const { kind, what } of BREAKS) {
    test(`${what}: three ✓, three files on the PC`, async () => {
      const samples = [1, 2, 3].map((i) => sampleFile(`IMG_000${i}.jpg`, 100 * 1000, 500 + i));
      const server = await PageServer.start();
      const relay = await CuttingRelay.start({ port: server.port, rate: 0, always: [1], kinds: [kind], cutAt: 250 * 1000 });
      const { context, page, errors } = await openPhone(browser, 'about:blank');
      await recordUploads(context);
      try {
        await page.goto(`${relay.base}/?token=${encodeURIComponent(server.token)}`);
        await chooseFiles(page, samples);
        await page.waitForFunction(finished);
        assert.equal(relay.cuts, 1);
        assert.equal((await uploadsSoFar(page))[0].parts.length, 3, 'the three went in one request');
        const lines = await linesOf(page);
        assert.deepEqual(lines.map((l) => l.state), ['done', 'done', 'done']);
        await folderSettled(server.reception);
        assertAgree(server.reception, samples, lines);
        assert.equal(fs.readdirSync(server.reception).length, 3, fs.readdirSync(server.reception).join());
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
        await relay.close();
        await server.stop();
      }
    });
  }
});

describe('what the phone remembers for a reload', () => {
  test('answers lost, then a reload: the files chosen again are asked about and shown saved, never sent again', async () => {
    const samples = [sampleFile('IMG_3001.jpg', 40000, 401), sampleFile('quote"d\n.jpg', 50000, 402)];
    const server = await PageServer.start();
    // Every answer to an upload or a status question is lost on its way back.
    const relay = await CuttingRelay.start({ port: server.port, rate: 1, kinds: ['answer'] });
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    try {
      await page.goto(`${relay.base}/?token=${encodeURIComponent(server.token)}`);
      await chooseFiles(page, samples);
      await server.waitForLine(/^LOG .*IMG_3001/);
      await server.waitForLine(/^LOG .*quote/);
      assert.ok((await linesOf(page)).every((l) => l.state !== 'done'), 'the page never heard of them');
      await page.reload();
      relay.cutting = false;
      await chooseFiles(page, samples);
      await page.waitForFunction(finished);
      const lines = await linesOf(page);
      assert.deepEqual(lines.map((l) => l.state), ['done', 'done']);
      assert.deepEqual(await uploadsSoFar(page), [], 'nothing sent after the reload');
      await folderSettled(server.reception);
      assertAgree(server.reception, samples, lines);
      assert.equal(fs.readdirSync(server.reception).length, 2);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await relay.close();
      await server.stop();
    }
  });

  test('the ids of files not yet saved and the files sent are written once per answer, not once per file', async () => {
    const samples = Array.from({ length: 120 }, (_, i) => sampleFile(`IMG_${String(i).padStart(4, '0')}.jpg`, 8 * 1024 + i * 97, 300 + i));
    const server = await PageServer.start();
    const { context, page, errors } = await openPhone(browser, 'about:blank');
    await recordUploads(context);
    await context.addInitScript(() => {
      window.__writes = {};
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        window.__writes[key] = (window.__writes[key] || 0) + 1;
        return setItem.call(this, key, value);
      };
    });
    try {
      await page.goto(server.pageUrl());
      await chooseFiles(page, samples);
      await page.waitForFunction(finished, null, { timeout: 60000 });
      const lines = await linesOf(page);
      assert.ok(lines.every((l) => l.state === 'done'));
      const requests = (await uploadsSoFar(page)).length;
      const writes = await page.evaluate(() => window.__writes);
      // One when the files were chosen, then at most one per answer.
      assert.ok((writes['plovarin.fileIds'] || 0) <= requests + 1, `${writes['plovarin.fileIds']} writes of the ids for ${requests} requests`);
      assert.ok((writes['plovarin.sent'] || 0) <= requests, `${writes['plovarin.sent']} writes of the files sent for ${requests} requests`);
      // All saved: nothing is left to ask the PC about after a reload, and all are known as sent.
      const [ids, sent] = await page.evaluate(() => ['plovarin.fileIds', 'plovarin.sent'].map((k) => JSON.parse(localStorage.getItem(k) || '{}')));
      assert.deepEqual(ids, {});
      assert.equal(Object.keys(sent).length, samples.length);
      assertAgree(server.reception, samples, lines);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
      await server.stop();
    }
  });
});

describe('a link that cuts requests and loses answers', () => {
  // Each seed draws other cuts (mid-body, answer lost, bare 500s), other files to cancel.
  for (const seed of [1, 2, 3]) {
    test(`seed ${seed}: small and big files, cancels, a reload: each once on the PC, every line true`, async (t) => {
      const result = await runCutBatch(browser, { seed, small: 12, big: 1 });
      t.diagnostic(JSON.stringify({ ...result, problems: undefined }));
      assert.deepEqual(result.problems, [], JSON.stringify({ ...result, problems: undefined }));
      assert.ok(result.cuts > 0, 'the relay cut some requests');
    });
  }
});
