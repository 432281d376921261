// The page through a link that cuts its requests (tests/page/cut_batch.mjs), over many seeds and
// more files than the page test: files sent, cuts made, and what went wrong, which must stay 0.
//
//   node client.mjs SEEDS SMALL BIG ROWS.tsv     rows "measure<TAB>value<TAB>budget"
//
// Each seed: SMALL small files with awkward names and BIG files sent in slices, one the PC
// refuses, two cancelled then sent again, one reload mid-batch, the link cut at points drawn from
// the seed (mid-body, answer lost, bare 500s).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The harness of the page tests asks for the server and the page folder it is run with.
process.env.PAGE_SERVER = process.env.BENCH_SERVER;
process.env.PLOVARIN_TEMPLATES = process.env.BENCH_TEMPLATES;
const { launchBrowser } = await import(path.join(here, '../../tests/page/harness.mjs'));
const { runCutBatch } = await import(path.join(here, '../../tests/page/cut_batch.mjs'));

const [seeds, small, big, rowsFile] = [Number(process.argv[2]), Number(process.argv[3]), Number(process.argv[4]), process.argv[5]];
const browser = await launchBrowser();
const total = { seeds: 0, files: 0, cuts: 0, body: 0, answer: 0, bare500: 0, cut500: 0, doubles: 0, missing: 0, wrong: 0 };
try {
  for (let seed = 1; seed <= seeds; seed++) {
    const r = await runCutBatch(browser, { seed: 100 + seed, small, big, rate: 0.3, maxCuts: 4 * (small + big) });
    total.seeds++;
    total.files += r.chosen;
    total.cuts += r.cuts;
    for (const k of ['body', 'answer', 'bare500', 'cut500']) total[k] += r.counts[k];
    total.doubles += r.doubles;
    total.missing += r.missing;
    total.wrong += r.problems.length - r.doubles - r.missing;
    console.error(`[bench] graine ${100 + seed} : ${r.chosen} fichiers, ${r.cuts} coupures, ${r.doubles} doubles, ${r.missing} manquants`);
    for (const p of r.problems) console.error(`[bench]   ${p}`);
  }
} finally {
  await browser.close();
}
const rows = [
  ['graines', total.seeds, ''],
  ['fichiers choisis', total.files, ''],
  ['coupures (corps coupé / réponse perdue / 500 / corps coupé puis 500)',
    `${total.cuts} (${total.body} / ${total.answer} / ${total.bare500} / ${total.cut500})`, ''],
  ['doubles sur le PC', total.doubles, '0'],
  ['fichiers manquants', total.missing, '0'],
  ['lignes fausses', Math.max(0, total.wrong), '0'],
];
fs.writeFileSync(rowsFile, rows.map((r) => r.join('\t')).join('\n') + '\n');
process.exit(total.doubles || total.missing || total.wrong ? 1 : 0);
