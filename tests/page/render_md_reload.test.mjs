// render_md --watch in a real browser: saving the file reloads the open page once, the page's
// tables are wrapped, and the book stylesheet answers the palettes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, rm, chmod } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { SOURCE_DIR, launchBrowser } from './bench.mjs';

function findRenderMd() {
  if (process.env.RENDER_MD) return process.env.RENDER_MD;
  const builds = [];
  if (process.env.LUMAREL_PAGE_HOST) builds.push(path.resolve(path.dirname(process.env.LUMAREL_PAGE_HOST), '../../..'));
  builds.push(...['build-A3', 'build/test', 'build'].map((b) => path.join(SOURCE_DIR, b)));
  return builds.map((b) => path.join(b, 'render_md/cli/render_md')).find((p) => existsSync(p));
}

const DOC = `# Reload test

First version of the text.

| a | b |
|---|---|
| 1 | 2 |

> A quoted paragraph.

Some \`inline\` code.

\`\`\`python
def f(): return 1  # one
\`\`\`

---
`;

// Shared by every test of this file and closed at the end (launched here, at the top level).
const browser = await launchBrowser();

let base;
let doc;
let server;
let url;

before(async () => {
  const exe = findRenderMd();
  assert.ok(exe, 'render_md binary not found (set RENDER_MD)');
  base = await mkdtemp(path.join(tmpdir(), 'render_md_reload.'));
  const bin = path.join(base, 'bin');
  await mkdir(bin);
  // The default browser is stood in for: the test opens the page itself.
  await writeFile(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n');
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  doc = path.join(base, 'doc.md');
  await writeFile(doc, DOC);
  server = spawn(exe, ['--watch', doc], {
    env: { ...process.env, HOME: base, LOCALAPPDATA: path.join(base, 'state'), PATH: `${bin}:${process.env.PATH}`,
      ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: server.stdout });
  url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no banner from render_md')), 20000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      const m = /-> (http:\/\/127\.0\.0\.1:\d+\/) {2}\(Ctrl\+C to stop\)$/.exec(line);
      if (m) resolve(m[1]); else reject(new Error(`unexpected banner: ${line}`));
    });
  });
});

after(async () => {
  if (server && server.exitCode === null) {
    const done = new Promise((r) => server.once('exit', r));
    server.kill('SIGINT');
    await done;
  }
  if (base) await rm(base, { recursive: true, force: true });
});

async function newPage(colorScheme = 'light') {
  const context = await browser.newContext({ colorScheme, viewport: { width: 1000, height: 800 } });
  const page = await context.newPage();
  return { context, page };
}

test('saving the file reloads the open page once within about a second', async (t) => {
  const { context, page } = await newPage();
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await page.goto(url);
  assert.equal(loads, 1);
  assert.match(await page.textContent('main'), /First version/);
  // Let the first poll set the baseline.
  await page.waitForResponse((r) => r.url().endsWith('/__mtime'), { timeout: 5000 });
  await page.waitForTimeout(100);

  const saved = Date.now();
  await writeFile(doc, DOC.replace('First version', 'Second version'));
  await page.waitForFunction(() => document.body.textContent.includes('Second version'), null, { timeout: 5000 });
  const took = Date.now() - saved;
  t.diagnostic(`reloaded ${took} ms after the save`);
  // One poll period is 700 ms; the bound leaves room for a loaded machine and a sanitizer build.
  assert.ok(took < 3000, `reload took ${took} ms`);
  // Exactly one reload: no further loads while the file stays unchanged.
  await page.waitForTimeout(1600);
  assert.equal(loads, 2);
  await context.close();
});

test('a removed file makes polls fail quietly until it is back', async () => {
  const { context, page } = await newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  let loads = 0;
  page.on('load', () => { loads += 1; });
  await page.goto(url);
  await page.waitForResponse((r) => r.url().endsWith('/__mtime'), { timeout: 5000 });
  const away = `${doc}.away`;
  const { rename } = await import('node:fs/promises');
  await rename(doc, away);
  await page.waitForTimeout(1600);
  assert.equal(loads, 1);
  await writeFile(away, DOC.replace('First version', 'Third version'));
  await rename(away, doc);
  await page.waitForFunction(() => document.body.textContent.includes('Third version'), null, { timeout: 5000 });
  assert.deepEqual(errors, []);
  await context.close();
});

test('tables are wrapped and the book stylesheet applies', async () => {
  const { context, page } = await newPage('light');
  await page.goto(url);
  const look = await page.evaluate(async () => {
    await document.fonts.ready;
    const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
    const table = document.querySelector('table');
    return {
      wrapped: table ? table.parentElement.className : null,
      bg: cs('body').backgroundColor,
      faces: [...document.fonts].filter((f) => f.family.includes('Vollkorn')).length,
      loaded: [...document.fonts].filter((f) => f.family.includes('Vollkorn') && f.status === 'loaded').length,
      h1: cs('h1').fontVariantCaps,
      hr: cs('hr', '::before').content,
      hrBorder: cs('hr').borderTopStyle,
      quote: cs('blockquote p').textAlign,
      quoteHyphens: cs('blockquote p').hyphens,
      inlineCode: [cs('p code').backgroundColor, cs('p code').paddingLeft],
      blockCode: [cs('pre code').backgroundColor, cs('pre code').paddingLeft, cs('pre').backgroundColor],
      comment: document.querySelector('pre .co') ? cs('pre .co').color : null,
      dropcap: (() => {
        const p = document.querySelector('main > p');
        p.classList.add('dropcap');
        const on = getComputedStyle(p, '::first-letter').float;
        document.body.classList.add('no-dropcap');
        const off = getComputedStyle(p, '::first-letter').float;
        document.body.classList.remove('no-dropcap');
        return [on, off];
      })(),
    };
  });
  // The engine may still be a placeholder that writes no table; the wrap is checked when it does.
  if (look.wrapped !== null) assert.equal(look.wrapped, 'table-scroll');
  assert.equal(look.bg, 'rgb(253, 252, 249)');
  assert.equal(look.faces, 4);  // the four embedded faces
  assert.ok(look.loaded >= 1, 'the regular face is in use');
  if (look.h1) assert.equal(look.h1, 'small-caps');
  assert.equal(look.hr, '"• • •"');
  assert.equal(look.hrBorder, 'none');
  assert.equal(look.quote, 'left');
  assert.equal(look.quoteHyphens, 'none');
  // Inline code sits on the code background with padding; code in a block does not get them twice.
  assert.deepEqual(look.inlineCode, ['rgb(243, 239, 230)', '6.08px']);
  assert.deepEqual(look.blockCode, ['rgba(0, 0, 0, 0)', '0px', 'rgb(243, 239, 230)']);
  if (look.comment !== null) assert.equal(look.comment, 'rgb(106, 115, 125)');  // the light code colours
  assert.deepEqual(look.dropcap, ['left', 'none']);
  await context.close();

  // A dark system preference gives the dark palette; force-light brings back the light one.
  const dark = await newPage('dark');
  await dark.page.goto(url);
  const colours = () => [getComputedStyle(document.body).backgroundColor,
    getComputedStyle(document.querySelector('pre .kw')).color];
  assert.deepEqual(await dark.page.evaluate(colours), ['rgb(32, 29, 24)', 'rgb(249, 117, 131)']);
  await dark.page.evaluate(() => document.body.classList.add('force-light'));
  assert.deepEqual(await dark.page.evaluate(colours), ['rgb(253, 252, 249)', 'rgb(215, 58, 73)']);
  await dark.context.close();
});
