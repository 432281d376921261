// Sizes, speeds and durations as the page says them, in French.

import { BODY_LIMIT } from "./multipart.mjs";

export const MiB = 1024 * 1024;

const number1 = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });
export function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  if (bytes < 1024) return bytes + " o";
  const units = ["Ko", "Mo", "Go", "To"];
  let v = bytes / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return number1.format(v >= 100 ? Math.round(v) : v) + " " + units[i];
}
export function formatSpeed(bytesPerSecond) {
  return bytesPerSecond > 0 ? formatSize(bytesPerSecond) + "/s" : "";
}
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  seconds = Math.ceil(seconds);
  if (seconds < 60) return seconds + " s";
  const m = Math.floor(seconds / 60), s = seconds % 60;
  if (m < 60) return m + " min " + String(s).padStart(2, "0") + " s";
  const h = Math.floor(m / 60);
  return h + " h " + String(m % 60).padStart(2, "0") + " min";
}

// A name cut in two for showing on one line, its start shortened when it can't all fit: the end
// keeps the extension (up to 10 characters after the dot) and the 6 characters before it, so that
// photos named by the same camera still tell apart. Counted in characters, not UTF-16 units.
export function nameParts(name) {
  const chars = Array.from(String(name));
  const dot = chars.lastIndexOf(".");
  const ext = dot > 0 && chars.length - dot <= 11 ? chars.length - dot : 0;
  const cut = Math.max(0, chars.length - ext - 6);
  return [chars.slice(0, cut).join(""), chars.slice(cut).join("")];
}

// The limit is 500 × 1024 × 1024 bytes: said in Mio, and in bytes when Mio can't tell them apart.
export function versusLimit(bytes) {
  const mib = (n) => number1.format(n / MiB) + " Mio";
  if (mib(bytes) !== mib(BODY_LIMIT)) return mib(bytes) + ", alors que le PC accepte au plus " + mib(BODY_LIMIT);
  const exact = new Intl.NumberFormat("fr-FR");
  return exact.format(bytes) + " octets, alors que le PC accepte au plus " + exact.format(BODY_LIMIT) + " octets (500 Mio)";
}
