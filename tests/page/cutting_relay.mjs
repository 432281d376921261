// A TCP relay between the browser and standalone_server that breaks the upload requests passing
// through it, at points drawn from a seed: the link of a phone that drops. It reads just enough
// HTTP to tell the requests of a connection apart (the head, then Content-Length bytes of body)
// and, for a request it picks, does one of:
//   "body"    the connection is cut after part of the body went to the PC;
//   "answer"  the whole body goes to the PC, the connection is cut as its answer begins, before a
//             byte of it reaches the browser (an answer lost on its way back);
//   "bare500" as "answer", but the browser gets a bare 500 in place of the PC's answer;
//   "cut500"  part of the body goes to the PC, then the browser gets a bare 500.
// Only the requests `picks(method, path)` accepts are broken (uploads and the status question by
// default: the page itself and the heartbeat pass untouched).

import net from 'node:net';

// mulberry32: a small generator, the same draws for the same seed on every machine.
export function randomFrom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const BARE_500 = Buffer.from('HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
const HEAD_END = Buffer.from('\r\n\r\n');

export class CuttingRelay {
  // `rate`: the share of picked requests broken; `maxCuts`: how many in all at most (the page gives
  // a file up after a few drops in a row, a user would tap « Réessayer »: the test wants the end).
  // `always`: the numbers (from 1) of the picked requests broken whatever the draw, so that every
  // seed breaks some.
  static async start({ port, host = '127.0.0.1', seed = 1, rate = 0.3, maxCuts = Infinity, always = [2],
    kinds = ['body', 'answer', 'bare500', 'cut500'], cutAt = 0,
    picks = (method, path) => path.startsWith('/upload') } = {}) {
    const relay = new CuttingRelay();
    relay.random = randomFrom(seed);
    Object.assign(relay, { rate, maxCuts, always, kinds, cutAt, picks, cutting: true });
    relay.counts = { requests: 0, picked: 0, body: 0, answer: 0, bare500: 0, cut500: 0 };
    relay.sockets = new Set();
    relay.server = net.createServer((client) => relay.connection(client, port, host));
    await new Promise((resolve) => relay.server.listen(0, '127.0.0.1', resolve));
    relay.port = relay.server.address().port;
    return relay;
  }

  get base() { return `http://127.0.0.1:${this.port}`; }
  get cuts() { return this.counts.body + this.counts.answer + this.counts.bare500 + this.counts.cut500; }

  // What to do with the next request picked: null to let it through.
  plan(bodyBytes) {
    const forced = this.always.includes(this.counts.picked);
    if (!this.cutting || this.cuts >= this.maxCuts || (this.random() >= this.rate && !forced)) return null;
    let kind = this.kinds[Math.floor(this.random() * this.kinds.length)];
    if ((kind === 'body' || kind === 'cut500') && bodyBytes < 2) kind = 'answer';
    // Cut somewhere inside the body, never before its first byte nor after its last (at `cutAt`
    // bytes of body when it is given).
    const at = this.cutAt > 0 && this.cutAt < bodyBytes ? this.cutAt : 1 + Math.floor(this.random() * Math.max(1, bodyBytes - 1));
    return { kind, at };
  }

  connection(client, port, host) {
    const upstream = net.connect(port, host);
    this.sockets.add(client);
    this.sockets.add(upstream);
    const gone = () => {
      client.destroy();
      upstream.destroy();
      this.sockets.delete(client);
      this.sockets.delete(upstream);
    };
    client.on('error', gone).on('close', gone);
    upstream.on('error', gone).on('close', gone);

    let head = Buffer.alloc(0);   // the head read so far, while in a head
    let body = -1;                // bytes of body still to come; -1 while in a head
    let plan = null;              // the current request's fate
    let forwarded = 0;            // bytes of its body forwarded
    const count = (kind) => { this.counts[kind]++; };

    const fromClient = (chunk) => {
      while (chunk.length) {
        if (body < 0) {
          head = Buffer.concat([head, chunk]);
          const end = head.indexOf(HEAD_END);
          if (end < 0) {
            if (head.length > 65536) return gone();
            return;
          }
          const text = head.subarray(0, end).toString('latin1');
          const rest = head.subarray(end + 4);
          upstream.write(head.subarray(0, end + 4));
          head = Buffer.alloc(0);
          const [method, path] = text.split('\r\n')[0].split(' ');
          const length = /\r\ncontent-length:\s*(\d+)/i.exec(text);
          body = length ? Number(length[1]) : 0;
          forwarded = 0;
          this.counts.requests++;
          plan = null;
          if (this.picks(method, path)) {
            this.counts.picked++;
            plan = this.plan(body);
          }
          chunk = rest;
          continue;
        }
        const take = Math.min(chunk.length, body);
        let piece = chunk.subarray(0, take);
        if (plan && (plan.kind === 'body' || plan.kind === 'cut500') && forwarded + piece.length >= plan.at) {
          piece = piece.subarray(0, plan.at - forwarded);
          const kind = plan.kind;
          plan = null;
          count(kind);
          upstream.write(piece, () => {
            upstream.destroy();
            if (kind === 'cut500') client.end(BARE_500);
            else client.destroy();
          });
          client.removeListener('data', fromClient);
          return;
        }
        upstream.write(piece);
        forwarded += piece.length;
        body -= take;
        chunk = chunk.subarray(take);
        if (body === 0) body = -1;
      }
    };
    client.on('data', fromClient);

    upstream.on('data', (chunk) => {
      if (plan && (plan.kind === 'answer' || plan.kind === 'bare500')) {
        const kind = plan.kind;
        plan = null;
        count(kind);
        upstream.destroy();
        if (kind === 'bare500') client.end(BARE_500);
        else client.destroy();
        return;
      }
      client.write(chunk);
    });
  }

  async close() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
