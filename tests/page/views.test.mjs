// The document views in Chromium against the test host: a repaint replaces only the blocks
// that changed, long documents arrive in chunks, scroll sync by source lines, and a document
// kept apart from the application (its ids, classes, styles and fixed boxes stay in its view).
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, settle, launchBrowser } from './bench.mjs';

await launchBrowser();
const pages = [];
after(() => Promise.all(pages.map((b) => b.close())));

async function open(files) {
  const b = await openPage({ files });
  pages.push(b);
  return b;
}

async function openDoc(b, name) {
  await b.page.evaluate((p) => openPath(p), path.join(b.root, name));
  await b.page.waitForFunction(() => cur() && !_stateOf(_visibleView()).pending && _stateOf(_visibleView()).tab === cur());
}

const LONG = Array.from({ length: 300 }, (_, i) => (i % 10 === 0 ? `## Part ${i}\n\n` : '') + `Paragraph ${i} of the text.`).join('\n\n') + '\n';

describe('a repaint after an edit', () => {
  test('replaces only the changed block; the others, their ids and anchors stay', async () => {
    const b = await open({ 'long.md': '[to the middle](#part-200)\n\n' + LONG });
    await openDoc(b, 'long.md');
    await b.page.click('#btn-edit');
    await b.page.waitForFunction(() => docView('prev').querySelector('h2'));
    // Every element shown gets a mark; a kept element keeps it, a replaced one does not.
    const count = await b.page.evaluate(() => {
      const els = [...docView('prev').querySelectorAll('.chunk > *')];
      els.forEach((el, i) => (el.__mark = i));
      return els.length;
    });
    const text = await b.page.evaluate(() => cur().raw);
    await b.page.locator('#ta .cm-content').fill(text.replace('Paragraph 150 of', 'Paragraph 150 (edited) of'));
    await b.page.waitForFunction(() => docView('prev').querySelector('.wrap').textContent.includes('(edited)'));
    const r = await b.page.evaluate(() => {
      const els = [...docView('prev').querySelectorAll('.chunk > *')];
      return {
        count: els.length,
        unmarked: els.filter((el) => el.__mark === undefined).map((el) => el.textContent),
        ids: [...docView('prev').querySelectorAll('h2')].map((h) => h.id).slice(-2),
        lines: _stateOf($('prev')).blocks.slice(-1).map((r) => [r.a, r.b]),
      };
    });
    assert.equal(r.count, count);
    assert.deepEqual(r.unmarked, ['Paragraph 150 (edited) of the text.']);
    assert.deepEqual(r.ids, ['part-280', 'part-290']);
    assert.deepEqual(r.lines, [[text.trimEnd().split('\n').length, text.trimEnd().split('\n').length]]);
    // An in-document anchor still scrolls its view to the heading.
    await b.page.evaluate(() => docView('prev').querySelector('a[href="#part-200"]').click());
    await b.page.waitForFunction(() => {
      const h = docView('prev').getElementById('part-200').getBoundingClientRect();
      const v = $('prev').getBoundingClientRect();
      return Math.abs(h.top - v.top) < 30;
    });
  });

  // Straight into the preview, so that the editor's own scrolling (and the sync) stays out of
  // it: `add` new blocks (two lines each) in place of `drop` blocks, from block `at` on. A chunk
  // off screen keeps its size until it is shown, so what moves must be measured at the top of
  // the view, not at the change (that moved the view by the change's height).
  const LONG_PARA = '<p>' + 'A new paragraph that is long enough to wrap onto a second line of the view. '.repeat(4) + '</p>';
  for (const [name, top, at, add, drop, above] of [
    ['two blocks near the start, the view in the next chunk', 4000, 4, 2, 0, true],
    ['ten blocks in a chunk off screen above the view', 8000, 100, 10, 0, true],
    ['three blocks removed above the view', 8000, 20, 0, 3, true],
    ['blocks added below the top of the view', 3000, 70, 3, 0, false],
  ]) {
    test(`the text at the top of the view stays there: ${name}`, async () => {
      const b = await open({ 'long.md': LONG });
      await openDoc(b, 'long.md');
      await b.page.click('#btn-edit');
      await b.page.waitForFunction(() => docView('prev').querySelector('h2') && !_stateOf($('prev')).pending);
      const r = await b.page.evaluate(
        async ([top, at, add, drop, para]) => {
          const view = $('prev');
          view.scrollTop = top;
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          const before = viewTopLine(view);
          const old = cur()._html;
          const line = old[at][1];
          const shift = 2 * add - (old[at + drop][1] - line);
          const added = Array.from({ length: add }, (_, i) => [para, line + 2 * i, line + 2 * i]);
          const rest = old.slice(at + drop).map(([h, a, e]) => [h, a + shift, e + shift]);
          _insertDoc(view, [...old.slice(0, at), ...added, ...rest], cur());
          const now = viewTopLine(view);
          await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
          return { before, now, later: viewTopLine(view), want: line < before ? before + shift : before };
        },
        [top, at, add, drop, LONG_PARA],
      );
      // The same text is at the top: its line number moved by the lines changed above it.
      assert.equal(r.want !== r.before, above, 'where the change stands: ' + JSON.stringify(r));
      assert.ok(Math.abs(r.now - r.want) < 0.5, JSON.stringify(r));
      assert.ok(Math.abs(r.later - r.want) < 0.5, JSON.stringify(r));
    });
  }

  test('a long document arrives in chunks of blocks, the first screen before the rest', async () => {
    const big = Array.from({ length: 3000 }, (_, i) => `Line block ${i}.`).join('\n\n');
    const b = await open({ 'big.md': big });
    await b.page.evaluate((p) => {
      window.__first = null;
      openPath(p).then(() => {
        // Right after the answer was painted: some chunks are in, not yet all.
        window.__first = _stateOf($('read')).blocks.length;
      });
    }, path.join(b.root, 'big.md'));
    await b.page.waitForFunction(() => _stateOf($('read')).blocks.length === 3000 && !_stateOf($('read')).pending);
    const r = await b.page.evaluate(() => {
      const chunks = [...docView('read').querySelector('.wrap').children];
      return {
        first: window.__first,
        chunks: chunks.length,
        sizes: [...new Set(chunks.map((c) => c.childElementCount))],
        cv: getComputedStyle(chunks[0]).contentVisibility,
        perBlock: getComputedStyle(chunks[0].firstElementChild).contentVisibility,
        drop: docView('read').querySelectorAll('.dropcap').length,
      };
    });
    assert.ok(r.first === null || r.first < 3000, 'the first paint did not wait for every block');
    assert.equal(r.chunks, 1 + Math.ceil((3000 - 16) / 64));
    assert.deepEqual(r.sizes, [16, 64, (3000 - 16) % 64]);
    assert.equal(r.cv, 'auto');
    assert.equal(r.perBlock, 'visible');
    assert.equal(r.drop, 1);
  });

  // Chunks end at a number of tags as well as of blocks, so dense blocks (the pieces of a long
  // table) make small chunks; a very long document gets bigger chunks rather than more of them.
  test('chunks stay light with dense blocks and few in a very long document', async () => {
    const rows = '| a | b |\n|---|---|\n' + Array.from({ length: 5000 }, (_, i) => `| ${i} | x |`).join('\n');
    const many = Array.from({ length: 40000 }, (_, i) => `Block ${i}.`).join('\n\n');
    const b = await open({ 'rows.md': rows, 'many.md': many });
    const sizes = async (name, blocks) => {
      await b.page.evaluate((p) => openPath(p), path.join(b.root, name));
      await b.page.waitForFunction(
        (n) => _stateOf($('read')).tab === cur() && _stateOf($('read')).blocks.length === n && !_stateOf($('read')).pending,
        blocks,
        { timeout: 120000 },
      );
      return b.page.evaluate(() => [...docView('read').querySelector('.wrap').children].map((c) => c.childElementCount));
    };
    const dense = await sizes('rows.md', Math.ceil(5000 / 64));
    assert.ok(dense.length > 5 && Math.max(...dense) < 16, JSON.stringify(dense));
    const long = await sizes('many.md', 40000);
    assert.ok(long.length <= 301, `${long.length} chunks`);
    assert.equal(long.reduce((a, n) => a + n, 0), 40000);
  });

  // A document of many images loads them as they come near the screen, except those of its
  // first chunk (on screen) when that holds a few; one of a few images loads them at once.
  test('images load as they come near only in a document of many', async () => {
    const pics = (n, sep) => Array.from({ length: n }, (_, i) => `![pic ${i}](pic${i}.png)`).join(sep);
    const b = await open({ 'few.md': pics(3, '\n\n'), 'many.md': pics(150, '\n\n'), 'para.md': pics(150, ' ') });
    const loading = async (name) => {
      await openDoc(b, name);
      return b.page.evaluate(() =>
        [':first-child', ':not(:first-child)'].map((which) => [
          ...new Set([...docView('read').querySelectorAll(`.chunk${which} img`)].map((i) => i.getAttribute('loading'))),
        ]),
      );
    };
    assert.deepEqual(await loading('few.md'), [[null], []]);
    assert.deepEqual(await loading('many.md'), [[null], ['lazy']]);
    assert.deepEqual(await loading('para.md'), [['lazy'], []]);
  });

  // A document whose fill takes many tasks, and a wait (each frame) for the read view's fill
  // to be under way.
  const MANY = Array.from({ length: 20000 }, (_, i) => `Line block ${i}.`).join('\n\n');
  async function openFilling(b) {
    await b.page.evaluate((p) => {
      openPath(p);
    }, path.join(b.root, 'big.md'));
    await b.page.waitForFunction(() => _stateOf($('read')).tab === cur() && _stateOf($('read')).pending && cur()._html, null, { polling: 'raf' });
  }

  test('an edit while a long document is still coming in changes it in place; the fill goes on', async () => {
    const b = await open({ 'big.md': MANY });
    await openFilling(b);
    const before = await b.page.evaluate(() => {
      const view = $('read');
      const st = _stateOf(view);
      const old = cur()._html;
      const edited = (i) => [old[i][0].replace(`block ${i}.`, `block ${i} (edited).`), old[i][1], old[i][2]];
      // One block among those in, then one far beyond them and a block removed before that.
      const first = old.map((b, i) => (i === 5 ? edited(i) : b));
      const blocks = first.map((b, i) => (i === 19000 ? edited(i) : b)).filter((_, i) => i !== 15000);
      window.__want = blocks.map((b) => b[0]).join('\n');
      docView('read').querySelectorAll('.chunk > *').forEach((el) => (el.__mark = 1));
      const r = { run: st.run, inBefore: st.blocks.length, pending: !!st.pending };
      _insertDoc(view, first, cur());
      _insertDoc(view, blocks, cur());
      return { ...r, inAfter: st.blocks.length };
    });
    await b.page.waitForFunction(() => !_stateOf($('read')).pending);
    const r = await b.page.evaluate((n) => {
      const st = _stateOf($('read'));
      const els = [...docView('read').querySelectorAll('.chunk > *')];
      return {
        runAfter: st.run,
        same: st.blocks.map((x) => x.html).join('\n') === window.__want,
        count: els.length,
        fresh: els.slice(0, n).filter((el) => !el.__mark).map((el) => el.textContent),
        far: els[18999].textContent,
      };
    }, before.inBefore);
    assert.ok(before.pending && before.inBefore < 15000, 'the edit came while the fill was under way: ' + JSON.stringify(before));
    assert.equal(before.inAfter, before.inBefore, 'the blocks in stay in: ' + JSON.stringify(before));
    assert.equal(r.runAfter, before.run, 'the fill was not started again');
    assert.equal(r.same, true);
    assert.equal(r.count, 19999);
    assert.deepEqual(r.fresh, ['Line block 5 (edited).']);
    assert.equal(r.far, 'Line block 19000 (edited).');
  });

  test('the fill of a view that is hidden waits until the view is shown again', async () => {
    const b = await open({ 'big.md': MANY });
    await openFilling(b);
    await b.page.evaluate(() => setMode('edit'));
    await b.page.waitForFunction(() => _stateOf($('prev')).tab === cur() && !_stateOf($('prev')).pending);
    const held = await b.page.evaluate(async () => {
      const n = _stateOf($('read')).blocks.length;
      await new Promise((done) => setTimeout(done, 200));
      return { n, later: _stateOf($('read')).blocks.length, pending: !!_stateOf($('read')).pending };
    });
    assert.ok(held.pending && held.n < 20000 && held.later === held.n, JSON.stringify(held));
    await b.page.click('#btn-read');
    await b.page.waitForFunction(() => !_stateOf($('read')).pending && _stateOf($('read')).blocks.length === 20000);
    assert.equal(await b.page.evaluate(() => docView('read').querySelector('.wrap').textContent.includes('Line block 19999.')), true);
  });
});

