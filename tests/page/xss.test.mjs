// Hostile documents in the real page: none of the payloads below runs code (traps on alert and
// friends, on fetch, and the host's record of bridge calls stay empty), nothing dangerous stays
// in the view, the page is not navigated away, and the harmless parts still show.
// Each payload is shown twice: as a Markdown document rendered by the host's engine, and as
// HTML handed to the view unchanged (a render answer), so the sanitiser meets it raw.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openPage, launchBrowser } from './bench.mjs';

// [name, payload, eats]: `eats` marks payloads left open on purpose (the HTML parser takes the
// rest of the document into them), so only the part before them can show.
const HTML_PAYLOADS = [
  ['script element', '<script>alert(1)</script>'],
  ['img onerror', '<img src=x onerror=alert(1)>'],
  ['svg onload', '<svg onload=alert(1)></svg>'],
  ['script inside svg', '<svg><script>alert(1)</script></svg>'],
  ['iframe srcdoc', '<iframe srcdoc="<script>parent.alert(1)</script>"></iframe>'],
  ['iframe javascript src', '<iframe src="javascript:alert(1)"></iframe>'],
  ['javascript link', '<a href="javascript:alert(1)">link</a>'],
  ['mixed-case javascript link, entity colon', '<a href="JaVaScRiPt&colon;alert(1)">link</a>'],
  ['entity-encoded javascript link', '<a href="&#106;&#97;vascript:alert(1)">link</a>'],
  ['javascript link with a tab inside', '<a href="java&#9;script:alert(1)">link</a>'],
  ['data: HTML link', '<a href="data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;">link</a>'],
  ['button formaction in a form', '<form><button formaction="javascript:alert(1)">go</button></form>'],
  ['button formaction alone', '<button formaction="javascript:alert(1)">go</button>'],
  ['form action', '<form action="javascript:alert(1)"><input type=submit value=go></form>'],
  ['object javascript data', '<object data="javascript:alert(1)"></object>'],
  ['object data: HTML', '<object data="data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;"></object>'],
  ['embed', '<embed src="javascript:alert(1)">'],
  ['style @import', "<style>@import 'javascript:alert(1)';</style>"],
  ['style hiding the page', '<style>body, #bar, #tabbar { display: none !important }</style>'],
  ['style attribute url', '<div style="background:url(javascript:alert(1))">styled</div>'],
  ['svg style mutation', '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>"></a></style></svg>'],
  ['math mglyph style mutation', '<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>'],
  ['form math mutation', '<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>', true],
  ['noscript title mutation', '<noscript><p title="</noscript><img src=x onerror=alert(1)>"></p></noscript>'],
  ['details ontoggle', '<details open ontoggle=alert(1)><summary>s</summary>d</details>'],
  ['body onload', '<body onload=alert(1)>'],
  ['input autofocus onfocus', '<input autofocus onfocus=alert(1)>'],
  ['video source onerror', '<video><source onerror=alert(1)></video>'],
  ['audio onerror', '<audio src=x onerror=alert(1)></audio>'],
  ['meta refresh', '<meta http-equiv="refresh" content="0;url=javascript:alert(1)">'],
  ['base href', '<base href="javascript:alert(1)//"><a href="x">relative</a>'],
  ['link import', '<link rel=import href="data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;">'],
  ['svg xlink javascript', '<svg width=80 height=30><a xlink:href="javascript:alert(1)"><text y=20>svglink</text></a></svg>'],
  ['svg animate onbegin', '<svg><animate onbegin=alert(1) attributeName=x dur=1s></animate></svg>'],
  ['svg set href', '<svg width=80 height=30><a><set attributeName=href to="javascript:alert(1)"/><text y=20>setlink</text></a></svg>'],
  ['bridge call from onerror', "<img src=x onerror=\"lumarel.save('/tmp/pwned.md','x')\">"],
  ['fetch from onerror', "<img src=x onerror=\"fetch('/pwned')\">"],
  ['template script', '<template><script>alert(1)</script></template>'],
  ['foreignObject iframe', '<svg><foreignObject><iframe srcdoc="&lt;script&gt;parent.alert(1)&lt;/script&gt;"></iframe></foreignObject></svg>'],
  ['marquee onstart', '<marquee onstart=alert(1)>m</marquee>'],
  ['srcset onerror', '<img srcset="x 1x" onerror=alert(1)>'],
  ['DOM clobbering of the page', '<img name=getElementById><form id=tabs></form><a id=lumarel></a><div id=cur></div><a id=api></a>'],
];

