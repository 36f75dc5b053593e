// Shared page state, toasts and the session patch.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './bench.mjs';

describe('page at load, before boot', () => {
  let b;
  before(async () => { b = await openPage({ bridge: 'none' }); });
  after(() => b.close());

  test('shows the initial chrome', async () => {
    const s = await b.page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
      return {
        sidebarW: box('sidebar').width,
        tabbarH: box('tabbar').height,
        tabbarShown: shown('tabbar'),
        outlineShown: shown('outline'),
        hidden: ['findbar', 'ctxmenu', 'tabmenu', 'settings'].filter((id) => !shown(id)),
        saveDisabled: document.getElementById('save').disabled,
        wc: document.getElementById('wc').textContent,
        fcount: document.getElementById('f-count').textContent,
        readShown: shown('read'),
        editShown: shown('edit'),
        empty: docView('read').querySelector('.wrap .empty').textContent,
        readOn: document.getElementById('btn-read').classList.contains('on'),
        aiValue: document.getElementById('ai').value,
        toast: document.getElementById('toast').textContent,
        treeKids: document.getElementById('tree').children.length,
      };
    });
    assert.deepEqual(s, {
      sidebarW: 208, tabbarH: 0, tabbarShown: false, outlineShown: true,
      hidden: ['findbar', 'ctxmenu', 'tabmenu', 'settings'],
      saveDisabled: true, wc: '', fcount: '', readShown: true, editShown: false,
      empty: 'Select a file from the sidebar.', readOn: true, aiValue: '', toast: '', treeKids: 0,
    });
  });

  test('shared state starts empty and SET is a copy of DEFAULTS', async () => {
    const s = await b.page.evaluate(() => ({
      tabs, active, mode, curSplit, cur: cur(), api: api() === undefined,
      set: SET, same: SET === DEFAULTS, defaults: DEFAULTS,
    }));
    assert.deepEqual(s.tabs, []);
    assert.equal(s.active, -1);
    assert.equal(s.mode, 'read');
    assert.equal(s.curSplit, 50);
    assert.equal(s.cur, null);
    assert.equal(s.api, true);
    assert.deepEqual(s.set, s.defaults);
    assert.equal(s.same, false);
  });

  test('saveSession without a bridge does nothing and raises nothing', async () => {
    await b.page.evaluate(() => saveSession());
    assert.deepEqual(await b.host.calls(), []);
    assert.deepEqual(b.errors, []);
  });
});