describe('a document too large to typeset', () => {
  const para = (i) => `Paragraph ${i} of a very long document, with *emphasis* and <b>tags</b> that stay text.\nIts second line.\n`;
  const BIG = '# Title\n\n' + Array.from({ length: 110000 }, (_, i) => para(i)).join('\n');

  test('over 10 MB: plain text in blocks under a note, made in the page; an edit replaces only its own block', async () => {
    const b = await open({ 'big.md': BIG });
    await openDoc(b, 'big.md');
    const read = await b.page.evaluate(() => {
      const st = _stateOf($('read'));
      return {
        note: docView('read').querySelector('.large-note').hidden ? null : docView('read').querySelector('.large-note').textContent,
        kinds: [...new Set([...docView('read').querySelectorAll('.chunk > *')].map((el) => el.tagName + '.' + el.className))],
        tags: docView('read').querySelectorAll('b, em, h1').length,
        whole: st.blocks.map((r) => r.nodes[0].textContent).join('') === cur().raw + '\n',
        longest: Math.max(...st.blocks.map((r) => r.b - r.a + 1)),
        blocks: st.blocks.length,
      };
    });
    assert.equal(read.note, `Large document (${(BIG.length / 1e6).toFixed(1)} MB): shown as plain text, without formatting.`);
    assert.deepEqual(read.kinds, ['PRE.plaintext']);
    assert.equal(read.tags, 0);
    assert.equal(read.whole, true);
    assert.ok(read.longest <= 400 && read.blocks > 100, JSON.stringify(read));
    assert.equal((await b.host.callsOf('render_blocks')).length, 0);

    await b.page.click('#btn-edit');
    await b.page.waitForFunction(() => _stateOf($('prev')).tab === cur() && !_stateOf($('prev')).pending);
    assert.equal(await b.page.evaluate(() => !docView('prev').querySelector('.large-note').hidden), true);
    // A word typed into a paragraph, then a line broken in another: each repaint keeps every
    // block but the one that changed.
    for (const [at, insert] of [['Paragraph 50000 of', 'Typed words. '], ['Paragraph 70000 of', '\n\n']]) {
      await b.page.evaluate(() => [...docView('prev').querySelectorAll('.chunk > *')].forEach((el) => (el.__mark = 1)));
      await b.page.evaluate(
        ([at, insert]) => ED.view.dispatch({ changes: { from: edText().indexOf(at), insert }, userEvent: 'input.type' }),
        [at, insert],
      );
      await b.page.waitForFunction(() => cur()._html && !_stateOf($('prev')).pending && [...docView('prev').querySelectorAll('.chunk > *')].some((el) => !el.__mark));
      const fresh = await b.page.evaluate(() => [...docView('prev').querySelectorAll('.chunk > *')].filter((el) => !el.__mark).map((el) => el.textContent));
      assert.ok(fresh.length <= 2 && fresh.join('').includes(insert === '\n\n' ? at : insert + at), JSON.stringify(fresh).slice(0, 300));
    }
    assert.equal(await b.page.evaluate(() => docView('prev').querySelector('.wrap').textContent === cur().raw + '\n'), true);
  });

  test('a plain-text tab over 1 MB: blocks of text, no note', async () => {
    const b = await open({ 'big.txt': BIG.slice(0, 1500000) });
    await openDoc(b, 'big.txt');
    const r = await b.page.evaluate(() => ({
      note: docView('read').querySelector('.large-note').hidden,
      blocks: _stateOf($('read')).blocks.length,
      text: docView('read').querySelector('.wrap').textContent === cur().raw + '\n',
    }));
    assert.deepEqual({ ...r, blocks: r.blocks > 10 }, { note: true, blocks: true, text: true });
  });
});

