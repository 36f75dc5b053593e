// The composed page: start-up values that cannot end the script early, and the page's
// Content-Security-Policy (only its own scripts, no inline handlers, no javascript: addresses).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './bench.mjs';

const PERSONA = '</script><script>alert(1)</script>';
const TAB = '/gone/</script><script>alert(2)</script>.md';
const FILE = '<!--<script>notes.md';

describe('hostile start-up values', () => {
  let b;
  before(async () => {
    b = await openPage({
      files: { [FILE]: '# hi\n' },
      settings: { aiPersona: PERSONA, aiTone: '<!--', aiSystem: ']]></script>' },
      session: { tabs: [TAB], active: 0 },
    });
  });
  after(() => b.close());

  test('are written with every < escaped', async () => {
    const html = await (await fetch(b.host.url)).text();
    assert.ok(html.includes('"aiPersona":"\\u003c/script>\\u003cscript>alert(1)\\u003c/script>"'));
    assert.ok(!html.includes('alert(1)</script>'));
    assert.ok(!html.includes('<!--<script>'));
  });

  test('leave the page working and run nothing', async () => {
    const r = await b.page.evaluate(() => ({
      persona: SET.aiPersona, tone: SET.aiTone, system: SET.aiSystem, scripts: document.scripts.length,
      names: [...document.querySelectorAll('#tree .nm')].map((n) => n.textContent),
    }));
    assert.deepEqual(r, { persona: PERSONA, tone: '<!--', system: ']]></script>', scripts: 2, names: [FILE] });
    assert.deepEqual(b.dialogs, []);
    assert.deepEqual(b.errors, []);
    // Boot ran to its end: the unreadable tab dropped out of the session.
    const last = (await b.host.callsOf('set_session')).at(-1)[0];
    assert.deepEqual([last.tabs, last.active], [[], -1]);
  });
});

describe('Content-Security-Policy', () => {
  let b;
  before(async () => { b = await openPage(); });
  after(() => b.close());

  test('is the first element of the head', async () => {
    // As composed: the editor adds its own style elements to the head once it runs.
    const r = await b.page.evaluate(async () => {
      const html = await (await fetch(location.href)).text();
      const m = new DOMParser().parseFromString(html, 'text/html').head.firstElementChild;
      return { equiv: m.getAttribute('http-equiv'), csp: m.getAttribute('content') };
    });
    assert.equal(r.equiv, 'Content-Security-Policy');
    assert.match(r.csp, /^default-src 'none'; script-src 'nonce-[A-Za-z0-9+/=]{24}';/);
    for (const part of ["img-src file: data: http: https:", "font-src data:", "style-src 'unsafe-inline'", "base-uri 'none'"]) {
      assert.ok(r.csp.includes(part), part);
    }
  });

  test('a fresh nonce for every composed page', async () => {
    const nonce = async () => (await (await fetch(b.host.url)).text()).match(/'nonce-([^']+)'/)[1];
    assert.notEqual(await nonce(), await nonce());
  });

  test('blocks inline handlers, javascript: addresses and scripts without the nonce', async () => {
    const ran = await b.page.evaluate(async () => {
      window.__ran = [];
      const wrap = docView('read').querySelector('.wrap');
      wrap.insertAdjacentHTML('beforeend',
        '<img src="data:," onerror="__ran.push(\'handler\')"><a id="jsl" href="javascript:__ran.push(\'link\')">x</a>');
      const s = document.createElement('script');
      s.textContent = "__ran.push('script')";
      document.body.appendChild(s);
      docView('read').getElementById('jsl').click();
      await new Promise((r) => setTimeout(r, 100));
      return window.__ran;
    });
    assert.deepEqual(ran, []);
    const v = await b.violations();
    assert.ok(v.some((x) => x.startsWith('script-src')), v.join('\n'));
    assert.deepEqual(b.dialogs, []);
  });

  test('lets document images from file:, data:, http: and https: through', async () => {
    const blocked = await b.page.evaluate(async () => {
      window.__violations.length = 0;
      const wrap = docView('read').querySelector('.wrap');
      for (const src of ['file:///tmp/x.png', 'data:image/gif;base64,R0lGODlhAQABAAAAACw=', 'http://127.0.0.1:9/x.png', 'https://127.0.0.1:9/x.png']) {
        const img = document.createElement('img');
        img.src = src;
        wrap.appendChild(img);
      }
      await new Promise((r) => setTimeout(r, 200));
      return window.__violations.filter((x) => x.startsWith('img-src'));
    });
    assert.deepEqual(blocked, []);
  });
});
