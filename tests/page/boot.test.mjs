// Boot and session restore in Chromium against the test host: the restored tabs and active
// index, the first document, the layout values, the mode, and a bridge that comes late or fails.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, settle, launchBrowser } from './bench.mjs';

const FILES = { 'a.md': 'Alpha', 'b.md': 'Bravo', 'c.md': 'Charlie', 'd.md': 'Delta' };

await launchBrowser();
const pages = [];
after(() => Promise.all(pages.map((b) => b.close())));

// Waits until the page has stopped sending the session (boot sends it up to three times).
async function quiet(b) {
  let n = -1;
  for (;;) {
    const now = (await b.host.callsOf('set_session')).length;
    if (now === n && now > 0) return;
    n = now;
    await new Promise((r) => setTimeout(r, 150));
  }
}

// Loads the page with these start-up values; `session.tabs` and `init` name files of the root.
async function bootWith({ session, init, values = {}, delayRead = 0 } = {}) {
  const b = await openPage({ files: FILES });
  pages.push(b);
  await b.host.reset();
  const abs = (n) => path.join(b.root, n);
  const v = { ...values };
  if (session !== undefined) v.session = { ...session, ...(session.tabs ? { tabs: session.tabs.map(abs) } : {}) };
  if (init !== undefined) v.init = { path: abs(init), name: init };
  await b.host.setValues(v);
  if (delayRead) await b.host.delay('read_many', delayRead);
  await b.reload();
  await quiet(b);
  return b;
}

const state = (b) => b.page.evaluate(() => ({
  tabs: tabs.map((t) => t.name),
  active: cur() ? cur().name : null,
  mode,
  shown: docView(mode === 'edit' ? 'prev' : 'read').querySelector('.wrap').textContent.trim(),
  editOn: $('edit').classList.contains('on'),
  focused: ED.view.hasFocus,
  wc: $('wc').textContent,
  split: [curSplit, $('edit').style.getPropertyValue('--split')],
  sidebarW: [$('sidebar').style.width, getComputedStyle($('sidebar')).width],
  nosb: document.body.classList.contains('nosb'),
  noout: document.body.classList.contains('noout'),
}));

const lastSent = async (b) => (await b.host.callsOf('set_session')).at(-1)[0];