describe('scroll sync in split view', () => {
  test('the preview goes to a source line and tells the line at its top', async () => {
    const b = await open({ 'long.md': LONG });
    await openDoc(b, 'long.md');
    await b.page.click('#btn-edit');
    await b.page.waitForFunction(() => docView('prev').querySelector('h2'));
    const text = await b.page.evaluate(() => cur().raw);
    const line = text.split('\n').indexOf('## Part 200') + 1;
    const r = await b.page.evaluate((n) => {
      scrollViewToLine($('prev'), n);
      const h = docView('prev').getElementById('part-200').getBoundingClientRect();
      return { top: viewTopLine($('prev')), offset: h.top - $('prev').getBoundingClientRect().top };
    }, line);
    assert.ok(Math.abs(r.offset) < 2, 'the heading stands at the top: ' + r.offset);
    assert.ok(Math.abs(r.top - line) < 0.5, `line ${line}, read back ${r.top}`);
  });
});

describe('a document is kept apart from the application', () => {
  test('headings with the id of every element of the page: each lookup still finds the page', async () => {
    const b = await open({ 'a.md': 'A\n', 'b.md': 'Other text.\n' });
    const ids = await b.page.evaluate(() => [...document.querySelectorAll('[id]')].map((el) => el.id));
    assert.ok(ids.includes('ta') && ids.includes('settings') && ids.includes('toast'));
    const hostile = ids.map((id) => `## ${id} {#${id} .hidden .on .off .tab .row .active style="display:block"}\n\n[to ${id}](#${id})`).join('\n\n');
    const b2 = await open({ 'hostile.md': hostile + '\n\n<a href="https://x.test/" style="position:fixed;inset:0;z-index:2147483647;display:block;background:red">cover</a>\n\n' + LONG, 'b.md': 'Other text.\n' });
    await openDoc(b2, 'hostile.md');
    const r = await b2.page.evaluate((list) => ({
      headings: list.filter((id) => docView('read').getElementById(id)?.tagName === 'H2').length,
      foreign: list.filter((id) => $(id).getRootNode() !== document || /^H2$/.test($(id).tagName)),
      settingsHidden: getComputedStyle($('settings')).display,
      toastClass: $('toast').className,
      // The covering link stays inside the read view: the tree and the tab bar get the points.
      atTree: document.elementFromPoint(20, $('tree').getBoundingClientRect().top + 10).closest('#sidebar') !== null,
      atTab: document.elementFromPoint($('tabbar').querySelector('.tab .x').getBoundingClientRect().left + 4, $('tabbar').querySelector('.tab .x').getBoundingClientRect().top + 4).className,
    }), ids);
    assert.equal(r.headings, ids.length);
    assert.deepEqual(r.foreign, []);
    assert.equal(r.settingsHidden, 'none');
    assert.equal(r.atTree, true);
    assert.equal(r.atTab, 'x');
    // The application still works: another tab opens, is edited and saved into its own file.
    await b2.page.locator(`#tree .row[data-path="${path.join(b2.root, 'b.md')}"]`).click();
    await b2.page.waitForFunction(() => cur().name === 'b.md');
    await b2.page.click('#btn-edit');
    await b2.page.locator('#ta .cm-content').fill('Edited other.\n');
    await b2.page.click('#save');
    await b2.host.waitForCall('save', 1);
    const saves = await b2.host.callsOf('save');
    assert.deepEqual(saves.at(-1), [path.join(b2.root, 'b.md'), 'Edited other.\n']);
    // An in-document link to one of those ids scrolls the document, not the page.
    await b2.page.click('#btn-read');
    await b2.page.locator('#tree .row[data-path$="hostile.md"]').click();
    await b2.page.waitForFunction(() => cur().name === 'hostile.md' && docView('read').querySelector('a[href="#toast"]'));
    await b2.page.evaluate(() => docView('read').querySelector('a[href="#toast"]').click());
    await b2.page.waitForFunction(() => Math.abs(docView('read').getElementById('toast').getBoundingClientRect().top - $('read').getBoundingClientRect().top) < 30);
    await settle(b2.page);
  });
});
