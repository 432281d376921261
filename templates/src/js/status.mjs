// What the PC holds, asked when an answer never came (/upload-status).

import { heldVerdict } from "./ids.mjs";
import { TOKEN_QUERY } from "./page.mjs";
import { refused } from "./network.mjs";
import { finish, networkLost, pump } from "./send.mjs";

// A request cut, timed out, answered by a bare error or by something unreadable: some of its
// files may be on the PC all the same. Before any of them goes again, one question for all of
// them: those the PC holds are done, with its name; a sliced one it holds part of goes on from
// there (its slices ask), the others go again (the PC keeps one copy per id).
export const STATUS_IDS_MAX = 256;
export function unanswered(item) {
  item.check = true;
  networkLost(item);
}
export async function askStatus(list) {
  if (!list.length) return;
  for (const item of list) item.checking = true;
  let files = null;
  try {
    const res = await fetch("/upload-status?" + TOKEN_QUERY + "&ids=" + list.map((i) => i.id).join(","), { cache: "no-store" });
    if (res.status === 403) refused();
    const answer = res.ok ? await res.json() : null;
    if (answer && answer.files && typeof answer.files === "object") files = answer.files;
  } catch (e) { /* no answer: asked again at the next try */ }
  for (const item of list) {
    item.checking = false;
    if (item.state !== "waiting") continue;  // cancelled meanwhile: asked again before it goes
    if (!files) {
      networkLost(item);
      continue;
    }
    item.check = false;
    const verdict = heldVerdict(files, item.id, item.sliced);
    if (verdict.held === "saved") {
      item.held = item.file.size;
      finish(item, { done: true, savedName: verdict.saved });
    } else if (verdict.held === "resume") {
      item.resuming = true;  // its first slice asks where the PC stands
    }
  }
  pump();
}

