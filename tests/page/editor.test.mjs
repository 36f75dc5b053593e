// Editor tools in Chromium against the test host: find and replace, the context menu, image
// paste, keyboard shortcuts and the dividers.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { openPage, settle } from './bench.mjs';

const open = [];
after(async () => Promise.all(open.map((b) => b.close())));

async function pageWith(text = 'hello world\n', extra = {}) {
  const b = await openPage({ files: { 'doc.md': text, 'two.md': 'Second.\n', ...extra }, init: 'doc.md' });
  open.push(b);
  return b;
}

// Puts text into the editor of the active tab as its saved text.
async function setText(b, text) {
  await b.page.evaluate((t) => {
    if (mode !== 'edit') setMode('edit');
    cur().raw = t;
    cur().dirty = false;
  }, text);
}

const sel = (b) => b.page.evaluate(() => edSel());
const select = (b, from, to) => b.page.evaluate(([f, t]) => edSelect(f, t), [from, to]);
const doc = (b) => b.page.evaluate(() => ({ ta: edText(), raw: cur() && cur().raw, dirty: cur() && cur().dirty }));

test('opening the find bar', async () => {
  const b = await pageWith('x'.repeat(100));
  await b.page.evaluate(() => setMode('read'));
  await b.page.keyboard.press('Control+f');
  assert.equal(await b.page.evaluate(() => mode), 'edit');
  assert.equal(await b.page.$eval('#findbar', (el) => el.classList.contains('hidden')), false);
  assert.equal(await b.page.evaluate(() => document.activeElement.id), 'f-find');
  for (const [len, taken] of [[79, true], [80, false]]) {
    await b.page.evaluate(() => { $('f-find').value = 'keep'; closeFind(); });
    await select(b, 0, len);
    await b.page.keyboard.press('Control+f');
    assert.equal(await b.page.$eval('#f-find', (el) => el.value), taken ? 'x'.repeat(len) : 'keep', `${len} characters`);
  }
  await b.page.keyboard.press('Escape');
  assert.equal(await b.page.$eval('#findbar', (el) => el.classList.contains('hidden')), true);
  assert.equal(await b.page.evaluate(() => ED.view.hasFocus), true);
  // Without a tab, Ctrl+F does nothing.
  await b.page.evaluate(() => closeTabs(tabs.map((t, i) => i)));
  await b.page.keyboard.press('Control+f');
  assert.equal(await b.page.$eval('#findbar', (el) => el.classList.contains('hidden')), true);
});

test('matches, counts and find steps', async () => {
  const b = await pageWith();
  const cases = [
    { text: 'aaaa', term: 'aa', exact: false, want: [0, 2] },
    { text: 'Word word WORD', term: 'Word', exact: false, want: [0, 5, 10] },
    { text: 'Word word WORD', term: 'Word', exact: true, want: [0] },
    { text: 'abc', term: '', exact: false, want: [] },
  ];
  for (const c of cases) {
    await setText(b, c.text);
    const r = await b.page.evaluate(([term, exact]) => {
      $('f-find').value = term;
      $('f-case').checked = exact;
      updateCount();
      return { idx: matchIdxs(), count: $('f-count').textContent };
    }, [c.term, c.exact]);
    assert.deepEqual(r.idx, c.want, `${c.term} in ${c.text}`);
    assert.equal(r.count, c.term ? `${c.want.length} found` : '');
  }
  // Steps, with wrap-around both ways; `a` in `aaa` with the middle one selected.
  await setText(b, 'aaa');
  await b.page.evaluate(() => openFind());
  await b.page.evaluate(() => { $('f-find').value = 'a'; $('f-case').checked = false; });
  const steps = [
    { from: [1, 2], button: 'f-prev', want: [0, 1] },
    { from: [1, 2], button: 'f-next', want: [2, 3] },
    { from: [2, 3], button: 'f-next', want: [0, 1] },
    { from: [0, 1], button: 'f-prev', want: [2, 3] },
  ];
  for (const s of steps) {
    await select(b, ...s.from);
    await b.page.click('#' + s.button);
    assert.deepEqual(await sel(b), s.want, `${s.button} from ${s.from}`);
  }
  // Enter and Shift+Enter in the field step forward and back, however often they are pressed:
  // the focus stays in the field and the text never changes.
  await select(b, 1, 2);
  await b.page.focus('#f-find');
  for (const want of [[2, 3], [0, 1], [1, 2], [2, 3]]) {
    await b.page.keyboard.press('Enter');
    assert.deepEqual(await sel(b), want);
  }
  await b.page.keyboard.press('Shift+Enter');
  assert.deepEqual(await sel(b), [1, 2]);
  assert.equal(await b.page.evaluate(() => document.activeElement.id), 'f-find');
  assert.deepEqual(await doc(b), { ta: 'aaa', raw: 'aaa', dirty: false });
  assert.equal(await b.page.$eval('#f-find', (el) => el.value), 'a');
  // No match: the selection stays, the count says 0.
  await b.page.evaluate(() => { $('f-find').value = 'zzz'; });
  await b.page.click('#f-next');
  assert.deepEqual(await sel(b), [1, 2]);
  assert.equal(await b.page.$eval('#f-count', (el) => el.textContent), '0 found');
});

