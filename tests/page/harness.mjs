// What the page tests share: the transfer server on a loopback port (standalone_server), Debian's
// Chromium driven by playwright-core, and temporary folders.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const SERVER_EXE = process.env.PAGE_SERVER;
export const TEMPLATES = process.env.PLOVARIN_TEMPLATES;
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Set to a folder (e.g. docs) to save phone-sized pictures of the page there.
export const SCREENSHOTS = process.env.PLOVARIN_SCREENSHOTS || '';

if (!SERVER_EXE || !TEMPLATES) {
  throw new Error('PAGE_SERVER and PLOVARIN_TEMPLATES must name the standalone_server program and the templates folder');
}

export const TOKEN = 'Tk_pageTest-0123456789';

// Temporary folders live until the test process ends.
const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = 'plovarin-page-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

// One run of standalone_server. Its output lines are kept so tests can wait for a heartbeat or a log line.
export class PageServer {
  // `refuseName`: the disk fills up while the file of that name is written.
  static async start({ token = TOKEN, port = 0, reception, send, freeSpace, refuseName } = {}) {
    const s = new PageServer();
    s.reception = reception || tempDir();
    s.send = send || tempDir();
    s.lines = [];
    s.waiters = [];
    s.proc = spawn(SERVER_EXE, ['--token', token, '--templates', TEMPLATES, '--reception', s.reception,
      '--send', s.send, '--port', String(port), ...(freeSpace === undefined ? [] : ['--free-space', String(freeSpace)]),
      ...(refuseName === undefined ? [] : ['--refuse-name', refuseName])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
    s.exited = new Promise((resolve) => s.proc.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: s.proc.stdout }).on('line', (line) => {
      s.lines.push(line);
      for (const w of [...s.waiters]) w();
    });
    const first = await s.waitForLine(/^PORT \d+$/, 10000);
    s.port = Number(first.split(' ')[1]);
    s.token = token;
    return s;
  }

  get base() { return `http://127.0.0.1:${this.port}`; }
  pageUrl(token = this.token) { return `${this.base}/?token=${encodeURIComponent(token)}`; }
  logLines() { return this.lines.filter((l) => l.startsWith('LOG ')).map((l) => l.slice(4)); }
  pings() { return this.lines.filter((l) => l.startsWith('PING ')).length; }

  // Resolves with the first line (from `from` on) that matches.
  waitForLine(re, timeout = 15000, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.lines.slice(from).find((l) => re.test(l));
        if (hit === undefined) return false;
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
        resolve(hit);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`no line matching ${re} from standalone_server; got:\n${this.lines.join('\n')}`));
      }, timeout);
      if (!check()) this.waiters.push(check);
    });
  }

  // Frozen, the server is a PC gone silent: connections stay open and nothing answers.
  freeze() { this.proc.kill('SIGSTOP'); }
  thaw() { this.proc.kill('SIGCONT'); }

  // Closing its input ends the server, which must then leave cleanly: a crash on the way out
  // (the heap torn down under running threads, say) fails the test that stopped it.
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.thaw();
    this.proc.stdin.end();
    let hung = false;
    const killer = setTimeout(() => { hung = true; this.proc.kill('SIGKILL'); }, 5000);
    const { code, signal } = await this.exited;
    clearTimeout(killer);
    if (hung) throw new Error('standalone_server did not stop within 5 s of its input closing');
    if (code !== 0) throw new Error(`standalone_server ended with ${signal ? `signal ${signal}` : `exit code ${code}`}`);
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps', '--no-default-browser-check',
      '--metrics-recording-only', '--disable-breakpad'],
  });
}

// A mid-sized Android phone, touch and all.
export const PHONE = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  locale: 'fr-FR',
  acceptDownloads: true,
  userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36',
};

export async function openPhone(browser, url, options = {}) {
  const context = await browser.newContext({ ...PHONE, ...options });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.goto(url);
  return { context, page, errors };
}

// Every upload request the page makes, as the page built it: upload id, offset and total when it
// sends a slice, the name and size of its first file part and of all of them (`parts`), when it
// left and when it ended (page clock), its status; and when the browser last reported bytes
// leaving. Installed before the page's own script runs.
export async function recordUploads(context) {
  await context.addInitScript(() => {
    window.__uploads = [];
    window.__progressTimes = [];
    const send = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.send = function (body) {
      let loaded = 0;
      this.upload.addEventListener('progress', (e) => {
        if (e.loaded > loaded) window.__progressTimes.push(performance.now());
        loaded = e.loaded;
      });
      if (body instanceof FormData) {
        const part = body.get('files[]');
        const number = (key) => (body.get(key) === null ? null : Number(body.get(key)));
        const record = {
          fields: [...body.keys()], id: body.get('upload_id'), offset: number('offset'), total: number('total'),
          name: part && part.name, bytes: part ? part.size : 0,
          parts: body.getAll('files[]').map((p) => ({ name: p.name, bytes: p.size })),
          sentAt: performance.now(), endedAt: null, status: null,
        };
        window.__uploads.push(record);
        this.addEventListener('loadend', () => {
          record.endedAt = performance.now();
          record.status = this.status;
        });
      }
      return send.call(this, body);
    };
  });
}

export async function uploadsSoFar(page) {
  return page.evaluate(() => window.__uploads);
}

export async function screenshot(page, name) {
  if (!SCREENSHOTS) return;
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name), fullPage: false });
}

// Pictures made by the browser itself (canvas), so the test needs no image tools.
export async function makeImage(page, { width, height, type = 'image/png', hue = 200 }) {
  const dataUrl = await page.evaluate(({ width, height, type, hue }) => {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const g = c.getContext('2d');
    const grad = g.createLinearGradient(0, 0, width, height);
    grad.addColorStop(0, `hsl(${hue}, 70%, 55%)`);
    grad.addColorStop(1, `hsl(${(hue + 90) % 360}, 70%, 35%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, width, height);
    g.fillStyle = 'rgba(255,255,255,.8)';
    g.beginPath();
    g.arc(width * 0.65, height * 0.35, Math.min(width, height) * 0.18, 0, Math.PI * 2);
    g.fill();
    return c.toDataURL(type, 0.9);
  }, { width, height, type, hue });
  return Buffer.from(dataUrl.split(',')[1], 'base64');
}

// A short WebM clip recorded by the browser from a canvas.
export async function makeVideo(page, { width = 320, height = 240, frames = 30 } = {}) {
  const b64 = await page.evaluate(async ({ width, height, frames }) => {
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const g = c.getContext('2d');
    const recorder = new MediaRecorder(c.captureStream(25), { mimeType: 'video/webm;codecs=vp8' });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
    recorder.start();
    for (let f = 0; f < frames; f++) {
      g.fillStyle = `hsl(${(f * 12) % 360}, 70%, 50%)`;
      g.fillRect(0, 0, width, height);
      await new Promise((resolve) => setTimeout(resolve, 40));
    }
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text);
  }, { width, height, frames });
  return Buffer.from(b64, 'base64');
}
