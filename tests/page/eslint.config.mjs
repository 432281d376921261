// The linter of the transfer page's modules (templates/src/js) and of the page's tests (here):
// ESLint's recommended rules, which find names used but never declared or imported, imports and
// variables left unused, unreachable code, and the like. Style is left to the eye. Run from the
// top of the repository (the ctest page_lint does): paths are from there.
//   tests/page/node_modules/.bin/eslint -c tests/page/eslint.config.mjs templates/src/js tests/page
import js from "@eslint/js";
import globals from "globals";

const rules = {
  ...js.configs.recommended.rules,
  // `catch (e)` stays named where the code reads better so.
  "no-unused-vars": ["error", { caughtErrors: "none" }],
};

export default [
  { ignores: ["tests/page/node_modules/**"] },
  {
    // The page runs in the phone's browser; its pure modules also run in Node under the unit tests.
    files: ["templates/src/js/**/*.mjs"],
    languageOptions: { ecmaVersion: 2022, sourceType: "module", globals: { ...globals.browser } },
    rules,
  },
  {
    files: ["tests/page/**/*.mjs"],
    languageOptions: { ecmaVersion: 2022, sourceType: "module", globals: { ...globals.node, ...globals.browser } },
    rules,
  },
];