test('a find step scrolls its match about five lines below the top', async () => {
  const b = await pageWith();
  const lines = Array.from({ length: 400 }, (_, i) => 'line ' + (i + 1)).join('\n');
  await setText(b, lines);
  await b.page.evaluate(() => openFind());
  for (const [term, linesAbove] of [['line 4\n', null], ['line 200\n', 5]]) {
    await b.page.evaluate((t) => { $('f-find').value = t; edSelect(0, 0); }, term);
    await b.page.click('#f-next');
    await settle(b.page);
    const r = await b.page.evaluate(() => {
      const v = ED.view;
      const at = v.coordsAtPos(v.state.selection.main.from);
      return { top: v.scrollDOM.scrollTop, above: (at.top - v.scrollDOM.getBoundingClientRect().top) / v.defaultLineHeight };
    });
    if (linesAbove === null) assert.equal(r.top, 0, term);
    else assert.ok(Math.abs(r.above - linesAbove) < 1, `${term}: ${r.above} lines above`);
  }
});

test('replace one and replace all', async () => {
  const b = await pageWith();
  // Replace one on a non-match only selects the next match; then it replaces and moves on.
  await setText(b, 'cat dog cat');
  await b.page.evaluate(() => openFind());
  await b.page.evaluate(() => { $('f-find').value = 'cat'; $('f-repl').value = 'cow'; edSelect(4, 7); });
  await b.page.click('#f-one');
  assert.deepEqual([await sel(b), (await doc(b)).ta], [[8, 11], 'cat dog cat']);
  await b.page.click('#f-one');
  assert.deepEqual([await sel(b), (await doc(b)).ta], [[0, 3], 'cat dog cow']);
  assert.equal((await doc(b)).dirty, true);

  const rows = [
    { text: 'a.b axb A.B', term: 'a.b', repl: '$&', exact: false, out: '$& axb $&', n: 2 },
    { text: 'a.b axb A.B', term: 'a.b', repl: 'x', exact: true, out: 'x axb A.B', n: 1 },
    { text: 'aaaa', term: 'aa', repl: 'b', exact: false, out: 'bb', n: 2 },
    { text: 'nothing here', term: 'zzz', repl: 'y', exact: false, out: 'nothing here', n: 0 },
  ];
  for (const r of rows) {
    await setText(b, r.text);
    await b.page.evaluate(([t, rp, ex]) => { $('f-find').value = t; $('f-repl').value = rp; $('f-case').checked = ex; }, [r.term, r.repl, r.exact]);
    await b.page.click('#f-all');
    const d = await doc(b);
    assert.equal(d.ta, r.out, r.term);
    assert.equal(d.raw, r.out, r.term);
    assert.equal(d.dirty, true, 'dirty even when nothing matched');
    assert.equal(await b.page.$eval('#toast', (el) => el.textContent), `${r.n} replaced`);
  }
  // The preview and the word count follow at once; Ctrl+Z undoes the whole replace-all.
  await setText(b, 'one two');
  await b.page.evaluate(() => { $('f-find').value = 'two'; $('f-repl').value = 'three four'; $('f-case').checked = false; });
  await b.page.click('#f-all');
  await b.page.waitForFunction(() => docView('prev').textContent.includes('three four'));
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '3 words');
  await b.page.focus('#ta .cm-content');
  await b.page.keyboard.press('Control+z');
  assert.equal((await doc(b)).ta, 'one two');
});

