// The transfer page's script, from its modules. The build (cmake/page.cmake) puts them, in the
// order of the imports below, into the one <script> of the page it installs: one closure, so
// their top-level names make one scope, as in a script of one piece, and the page is still one
// request for the whole first screen. The `import` and `export` words only say who uses what,
// for the linter and for the unit tests in Node; the build drops them.

import "./format.mjs";
import "./rate.mjs";
import "./texts.mjs";
import "./multipart.mjs";
import "./ids.mjs";
import "./lanes.mjs";
import "./batch.mjs";
import "./slice.mjs";
import "./page.mjs";
import { ping } from "./network.mjs";
import "./tabs.mjs";
import { showUnfinished } from "./store.mjs";
import "./questions.mjs";
import "./choose.mjs";
import "./send.mjs";
import "./status.mjs";
import "./shared.mjs";
import "./slices.mjs";
import "./draw.mjs";
import { loadPcList } from "./receive.mjs";
import "./pictures.mjs";
import "./viewer.mjs";

showUnfinished();
ping();
loadPcList();
