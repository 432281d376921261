// What the page says of the files it sends, in French: each file's line, the summary's title, the
// alert of a PC that no longer answers.

import { formatDuration, formatSpeed } from "./format.mjs";

// No byte out for this long: speed and time left give way to the truth.
export const STALL_TEXT_MS = 2000;

export const LINK_EXPIRED = "Lien expiré : scannez à nouveau le QR code, puis réessayez.";

// The status of a file's line at `pct` percent; `now`, the clock of its progress and of its
// next try; `linkOk`, the heartbeat answers.
export function statusLine(item, pct, now, linkOk) {
  const size = item.file.size;
  switch (item.state) {
    case "waiting": return "En attente…";
    case "sending": {
      if (item.resuming) return "Reprise de l'envoi…";
      const parts = [pct + " %"];
      const rate = item.meter.rate();
      if (now - item.lastProgress > STALL_TEXT_MS) {
        parts.push("en attente du réseau…");
      } else if (rate > 0) {
        parts.push(formatSpeed(rate));
        parts.push("reste " + formatDuration((size - item.loaded) / rate));
      }
      return parts.join(" · ");
    }
    case "processing": return "100 % · Enregistrement sur le PC…";
    case "paused": {
      const wait = Math.ceil((item.retryAt - now) / 1000);
      return pct + " % · " + (!linkOk ? "en attente du réseau… reprise automatique"
        : wait > 0 ? "nouvelle tentative dans " + wait + " s…" : "nouvelle tentative…");
    }
    case "done": return item.savedName ? "✓ Enregistré sur le PC : " + item.savedName : "✓ Enregistré sur le PC";
    case "cancelled":
      return item.sliced && item.held > 0
        ? "Envoi annulé à " + pct + " % : « Réessayer » repartira de là."
        : item.message;
    default: return "✗ " + item.message;
  }
}

// The connection alert says what the page really does about a lost PC: `waiting`, the files
// paused until it answers.
export function downAlertText(waiting) {
  let text = "La page continue d'essayer de le joindre.";
  if (waiting.length === 1) {
    text = "L'envoi interrompu reprendra tout seul" + (waiting[0].sliced && waiting[0].held > 0 ? " là où il s'était arrêté," : "") +
      " dès que le PC répondra.";
  } else if (waiting.length > 1) {
    text = "Les " + waiting.length + " envois interrompus reprendront tout seuls dès que le PC répondra.";
  }
  return "Le PC ne répond plus. " + text;
}

// The summary's title, from the count of the files by state (`moving`: sending or being saved),
// `paused`, the files waiting for the network, and `working`, whether any is still to arrive.
export function summaryTitle(count, paused, working) {
  return count.moving ? "Envoi en cours"
    : paused ? "Envoi en pause"
    : working ? "Envoi en cours"
    : count.errors ? (count.done ? "Envoi terminé, avec des échecs" : "Envoi échoué")
    : count.cancelled ? "Envoi interrompu"
    : "Envoi terminé";
}