test('context menu: placement, focus, cut, copy, paste and select all', async () => {
  const b = await pageWith();
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await setText(b, 'alpha beta gamma');
  await b.page.click('#ta .cm-content', { button: 'right', position: { x: 5, y: 5 } });
  await select(b, 6, 10);
  assert.equal(await b.page.$eval('#ctxmenu', (el) => el.classList.contains('hidden')), false);
  // Near the bottom right corner the menu stays 8px inside the window.
  const vp = b.page.viewportSize();
  await b.page.evaluate(([x, y]) => placeMenu($('ctxmenu'), x, y), [vp.width - 2, vp.height - 2]);
  const box = await b.page.$eval('#ctxmenu', (el) => el.getBoundingClientRect().toJSON());
  assert.equal(Math.round(box.right), vp.width - 8);
  assert.equal(Math.round(box.bottom), vp.height - 8);

  await b.page.click('#ctxmenu [data-do="copy"]');
  assert.equal(await b.page.$eval('#ctxmenu', (el) => el.classList.contains('hidden')), true);
  assert.deepEqual(await sel(b), [6, 10], 'the menu did not take the selection');
  assert.equal(await b.page.evaluate(() => navigator.clipboard.readText()), 'beta');
  await select(b, 0, 6);
  await b.page.evaluate(() => _menuAction('cut'));
  assert.equal((await doc(b)).ta, 'beta gamma');
  assert.equal((await doc(b)).dirty, true);
  await select(b, 10, 10);
  await b.page.evaluate(() => _menuAction('paste'));
  assert.equal((await doc(b)).raw, 'beta gammaalpha ');
  await b.page.evaluate(() => _menuAction('selectall'));
  assert.deepEqual(await sel(b), [0, 16]);
  // Nothing selected: cut and copy do nothing.
  await select(b, 3, 3);
  await b.page.evaluate(() => _menuAction('cut'));
  assert.equal((await doc(b)).ta, 'beta gammaalpha ');
});

test('cut removes the text once when the clipboard refuses', async () => {
  const b = await pageWith();
  await setText(b, 'keep CUT keep');
  await b.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  });
  await select(b, 5, 9);
  await b.page.evaluate(() => _menuAction('cut'));
  assert.equal((await doc(b)).ta, 'keep keep');
  assert.deepEqual(await sel(b), [5, 5]);
});

// Pastes a clipboard with the given items into the text area.
async function paste(b, items) {
  await b.page.evaluate(async (list) => {
    const dt = new DataTransfer();
    for (const it of list) {
      if (it.text !== undefined) dt.setData('text/plain', it.text);
      else dt.items.add(new File([Uint8Array.from(atob(it.b64), (c) => c.charCodeAt(0))], 'img', { type: it.type }));
    }
    ED.view.contentDOM.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, items);
}

test('image paste stores the image beside the document and inserts its reference', async () => {
  const b = await pageWith();
  await setText(b, 'Before after');
  await select(b, 7, 7);
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4]).toString('base64');
  await paste(b, [{ text: 'ignored text' }, { type: 'image/jpeg', b64: jpeg }]);
  await b.page.waitForFunction(() => $('toast').textContent.startsWith('Image saved → '));
  const d = await doc(b);
  const m = d.ta.match(/^Before !\[\]\((images\/img-[0-9a-f]{10}\.jpg)\)after$/);
  assert.ok(m, d.ta);
  assert.equal(d.raw, d.ta);
  assert.deepEqual([...(await readFile(path.join(b.root, m[1])))], [0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4]);
  // Ctrl+Z takes the reference out again.
  await b.page.focus('#ta .cm-content');
  await b.page.keyboard.press('Control+z');
  assert.equal((await doc(b)).ta, 'Before after');
  // The slices of the encoder give the same Base64 as one pass.
  const ok = await b.page.evaluate(() => {
    const big = new Uint8Array(100000).map((_, i) => (i * 7) % 256);
    let bin = '';
    for (const x of big) bin += String.fromCharCode(x);
    return bufToB64(big.buffer) === btoa(bin);
  });
  assert.equal(ok, true);
});