describe('restored tabs and the active one', () => {
  const cases = [
    // [what, session, init, open tabs, active tab, session written back (tabs, active)]
    ['B missing, active 1', { tabs: ['a.md', 'gone.md', 'c.md'], active: 1 }, undefined, ['a.md', 'c.md'], 'c.md', 1],
    ['B missing, active 7', { tabs: ['a.md', 'gone.md', 'c.md'], active: 7 }, undefined, ['a.md', 'c.md'], 'c.md', 1],
    ['B missing, active -1', { tabs: ['a.md', 'gone.md', 'c.md'], active: -1 }, undefined, ['a.md', 'c.md'], 'c.md', 1],
    ['active 1.9 is cut to 1', { tabs: ['a.md', 'b.md', 'c.md'], active: 1.9 }, undefined, ['a.md', 'b.md', 'c.md'], 'b.md', 1],
    ['non-numeric active gives 0', { tabs: ['a.md', 'b.md', 'c.md'], active: 'x' }, undefined, ['a.md', 'b.md', 'c.md'], 'a.md', 0],
    ['missing active gives 0', { tabs: ['a.md', 'b.md'] }, undefined, ['a.md', 'b.md'], 'a.md', 0],
    ['first document already a tab', { tabs: ['a.md', 'b.md', 'c.md'], active: 0 }, 'b.md', ['a.md', 'b.md', 'c.md'], 'b.md', 1],
    ['first document new', { tabs: ['a.md', 'b.md'], active: 0 }, 'd.md', ['a.md', 'b.md', 'd.md'], 'd.md', 2],
    ['first document unreadable', { tabs: ['a.md', 'b.md'], active: 0 }, 'gone.md', ['a.md', 'b.md'], 'b.md', 1],
    ['first document of another type', { tabs: ['a.md'], active: 0 }, 'picture.png', ['a.md'], 'a.md', 0],
    ['only a first document', {}, 'c.md', ['c.md'], 'c.md', 0],
    ['unreadable entries only', { tabs: ['x.md', 'y.txt'], active: 0 }, undefined, [], null, -1],
  ];
  for (const [what, session, init, open, act, sentActive] of cases) {
    test(what, async () => {
      const b = await bootWith({ session, init });
      const s = await state(b);
      assert.deepEqual(s.tabs, open);
      assert.equal(s.active, act);
      if (act) assert.equal(s.shown, FILES[act]);
      const sent = await lastSent(b);
      assert.deepEqual(sent.tabs.map((p) => path.basename(p)), open);
      assert.equal(sent.active, sentActive);
      assert.equal((await b.host.callsOf('read_many')).length, 1);
      const asked = (await b.host.callsOf('read_many'))[0][0].map((p) => path.basename(p));
      assert.deepEqual(asked, [...(session.tabs || []), ...(init && !(session.tabs || []).includes(init) ? [init] : [])]);
    });
  }

  test('no tabs at all: nothing active, the empty note, written back empty with -1', async () => {
    const b = await bootWith({ session: { tabs: [], active: 3 } });
    const s = await state(b);
    assert.deepEqual([s.tabs, s.active, s.shown, s.wc], [[], null, 'Select a file from the sidebar.', '']);
    const sent = await lastSent(b);
    assert.deepEqual([sent.tabs, sent.active], [[], -1]);
    assert.deepEqual(await b.host.callsOf('read_many'), []);
  });

  test('a tab opened while the read is pending stays first; the saved index applies to all', async () => {
    const b = await openPage({ files: FILES, wait: false });
    pages.push(b);
    await b.host.reset();
    await b.host.setValues({ session: { tabs: ['a.md', 'b.md'].map((n) => path.join(b.root, n)), active: 2 } });
    await b.host.delay('read_many', 800);
    await b.page.goto(b.host.url);
    await b.page.locator(`#tree .row[data-path="${path.join(b.root, 'd.md')}"]`).click();
    await b.page.waitForFunction(() => tabs.length === 3);
    await quiet(b);
    const s = await state(b);
    assert.deepEqual([s.tabs, s.active], [['d.md', 'a.md', 'b.md'], 'b.md']);
  });
});

describe('layout from the session', () => {
  const cases = [
    // [session keys, expected part of the state]
    [{ split: 'wide' }, { split: [50, '50%'] }],
    [{ split: 33.5 }, { split: [33.5, '33.5%'] }],
    [{ sidebarW: 100 }, { sidebarW: ['150px', '150px'] }],
    [{ sidebarW: 900 }, { sidebarW: ['520px', '520px'] }],
    [{ sidebarW: 0 }, { sidebarW: ['', '208px'] }],
    [{ sidebarW: 300 }, { sidebarW: ['300px', '300px'] }],
    [{ sidebar: true, outline: true }, { nosb: true, noout: false }],
    [{ sidebar: 'yes', outline: 'yes' }, { nosb: false, noout: true }],
    [{}, { nosb: false, noout: true, mode: 'read' }],
    [{ mode: 'Edit' }, { mode: 'read', editOn: false }],
    [{ mode: 'edit' }, { mode: 'edit', editOn: true, focused: true }],
  ];
  for (const [session, want] of cases) {
    test(JSON.stringify(session), async () => {
      const b = await bootWith({ session });
      const s = await state(b);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(s[k], v, k);
      const sent = await lastSent(b);
      if ('sidebarW' in session) assert.equal(sent.sidebarW, session.sidebarW === 0 ? 0 : parseInt(s.sidebarW[0], 10));
      assert.equal(sent.mode, s.mode);
    });
  }

  test('no session value at all: split 50, sidebar 208px, outline hidden, read mode, no tabs', async () => {
    const b = await bootWith({ values: { session: 'undefined' } });
    const s = await state(b);
    assert.deepEqual(
      [s.split, s.sidebarW, s.nosb, s.noout, s.mode, s.tabs],
      [[50, '50%'], ['', '208px'], false, true, 'read', []],
    );
  });
});

