// Tabs and views in Chromium against the test host: opening and closing, the Save button, the
// rendered views and their post-processing, word count, outline, late render answers, links.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, settle, painted, launchBrowser } from './bench.mjs';

const FILES = {
  'a.md': '# Alpha\n\nAlpha text.\n',
  'b.md': 'Bravo text.\n',
  'c.md': 'Charlie text.\n',
  'd.md': 'Delta text.\n',
};
const NAMES = ['a.md', 'b.md', 'c.md', 'd.md'];

// Started here, at file level, so the browser lives until the last test of the file.
await launchBrowser();
const pages = [];
after(() => Promise.all(pages.map((b) => b.close())));

async function open(options = {}) {
  const b = await openPage({ files: FILES, ...options });
  pages.push(b);
  // confirm() answers from window.__confirmAnswer and records its question.
  await b.page.evaluate(() => {
    window.__asked = [];
    window.__confirmAnswer = true;
    window.confirm = (q) => (window.__asked.push(q), window.__confirmAnswer);
  });
  return b;
}

// Opens the named documents of the root by a click on their tree rows, then makes `act` active.
async function withTabs(b, names, act = names.length - 1) {
  // Each tab is waited for before the next click: reads answer in any order, and the tab bar's
  // order is the order in which they came.
  for (const [k, n] of names.entries()) {
    await b.page.locator(`#tree .row[data-path="${path.join(b.root, n)}"]`).click();
    await b.page.waitForFunction((k) => tabs.length === k, k + 1);
  }
  await b.page.locator('#tabbar .tab').nth(act).click();
  await painted(b.page);
}

// The session patches the page sent after the first `before` ones, once one more has reached the
// host (the bridge call is on its way when the click's frame is painted).
async function sessionsSince(b, before) {
  return (await b.host.waitForCall('set_session', before + 1, { arrived: true })).slice(before);
}

// What the page shows: tabs, editor, read view, word count, Save button, tab bar, tree mark.
async function view(b) {
  return b.page.evaluate(() => ({
    names: tabs.map((t) => t.name),
    active,
    activeName: cur() ? cur().name : null,
    ta: edText(),
    read: docView('read').querySelector('.wrap').textContent.trim(),
    wc: $('wc').textContent,
    saveDisabled: $('save').disabled,
    bar: [...document.querySelectorAll('#tabbar .tab')].map((el) => (el.classList.contains('active') ? '*' : '') + el.querySelector('.nm').textContent + (el.querySelector('.dot') ? '●' : '')),
    marked: [...document.querySelectorAll('#tree .row.active')].map((r) => r.getAttribute('data-path').split('/').pop()),
  }));
}

async function typeInto(b, text) {
  await b.page.click('#btn-edit');
  await b.page.locator('#ta .cm-content').fill(text);
}