test('an image stored after a tab switch goes into its own document', async () => {
  const b = await pageWith();
  await setText(b, 'Doc one.');
  await select(b, 8, 8);
  await b.host.delay('save_image', 600);
  await paste(b, [{ type: 'image/png', b64: Buffer.from('png-bytes').toString('base64') }]);
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'two.md'));
  await b.page.waitForFunction(() => $('toast').textContent.startsWith('Image saved → '), null, { timeout: 10000 });
  const st = await b.page.evaluate(() => ({ shown: edText(), active: cur().name, tabs: tabs.map((t) => [t.name, t.raw, t.dirty]) }));
  assert.equal(st.active, 'two.md');
  assert.equal(st.shown, 'Second.\n');
  const one = st.tabs.find((t) => t[0] === 'doc.md');
  assert.match(one[1], /^Doc one\.!\[\]\(images\/img-[0-9a-f]{10}\.png\)$/);
  assert.equal(one[2], true);
});

test('keyboard shortcuts', async () => {
  const b = await pageWith();
  // Every listed combination is taken from the browser, with or without something to do.
  const prevented = await b.page.evaluate(() => {
    const out = {};
    for (const [key, opts] of [['s', {}], ['o', {}], ['e', {}], ['b', {}], ['f', {}], ['w', {}], ['S', { shiftKey: true }], ['n', { shiftKey: true }]]) {
      const ev = new KeyboardEvent('keydown', { key, ctrlKey: true, cancelable: true, bubbles: true, ...opts });
      window.dispatchEvent(ev);
      out[(opts.shiftKey ? 'shift+' : '') + key] = ev.defaultPrevented;
      if (key === 'f') closeFind();
      if (key === 'b') document.body.classList.remove('nosb');
    }
    return out;
  });
  assert.deepEqual(prevented, { s: true, o: true, e: true, b: true, f: true, w: true, 'shift+S': true, 'shift+n': false });

  // Ctrl+Shift+S saves like Ctrl+S.
  await b.page.evaluate(() => { while (tabs.length) { tabs[0].dirty = false; closeTab(0); } });
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'doc.md'));
  await b.page.waitForFunction(() => cur() && cur().name === 'doc.md');
  await b.page.click('#btn-edit');
  await b.page.locator('#ta .cm-content').fill('Saved by shortcut.\n');
  await b.page.keyboard.press('Control+Shift+S');
  await b.page.waitForFunction(() => cur() && !cur().dirty);
  assert.equal(await readFile(path.join(b.root, 'doc.md'), 'utf8'), 'Saved by shortcut.\n');
  // Ctrl+E switches modes; Ctrl+B (and the button) toggle the sidebar; Ctrl+W closes the tab.
  await b.page.keyboard.press('Control+e');
  assert.equal(await b.page.evaluate(() => mode), 'read');
  await b.page.keyboard.press('Control+b');
  assert.equal(await b.page.evaluate(() => document.body.classList.contains('nosb')), true);
  await b.page.click('#toggle-sb');
  assert.equal(await b.page.evaluate(() => document.body.classList.contains('nosb')), false);
  await b.page.keyboard.press('Control+w');
  assert.equal(await b.page.evaluate(() => tabs.length), 0);
  await b.page.keyboard.press('Control+w');
  assert.equal(await b.page.evaluate(() => tabs.length), 0);
});