describe('settings', () => {
  test('stored keys laid over the defaults, an empty value included', async () => {
    const b = await bootWith({ values: { settings: { bodyFont: '', theme: 'dark', extra: 7 } } });
    const r = await b.page.evaluate(() => ({ SET, DEFAULTS, dark: document.body.classList.contains('force-dark') }));
    assert.deepEqual(r.SET, { ...r.DEFAULTS, bodyFont: '', theme: 'dark', extra: 7 });
    assert.equal(r.dark, true);
  });

  test('missing settings give the defaults', async () => {
    const b = await bootWith({ values: { settings: 'undefined' } });
    const r = await b.page.evaluate(() => ({ SET, DEFAULTS }));
    assert.deepEqual(r.SET, r.DEFAULTS);
  });
});

describe('the bridge', () => {
  test('arriving late: nothing until the ready event, then the same boot', async () => {
    const b = await openPage({ files: FILES, bridge: 'late' });
    pages.push(b);
    await settle(b.page);
    const before = await b.page.evaluate(() => ({ rows: $('tree').children.length, root: $('root-name').textContent }));
    assert.deepEqual(before, { rows: 0, root: '' });
    assert.deepEqual(await b.host.calls(), []);
    await b.page.evaluate(() => window.__installBridge());
    await b.host.waitForCall('set_session');
    assert.equal(await b.page.evaluate(() => $('tree').children.length), 4);
    assert.equal(await b.page.locator('#root-name').textContent(), 'root');
  });

  // A stand-in bridge in the page, for the failures the real host never produces.
  const failures = {
    'read_many missing': '{}',
    'read_many throwing at once': '{ read_many() { throw new Error("down"); } }',
    'read_many failing later': '{ read_many: () => Promise.reject(new Error("down")) }',
    'read_many answering a plain value': '{ read_many: (p) => p.map((x) => ({ ok: true, path: x, name: x, raw: "plain " + x })) }',
  };
  for (const [what, methods] of Object.entries(failures)) {
    test(what, async () => {
      const b = await openPage({ files: FILES, bridge: 'none', values: { session: { tabs: ['/n/one.md', '/n/two.md'], active: 0, mode: 'edit' } } });
      pages.push(b);
      const sent = await b.page.evaluate(`(() => {
        const sent = [];
        window.lumarel = { ...${methods}, set_session: (p) => { sent.push(p); return { ok: true }; }, render_blocks: (t) => Promise.resolve({ ok: true, blocks: [['<p>' + t + '</p>', 1, 1]] }) };
        window.dispatchEvent(new Event('lumarel-ready'));
        return new Promise((r) => setTimeout(() => r(sent), 300));
      })()`);
      const plain = what.includes('plain');
      assert.deepEqual(sent.at(-1).tabs, plain ? ['/n/one.md', '/n/two.md'] : []);
      assert.equal(sent.at(-1).active, plain ? 0 : -1);
      assert.equal(sent.at(-1).mode, 'edit');
      assert.equal(await b.page.evaluate(() => $('edit').classList.contains('on')), true);
      assert.deepEqual(b.errors, []);
    });
  }
});

// One bad byte in settings.json used to reset every setting without a word: the file is kept
// aside, the defaults apply, and the page says so once.
test('a damaged settings file is kept aside and reported once', async () => {
  const { readFile, readdir } = await import('node:fs/promises');
  const damaged = '{\n  "theme": "dark",\n  "bodySize": 22,\n';
  const b = await openPage({ files: FILES, stateFiles: { 'settings.json': damaged } });
  pages.push(b);
  const kept = path.join(b.stateDir, 'settings.json.damaged');
  const notice = 'Your settings could not be read (settings.json is not valid JSON); the defaults ' +
    'are in use. The damaged file is kept as ' + kept + '.';
  await b.page.waitForFunction(() => $('toast').classList.contains('show'));
  assert.equal(await b.page.locator('#toast').textContent(), notice);
  assert.equal(await b.page.evaluate(() => SET.theme), 'auto');
  assert.equal(await readFile(kept, 'utf8'), damaged);
  assert.ok(!(await readdir(b.stateDir)).includes('settings.json'));
  // The next start has nothing to say.
  await b.reload();
  await quiet(b);
  assert.equal(await b.page.evaluate(() => window.__NOTICES__.length), 0);
  assert.equal(await b.page.evaluate(() => $('toast').classList.contains('show')), false);
  assert.deepEqual(b.errors, []);
});