describe('session patch', () => {
  let b;
  before(async () => { b = await openPage({ files: { 'a.md': '# A\n', 'b.md': 'b' } }); });
  after(() => b.close());

  // Sets page state, calls saveSession and answers the patch the host received.
  async function patchAfter(setup) {
    const n = (await b.host.callsOf('set_session')).length;
    await b.page.evaluate(setup);
    await b.page.evaluate(() => saveSession());
    const calls = await b.host.waitForCall('set_session', n + 1);
    assert.equal(calls.length, n + 1, 'exactly one set_session per saveSession');
    return calls[n][0];
  }

  test('default layout after boot, with no tab open', async () => {
    const p = await patchAfter(() => {});
    assert.deepEqual(p, { sidebar: false, outline: false, sidebarW: 0, mode: 'read', split: 50, tabs: [], active: -1 });
  });

  const cases = [
    ['sidebar hidden and outline shown', () => {
      document.body.classList.add('nosb');
      document.body.classList.remove('noout');
    }, { sidebar: true, outline: true }],
    ['sidebar dragged to 300px', () => { $('sidebar').style.width = '300px'; }, { sidebarW: 300 }],
    ['fractional width is cut', () => { $('sidebar').style.width = '300.9px'; }, { sidebarW: 300 }],
    ['split and mode', () => { curSplit = 61.25; mode = 'edit'; }, { split: 61.25, mode: 'edit' }],
    ['tab paths in order and the active index', () => {
      tabs = [{ path: '/x/one.md' }, { path: '/x/two.md' }];
      active = 1;
    }, { tabs: ['/x/one.md', '/x/two.md'], active: 1 }],
  ];
  for (const [name, setup, expected] of cases) {
    test(name, async () => {
      await b.page.evaluate(() => {
        document.body.className = 'noout';
        $('sidebar').style.width = '';
        tabs = [];
        active = -1;
        mode = 'read';
        curSplit = 50;
      });
      const p = await patchAfter(setup);
      assert.deepEqual(Object.keys(p), ['sidebar', 'outline', 'sidebarW', 'mode', 'split', 'tabs', 'active']);
      for (const [k, v] of Object.entries(expected)) assert.deepEqual(p[k], v, k);
    });
  }

  test('the host merges the patch into session.json', async () => {
    await patchAfter(() => {
      tabs = [{ path: '/x/one.md' }];
      active = 0;
      document.body.classList.add('nosb');
    });
    const stored = JSON.parse(await b.host.readState('session.json'));
    assert.deepEqual(stored.tabs, ['/x/one.md']);
    assert.equal(stored.active, 0);
    assert.equal(stored.sidebar, true);
    assert.equal(stored.root, b.root);
  });

  test('a bridge that throws or rejects does not break the caller', async () => {
    const r = await b.page.evaluate(async () => {
      const real = window.lumarel;
      const out = [];
      for (const fake of [() => { throw new Error('boom'); }, () => Promise.reject(new Error('no'))]) {
        window.lumarel = { set_session: fake };
        try {
          saveSession();
          out.push('ok');
        } catch {
          out.push('raised');
        }
      }
      await new Promise((res) => setTimeout(res, 50));
      window.lumarel = real;
      return out;
    });
    assert.deepEqual(r, ['ok', 'ok']);
    assert.deepEqual(b.errors, []);
  });

  test('cur() is the active tab record', async () => {
    const r = await b.page.evaluate(() => {
      tabs = [{ path: 'a' }, { path: 'b' }];
      active = 1;
      const one = cur().path;
      active = -1;
      const none = cur();
      return { one, none };
    });
    assert.deepEqual(r, { one: 'b', none: null });
  });
});

describe('toast', () => {
  let b;
  before(async () => {
    b = await openPage();
    // Page timers run on a paused fake clock from here on.
    await b.page.clock.install({ time: 0 });
    await b.page.clock.pauseAt(1000);
  });
  after(() => b.close());

  const shown = () => b.page.evaluate(() => $('toast').classList.contains('show'));

  test('shows markup as text and hides 1400 ms after the call', async () => {
    await b.page.evaluate(() => toast('<b>Saved</b> & <img src=x onerror=alert(1)>'));
    const t = await b.page.evaluate(() => ({ text: $('toast').textContent, kids: $('toast').children.length }));
    assert.deepEqual(t, { text: '<b>Saved</b> & <img src=x onerror=alert(1)>', kids: 0 });
    assert.equal(await shown(), true);
    await b.page.clock.runFor(1399);
    assert.equal(await shown(), true);
    await b.page.clock.runFor(2);
    assert.equal(await shown(), false);
  });

  test('a newer toast keeps its full 1400 ms', async () => {
    await b.page.evaluate(() => toast('first'));
    await b.page.clock.runFor(1000);
    await b.page.evaluate(() => toast('second'));
    await b.page.clock.runFor(1000);
    assert.equal(await shown(), true);
    assert.equal(await b.page.evaluate(() => $('toast').textContent), 'second');
    await b.page.clock.runFor(401);
    assert.equal(await shown(), false);
  });

  test('never takes a click while visible', async () => {
    const r = await b.page.evaluate(() => {
      toast('a message over the view');
      const el = $('toast');
      const rect = el.getBoundingClientRect();
      const under = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
      return { pe: getComputedStyle(el).pointerEvents, hit: under === el || el.contains(under) };
    });
    assert.deepEqual(r, { pe: 'none', hit: false });
    assert.deepEqual(b.dialogs, []);
  });
});