test('dividers clamp and send the session once per drag', async () => {
  const b = await pageWith();
  // Switching to the editor sends a patch of its own; count the drags' patches after it arrives.
  const sent = (await b.host.callsOf('set_session')).length;
  await b.page.evaluate(() => setMode('edit'));
  await b.host.waitForCall('set_session', sent + 1);
  const drag = async (id, x) => {
    const h = await b.page.$eval('#' + id, (el) => el.getBoundingClientRect().toJSON());
    await b.page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await b.page.mouse.down();
    await b.page.mouse.move(x, h.y + 10, { steps: 3 });
    await b.page.mouse.up();
  };
  const vp = b.page.viewportSize();
  const before = (await b.host.callsOf('set_session')).length;
  await drag('split', 0);
  assert.equal(await b.page.evaluate(() => curSplit), 28);
  await drag('split', vp.width - 1);
  assert.equal(await b.page.evaluate(() => [curSplit, $('edit').style.getPropertyValue('--split')]).then((r) => r.join()), '72,72%');
  await drag('sb-split', 100);
  assert.equal(await b.page.$eval('#sidebar', (el) => el.style.width), '150px');
  await drag('sb-split', 700);
  assert.equal(await b.page.$eval('#sidebar', (el) => el.style.width), '520px');
  await settle(b.page);
  const patches = (await b.host.callsOf('set_session')).slice(before);
  assert.equal(patches.length, 4);
  assert.equal(patches.at(-1)[0].sidebarW, 520);
  assert.equal(patches[1][0].split, 72);
});

test('a document keeps its line ends through editing and saving', async () => {
  const cases = [
    { name: 'crlf.md', text: 'one\r\ntwo\r\n', want: 'one\r\ntwo!\r\nnew\r\n' },
    { name: 'cr.md', text: 'one\rtwo\r', want: 'one\rtwo!\rnew\r' },
    { name: 'lf.md', text: 'one\ntwo\n', want: 'one\ntwo!\nnew\n' },
  ];
  const files = Object.fromEntries(cases.map((c) => [c.name, c.text]));
  const b = await openPage({ files, init: 'crlf.md' });
  open.push(b);
  for (const c of cases) {
    await b.page.evaluate((p) => openPath(p), path.join(b.root, c.name));
    await b.page.waitForFunction((n) => cur() && cur().name === n, c.name);
    await b.page.evaluate(() => setMode('edit'));
    // The editor shows LF text; the positions are those of the text without CR.
    assert.equal(await b.page.evaluate(() => edText()), 'one\ntwo\n');
    await b.page.evaluate(() => edSelect(7, 7));
    await b.page.keyboard.type('!\nnew');
    await b.page.keyboard.press('Control+s');
    await b.page.waitForFunction(() => !cur().dirty);
    assert.deepEqual(await readFile(path.join(b.root, c.name), 'latin1'), c.want, c.name);
  }
});