describe('closing one tab with its cross', () => {
  const cases = [
    // [open tabs, active, closed, remaining, active afterwards]
    [['a.md', 'b.md', 'c.md'], 2, 0, ['b.md', 'c.md'], 'c.md'],
    [['a.md', 'b.md', 'c.md', 'd.md'], 2, 0, ['b.md', 'c.md', 'd.md'], 'c.md'],
    [['a.md', 'b.md', 'c.md'], 1, 1, ['a.md', 'c.md'], 'c.md'],
    [['a.md', 'b.md', 'c.md'], 2, 2, ['a.md', 'b.md'], 'b.md'],
    [['a.md', 'b.md', 'c.md'], 0, 2, ['a.md', 'b.md'], 'a.md'],
  ];
  for (const [names, act, closed, left, after] of cases) {
    test(`${names.join(',')} with ${names[act]} active, closing ${names[closed]}`, async () => {
      const b = await open();
      await withTabs(b, names, act);
      const before = (await b.host.callsOf('set_session')).length;
      await b.page.locator('#tabbar .tab .x').nth(closed).click();
      await settle(b.page);
      const s = await view(b);
      assert.deepEqual(s.names, left);
      assert.equal(s.activeName, after);
      assert.equal(s.ta, FILES[after]);
      assert.ok(s.read.endsWith(FILES[after].trim().split('\n').pop()), s.read);
      assert.deepEqual(s.marked, [after]);
      const sent = (await sessionsSince(b, before)).at(-1)[0];
      assert.deepEqual(sent.tabs.map((p) => path.basename(p)), left);
      assert.equal(sent.active, left.indexOf(after));
    });
  }

  test('a dirty tab asks first; declining keeps it and its text', async () => {
    const b = await open();
    await withTabs(b, ['a.md', 'b.md'], 1);
    await typeInto(b, 'edited');
    await b.page.evaluate(() => { window.__confirmAnswer = false; });
    await b.page.locator('#tabbar .tab .x').nth(1).click();
    let s = await view(b);
    assert.deepEqual(await b.page.evaluate(() => window.__asked), ['Discard unsaved changes to b.md?']);
    assert.deepEqual(s.bar, ['a.md', '*b.md●']);
    assert.equal(s.ta, 'edited');
    await b.page.evaluate(() => { window.__confirmAnswer = true; });
    await b.page.locator('#tabbar .tab .x').nth(1).click();
    s = await view(b);
    assert.deepEqual(s.bar, ['*a.md']);
  });

  test('the cross does not make its tab active first', async () => {
    const b = await open();
    await withTabs(b, ['a.md', 'b.md', 'c.md'], 0);
    const before = (await b.host.callsOf('set_session')).length;
    await b.page.locator('#tabbar .tab .x').nth(2).click();
    await sessionsSince(b, before);
    await settle(b.page);
    const sent = (await b.host.callsOf('set_session')).slice(before);
    assert.equal(sent.length, 1);
    assert.equal(sent[0][0].active, 0);
  });
});

describe('closing several tabs', () => {
  const cases = [
    // [indices, active before, remaining, active afterwards]
    [[0, 0, 2], 1, ['b.md', 'd.md'], 'b.md'],
    [[3, 2], 2, ['a.md', 'b.md'], 'b.md'],
    [[1], 1, ['a.md', 'c.md', 'd.md'], 'c.md'],
    [[0, 1], 3, ['c.md', 'd.md'], 'd.md'],
  ];
  for (const [indices, act, left, after] of cases) {
    test(`closeTabs(${JSON.stringify(indices)}) with ${NAMES[act]} active`, async () => {
      const b = await open();
      await withTabs(b, NAMES, act);
      await b.page.evaluate((l) => closeTabs(l), indices);
      await settle(b.page);
      const s = await view(b);
      assert.deepEqual(s.names, left);
      assert.equal(s.activeName, after);
      assert.equal(s.ta, FILES[after]);
      assert.deepEqual(await b.page.evaluate(() => window.__asked), []);
    });
  }

  test('dirty tabs among them: one question with their number; declining closes none', async () => {
    const b = await open();
    await withTabs(b, NAMES, 0);
    for (const i of [1, 2]) {
      await b.page.locator('#tabbar .tab').nth(i).click();
      await typeInto(b, 'changed ' + i);
    }
    await b.page.evaluate(() => { window.__confirmAnswer = false; });
    await b.page.evaluate(() => closeTabs([0, 1, 2, 3]));
    await b.page.evaluate(() => closeTabs([1, 3]));
    assert.deepEqual(await b.page.evaluate(() => window.__asked),
      ['Discard unsaved changes to 2 files?', 'Discard unsaved changes to 1 file?']);
    const s = await view(b);
    assert.deepEqual(s.bar, ['a.md', 'b.md●', '*c.md●', 'd.md']);
    assert.equal(s.ta, 'changed 2');
  });

  test('"Close all" leaves the empty page', async () => {
    const b = await open();
    await withTabs(b, NAMES, 1);
    await typeInto(b, 'unsaved');
    const before = (await b.host.callsOf('set_session')).length;
    await b.page.evaluate(() => closeTabs([0, 1, 2, 3]));
    await settle(b.page);
    const s = await view(b);
    assert.deepEqual(s.names, []);
    assert.equal(s.active, -1);
    assert.equal(s.ta, '');
    assert.equal(s.read, 'Select a file from the sidebar.');
    assert.equal(await b.page.locator('#read .wrap .empty').count(), 1);
    assert.equal(s.wc, '');
    assert.equal(s.saveDisabled, true);
    assert.deepEqual(s.marked, []);
    assert.equal(await b.page.evaluate(() => $('tabbar').getBoundingClientRect().height), 0);
    assert.equal(await b.page.evaluate(() => docView('prev').querySelector('.wrap').childNodes.length), 0);
    const sent = (await sessionsSince(b, before)).at(-1)[0];
    assert.deepEqual([sent.tabs, sent.active], [[], -1]);
  });
});

