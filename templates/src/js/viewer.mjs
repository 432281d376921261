// The viewer: one picture or video of the PC's at a time, full screen.

import { $, fileUrl, showName } from "./page.mjs";
import { isVideo, pcList, previewUrl } from "./receive.mjs";

export const viewer = $("viewer"), stage = $("viewer-stage");
let viewing = -1;
let viewerInHistory = false;

export function openViewer(index) {
  if (!viewerInHistory) {
    // The phone's back button closes the viewer instead of leaving the page.
    history.pushState({ viewer: true }, "", location.href);
    viewerInHistory = true;
  }
  viewer.hidden = false;
  document.body.style.overflow = "hidden";
  showInViewer(index);
  $("viewer-close").focus();
}

// A picture shows at once as its card's preview, which the phone already holds, and gives way
// to a screen-sized one once that is decoded off screen: never a black screen, never a picture
// drawn from the top down. The original comes only with « Enregistrer ». The pictures on
// either side are fetched ahead, once the one shown is sharp, so moving on is sharp at once.
const sharpPictures = new Map();   // screen-sized address → its image, for the one shown and its neighbours

function sharpPicture(entry) {
  const url = previewUrl(entry, "screen");
  let img = sharpPictures.get(url);
  if (!img) {
    img = new Image();
    img.decoding = "async";
    img.alt = entry.name;
    img.src = url;
    img.ready = img.decode().then(() => true, () => false);
    sharpPictures.set(url, img);
  }
  return img;
}

// Keeps the sharp pictures of `index` and its neighbours, fetching those not asked for yet;
// `index` -1 lets them all go. A picture given up while still coming is no longer fetched.
function sharpAround(index, fetch) {
  const files = pcList.files;
  const around = [index, index + 1, index - 1].filter((i) => index >= 0 && i >= 0 && i < files.length && !isVideo(files[i]));
  const keep = new Set(around.map((i) => previewUrl(files[i], "screen")));
  for (const [url, img] of sharpPictures) {
    if (keep.has(url)) continue;
    if (!img.complete) img.removeAttribute("src");
    sharpPictures.delete(url);
  }
  if (fetch) for (const i of around) sharpPicture(files[i]);
}

function showPicture(entry, index) {
  const failed = () => viewerMessage("Impossible d'afficher cette image. Vous pouvez l'enregistrer.");
  const sharp = sharpPicture(entry);
  if (sharp.complete && sharp.naturalWidth > 0) {
    sharpAround(index, true);
    return sharp;
  }
  const shown = document.createElement("img");
  shown.alt = entry.name;
  shown.src = previewUrl(entry);
  // No preview of it (a format the PC can't read): the sharp picture or the original follow.
  shown.addEventListener("error", () => { if (shown.dataset.original) failed(); else shown.removeAttribute("src"); });
  sharpAround(index, false);
  sharp.ready.then((ok) => {
    if (viewing !== index || !shown.isConnected) return;
    if (ok) {
      shown.replaceWith(sharp);
    } else {
      // The PC makes no picture of it: the browser may still show the file itself.
      shown.dataset.original = "1";
      shown.src = fileUrl(entry.name, true);
    }
    sharpAround(index, true);
  });
  return shown;
}

function showInViewer(index) {
  const files = pcList.files;
  if (index < 0 || index >= files.length) return;
  viewing = index;
  const entry = files[index];
  for (const old of stage.querySelectorAll("img, video, #viewer-msg")) {
    if (old.tagName === "VIDEO") { old.pause(); old.removeAttribute("src"); old.load(); }
    old.remove();
  }
  showName($("viewer-name"), entry.name);
  $("viewer-pos").textContent = files.length > 1 ? (index + 1) + " / " + files.length : "";
  const save = $("viewer-save");
  save.href = fileUrl(entry.name, false);
  save.setAttribute("download", entry.name);
  save.setAttribute("aria-label", "Enregistrer " + entry.name);
  let media;
  if (isVideo(entry)) {
    media = document.createElement("video");
    media.controls = true;
    media.playsInline = true;
    media.autoplay = true;
    media.preload = "metadata";
    media.src = fileUrl(entry.name, true);
    media.addEventListener("error", () => viewerMessage("Ce téléphone ne sait pas lire cette vidéo ici. Enregistrez-la pour l'ouvrir avec une autre application."));
    sharpAround(index, true);
  } else {
    media = showPicture(entry, index);
  }
  stage.insertBefore(media, $("viewer-prev"));
  $("viewer-prev").hidden = index === 0;
  $("viewer-next").hidden = index === files.length - 1;
}

function viewerMessage(text) {
  const p = document.createElement("p");
  p.id = "viewer-msg";
  p.textContent = text;
  for (const old of stage.querySelectorAll("img, video")) old.remove();
  stage.insertBefore(p, $("viewer-prev"));
}

function closeViewer(fromHistory) {
  if (viewer.hidden) return;
  for (const v of stage.querySelectorAll("video")) { v.pause(); v.removeAttribute("src"); v.load(); }
  for (const old of stage.querySelectorAll("img, video, #viewer-msg")) old.remove();
  viewer.hidden = true;
  document.body.style.overflow = "";
  viewing = -1;
  sharpAround(-1, false);
  if (viewerInHistory) {
    viewerInHistory = false;
    if (!fromHistory) history.back();
  }
}
$("viewer-close").addEventListener("click", () => closeViewer(false));
$("viewer-prev").addEventListener("click", () => showInViewer(viewing - 1));
$("viewer-next").addEventListener("click", () => showInViewer(viewing + 1));
addEventListener("popstate", () => closeViewer(true));
addEventListener("keydown", (e) => {
  if (viewer.hidden) return;
  if (e.key === "Escape") closeViewer(false);
  else if (e.key === "ArrowLeft") showInViewer(viewing - 1);
  else if (e.key === "ArrowRight") showInViewer(viewing + 1);
});
// Swipe sideways between pictures and videos; over a video, not along the bottom of it, where
// its control bar takes horizontal drags to seek.
const VIDEO_BAR_PX = 80;
let touchStart = null;
stage.addEventListener("touchstart", (e) => {
  touchStart = null;
  if (e.touches.length !== 1) return;
  const { clientX: x, clientY: y } = e.touches[0];
  if (e.target.tagName === "VIDEO" && y > e.target.getBoundingClientRect().bottom - VIDEO_BAR_PX) return;
  touchStart = [x, y];
}, { passive: true });
stage.addEventListener("touchend", (e) => {
  if (!touchStart || !e.changedTouches.length) return;
  const dx = e.changedTouches[0].clientX - touchStart[0];
  const dy = e.changedTouches[0].clientY - touchStart[1];
  touchStart = null;
  if (Math.abs(dx) > 60 && Math.abs(dx) > 1.5 * Math.abs(dy)) showInViewer(viewing + (dx < 0 ? 1 : -1));
}, { passive: true });