// While a tab is dirty the host journals its text: the first write sends the whole text, later
// ones only the range that changed, counted in the file's own line ends and never cutting a
// character of two units; after a save the next edit starts over with the whole text.
test('the journal follows typing with edits of its text', async () => {
  const b = await openPage({ files: { 'crlf.md': 'one\r\ntwo \u{1F600}\r\nthree\r\n' }, init: 'crlf.md' });
  open.push(b);
  const dir = path.join(b.stateDir, 'journal');
  const journaled = async () => {
    const names = await readdir(dir).catch(() => []);
    const files = names.filter((n) => n.endsWith('.journal'));
    if (files.length !== 1) return null;
    const bytes = await readFile(path.join(dir, files[0]), 'utf8');
    return bytes.slice(bytes.indexOf('\n') + 1);
  };
  // Waits until the journal holds the tab's text as its file would.
  const caughtUp = async () => {
    const want = await b.page.evaluate(() => tabFileText(cur()));
    for (let i = 0; i < 200 && (await journaled()) !== want; i++) await new Promise((r) => setTimeout(r, 25));
    assert.equal(await journaled(), want);
    return want;
  };
  await b.page.evaluate(() => setMode('edit'));
  // Editor places, each edit in the text the one before left.
  const edits = [
    [3, 3, 'A'],          // the first: the whole text goes; "oneA\ntwo \u{1F600}\n..."
    [11, 11, 'B'],        // after the emoji (units 9 and 10)
    [8, 8, 'C'],          // before the space before it
    [2, 6, 'D'],          // across a line end
    [0, 0, '\u00e9\n'],   // a new line at the start
  ];
  for (const [from, to, text] of edits) {
    await select(b, from, to);
    await b.page.keyboard.type(text);
    await caughtUp();
  }
  assert.equal(await journaled(), '\u00e9\r\nonDwoC \u{1F600}B\r\nthree\r\n');
  assert.equal((await b.host.callsOf('journal')).length, 1, 'one whole text');
  const sent = await b.host.callsOf('journal_edit');
  assert.equal(sent.length, edits.length - 1);
  assert.ok(sent.every((args) => args[4].length <= 3), 'only the changed range is sent');

  // Saved: the host keeps nothing to edit, so the next edit sends the whole text again.
  await b.page.keyboard.press('Control+s');
  await b.page.waitForFunction(() => !cur().dirty);
  await select(b, 0, 0);
  await b.page.keyboard.type('Z');
  assert.equal(await caughtUp(), 'Z\u00e9\r\nonDwoC \u{1F600}B\r\nthree\r\n');
  assert.equal((await b.host.callsOf('journal')).length, 2);
  assert.equal((await b.host.callsOf('journal_edit')).length, sent.length, 'no edit of a text the host dropped');
});

test('undo and redo step through typing and every tool edit', async () => {
  const b = await pageWith('red green\n');
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await b.page.evaluate(() => setMode('edit'));
  const steps = ['red green\n'];
  await select(b, 9, 9);
  await b.page.keyboard.type(' blue');
  steps.push(await b.page.evaluate(() => edText()));
  await b.page.evaluate(() => { openFind(); $('f-find').value = 'green'; $('f-repl').value = 'GREEN'; });
  await select(b, 4, 9);
  await b.page.click('#f-one');
  steps.push(await b.page.evaluate(() => edText()));
  await b.page.evaluate(() => { $('f-find').value = 'e'; $('f-repl').value = 'E'; $('f-case').checked = true; });
  await b.page.click('#f-all');
  steps.push(await b.page.evaluate(() => edText()));
  await select(b, 0, 3);
  await b.page.evaluate(() => _menuAction('cut'));
  steps.push(await b.page.evaluate(() => edText()));
  assert.deepEqual(steps, ['red green\n', 'red green blue\n', 'red GREEN blue\n', 'rEd GREEN bluE\n', ' GREEN bluE\n']);
  // Back step by step from the find bar (the focus is on its button), then forward again.
  for (let k = steps.length - 2; k >= 0; k--) {
    await b.page.keyboard.press('Control+z');
    assert.equal(await b.page.evaluate(() => edText()), steps[k], 'undo to step ' + k);
  }
  for (let k = 1; k < steps.length; k++) {
    await b.page.keyboard.press(k % 2 ? 'Control+Shift+z' : 'Control+y');
    assert.equal(await b.page.evaluate(() => edText()), steps[k], 'redo to step ' + k);
  }
  assert.equal(await b.page.evaluate(() => cur().raw), steps.at(-1));
});