test('the Save button and the dot follow the active tab', async () => {
  const b = await open();
  await withTabs(b, ['a.md', 'b.md'], 1);
  assert.equal((await view(b)).saveDisabled, true);
  await typeInto(b, 'new text');
  let s = await view(b);
  assert.deepEqual([s.saveDisabled, s.bar], [false, ['a.md', '*b.md●']]);
  await b.page.locator('#tabbar .tab').nth(0).click();
  s = await view(b);
  assert.deepEqual([s.saveDisabled, s.ta], [true, FILES['a.md']]);
  await b.page.locator('#tabbar .tab').nth(1).click();
  s = await view(b);
  assert.deepEqual([s.saveDisabled, s.ta], [false, 'new text']);
  await b.page.evaluate(() => markDirty(false));
  s = await view(b);
  assert.deepEqual([s.saveDisabled, s.bar], [true, ['a.md', '*b.md']]);
});

test('a tab name is text, and clicking an open file in the tree asks the host nothing', async () => {
  const name = '<img src=x onerror=alert(1)>&amp;.md';
  const b = await open({ files: { ...FILES, [name]: 'odd name' } });
  await withTabs(b, [name, 'a.md'], 1);
  assert.equal(await b.page.locator('#tabbar .tab .nm').first().textContent(), name);
  assert.equal(await b.page.locator('#tabbar img').count(), 0);
  const reads = (await b.host.callsOf('read_file')).length;
  await b.page.locator(`#tree .row[data-path="${path.join(b.root, 'a.md')}"]`).click();
  await b.page.locator(`#tree .row[data-path="${path.join(b.root, name).replace(/"/g, '\\"')}"]`).click();
  await settle(b.page);
  assert.equal((await b.host.callsOf('read_file')).length, reads);
  assert.equal((await view(b)).activeName, name);
  assert.deepEqual(b.dialogs, []);
});

test('opening one path twice while its read is pending makes one tab', async () => {
  const b = await open();
  await b.host.delay('read_file', 300);
  const p = path.join(b.root, 'c.md');
  await b.page.evaluate((f) => Promise.all([openPath(f), openPath(f)]), p);
  assert.deepEqual((await view(b)).names, ['c.md']);
  assert.equal((await b.host.callsOf('read_file')).length, 1);
});

test('a file that cannot be read: "Open failed" and no tab', async () => {
  const b = await open();
  await b.page.evaluate((f) => openPath(f), path.join(b.root, 'gone.md'));
  assert.equal(await b.page.locator('#toast').textContent(), 'Open failed');
  assert.deepEqual((await view(b)).names, []);
});

