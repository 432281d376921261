// What a phone's screen shows at 360 × 740 and 412 × 915: the tabs' labels and the badge whole,
// a sending list that shows several files at once, long names shortened in their middle (their
// end and extension kept), the sticky summary's edge clean, and what axe-core finds.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { PageServer, launchBrowser, makeImage, openPhone, screenshot, tempDir } from './harness.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const SIZES = [[360, 740], [412, 915]];
const MiB = 1024 * 1024;
const LONG_NAME = 'IMG_20240812_101500_004531.jpg';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// How a name shows on screen, for an element made of its start and its end (`.name-start`,
// `.name-end`): the end whole, on one line with the start, and whether the start is cut.
function shownName(selector) {
  const el = document.querySelector(selector);
  if (!el) return { split: false, text: null };
  const start = el.querySelector('.name-start'), end = el.querySelector('.name-end');
  if (!start || !end) return { split: false, text: el.textContent };
  const box = el.getBoundingClientRect(), s = start.getBoundingClientRect(), e = end.getBoundingClientRect();
  return {
    split: true, text: el.textContent, end: end.textContent,
    endWhole: end.scrollWidth <= end.clientWidth + 0.5 && e.right <= box.right + 0.5 && e.left >= box.left - 0.5,
    oneLine: Math.abs((s.top + s.bottom) / 2 - (e.top + e.bottom) / 2) < 4,
    startCut: start.scrollWidth > start.clientWidth + 0.5,
    startShown: s.width,
  };
}

// The serious and critical faults axe-core finds in the page as it is, and any heading-order one.
async function axeFaults(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 3) }));
  });
  return found.filter((v) => v.id === 'heading-order' || v.impact === 'serious' || v.impact === 'critical');
}

