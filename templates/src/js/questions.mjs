// Questions to the user, in the page's own dialog.

import { $ } from "./page.mjs";

// One at a time: a new question answers the open one with « non ».
let closeQuestion = null;
export function ask({ title, text, list = [], yes, no, danger = false }) {
  if (closeQuestion) closeQuestion(false);
  const dialog = $("ask");
  if (typeof dialog.showModal !== "function") {
    return Promise.resolve(confirm(title + "\n\n" + text + (list.length ? "\n" + list.join("\n") : "")));
  }
  $("ask-title").textContent = title;
  $("ask-text").textContent = text;
  const shown = list.slice(0, 5);
  $("ask-list").replaceChildren(...shown.map((name) => {
    const li = document.createElement("li");
    li.textContent = name;
    return li;
  }));
  $("ask-list").hidden = shown.length === 0;
  $("ask-more").hidden = list.length <= shown.length;
  $("ask-more").textContent = list.length > shown.length ? "et " + (list.length - shown.length) + " autre(s)." : "";
  const yesButton = $("ask-yes"), noButton = $("ask-no");
  yesButton.textContent = yes;
  noButton.textContent = no;
  yesButton.className = "btn " + (danger ? "danger" : "aqua");
  return new Promise((resolve) => {
    const answer = (value) => {
      closeQuestion = null;
      yesButton.onclick = noButton.onclick = dialog.oncancel = null;
      if (dialog.open) dialog.close();
      resolve(value);
    };
    closeQuestion = answer;
    yesButton.onclick = () => answer(true);
    noButton.onclick = () => answer(false);
    // The back button or Escape: the careful answer.
    dialog.oncancel = (e) => { e.preventDefault(); answer(false); };
    dialog.showModal();
    noButton.focus();
  });
}