describe('painting', () => {
  test('Markdown: tables wrapped once, drop cap on the first direct paragraph only', async () => {
    const doc = '# Title\n\n> Quoted paragraph.\n\nFirst paragraph.\n\nSecond.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n';
    const b = await open({ files: { 'doc.md': doc } });
    await withTabs(b, ['doc.md']);
    const r = await b.page.evaluate(() => {
      const w = docView('read').querySelector('.wrap');
      return {
        drop: [...w.querySelectorAll('.dropcap')].map((e) => e.tagName + ':' + e.textContent),
        wrapped: [...w.querySelectorAll('table')].map((t) => t.parentElement.className),
        boxes: w.querySelectorAll('.table-scroll').length,
      };
    });
    assert.deepEqual(r.drop, ['P:First paragraph.']);
    assert.deepEqual(r.wrapped, ['table-scroll']);
    // Painting from the cache again (a mode round trip) does not wrap twice.
    await b.page.click('#btn-edit');
    await b.page.click('#btn-read');
    await settle(b.page);
    assert.equal(await b.page.locator('#read .table-scroll').count(), 1);
    assert.equal(await b.page.locator('#read .table-scroll .table-scroll').count(), 0);
  });

  test('a plain-text tab: one preformatted block, no drop cap, no table wrapper', async () => {
    const b = await open({ files: { 'notes.txt': '| a | b |\n|---|---|\n| 1 | 2 |\n\nA paragraph <b>not bold</b>.\n' } });
    await withTabs(b, ['notes.txt']);
    const r = await b.page.evaluate(() => {
      const w = docView('read').querySelector('.wrap');
      // The view's blocks stand in chunks: the top-level blocks are the chunks' children.
      const blocks = w.querySelectorAll(':scope > .chunk > *');
      return { kids: blocks.length, tag: blocks[0].tagName, text: w.textContent, drop: w.querySelectorAll('.dropcap').length, boxes: w.querySelectorAll('.table-scroll, table, b').length, plain: cur().plain };
    });
    assert.deepEqual({ ...r, text: undefined }, { kids: 1, tag: 'PRE', text: undefined, drop: 0, boxes: 0, plain: true });
    assert.match(r.text, /A paragraph <b>not bold<\/b>\./);
  });

  test('image sources: web and data kept, the rest put behind the document folder', async () => {
    const doc = [
      '![w](https://example.org/a.png)', '![u](HTTPS://example.org/b.png)', '![d](data:image/gif;base64,R0lGODlhAQABAAAAACw=)',
      '<img src="pics/a b.png">', '<img src="file:///srv/c.png">', '<img src="../up\\d.png">', '<img src="/abs/e.png">', '<img alt="none">',
    ].join('\n\n');
    const b = await open({ files: { 'sub dir/a.md': doc } });
    const p = path.join(b.root, 'sub dir', 'a.md');
    await b.page.evaluate((f) => openPath(f), p);
    await b.page.waitForFunction((f) => cur()?.path === f, p);
    await painted(b.page);
    const srcs = await b.page.evaluate(() => [...docView('read').querySelectorAll('img')].map((i) => i.getAttribute('src')));
    const folder = path.dirname(p).replace(/^\/+/, '');
    assert.deepEqual(srcs, [
      'https://example.org/a.png', 'HTTPS://example.org/b.png', 'data:image/gif;base64,R0lGODlhAQABAAAAACw=',
      `file:///${folder}/pics/a b.png`, 'file:///srv/c.png', `file:///${folder}/../up/d.png`, `file:///${folder}//abs/e.png`, `file:///${folder}/`,
    ]);
  });

  test('a render that fails keeps the view and asks again on the next paint', async () => {
    const b = await open();
    await withTabs(b, ['a.md', 'b.md'], 0);
    await typeInto(b, 'ok text');
    await b.page.waitForFunction(() => docView('prev').querySelector('.wrap').textContent.includes('ok text'));
    // The bridge's render now fails; then it works again.
    await b.page.evaluate(() => {
      window.__api = api;
      window.api = () => ({ ...window.__api(), render_blocks: () => Promise.reject(new Error('render failed')) });
    });
    await b.page.locator('#ta .cm-content').fill('broken text');
    await b.page.waitForTimeout(400);
    assert.match(await b.page.locator('#prev .wrap').textContent(), /ok text/);
    assert.equal(await b.page.evaluate(() => '_html' in cur()), false);
    await b.page.evaluate(() => { window.api = window.__api; return paint(); });
    await b.page.waitForFunction(() => docView('prev').querySelector('.wrap').textContent.includes('broken text'));
  });
});

