// One batch of small and big files with awkward names sent through a relay that breaks the link
// at points drawn from a seed (cutting_relay.mjs): some files cancelled then sent again, the page
// reloaded once mid-batch and the same files chosen again. At the end, what the PC holds and what
// every line of the page says are compared with what was chosen (awkward_files.mjs).
// Shared by the page test (a few seeds) and the bench case (more seeds, more files).

import { AWKWARD_NAMES, chooseFiles, compare, sampleFile, folderSettled, linesOf, sampleOfLine } from './awkward_files.mjs';
import { CuttingRelay, randomFrom } from './cutting_relay.mjs';
import { PageServer, openPhone } from './harness.mjs';

const MiB = 1024 * 1024;
export const REFUSED_NAME = 'a"b.jpg';
const FINAL = ['done', 'error', 'cancelled', 'refused'];

// The files of a run: `small` awkward names (numbered past the list's end), `big` files sent in
// slices, and the one the PC refuses.
export function batchSamples(seed, { small = 12, big = 1, bigSize = 17 * MiB + 4321 } = {}) {
  const random = randomFrom(seed * 7919 + 13);
  const samples = [];
  let n = seed * 1000;
  for (let i = 0; i < small; i++) {
    const base = AWKWARD_NAMES[i % AWKWARD_NAMES.length];
    const name = i < AWKWARD_NAMES.length ? base : `${i}_${base}`;
    samples.push(sampleFile(name, 4096 + Math.floor(random() * 300 * 1024), ++n));
    if (i === Math.floor(small / 2)) {
      for (let b = 0; b < big; b++) samples.push(sampleFile(`VID "${b}"\u202E\n%.mp4`, bigSize + b * 1000, ++n, { type: 'video/mp4' }));
    }
  }
  if (small <= Math.floor(small / 2)) for (let b = 0; b < big; b++) samples.push(sampleFile(`VID ${b}.mp4`, bigSize + b * 1000, ++n, { type: 'video/mp4' }));
  const refused = sampleFile(REFUSED_NAME, 50 * 1024, ++n);
  samples.splice(1, 0, refused);
  return { samples, refused };
}

const allFinal = (final) => [...document.querySelectorAll('#queue .item')].every((e) => final.includes(e.dataset.state));

// Runs one seed; resolves with what was counted and the problems found (none when all is right).
export async function runCutBatch(browser, { seed, small, big, bigSize, rate = 0.3, maxCuts = 12, cancels = 2,
  uploadBytesPerSecond = 8 * MiB, timeout = 300000 }) {
  const { samples, refused } = batchSamples(seed, { small, big, bigSize });
  const random = randomFrom(seed * 104729 + 7);
  const server = await PageServer.start({ refuseName: REFUSED_NAME });
  const relay = await CuttingRelay.start({ port: server.port, seed, rate, maxCuts });
  const { context, page, errors } = await openPhone(browser, `${relay.base}/?token=${encodeURIComponent(server.token)}`);
  const until = Date.now() + timeout;
  const left = () => Math.max(1, until - Date.now());
  const items = page.locator('#queue .item');
  let cancelled = 0, retried = 0;
  try {
    // A link of a steady speed: the batch lasts long enough to be cut, cancelled and reloaded.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions',
      { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: uploadBytesPerSecond });
    await chooseFiles(page, samples);

    // Cancel a few files once they are on their way, and send them again at once: the request
    // that carried a cancelled file may still be going.
    for (let c = 0; c < cancels; c++) {
      const k = Math.floor(random() * samples.length);
      await page.waitForFunction((k) => document.querySelectorAll('#queue .item')[k].dataset.state !== 'waiting', k, { timeout: left() });
      const line = items.nth(k);
      const cancel = line.locator('.item-actions button[aria-label^="Annuler"]');
      try { await cancel.tap({ timeout: 1000 }); } catch { continue; /* it ended first */ }
      if ((await line.getAttribute('data-state')) !== 'cancelled') continue;
      cancelled++;
      await line.getByRole('button', { name: 'Réessayer' }).tap();
    }

    // Reload once a third of the files are through, then choose the same files again: those
    // already ✓ are not sent again (the page asks, the user says no).
    await page.waitForFunction(({ third, final }) => {
      const lines = [...document.querySelectorAll('#queue .item')];
      return lines.filter((e) => e.dataset.state === 'done').length >= third || lines.every((e) => final.includes(e.dataset.state));
    }, { third: Math.ceil(samples.length / 3), final: FINAL }, { timeout: left() });
    const before = (await linesOf(page)).filter((l) => l.state === 'done');
    await page.reload();
    await chooseFiles(page, samples);
    if (await page.evaluate(() => document.getElementById('ask').open)) await page.locator('#ask-no').tap();

    // To the end: a file given up after drops in a row, or cancelled, is tapped « Réessayer » as a
    // user would; the refused one stays failed with the PC's reason.
    for (;;) {
      await page.waitForFunction(allFinal, FINAL, { timeout: left() });
      const lines = await linesOf(page);
      const again = lines.map((l, i) => [l, i]).filter(([l]) => l.state === 'cancelled' ||
        (l.state === 'error' && !(sampleOfLine(samples, l) === refused && l.status.startsWith("✗ Impossible d'enregistrer"))));
      if (!again.length) break;
      for (const [, i] of again) {
        retried++;
        await items.nth(i).getByRole('button', { name: 'Réessayer' }).tap();
      }
    }
    await folderSettled(server.reception);
    const lines = [...before, ...await linesOf(page)];
    const result = compare(server.reception, samples, lines, new Set([refused]));
    for (const e of errors) result.problems.push(`page error: ${e.message}`);
    return { seed, chosen: samples.length, cuts: relay.cuts, counts: relay.counts, cancelled, retried, ...result };
  } finally {
    await context.close();
    await relay.close();
    await server.stop();
  }
}
