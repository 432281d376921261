// The page itself: its token, its elements, its icons and buttons, its links to the PC's files.

import { nameParts } from "./format.mjs";

// The server puts nothing in this page: the token comes from the address the QR code opened.
export const TOKEN = new URLSearchParams(location.search).get("token") || "";
export const TOKEN_QUERY = "token=" + encodeURIComponent(TOKEN);

export const $ = (id) => document.getElementById(id);
export function icon(name) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("aria-hidden", "true");
  const use = document.createElementNS("http://www.w3.org/2000/svg", "use");
  use.setAttribute("href", "#i-" + name);
  svg.appendChild(use);
  return svg;
}
export function button(label, cls, onClick, iconName) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = cls;
  if (iconName) b.appendChild(icon(iconName));
  b.appendChild(document.createTextNode(label));
  b.addEventListener("click", onClick);
  return b;
}
// Fills `el` (of class `fname`) with `name` as its start and its end, as text: on one line, the
// start gives way and the end stays whole. The end's width comes from the font itself (in em,
// of the weight it shows in, a hair more), with no layout of the page.
const measure = document.createElement("canvas").getContext("2d");
const bodyFont = getComputedStyle(document.body).fontFamily;
export function showName(el, name, weight = 600) {
  const [start, end] = nameParts(name);
  measure.font = weight + " 100px " + bodyFont;
  el.style.setProperty("--end", (Math.ceil(measure.measureText(end).width) + 2) / 100 + "em");
  const a = document.createElement("span"), b = document.createElement("span");
  a.className = "name-start";
  a.textContent = start;
  b.className = "name-end";
  b.textContent = end;
  el.replaceChildren(a, b);
}
// Names come from the PC's disk or the phone's gallery: they go in as text and, in links,
// percent-encoded, never as markup.
export function fileUrl(name, inline) {
  return "/download-pc-file/" + encodeURIComponent(name) + "?" + (inline ? "inline=1&" : "") + TOKEN_QUERY;
}