describe('word count', () => {
  const cases = [['', '0 words'], [' \n\t  \n', '0 words'], ['one', '1 words'], ['a\u00a0b  c\nd', '4 words'], ['x\u2003y\u3000z', '3 words']];
  for (const [text, shown] of cases) {
    test(`${JSON.stringify(text)} counts ${shown}`, async () => {
      const b = await open({ files: { 'w.md': text } });
      await withTabs(b, ['w.md']);
      assert.equal((await view(b)).wc, shown);
      await typeInto(b, text + ' more');
      assert.equal((await view(b)).wc, (parseInt(shown, 10) + 1) + ' words');
    });
  }
  test('no tab: empty', async () => {
    const b = await open();
    assert.equal((await view(b)).wc, '');
  });
});

// The outline flag of the session the page sent last, once it is `want` (the call a click makes
// may still be on its way when the click returns); after 5 s, whatever it is.
async function sentOutline(b, want) {
  const end = Date.now() + 5000;
  for (;;) {
    const last = (await b.host.callsOf('set_session')).at(-1)?.[0];
    if (last?.outline === want || Date.now() > end) return last?.outline;
    await new Promise((r) => setTimeout(r, 25));
  }
}

describe('outline', () => {
  test('headings of the visible view, "No headings", rebuilt when shown again', async () => {
    const b = await open({
      files: { 'h.md': '# One\n\ntext\n\n## Two & more\n\n### Three\n\n###### Six\n', 'n.md': 'no headings here\n' },
      session: { outline: true },
    });
    await withTabs(b, ['h.md', 'n.md'], 0);
    const items = () => b.page.evaluate(() => [...$('ol-list').children].map((e) => `${e.className}|${e.textContent}|${e.title}`));
    assert.deepEqual(await items(), ['ol-item lvl1|One|One', 'ol-item lvl2|Two & more|Two & more', 'ol-item lvl3|Three|Three', 'ol-item lvl6|Six|Six']);
    await b.page.locator('#tabbar .tab').nth(1).click();
    await settle(b.page);
    assert.deepEqual(await items(), ['ol-empty|No headings|']);
    // Hidden: nothing is rebuilt; shown again: rebuilt from the visible view.
    await b.page.click('#toggle-ol');
    assert.equal(await sentOutline(b, false), false);
    await b.page.locator('#tabbar .tab').nth(0).click();
    await settle(b.page);
    assert.deepEqual(await items(), ['ol-empty|No headings|']);
    await b.page.click('#toggle-ol');
    assert.equal(await sentOutline(b, true), true);
    assert.equal((await items()).length, 4);
  });

  test('a click scrolls its heading to the top of the view', async () => {
    const long = '# Top\n\n' + 'Filler paragraph.\n\n'.repeat(120) + '## Far down\n\n' + 'More filler.\n\n'.repeat(120);
    const b = await open({ files: { 'long.md': long }, session: { outline: true } });
    await withTabs(b, ['long.md']);
    await b.page.locator('#ol-list .ol-item').nth(1).click();
    await b.page.waitForFunction(() => {
      const h = docView('read').querySelector('h2');
      const margin = parseFloat(getComputedStyle(h).scrollMarginTop) || 0;
      return Math.abs(h.getBoundingClientRect().top - margin - $('read').getBoundingClientRect().top) < 4;
    });
  });
});

