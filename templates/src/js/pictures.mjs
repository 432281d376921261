// The cards' pictures: only for what is on screen.

import { isVideo, previewUrl } from "./receive.mjs";

// Pictures are asked for once the list has stood still a moment: a fling through a long list
// then asks for nothing on the way. A card that leaves before its picture arrived drops the
// request, so the screen the user stops at is served first.
const SETTLE_MS = 150;
export const thumbs = new Map();      // thumb button → { entry, state: idle|loading|done, img }
export const inSight = new Set();     // thumbs the observer last saw on screen
let settleTimer = 0;
function settleSoon() {
  clearTimeout(settleTimer);
  settleTimer = setTimeout(() => { for (const thumb of inSight) startPicture(thumb); }, SETTLE_MS);
}
addEventListener("scroll", settleSoon, { passive: true });
export const onScreen = "IntersectionObserver" in window ? new IntersectionObserver((seen) => {
  for (const e of seen) {
    if (e.isIntersecting) {
      inSight.add(e.target);
    } else {
      inSight.delete(e.target);
      stopPicture(e.target);
    }
  }
  settleSoon();
}, { rootMargin: "60px 0px" }) : null;

function startPicture(thumb) {
  const t = thumbs.get(thumb);
  if (!t || t.state !== "idle" || !thumb.isConnected) return;
  // A video's card stays plain: a still of it would cost the start of the video (megabytes
  // on mobile data) for each card on screen.
  if (isVideo(t.entry)) { t.state = "done"; return; }
  t.state = "loading";
  const img = document.createElement("img");
  img.decoding = "async";
  img.alt = "";
  img.addEventListener("load", () => { t.state = "done"; thumb.classList.add("has-picture"); });
  // No preview (a format the PC can't read): the type icon stays.
  img.addEventListener("error", () => { if (t.img === img) { img.remove(); t.img = null; t.state = "done"; } });
  img.src = previewUrl(t.entry);
  t.img = img;
  thumb.insertBefore(img, thumb.querySelector(".play"));
}

export function stopPicture(thumb) {
  const t = thumbs.get(thumb);
  if (!t || t.state === "done") return;
  if (t.img) {
    // Taking the address away cancels the request in flight.
    const img = t.img;
    t.img = null;
    img.removeAttribute("src");
    img.remove();
  }
  t.state = "idle";
}
