// The page's modules hold together: each name imported is exported by the module named, and no
// two modules declare the same top-level name (the build puts them all in one scope, where a
// second declaration would stop the whole script).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const folder = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../../templates/src/js");
const modules = new Map(fs.readdirSync(folder).filter((f) => f.endsWith(".mjs"))
  .map((f) => [f, fs.readFileSync(path.join(folder, f), "utf8")]));

// Top-level declarations: those that start a line, as the modules are written.
function declared(text) {
  const names = [];
  for (const line of text.split("\n")) {
    const m = /^(?:export )?(?:async )?(?:function\*? |class )([\w$]+)/.exec(line);
    if (m) { names.push(m[1]); continue; }
    const d = /^(?:export )?(?:const|let|var) (.*)$/.exec(line);
    if (!d) continue;
    // Several declarators on one line: the names before each `=` outside brackets.
    let depth = 0, start = 0;
    const body = d[1];
    for (let i = 0; i <= body.length; i++) {
      const c = body[i];
      if ("([{".includes(c)) depth++;
      else if (")]}".includes(c)) depth--;
      else if ((c === "," && depth === 0) || i === body.length) {
        const name = /^\s*([\w$]+)\s*=/.exec(body.slice(start, i));
        if (name) names.push(name[1]);
        start = i + 1;
      } else if (c === '"' || c === "'") {
        const end = body.indexOf(c, i + 1);
        i = end < 0 ? body.length : end;
      }
    }
  }
  return names;
}
const exported = (text) => declared(text.split("\n").filter((l) => l.startsWith("export ")).join("\n"));

test("every name imported is exported by the module it is imported from", () => {
  for (const [file, text] of modules) {
    for (const m of text.matchAll(/^import \{ ([^}]*) \} from "\.\/([\w-]+\.mjs)";$/gm)) {
      assert.ok(modules.has(m[2]), file + " imports " + m[2] + ", which is not a module of the page");
      const offered = exported(modules.get(m[2]));
      for (const name of m[1].split(",").map((n) => n.trim())) {
        assert.ok(offered.includes(name), file + " imports " + name + " from " + m[2] + ", which does not export it");
      }
    }
    for (const m of text.matchAll(/^import\b.*$/gm)) {
      assert.match(m[0], /^import (\{ [^}]* \} from )?"\.\/[\w-]+\.mjs";$/, file + ": the build reads imports of one line only");
    }
  }
});

test("no top-level name is declared by two modules, and main.mjs imports every module once", () => {
  const owner = new Map();
  for (const [file, text] of modules) {
    for (const name of declared(text)) {
      assert.ok(!owner.has(name), name + " is declared by " + owner.get(name) + " and by " + file);
      owner.set(name, file);
    }
  }
  assert.ok(owner.size > 100, "the declarations were found (" + owner.size + ")");
  const order = [...modules.get("main.mjs").matchAll(/^import .*"\.\/([\w-]+\.mjs)";$/gm)].map((m) => m[1]);
  assert.deepEqual([...order].sort(), [...modules.keys()].filter((f) => f !== "main.mjs").sort());
});