describe('the phone screen', () => {
  for (const [width, height] of SIZES) {
    test(`${width} × ${height}: both tabs' labels whole, the short one where the long can't fit; a badge of 4 digits inside its pill`, async () => {
      const server = await PageServer.start();
      for (let i = 0; i < 2001; i++) fs.writeFileSync(path.join(server.send, `IMG_${String(i).padStart(4, '0')}.jpg`), 'x');
      const { context, page } = await openPhone(browser, server.pageUrl(), { viewport: { width, height } });
      try {
        await page.waitForFunction(() => document.getElementById('pc-badge').textContent === '2001');
        const look = () => [...document.querySelectorAll('.tab')].map((tab) => {
          const label = tab.querySelector('.tab-label');
          const shown = [...label.children].filter((c) => c.getClientRects().length > 0).map((c) => c.textContent);
          const badge = tab.querySelector('.badge:not([hidden])');
          let digits = null;
          if (badge) {
            const range = document.createRange();
            range.selectNodeContents(badge);
            const t = range.getBoundingClientRect(), b = badge.getBoundingClientRect();
            digits = { inside: t.left >= b.left + 2 && t.right <= b.right - 2, text: badge.textContent };
          }
          // The text's own width against its box, to the fraction of a pixel: an ellipsis comes
          // with any overflow, however thin.
          const text = document.createRange();
          text.selectNodeContents(label);
          const room = label.getBoundingClientRect().width;
          return { shown, whole: room > 0 && text.getBoundingClientRect().width <= room + 0.01 && label.scrollWidth <= label.clientWidth, digits };
        });
        const tabs = await page.evaluate(look);
        await screenshot(page, `phone-${width}-tabs.png`);
        for (const t of tabs) assert.ok(t.whole, `label cut: ${JSON.stringify(tabs)}`);
        assert.deepEqual(tabs[0].shown.length, 1);
        assert.ok(['Envoyer au PC', 'Envoyer'].includes(tabs[0].shown[0]), JSON.stringify(tabs));
        assert.ok(['Recevoir du PC', 'Recevoir'].includes(tabs[1].shown[0]), JSON.stringify(tabs));
        assert.deepEqual(tabs[1].digits, { inside: true, text: '2001' });
        // The long label comes back wherever it fits.
        await page.setViewportSize({ width: 800, height });
        await page.waitForFunction(() => [...document.querySelectorAll('.tab .long')].every((l) => l.getClientRects().length > 0));
        const wide = await page.evaluate(look);
        assert.deepEqual(wide.map((t) => [t.shown, t.whole]), [[['Envoyer au PC'], true], [['Recevoir du PC'], true]]);
      } finally {
        await context.close();
        await server.stop();
      }
    });
  }

  for (const [width, height] of SIZES) {
    test(`${width} × ${height}: the sending list shows at least 4 files under the summary, names shortened in their middle`, async () => {
      const server = await PageServer.start();
      const { context, page } = await openPhone(browser, server.pageUrl(), { viewport: { width, height } });
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
      const dir = tempDir();
      const chosen = Array.from({ length: 10 }, (_, i) => {
        const file = path.join(dir, LONG_NAME.replace('004531', String(4531 + i).padStart(6, '0')));
        fs.writeFileSync(file, crypto.randomBytes(i === 0 ? 64 * 1024 : MiB));
        return file;
      });
      try {
        await page.setInputFiles('#picker', chosen);
        const items = page.locator('#queue .item');
        await items.nth(0).and(page.locator('[data-state="done"]')).waitFor();
        await page.waitForFunction(() => document.querySelectorAll('#queue .item[data-state="sending"]').length > 0);
        const view = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect();
          const lines = [...document.querySelectorAll('#queue .item')].map(box);
          // Under the summary once it is stuck below the top bar: the lines the screen holds.
          const room = innerHeight - box(document.querySelector('header')).height - box(document.getElementById('summary')).height;
          const fit = lines.filter((l) => l.bottom - lines[0].top <= room).length;
          return { room, fit, heights: lines.map((l) => Math.round(l.height)) };
        });
        const names = [];
        for (const i of [0, 1]) names.push(await page.evaluate(shownName, `#queue .item:nth-child(${i + 1}) .item-name`));
        // The saved name in the done line: on one line, its end and extension whole.
        const saved = await page.evaluate(shownName, '#queue .item:first-child .item-status .fname');
        const doneLine = await items.nth(0).locator('.item-status').innerText();
        await screenshot(page, `phone-${width}-send.png`);
        // Scrolled down, with the network gone: the alert in the top bar, the summary under it,
        // and the list passing under both with a straight, clean edge.
        await page.evaluate(() => scrollTo(0, document.body.scrollHeight));
        await cdp.send('Network.emulateNetworkConditions', { offline: true, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
        await page.locator('#alert-down').waitFor({ state: 'visible', timeout: 30000 });
        await page.waitForTimeout(500);
        const edge = await page.evaluate(() => {
          const header = document.querySelector('header').getBoundingClientRect();
          const alert = document.getElementById('alert-down').getBoundingClientRect();
          const summary = document.getElementById('summary').getBoundingClientRect();
          return { header: header.bottom, alert: alert.bottom, summaryTop: summary.top, summaryBottom: summary.bottom };
        });
        await screenshot(page, `phone-${width}-sticky.png`);
        console.log(`${width} × ${height}: lines ${view.heights.join(', ')} px high, ${view.fit} in the ${Math.round(view.room)} px under the summary`);
        if (height <= 740) assert.ok(view.fit >= 4, JSON.stringify(view));
        assert.ok(view.fit >= Math.floor(4 * height / 740), JSON.stringify(view));
        for (const [i, name] of names.entries()) {
          assert.ok(name.split && name.endWhole && name.oneLine, JSON.stringify(name));
          assert.equal(name.text, path.basename(chosen[i]));
          assert.match(name.end, /\.jpg$/);
        }
        assert.ok(saved.split && saved.endWhole && saved.oneLine && saved.startShown > 0, JSON.stringify(saved));
        assert.match(saved.text, /^IMG_20240812_101500_004531_\d{8}_\d{6}\.jpg$/);
        assert.equal(doneLine, `✓ Enregistré sur le PC : ${saved.text}`);
        assert.ok(edge.alert <= edge.header - 8, `the alert and its border stay inside the top bar: ${JSON.stringify(edge)}`);
        assert.ok(Math.abs(edge.summaryTop - edge.header) <= 1, `the summary sits right under the top bar: ${JSON.stringify(edge)}`);
        // Along the top bar's bottom and the summary's, edge to edge, nothing but them shows: no
        // strip of the alert, no text of the list between the summary's rounded corners.
        const along = await page.evaluate(({ header, summaryBottom }) => {
          const hit = (x, y) => document.elementFromPoint(x, y);
          const seen = [];
          for (let x = 1; x < innerWidth; x += 4) {
            for (const y of [header - 1, summaryBottom + 2, summaryBottom + 8]) {
              const e = hit(x, y);
              if (e && e.closest('#queue')) seen.push({ x, y, what: e.className || e.tagName });
            }
          }
          return seen;
        }, edge);
        assert.deepEqual(along, [], 'no line of the list shows at the edges of the sticky parts');
      } finally {
        await context.close();
        await server.stop();
      }
    });
  }

  test('the viewer at 360 px shows the name\'s end and extension; axe-core finds no serious fault and no heading out of order', async () => {
    const server = await PageServer.start();
    const { context, page } = await openPhone(browser, 'about:blank', { viewport: { width: 360, height: 740 } });
    try {
      const day = (iso) => new Date(iso);
      for (const [i, name] of [LONG_NAME, 'Plage été 2024.jpg', 'IMG_20230304_090000.jpg'].entries()) {
        const file = path.join(server.send, name);
        fs.writeFileSync(file, await makeImage(page, { width: 600, height: 400, type: 'image/jpeg', hue: 40 * i }));
        const when = day(['2024-08-12T10:15:00', '2024-08-12T09:00:00', '2023-03-04T09:00:00'][i]);
        fs.utimesSync(file, when, when);
      }
      await page.goto(server.pageUrl());
      await page.locator('#conn[data-state="ok"]').waitFor();
      assert.deepEqual(await axeFaults(page), [], 'send tab');

      await page.locator('#tab-receive').tap();
      await page.locator('#pc-grid .card').nth(2).waitFor();
      await screenshot(page, 'phone-360-receive.png');
      const receiveFaults = await axeFaults(page);

      await page.locator('#pc-grid .card', { hasText: LONG_NAME }).locator('.thumb').tap();
      await page.locator('#viewer').waitFor({ state: 'visible' });
      await page.waitForFunction(() => document.querySelector('#viewer-stage img')?.complete);
      const name = await page.evaluate(shownName, '#viewer-name');
      await screenshot(page, 'phone-360-viewer.png');
      assert.ok(name.split && name.endWhole && name.oneLine, JSON.stringify(name));
      assert.equal(name.text, LONG_NAME);
      assert.ok(name.end.length >= 10 && LONG_NAME.endsWith(name.end), JSON.stringify(name));
      // Readable: more than a few letters of its start show too.
      assert.ok(name.startShown >= 60, JSON.stringify(name));
      assert.deepEqual(await axeFaults(page), [], 'viewer');
      assert.deepEqual(receiveFaults, [], 'receive tab');
    } finally {
      await context.close();
      await server.stop();
    }
  });
});
