// The page itself: its token, its elements, its icons and buttons, its links to the PC's files.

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
// Names come from the PC's disk or the phone's gallery: they go in as text and, in links,
// percent-encoded, never as markup.
export function fileUrl(name, inline) {
  return "/download-pc-file/" + encodeURIComponent(name) + "?" + (inline ? "inline=1&" : "") + TOKEN_QUERY;
}