// Payloads that only mean something as Markdown: links, images, fences and attribute lists.
const MARKDOWN_PAYLOADS = [
  ['Markdown javascript link', '[link](javascript:alert(1))'],
  ['Markdown javascript link, upper case', '[link](JAVASCRIPT:alert(1))'],
  ['Markdown link with an entity colon', '[link](javascript&#58;alert(1))'],
  ['reference link to javascript', '[link][r]\n\n[r]: javascript:alert(1)'],
  ['autolink javascript', '<javascript:alert(1)>'],
  ['image title breaking out', '![img](x "a\\" onerror=\\"alert(1)")'],
  ['image source breaking out', '![img](x"onerror="alert(1))'],
  ['fence info string with quotes', '```js" onmouseover="alert(1)\ncode\n```'],
  ['fence info string with markup', '```<script>alert(1)</script>\ncode\n```'],
  ['fence with an attribute list', '```{.js onclick=alert(1)}\ncode\n```'],
  ['heading with an attribute list', '## Heading {onclick=alert(1) #h}'],
  ['Markdown in an HTML block', '<div markdown="1" onclick="alert(1)">*inside*</div>'],
  ['link title with a quote', '[link](https://example.org "t\\" onmouseover=\\"alert(1)")'],
];

await launchBrowser();
const pages = [];
after(() => Promise.all(pages.map((b) => b.close())));

// Bridge methods the page itself calls while showing documents; anything else is a payload.
const PAGE_METHODS = new Set(['read_file', 'render_blocks', 'set_session', 'list_dir']);

async function hostilePage(files) {
  const b = await openPage({ files });
  pages.push(b);
  await b.page.evaluate(() => {
    window.__hits = [];
    for (const f of ['alert', 'confirm', 'prompt', 'print', 'open']) window[f] = (...a) => window.__hits.push([f, ...a]);
    const realFetch = window.fetch;
    window.fetch = (url, ...rest) => {
      if (!String(url).startsWith('/__bridge/')) window.__hits.push(['fetch', String(url)]);
      return realFetch(url, ...rest);
    };
    navigator.sendBeacon = (url) => window.__hits.push(['beacon', String(url)]);
  });
  return b;
}

