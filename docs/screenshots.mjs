// Renders docs/sample.md with render_md and photographs the page in headless Chromium, in the
// light and the dark palette: docs/screenshot-light.png, docs/screenshot-dark.png.
// Usage: node docs/screenshots.mjs PATH/TO/render_md
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));
const { chromium } = require('playwright-core');

const renderMd = process.argv[2];
const state = mkdtempSync(path.join(tmpdir(), 'screenshots.'));
try {
  const page = execFileSync(renderMd, ['--no-open', 'docs/sample.md'], {
    cwd: path.join(here, '..'),
    env: { ...process.env, LOCALAPPDATA: state },
    encoding: 'utf8',
  }).trim();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  for (const scheme of ['light', 'dark']) {
    const context = await browser.newContext({ colorScheme: scheme, viewport: { width: 1000, height: 900 } });
    const tab = await context.newPage();
    await tab.goto(pathToFileURL(page).href);
    await tab.evaluate(() => document.fonts.ready);
    await tab.screenshot({ path: path.join(here, `screenshot-${scheme}.png`), fullPage: true });
    await context.close();
  }
  await browser.close();
} finally {
  rmSync(state, { recursive: true, force: true });
}
