// Page benchmark, run through the browser bench (test host + Chromium), never as a test:
//   1. keystroke to preview: a 400 KB document in edit mode, 20 edits; for each, the time from
//      the input event to the preview showing the edit (performance.now() in the page), split
//      into the 250 ms typing pause, the host's render round trip, the page's insertion script
//      (sanitising, tables, drop cap, images) and the browser's style and layout of the new
//      preview. Median and range.
//   2. memory: the page's JS heap and DOM node count with 20 open tabs (each painted once).
//
//   LUMAREL_PAGE_HOST=<build>/tests/page/host/lumarel_page_host node bench/page/preview.mjs [--kb 400] [--edits 20] [--tabs 20]
//
// Use a build without sanitisers for figures worth quoting.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const { openPage, launchBrowser } = await import(path.join(here, '../../tests/page/bench.mjs'));

const { values: opt } = parseArgs({
  options: { kb: { type: 'string', default: '400' }, edits: { type: 'string', default: '20' }, tabs: { type: 'string', default: '20' } },
});
const KB = Number(opt.kb);
const EDITS = Number(opt.edits);
const TABS = Number(opt.tabs);

// A book-like Markdown document of about `kb` kilobytes: sections with prose, lists, quotes,
// code, tables and links, varied by section number.
function documentOf(kb) {
  const words = 'the quick brown fox jumps over a lazy dog while seven wizards quietly hex jolly boxers'.split(' ');
  const para = (n) => Array.from({ length: 60 }, (_, i) => words[(i * 7 + n) % words.length]).join(' ') + '.';
  const parts = [];
  for (let s = 0; parts.join('\n\n').length < kb * 1024; s++) {
    parts.push(`## Section ${s}`, para(s), `A line with *emphasis*, **strong**, \`code\` and a [link](other-${s}.md).`,
      `- item one ${s}\n- item two\n  - nested item`, `> ${para(s + 1)}`,
      '```js\nfunction f' + s + '(x) {\n  return x * ' + s + ';\n}\n```',
      `| a | b | c |\n|---|---|---|\n| ${s} | ${s + 1} | ${s + 2} |\n| x | y | z |`, para(s + 2), `![figure](images/f${s}.png)`);
  }
  return '# Benchmark document\n\n' + parts.join('\n\n') + '\n';
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

async function keystrokeToPreview() {
  const text = documentOf(KB);
  const b = await openPage({ files: { 'big.md': text } });
  try {
    await b.page.evaluate((p) => openPath(p), path.join(b.root, 'big.md'));
    await b.page.click('#btn-edit');
    await b.page.waitForSelector('#prev h2');
    const r = await b.page.evaluate(async (edits) => {
      // Times each render round trip, and each insertion into the preview.
      const real = api;
      let renderMs = 0;
      // Times the insertion script, then forces style and layout right after it.
      const insert = _insertDoc;
      let scriptMs = 0;
      let layoutMs = 0;
      window._insertDoc = (...a) => {
        const t = performance.now();
        insert(...a);
        const u = performance.now();
        void document.body.offsetHeight;
        scriptMs = u - t;
        layoutMs = performance.now() - u;
      };
      window.api = () => {
        const bridge = real();
        return { ...bridge, render_blocks: (...a) => { const t = performance.now(); return Promise.resolve(bridge.render_blocks(...a)).then((v) => { renderMs = performance.now() - t; return v; }); } };
      };
      const wrap = docView('prev').querySelector('.wrap');
      const out = [];
      for (let k = 0; k < edits; k++) {
        const marker = `edit${k}marker`;
        const t0 = performance.now();
        ED.view.dispatch({ changes: { from: ED.view.state.doc.length, insert: ` ${marker}` }, userEvent: 'input.type' });
        let inserted = 0;
        await new Promise((resolve) => {
          const mo = new MutationObserver(() => {
            if (!wrap.lastElementChild || !wrap.textContent.includes(marker)) return;
            mo.disconnect();
            inserted = performance.now();
            resolve();
          });
          mo.observe(wrap, { childList: true });
        });
        // The outline is rebuilt right after the insertion, in the same task.
        await new Promise((r) => setTimeout(r, 0));
        const done = performance.now();
        out.push({ total: done - t0, render: renderMs, script: scriptMs, layout: layoutMs, rest: done - t0 - 250 - renderMs - scriptMs - layoutMs, insertToOutline: done - inserted });
        await new Promise((r) => setTimeout(r, 50));
      }
      return { out, size: ED.view.state.doc.length, nodes: wrap.getElementsByTagName('*').length };
    }, EDITS);
    console.log(`keystroke to preview, ${(r.size / 1024).toFixed(0)} KB document (${r.nodes} elements in the preview), ${EDITS} edits:`);
    console.log(`  total (includes the 250 ms typing pause): ${fmt(r.out.map((x) => x.total))}`);
    console.log(`  host render round trip:                    ${fmt(r.out.map((x) => x.render))}`);
    console.log(`  page script (sanitise, post-process):      ${fmt(r.out.map((x) => x.script))}`);
    console.log(`  style and layout of the new preview:       ${fmt(r.out.map((x) => x.layout))}`);
    console.log(`  the rest (timer lateness, outline, frame): ${fmt(r.out.map((x) => x.rest))}`);
  } finally {
    await b.close();
  }
}

async function memoryWithTabs() {
  const files = {};
  for (let i = 0; i < TABS; i++) files[`doc${i}.md`] = documentOf(KB / 4);
  const b = await openPage({ files });
  try {
    const cdp = await b.context.newCDPSession(b.page);
    await cdp.send('Performance.enable');
    const measure = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
      return { heapMB: m.JSHeapUsedSize / 1048576, nodes: m.Nodes };
    };
    const empty = await measure();
    for (let i = 0; i < TABS; i++) {
      await b.page.evaluate((p) => openPath(p), path.join(b.root, `doc${i}.md`));
      await b.page.waitForFunction((n) => tabs.length === n && docView('read').querySelector('h2'), i + 1);
    }
    // Every tab painted once (cached HTML held), then back to the first.
    await b.page.evaluate(() => setActive(0));
    const full = await measure();
    const cached = await b.page.evaluate(() => tabs.filter((t) => typeof t._html === 'string').reduce((s, t) => s + t._html.length + t.raw.length, 0));
    console.log(`memory with ${TABS} tabs of ${(KB / 4).toFixed(0)} KB each:`);
    console.log(`  JS heap: ${empty.heapMB.toFixed(1)} MB without tabs, ${full.heapMB.toFixed(1)} MB with ${TABS} tabs; DOM nodes ${empty.nodes} -> ${full.nodes}`);
    console.log(`  text plus cached HTML held by the tabs: ${(cached / 1048576).toFixed(1)} M characters`);
  } finally {
    await b.close();
  }
}

await launchBrowser();
await keystrokeToPreview();
await memoryWithTabs();
process.exit(0);