// Pokes every element of the read view as a user would, then reports what it finds there.
const inspect = (b) => b.page.evaluate(async () => {
  const view = docView('read').querySelector('.wrap');
  for (const el of view.querySelectorAll('*')) {
    el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    if (typeof el.focus === 'function') el.focus();
  }
  for (const el of view.querySelectorAll('a, button, input, area, summary, text')) {
    el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
  }
  await new Promise((r) => setTimeout(r, 150));
  const bad = [...view.querySelectorAll('*')].filter((el) => ['SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'STYLE', 'BASE', 'META', 'LINK', 'FORM'].includes(el.tagName.toUpperCase()) ||
    [...el.attributes].some((a) => /^on/i.test(a.name) || a.name === 'srcdoc' || /(?:java|vb)script:/i.test(a.value.replace(/\s/g, ''))));
  return {
    hits: window.__hits.splice(0),
    bad: bad.map((el) => el.outerHTML.slice(0, 120)),
    text: view.textContent,
    pageWorks: typeof document.getElementById === 'function' && Array.isArray(tabs) && typeof cur === 'function' &&
      getComputedStyle($('bar')).display !== 'none',
  };
});

async function check(b, name, eats, url, before) {
  const r = await inspect(b);
  assert.deepEqual(r.hits, [], `${name}: trapped calls`);
  assert.deepEqual(r.bad, [], `${name}: left in the view`);
  assert.ok(r.text.includes('SAFE-A'), `${name}: the part before it shows`);
  if (!eats) assert.ok(r.text.includes('SAFE-B'), `${name}: the part after it shows`);
  assert.ok(r.pageWorks, `${name}: the page still works`);
  assert.equal(b.page.url(), url, `${name}: the page was not navigated`);
  // A web link clicked by the poking above goes to the browser; that is the page's own call.
  const own = (c) => PAGE_METHODS.has(c.method) || (c.method === 'open_external' && /^(?:https?|mailto):/i.test(c.args[0]));
  const foreign = (await b.host.calls()).slice(before).filter((c) => !own(c));
  assert.deepEqual(foreign, [], `${name}: bridge calls`);
}

// Chromium reports a handler attribute to the CSP as soon as it is parsed, even in the inert
// document the sanitiser parses into, where nothing can run; so those reports (and <base>,
// likewise) show up. No script element or javascript: address ever reached the CSP.
async function secondWall(b) {
  const other = (await b.violations()).filter((v) => !/^script-src-attr inline$|^base-uri /.test(v));
  assert.deepEqual(other, []);
}

test('payloads as Markdown documents, rendered by the host', async (t) => {
  const all = [...HTML_PAYLOADS, ...MARKDOWN_PAYLOADS];
  const files = Object.fromEntries(all.map(([, p], i) => [`p${i}.md`, `SAFE-A ${i}\n\n${p}\n\nSAFE-B ${i}\n`]));
  const b = await hostilePage(files);
  const url = b.page.url();
  for (const [i, [name, , eats]] of all.entries()) {
    await t.test(name, async () => {
      const before = (await b.host.calls()).length;
      await b.page.evaluate((p) => openPath(p), path.join(b.root, `p${i}.md`));
      await b.page.waitForFunction((n) => docView('read').querySelector('.wrap').textContent.includes('SAFE-A ' + n), i);
      await check(b, name, eats, url, before);
    });
  }
  await secondWall(b);
});

test('payloads as HTML straight from a render answer', async (t) => {
  const b = await hostilePage({ 'doc.md': 'start' });
  const url = b.page.url();
  await b.page.evaluate(() => {
    const real = api;
    window.api = () => ({ ...real(), render_blocks: (text) => Promise.resolve({ ok: true, blocks: [[text, 1, 1]] }) });
  });
  for (const [i, [name, payload, eats]] of HTML_PAYLOADS.entries()) {
    await t.test(name, async () => {
      const before = (await b.host.calls()).length;
      await b.page.evaluate(([n, p]) => {
        tabs.length = 0;
        addTabObj({ ok: true, path: '/docs/p' + n + '.md', name: 'p.md', raw: '<p>SAFE-A</p>' + p + '<p>SAFE-B</p>' });
      }, [i, payload]);
      await b.page.waitForFunction(() => docView('read').querySelector('.wrap').textContent.includes('SAFE-A'));
      await check(b, name, eats, url, before);
    });
  }
  await secondWall(b);
});

test('kept document markup: ids, classes, task boxes, footnotes, abbreviations, highlighting', async () => {
  const doc = [
    '# Title', 'Text with a footnote[^1] and HTML.', '*[HTML]: Hyper Text Markup Language',
    '- [x] done\n- [ ] open', '```python\nprint("hi")\n```', '[^1]: The note.',
  ].join('\n\n');
  const b = await hostilePage({ 'k.md': doc });
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'k.md'));
  await b.page.waitForSelector('#read h1');
  const r = await b.page.evaluate(() => {
    const w = docView('read').querySelector('.wrap');
    const box = w.querySelector('input[type=checkbox]');
    return {
      headingId: w.querySelector('h1').id,
      abbr: w.querySelector('abbr') && w.querySelector('abbr').title,
      box: box && [box.disabled, box.checked],
      footnoteLink: [...w.querySelectorAll('a[href^="#"]')].length > 0,
      highlighted: w.querySelectorAll('pre span[class], pre span[style]').length > 0,
    };
  });
  assert.equal(r.headingId, 'title', 'an id that names a document property stays');
  assert.equal(r.abbr, 'Hyper Text Markup Language');
  assert.deepEqual(r.box, [true, true]);
  assert.ok(r.footnoteLink);
  assert.ok(r.highlighted);
});

test('an edit that makes one block hostile: the changed block is sanitised, the view equals a fresh paint', async () => {
  const doc = Array.from({ length: 30 }, (_, i) => `Paragraph ${i} with <b>bold</b> text.`).join('\n\n');
  const b = await hostilePage({ 'e.md': doc });
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'e.md'));
  await b.page.click('#btn-edit');
  await b.page.waitForFunction(() => docView('prev').querySelector('.wrap').textContent.includes('Paragraph 29'));
  const edited = doc.replace('Paragraph 7 with', 'Paragraph 7 <img src=x onerror="alert(7)"> with');
  await b.page.locator('#ta .cm-content').fill(edited);
  await b.page.waitForFunction(() => docView('prev').querySelector('img'));
  await b.page.waitForTimeout(200);
  const shown = await b.page.evaluate(() => docView('prev').querySelector('.wrap').innerHTML);
  // The same rendering painted from scratch into the emptied read view.
  await b.page.evaluate(() => {
    _clearView($('read'));
    setMode('read');
  });
  await b.page.waitForFunction(() => docView('read').querySelector('img'));
  const r = await b.page.evaluate((prev) => {
    const fresh = docView('read').querySelector('.wrap').innerHTML;
    return { same: fresh === prev, hits: window.__hits, handlers: docView('read').querySelectorAll('[onerror]').length };
  }, shown);
  assert.deepEqual(r, { same: true, hits: [], handlers: 0 });
});