describe('late render answers', () => {
  test('an older answer arriving after a newer one is neither shown nor cached', async () => {
    const b = await open();
    await withTabs(b, ['b.md']);
    await b.page.click('#btn-edit');
    await b.host.delay('render_blocks', 900);
    const before = (await b.host.callsOf('render_blocks')).length;
    await b.page.locator('#ta .cm-content').fill('first version');
    await b.host.waitForCall('render_blocks', before + 1, { arrived: true });
    await b.host.delay('render_blocks', 0);
    await b.page.locator('#ta .cm-content').fill('second version');
    await b.page.waitForFunction(() => docView('prev').querySelector('.wrap').textContent.includes('second version'));
    // The older answer has come back too.
    await b.host.waitForCall('render_blocks', before + 2);
    await settle(b.page);
    assert.match(await b.page.locator('#prev .wrap').textContent(), /second version/);
    const renders = (await b.host.callsOf('render_blocks')).length;
    await b.page.click('#btn-read');
    await settle(b.page);
    assert.match(await b.page.locator('#read .wrap').textContent(), /second version/);
    assert.equal((await b.host.callsOf('render_blocks')).length, renders, 'the mode switch used the cache');
  });

  test('an answer for a tab that is no longer active is cached, not shown', async () => {
    const b = await open();
    await withTabs(b, ['a.md']);
    await b.host.delay('render_blocks', 600);
    const asked = (await b.host.callsOf('render_blocks')).length;
    await b.page.locator(`#tree .row[data-path="${path.join(b.root, 'c.md')}"]`).click();
    await b.page.waitForFunction(() => tabs.length === 2);
    await b.page.locator('#tabbar .tab').nth(0).click();
    await b.host.waitForCall('render_blocks', asked + 1);
    await settle(b.page);
    assert.match(await b.page.locator('#read .wrap').textContent(), /Alpha text/);
    await b.host.delay('render_blocks', 0);
    const renders = (await b.host.callsOf('render_blocks')).length;
    await b.page.locator('#tabbar .tab').nth(1).click();
    await settle(b.page);
    assert.match(await b.page.locator('#read .wrap').textContent(), /Charlie text/);
    assert.equal((await b.host.callsOf('render_blocks')).length, renders);
  });

  test('typing renders once per pause, after 250 ms', async () => {
    const b = await open();
    await withTabs(b, ['d.md']);
    await b.page.click('#btn-edit');
    const before = (await b.host.callsOf('render_blocks')).length;
    await b.page.locator('#ta .cm-content').press('Control+End');
    await b.page.keyboard.type(' quick burst', { delay: 20 });
    await b.page.waitForFunction(() => docView('prev').querySelector('.wrap').textContent.includes('quick burst'));
    await b.page.waitForTimeout(400);
    const texts = (await b.host.callsOf('render_blocks')).slice(before).map((a) => a[0]);
    assert.deepEqual(texts, ['Delta text.\n quick burst']);
    assert.equal((await view(b)).read.includes('quick burst'), false, 'the hidden read view keeps its content');
  });
});

describe('links in documents', () => {
  const doc = [
    '# Start', '[to the end](#the-end) [to b](b.md) [to c absolute](ABS/c.md) [web](https://example.org/x?q=1) [mail](mailto:someone@example.org)',
    '[image file](pic.png) [ftp](ftp://example.org/) [up and back](sub/../d.md#part)',
    'Filler.\n\n'.repeat(80), '<h2 id="the-end">The end</h2>',
  ].join('\n\n');
  const cases = [
    ['to the end', { scrolled: true }],
    ['to b', { opened: 'b.md' }],
    ['to c absolute', { opened: 'c.md' }],
    ['up and back', { opened: 'd.md' }],
    ['web', { external: 'https://example.org/x?q=1' }],
    ['mail', { external: 'mailto:someone@example.org' }],
    ['image file', {}],
    ['ftp', {}],
  ];
  for (const [label, want] of cases) {
    test(`"${label}"`, async () => {
      const b = await open({ files: { ...FILES, 'links.md': '' } });
      await b.page.evaluate(([p, t]) => { tabs.length = 0; addTabObj({ ok: true, path: p, name: 'links.md', raw: t }); }, [path.join(b.root, 'links.md'), doc.replace('ABS/', b.root + '/')]);
      await b.page.waitForSelector('#read h2');
      const url = b.page.url();
      await b.page.locator('#read a', { hasText: label }).click();
      await b.page.waitForTimeout(700);
      const s = await view(b);
      assert.equal(b.page.url(), url);
      assert.equal(s.activeName, want.opened || 'links.md');
      if (want.opened) assert.equal(await b.page.evaluate(() => cur().path), path.join(b.root, want.opened));
      const ext = (await b.host.callsOf('open_external')).map((a) => a[0]);
      assert.deepEqual(ext, want.external ? [want.external] : []);
      const top = await b.page.evaluate(() => $('read').scrollTop);
      assert.equal(top > 0, !!want.scrolled);
    });
  }
});