test('each tab keeps its caret, its history and its word count', async () => {
  const b = await pageWith('alpha beta gamma\n');
  await b.page.evaluate(() => setMode('edit'));
  await select(b, 6, 10);
  await b.page.keyboard.type('BETA');
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'two.md'));
  await b.page.waitForFunction(() => cur().name === 'two.md');
  assert.deepEqual(await sel(b), [0, 0], 'a new tab starts with the caret at the top');
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '1 words');
  await b.page.evaluate(() => setActive(0));
  assert.deepEqual(await sel(b), [10, 10]);
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '3 words');
  await b.page.keyboard.press('Control+z');
  assert.equal(await b.page.evaluate(() => edText()), 'alpha beta gamma\n');
  // The incremental count matches a count of the whole text after many kinds of edits.
  const same = await b.page.evaluate(() => {
    const edits = [[0, 0, 'new  words\nhere '], [3, 9, ''], [2, 2, '\n'], [0, 5, 'x y z'], [1, 4, ' a\tb ']];
    return edits.map(([f, t, s]) => {
      edReplace(f, t, s);
      const m = edText().match(/\S+/g);
      return CM.wordsOf(ED.view.state) === (m ? m.length : 0);
    });
  });
  assert.deepEqual(same, [true, true, true, true, true]);
});

// The editor is made after the start: a document opened to be read has no editor state, and
// the editor's library runs after the first frame. Switching to the editor then shows that
// tab's own text and keeps the spell-check setting chosen before it existed.
test('the editor made after a read start: its tab, its count and the setting chosen before', async () => {
  const b = await openPage({ files: { 'doc.md': 'one two three\n' }, init: 'doc.md', settings: { spellcheck: false } });
  open.push(b);
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '3 words');
  await b.page.click('#btn-edit');
  const spell = () => b.page.$eval('#ta .cm-content', (el) => el.getAttribute('spellcheck'));
  assert.equal(await b.page.evaluate(() => edText()), 'one two three\n');
  assert.equal(await spell(), 'false');
  await b.page.keyboard.press('Control+End');
  await b.page.keyboard.type(' four');
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '4 words');
  await b.page.evaluate(() => setSpellcheck(true));
  assert.equal(await spell(), 'true');
});

test('a long text is counted after it is shown, then each edit follows at once', async () => {
  // 2.4 M characters: over what is counted when the text's state is made.
  const long = 'one two  three\n'.repeat(160000);
  const b = await pageWith('short\n', { 'long.md': long });
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'long.md'));
  await b.page.waitForFunction(() => cur().name === 'long.md');
  await b.page.waitForFunction(() => $('wc').textContent !== '');
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '480000 words');
  await b.page.evaluate(() => setMode('edit'));
  await b.page.evaluate(() => edReplace(0, 0, 'four five '));
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '480002 words');
  // Back and forth between tabs: the short one is counted at once, the long one keeps its count.
  await b.page.evaluate(() => setActive(0));
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '1 words');
  await b.page.evaluate(() => setActive(1));
  assert.equal(await b.page.$eval('#wc', (el) => el.textContent), '480002 words');
});

// Shapes the Markdown parser handles in time that grows with their square are left uncoloured
// (as Plain), so that the whole text is parsed at once; other text keeps its colouring.
test('the colouring leaves shapes out that would hold the editor for seconds', async () => {
  const b = await pageWith();
  const cases = [
    ['list markers nested on one line', '- '.repeat(30000) + 'a\n', true],
    ['quotations nested on one line', '> '.repeat(30000) + 'a\n', true],
    ['a paragraph of footnote lines', Array.from({ length: 30000 }, (_, i) => `[^${i}]: note ${i}`).join('\n'), true],
    ['one line of links', '[a](b '.repeat(30000), true],
    ['a document of every kind of block', '# T\n\nA *b* [c](d).\n\n> q\n> - i\n\n- a\n  - b\n\n```js\nx\n```\n\n| a |\n|---|\n| 1 |\n', false],
  ];
  for (const [label, text, plain] of cases) {
    await setText(b, text);
    const r = await b.page.evaluate(() => {
      const state = ED.view.state;
      const tree = CM.ensureSyntaxTree(state, state.doc.length, 1e9);
      let plainNodes = 0;
      tree.iterate({ enter: (n) => void (n.name === 'Plain' && plainNodes++) });
      return { length: tree.length, doc: state.doc.length, plainNodes };
    });
    assert.equal(r.length, r.doc, label);
    assert.equal(r.plainNodes > 0, plain, label);
  }
});
