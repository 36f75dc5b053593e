// markdown-it (tables, strikethrough, typographer) with highlight.js for fenced code.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'package.json'));
const markdownit = require('markdown-it');
const hljs = require('highlight.js');

const md = markdownit({
  html: true,
  typographer: true,
  highlight: (code, lang) => (lang && hljs.getLanguage(lang) ? hljs.highlight(code, { language: lang }).value : ''),
});
process.stdout.write(md.render(readFileSync(process.argv[2], 'utf8')));
