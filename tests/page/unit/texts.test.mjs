// What the page says of the files it sends: each file's line, the summary's title, the alert.
import { test } from "node:test";
import assert from "node:assert/strict";
import { downAlertText, statusLine, summaryTitle } from "../../../templates/src/js/texts.mjs";

const MiB = 1024 * 1024;
const NOW = 100000;
// A file's line as the page keeps it; `rate`, what its meter measures.
function line(state, more = {}) {
  const { rate = 0, ...rest } = more;
  return { state, file: { size: 10 * MiB }, loaded: 0, lastProgress: NOW, retryAt: 0, sliced: false, held: 0,
    resuming: false, savedName: "", message: "", meter: { rate: () => rate }, ...rest };
}

test("a file's line says its state, its speed and time left while bytes move, the truth otherwise", () => {
  const cases = [
    [line("waiting"), 0, true, "En attente…"],
    [line("sending", { loaded: 4 * MiB, rate: 2 * MiB }), 40, true, "40 % · 2 Mo/s · reste 3 s"],
    [line("sending"), 0, true, "0 %"],                                                      // no speed measured yet
    [line("sending", { rate: MiB, lastProgress: NOW - 2001 }), 5, true, "5 % · en attente du réseau…"],
    [line("sending", { rate: MiB, lastProgress: NOW - 2000 }), 5, true, "5 % · 1 Mo/s · reste 10 s"],
    [line("sending", { resuming: true, rate: MiB }), 30, true, "Reprise de l'envoi…"],
    [line("processing"), 100, true, "100 % · Enregistrement sur le PC…"],
    [line("paused", { retryAt: NOW + 7200 }), 12, true, "12 % · nouvelle tentative dans 8 s…"],
    [line("paused", { retryAt: NOW - 1 }), 12, true, "12 % · nouvelle tentative…"],
    [line("paused", { retryAt: NOW + 7200 }), 12, false, "12 % · en attente du réseau… reprise automatique"],
    [line("done", { savedName: "IMG_0001 (2).jpg" }), 100, true, "✓ Enregistré sur le PC : IMG_0001 (2).jpg"],
    [line("done"), 100, true, "✓ Enregistré sur le PC"],
    [line("cancelled", { message: "Envoi annulé." }), 0, true, "Envoi annulé."],
    [line("cancelled", { sliced: true, held: 3 * MiB, message: "Envoi annulé." }), 30, true, "Envoi annulé à 30 % : « Réessayer » repartira de là."],
    [line("error", { message: "Connexion au PC perdue pendant l'envoi." }), 0, true, "✗ Connexion au PC perdue pendant l'envoi."],
    [line("refused", { message: "Trop volumineux." }), 0, true, "✗ Trop volumineux."],
  ];
  for (const [item, pct, linkOk, text] of cases) assert.equal(statusLine(item, pct, NOW, linkOk), text, JSON.stringify(item));
});

test("the alert of a PC gone says what will happen to the files waiting for it", () => {
  const cases = [
    [[], "Le PC ne répond plus. La page continue d'essayer de le joindre."],
    [[line("paused")], "Le PC ne répond plus. L'envoi interrompu reprendra tout seul dès que le PC répondra."],
    [[line("paused", { sliced: true, held: MiB })], "Le PC ne répond plus. L'envoi interrompu reprendra tout seul là où il s'était arrêté, dès que le PC répondra."],
    [[line("paused", { sliced: true })], "Le PC ne répond plus. L'envoi interrompu reprendra tout seul dès que le PC répondra."],
    [[line("paused"), line("paused", { sliced: true, held: 1 })], "Le PC ne répond plus. Les 2 envois interrompus reprendront tout seuls dès que le PC répondra."],
  ];
  for (const [waiting, text] of cases) assert.equal(downAlertText(waiting), text);
});

test("the summary's title, from the files by state", () => {
  const none = { moving: 0, errors: 0, done: 0, cancelled: 0 };
  const cases = [
    [{ ...none, moving: 1 }, 2, true, "Envoi en cours"],        // bytes move: paused ones don't count yet
    [none, 1, true, "Envoi en pause"],
    [none, 0, true, "Envoi en cours"],                          // waiting files, none moving yet
    [{ ...none, errors: 1, done: 3 }, 0, false, "Envoi terminé, avec des échecs"],
    [{ ...none, errors: 2 }, 0, false, "Envoi échoué"],
    [{ ...none, cancelled: 1, done: 1 }, 0, false, "Envoi interrompu"],
    [{ ...none, errors: 1, cancelled: 1 }, 0, false, "Envoi échoué"],
    [{ ...none, done: 4 }, 0, false, "Envoi terminé"],
  ];
  for (const [count, paused, working, title] of cases) assert.equal(summaryTitle(count, paused, working), title, JSON.stringify([count, paused, working]));
});
