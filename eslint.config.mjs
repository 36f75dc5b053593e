// Lint rules for the page scripts (page/js) and the browser tests (tests/page).
import js from '@eslint/js';
import globals from 'globals';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.join(here, 'page/js');

// The page scripts are concatenated into one script: each file's top-level declarations are
// globals for the others. They are read from the files, so a misspelt name is still caught.
function pageGlobals() {
  const names = {};
  const decl = /^(?:async\s+)?(?:function\s*\*?\s*([\w$]+)|(?:let|const|var)\s+([\w$]+))/gm;
  for (const f of readdirSync(pageDir).filter((n) => n.endsWith('.js'))) {
    for (const m of readFileSync(path.join(pageDir, f), 'utf8').matchAll(decl)) {
      names[m[1] || m[2]] = 'writable';
    }
  }
  return names;
}

export default [
  js.configs.recommended,
  {
    files: ['page/js/**/*.js'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        ...pageGlobals(),
        DOMPurify: 'readonly',
        __TREE__: 'readonly',
        __INIT__: 'readonly',
        __SETTINGS__: 'readonly',
        __SESSION__: 'readonly',
      },
    },
    rules: {
      strict: ['error', 'global'],
      'no-redeclare': ['error', { builtinGlobals: false }],
      'no-unused-vars': ['error', { vars: 'local', args: 'none', caughtErrors: 'none' }],
      eqeqeq: ['error', 'smart'],
      'no-implicit-globals': 'off',
    },
  },
  {
    files: ['tests/page/**/*.mjs', 'bench/**/*.mjs'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'module',
      // Callbacks of page.evaluate run in the page and use its globals.
      globals: { ...globals.node, ...globals.browser, ...pageGlobals() },
    },
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
];
