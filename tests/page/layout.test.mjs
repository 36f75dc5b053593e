// Geometry, stacking and state classes of the application stylesheet that the page scripts rely on.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { openPage, settle, SOURCE_DIR } from './bench.mjs';

// Every id the page scripts reach with $('...'), except the style element appearance.js adds.
const jsDir = path.join(SOURCE_DIR, 'page/js');
const SCRIPT_IDS = [...new Set(readdirSync(jsDir).filter((f) => f.endsWith('.js'))
  .flatMap((f) => [...readFileSync(path.join(jsDir, f), 'utf8').matchAll(/\$\('([\w-]+)'\)/g)].map((m) => m[1])))]
  .filter((id) => id !== 'uvars');

// A tab as the tab bar draws it: name, unsaved dot, close cross.
const TAB = (name) => `<div class="tab"><span class="nm">${name}</span><span class="dot">●</span><span class="x">✕</span></div>`;

describe('chrome geometry at 1240 x 900', () => {
  let b;
  before(async () => { b = await openPage({ bridge: 'none' }); });
  after(() => b.close());

  const reset = () => b.page.evaluate(() => {
    $('tabbar').innerHTML = '';
    document.body.className = '';
    for (const id of ['findbar', 'ctxmenu', 'tabmenu', 'settings']) $(id).classList.add('hidden');
  });

  test('every element the scripts reach by id is in the markup, once', async () => {
    assert.ok(SCRIPT_IDS.length > 40);
    const wrong = await b.page.evaluate((ids) => ids.filter((id) => document.querySelectorAll('#' + id).length !== 1), SCRIPT_IDS);
    assert.deepEqual(wrong, []);
  });

  test('top bar: fixed, 44px, and the working area starts below it', async () => {
    const r = await b.page.evaluate(() => {
      const bar = getComputedStyle($('bar'));
      return {
        pos: bar.position, h: $('bar').getBoundingClientRect().height, font: bar.fontSize,
        mainTop: $('main').getBoundingClientRect().top, mainBottom: $('main').getBoundingClientRect().bottom,
        bodyOverflow: getComputedStyle(document.body).overflow,
        gearRight: Math.round(window.innerWidth - $('gear').getBoundingClientRect().right),
      };
    });
    assert.deepEqual(r, { pos: 'fixed', h: 44, font: '13px', mainTop: 44, mainBottom: 900, bodyOverflow: 'hidden', gearRight: 12 });
  });

  test('chrome in the sans stack, documents in the views in the reading face', async () => {
    const r = await b.page.evaluate(() => {
      const wrap = docView('read').querySelector('.wrap');
      const saved = wrap.innerHTML;
      wrap.innerHTML = '<p>text</p>';
      const font = (el) => getComputedStyle(el).fontFamily;
      // The two stacks as the browser computes them.
      const probe = document.createElement('span');
      document.body.appendChild(probe);
      probe.style.fontFamily = 'var(--serif)';
      const serif = font(probe);
      probe.style.fontFamily = 'var(--sans)';
      const sans = font(probe);
      probe.remove();
      const out = {
        p: font(wrap.firstElementChild) === serif,
        prev: font(docView('prev').querySelector('.wrap')) === serif,
        chrome: ['bar', 'sidebar', 'findbar', 'outline', 'toast', 'ctxmenu', 'settings']
          .filter((id) => font($(id)) !== sans),
      };
      wrap.innerHTML = saved;
      return out;
    });
    assert.deepEqual(r, { p: true, prev: true, chrome: [] });
  });

  test('bar buttons: the special rows win over the general one', async () => {
    const r = await b.page.evaluate(() => {
      const cs = (id) => getComputedStyle($(id));
      const fg = getComputedStyle(document.body).color;
      return {
        sb: [cs('toggle-sb').borderTopStyle, cs('toggle-sb').padding, cs('toggle-sb').fontSize],
        general: [cs('epub').borderTopWidth, cs('epub').padding, cs('epub').borderRadius],
        readOn: cs('btn-read').backgroundColor === fg && cs('btn-read').fontWeight === '600',
        editOff: [cs('btn-edit').borderTopStyle, cs('btn-edit').padding, cs('btn-edit').color === cs('wc').color],
        icons: [cs('gear').padding, cs('toggle-ol').padding],
        save: [cs('save').opacity, cs('save').cursor],
      };
    });
    assert.deepEqual(r, {
      sb: ['none', '4px 8px', '15px'], general: ['1px', '5px 10px', '8px'], readOn: true,
      editOff: ['none', '5px 13px', true], icons: ['5px 9px', '5px 9px'], save: ['0.4', 'default'],
    });
  });

  test('a pressed button moves down; PDF inverts, others take a light tint', async () => {
    const pressed = async (id) => {
      const box = await b.page.locator('#' + id).boundingBox();
      await b.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await b.page.mouse.down();
      const s = await b.page.evaluate((i) => {
        const c = getComputedStyle(document.getElementById(i));
        return { bg: c.backgroundColor, color: c.color, transform: c.transform };
      }, id);
      await b.page.mouse.up();
      return s;
    };
    const colours = await b.page.evaluate(() => {
      const body = getComputedStyle(document.body);
      return { fg: body.color, bg: body.backgroundColor };
    });
    const pdf = await pressed('pdf');
    assert.deepEqual([pdf.bg, pdf.color, pdf.transform], [colours.fg, colours.bg, 'matrix(1, 0, 0, 1, 0, 1)']);
    const epub = await pressed('epub');
    assert.match(epub.bg, /^color\(srgb .* \/ 0\.1\)$/);
    assert.equal(epub.transform, 'matrix(1, 0, 0, 1, 0, 1)');
  });

  test('stacking order: bar < find bar < toast < settings < menus', async () => {
    const z = await b.page.evaluate(() => ['bar', 'findbar', 'toast', 'settings', 'ctxmenu', 'tabmenu']
      .map((id) => Number(getComputedStyle($(id)).zIndex)));
    assert.deepEqual(z, [10, 15, 20, 30, 40, 40]);
  });

  test('overlays open in their place: find bar top right of the content, menus above the settings', async () => {
    await reset();
    const r = await b.page.evaluate(() => {
      for (const id of ['findbar', 'ctxmenu', 'settings']) $(id).classList.remove('hidden');
      Object.assign($('ctxmenu').style, { left: '600px', top: '300px' });
      const c = $('content').getBoundingClientRect();
      const f = $('findbar').getBoundingClientRect();
      const m = $('ctxmenu').getBoundingClientRect();
      const p = document.querySelector('#settings .panel').getBoundingClientRect();
      const top = document.elementFromPoint(m.left + 20, m.top + 20);
      return {
        findTop: f.top - c.top, findRight: c.right - f.right, menuMin: m.width >= 190,
        menuOnTop: $('ctxmenu').contains(top), panelW: p.width,
        panelMaxH: getComputedStyle(document.querySelector('#settings .panel')).maxHeight,
        backdrop: getComputedStyle($('settings')).backgroundColor,
      };
    });
    assert.deepEqual(r, {
      findTop: 8, findRight: 14, menuMin: true, menuOnTop: true, panelW: 760,
      panelMaxH: '828px', backdrop: 'color(srgb 0 0 0 / 0.4)',
    });
    await reset();
  });

  test('tab bar: no space without tabs, one row that scrolls, tabs at most 220px with an ellipsis', async () => {
    await reset();
    const empty = await b.page.evaluate(() => $('tabbar').getBoundingClientRect().height);
    assert.equal(empty, 0);
    const r = await b.page.evaluate((html) => {
      $('tabbar').innerHTML = html;
      const tab = document.querySelector('.tab');
      const nm = tab.querySelector('.nm');
      const box = tab.getBoundingClientRect();
      const inside = (el) => {
        const e = el.getBoundingClientRect();
        return e.width > 0 && e.left >= box.left && e.right <= box.right;
      };
      const bar = $('tabbar');
      const tops = new Set([...bar.children].map((t) => t.getBoundingClientRect().top));
      return {
        w: box.width, cut: nm.scrollWidth > nm.clientWidth, ellipsis: getComputedStyle(nm).textOverflow,
        dot: inside(tab.querySelector('.dot')), x: inside(tab.querySelector('.x')),
        rows: tops.size, scrolls: bar.scrollWidth > bar.clientWidth, h: bar.getBoundingClientRect().height,
      };
    }, TAB('a-very-long-document-name-that-never-fits-in-one-tab.md') + TAB('b.md').repeat(40));
    assert.equal(r.w, 220);
    assert.ok(r.cut);
    assert.equal(r.ellipsis, 'ellipsis');
    assert.ok(r.dot && r.x, 'dot and cross stay visible');
    assert.equal(r.rows, 1);
    assert.ok(r.scrolls);
    assert.ok(r.h > 20 && r.h < 50, `tab bar height ${r.h}`);
    await reset();
  });

  test('state classes: nosb and noout hide the panels; edit view and --split', async () => {
    await reset();
    const r = await b.page.evaluate(() => {
      const shown = (id) => getComputedStyle($(id)).display !== 'none';
      document.body.classList.add('nosb', 'noout');
      const hiddenBoth = [shown('sidebar'), shown('sb-split'), shown('outline')];
      const olMuted = getComputedStyle($('toggle-ol')).color === getComputedStyle($('wc')).color;
      document.body.className = '';
      $('edit').classList.add('on');
      $('read').classList.add('off');
      const ev = $('edit').getBoundingClientRect().width;
      const half = $('ta').getBoundingClientRect().width / ev;
      $('edit').style.setProperty('--split', '30%');
      const third = Math.round(($('ta').getBoundingClientRect().width / ev) * 1000) / 1000;
      const split = $('split').getBoundingClientRect().width;
      const out = { hiddenBoth, olMuted, read: shown('read'), edit: getComputedStyle($('edit')).display, half, third, split };
      $('edit').classList.remove('on');
      $('read').classList.remove('off');
      $('edit').style.removeProperty('--split');
      return out;
    });
    assert.deepEqual(r, { hiddenBoth: [false, false, false], olMuted: true, read: false, edit: 'flex', half: 0.5, third: 0.3, split: 7 });
  });

  test('tree rows: one line cut with an ellipsis, children only under an open folder', async () => {
    const r = await b.page.evaluate(() => {
      const row = (name) => `<div class="row"><span class="tw">▸</span><span class="ic">📄</span><span class="nm">${name}</span></div>`;
      $('tree').innerHTML = `<div class="node dir">${row('folder')}<div class="kids"><div class="node file">${row('kid.md')}</div></div></div>` +
        `<div class="node file">${row('a-file-name-far-too-long-for-the-sidebar-of-two-hundred-pixels.md')}</div>`;
      const nm = $('tree').lastElementChild.querySelector('.nm');
      const r0 = $('tree').lastElementChild.querySelector('.row').getBoundingClientRect();
      const kids = $('tree').querySelector('.kids');
      const closed = getComputedStyle(kids).display;
      $('tree').firstElementChild.classList.add('open');
      const out = {
        cut: nm.scrollWidth > nm.clientWidth, ellipsis: getComputedStyle(nm).textOverflow,
        oneLine: r0.height < 30, inside: r0.right <= $('sidebar').getBoundingClientRect().right,
        closed, open: getComputedStyle(kids).display,
        dirWeight: getComputedStyle($('tree').querySelector('.dir > .row')).fontWeight,
        select: getComputedStyle($('tree')).userSelect,
      };
      $('tree').innerHTML = '';
      return out;
    });
    assert.deepEqual(r, { cut: true, ellipsis: 'ellipsis', oneLine: true, inside: true, closed: 'none', open: 'block', dirWeight: '600', select: 'none' });
  });

  test('a disabled tab menu item is faded and ignores the pointer', async () => {
    await reset();
    const r = await b.page.evaluate(() => {
      const m = $('tabmenu');
      m.classList.remove('hidden');
      Object.assign(m.style, { left: '100px', top: '100px' });
      const item = m.querySelector('[data-tm="reveal"]');
      item.classList.add('disabled');
      let clicked = 0;
      item.addEventListener('click', () => clicked++);
      const box = item.getBoundingClientRect();
      document.elementFromPoint(box.left + 10, box.top + 5).click();
      const s = getComputedStyle(item);
      const out = { opacity: s.opacity, pe: s.pointerEvents, clicked };
      item.classList.remove('disabled');
      m.classList.add('hidden');
      return out;
    });
    assert.deepEqual(r, { opacity: '0.4', pe: 'none', clicked: 0 });
  });

  test('plain-text documents keep their lines and wrap anywhere', async () => {
    const r = await b.page.evaluate(() => {
      const wrap = docView('read').querySelector('.wrap');
      const saved = wrap.innerHTML;
      wrap.innerHTML = '<pre class="plaintext">one\n\ttwo ' + 'x'.repeat(2000) + '</pre>';
      const pre = wrap.firstElementChild;
      const s = getComputedStyle(pre);
      const out = {
        ws: s.whiteSpace, tab: s.tabSize, align: s.textAlign, margin: s.margin, padding: s.padding,
        bg: s.backgroundColor, fits: pre.scrollWidth <= wrap.clientWidth,
        font: s.fontSize === getComputedStyle(document.body).fontSize,
      };
      wrap.innerHTML = saved;
      return out;
    });
    assert.deepEqual(r, { ws: 'pre-wrap', tab: '4', align: 'left', margin: '0px', padding: '0px', bg: 'rgba(0, 0, 0, 0)', fits: true, font: true });
  });
});

test('narrow window: the sidebar and outline keep their widths, the content shrinks', async () => {
  const b = await openPage({ bridge: 'none', viewport: { width: 820, height: 620 } });
  try {
    const r = await b.page.evaluate(() => {
      $('edit').classList.add('on');
      const w = (id) => $(id).getBoundingClientRect().width;
      return { sidebar: w('sidebar'), outline: w('outline'), content: w('content'), prev: w('prev') };
    });
    assert.equal(r.sidebar, 208);
    assert.equal(r.outline, 230);
    assert.equal(r.content, 820 - 208 - 5 - 230);
    assert.ok(r.prev < r.content / 2 + 1);
    await b.page.setViewportSize({ width: 400, height: 620 });
    await settle(b.page);
    const tiny = await b.page.evaluate(() => ({
      sidebar: $('sidebar').getBoundingClientRect().width, content: $('content').getBoundingClientRect().width,
    }));
    assert.deepEqual(tiny, { sidebar: 208, content: 0 });
  } finally {
    await b.close();
  }
});
