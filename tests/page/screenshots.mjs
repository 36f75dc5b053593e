// Writes screenshots of the empty window (no folder entries, no tab) in the light and dark
// palettes at 1240 x 900 into the folder given as the first argument (default docs/screenshots).
//   node tests/page/screenshots.mjs [folder]
import path from 'node:path';
import { mkdir } from 'node:fs/promises';
import { openPage, launchBrowser, SOURCE_DIR } from './bench.mjs';

const out = path.resolve(process.argv[2] || path.join(SOURCE_DIR, 'docs/screenshots'));
await mkdir(out, { recursive: true });
for (const scheme of ['light', 'dark']) {
  const b = await openPage({ colorScheme: scheme, viewport: { width: 1240, height: 900 } });
  const file = path.join(out, `empty-window-${scheme}.png`);
  await b.page.screenshot({ path: file });
  console.log(file);
  await b.close();
}
await (await launchBrowser()).close();
