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
// `declaredIn` maps each such name to the files that declare it.
const declaredIn = new Map();
function pageGlobals() {
  const names = {};
  const decl = /^(?:async\s+)?(?:function\s*\*?\s*([\w$]+)|(?:let|const|var)\s+([\w$]+))/gm;
  for (const f of readdirSync(pageDir).filter((n) => n.endsWith('.js'))) {
    for (const m of readFileSync(path.join(pageDir, f), 'utf8').matchAll(decl)) {
      const name = m[1] || m[2];
      names[name] = 'writable';
      if (!declaredIn.has(name)) declaredIn.set(name, new Set());
      declaredIn.get(name).add(f);
    }
  }
  return names;
}
const pageNames = pageGlobals();

// One page script must not declare a top-level name that another one declares too: in the
// concatenated script the later one silently replaces the earlier.
const pageRules = {
  rules: {
    'no-cross-file-redeclare': {
      meta: { type: 'problem', schema: [] },
      create(context) {
        const file = path.basename(context.filename);
        const check = (id) => {
          const others = [...(declaredIn.get(id.name) || [])].filter((f) => f !== file);
          if (others.length) {
            context.report({ node: id, message: `'${id.name}' is also declared in ${others.join(', ')}` });
          }
        };
        return {
          Program(program) {
            for (const node of program.body) {
              if (node.type === 'FunctionDeclaration' && node.id) check(node.id);
              if (node.type === 'VariableDeclaration') {
                for (const d of node.declarations) if (d.id.type === 'Identifier') check(d.id);
              }
            }
          },
        };
      },
    },
  },
};

export default [
  js.configs.recommended,
  {
    files: ['page/js/**/*.js'],
    languageOptions: {
      ecmaVersion: 2023,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        ...pageNames,
        DOMPurify: 'readonly',
        LumarelEditor: 'readonly',
        LumarelWords: 'readonly',
        __TREE__: 'readonly',
        __INIT__: 'readonly',
        __SETTINGS__: 'readonly',
        __SESSION__: 'readonly',
        __NOTICES__: 'readonly',
      },
    },
    plugins: { page: pageRules },
    rules: {
      'page/no-cross-file-redeclare': 'error',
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
      globals: { ...globals.node, ...globals.browser, ...pageNames },
    },
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none' }],
    },
  },
];
