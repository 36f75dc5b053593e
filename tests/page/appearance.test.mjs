// Appearance settings: SET, DEFAULTS, FONT_STACKS and applySettings with the uvars element.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './bench.mjs';

const THEME_CLASSES = ['force-light', 'force-dark', 'no-justify', 'no-dropcap'];

const themeClasses = (page) =>
  page.evaluate((names) => names.filter((c) => document.body.classList.contains(c)), THEME_CLASSES);
const uvars = (page) => page.evaluate(() => document.getElementById('uvars').textContent);

describe('with the stored defaults', () => {
  let b;
  before(async () => { b = await openPage(); });
  after(() => b.close());

  test('boot applies them: no theme classes, the uvars rules exactly, no accent rule', async () => {
    assert.deepEqual(await themeClasses(b.page), []);
    assert.equal(await uvars(b.page),
      ':root{--body-size:19px;--body-lh:1.5;--maxw:900px}\n#ta{font-size:14px}');
    assert.equal(await b.page.evaluate(() => SET.accent), '');
  });

  test('uvars is one element, last in the head, and wins over the theme and app stylesheet', async () => {
    const r = await b.page.evaluate(() => {
      applySettings({ ...DEFAULTS, editorSize: 17, width: 700 });
      applySettings({ ...DEFAULTS, editorSize: 18, width: 720 });
      return {
        count: document.querySelectorAll('#uvars').length,
        last: document.head.lastElementChild.id,
        ta: getComputedStyle($('ta')).fontSize,
        maxw: getComputedStyle(docView('read').querySelector('.wrap')).maxWidth,
      };
    });
    assert.deepEqual(r, { count: 1, last: 'uvars', ta: '18px', maxw: '720px' });
  });

  const cases = [
    ['Sans gives the stylesheet\'s sans stack', { bodyFont: 'Sans' }, { has: '--serif:var(--sans)}' }],
    ['an unknown font gives the book\'s own face', { bodyFont: 'Comic' }, { lacks: '--serif' }],
    ['Georgia', { bodyFont: 'Georgia' }, { has: "--serif:Georgia,Cambria,'Times New Roman',serif}" }],
    ['line height 2 is written bare', { lineHeight: 2 }, { has: '--body-lh:2;' }],
    ['fractional sizes keep their shortest form', { bodySize: 19.5, lineHeight: 1.65 }, { has: '--body-size:19.5px;--body-lh:1.65;' }],
    ['an accent adds a second rule', { accent: '#336699' },
      { has: '\n:root,body.force-light,body.force-dark{--quote-rule:#336699}\n#ta{' }],
    ['an empty accent adds none', { accent: '' }, { lacks: '--quote-rule' }],
    ['an accent that would end the rule is ignored', { accent: 'red;}body{display:none' }, { lacks: '--quote-rule' }],
    ['an accent that would open a comment is ignored', { accent: 'red/*' }, { lacks: '--quote-rule', also: '#ta{font-size:14px}' }],
    ['any CSS colour form is an accent', { accent: ' rgb(10 20 30 / 50%) ' }, { has: '{--quote-rule:rgb(10 20 30 / 50%)}' }],
    ['a number that is not one falls back to the default', { bodySize: 'big', editorSize: null }, { has: '--body-size:19px;', also: '#ta{font-size:14px}' }],
    ['justify and drop cap off', { justify: false, dropcap: false }, { classes: ['no-justify', 'no-dropcap'] }],
    ['light', { theme: 'light' }, { classes: ['force-light'] }],
    ['an unknown theme is auto', { theme: 'sepia' }, { classes: [] }],
  ];
  for (const [name, change, want] of cases) {
    test(`applySettings: ${name}`, async () => {
      await b.page.evaluate((c) => applySettings({ ...DEFAULTS, ...c }), change);
      const text = await uvars(b.page);
      if (want.has) assert.ok(text.includes(want.has), text);
      if (want.also) assert.ok(text.includes(want.also), text);
      if (want.lacks) assert.ok(!text.includes(want.lacks), text);
      assert.deepEqual(await themeClasses(b.page), want.classes || []);
    });
  }

  test('dark sets force-dark and removes force-light; auto removes both', async () => {
    const seen = await b.page.evaluate(() => {
      const cls = () => ['force-light', 'force-dark'].filter((c) => document.body.classList.contains(c));
      applySettings({ ...DEFAULTS, theme: 'light' });
      const light = cls();
      applySettings({ ...DEFAULTS, theme: 'dark' });
      const dark = cls();
      const bg = getComputedStyle(document.body).backgroundColor;
      applySettings({ ...DEFAULTS, theme: 'auto' });
      return { light, dark, auto: cls(), bg, autoBg: getComputedStyle(document.body).backgroundColor };
    });
    assert.deepEqual(seen.light, ['force-light']);
    assert.deepEqual(seen.dark, ['force-dark']);
    assert.deepEqual(seen.auto, []);
    assert.notEqual(seen.bg, seen.autoBg, 'the forced dark palette shows');
  });

  test('the accent colours the dividers, also under a forced palette', async () => {
    const r = await b.page.evaluate(() => {
      const accentOf = () => getComputedStyle(document.body).getPropertyValue('--quote-rule').trim();
      applySettings({ ...DEFAULTS, accent: '#336699' });
      const auto = accentOf();
      applySettings({ ...DEFAULTS, accent: '#336699', theme: 'dark' });
      return { auto, dark: accentOf() };
    });
    assert.deepEqual(r, { auto: '#336699', dark: '#336699' });
  });
});

test('stored settings reach the page at boot, key by key over the defaults', async () => {
  const b = await openPage({
    settings: { theme: 'dark', bodyFont: 'Charter', bodySize: 22, lineHeight: 2, width: 1000, justify: false,
      accent: '#336699', editorSize: 16, extra: 'kept' },
  });
  try {
    const r = await b.page.evaluate(() => ({ set: SET, ta: getComputedStyle($('ta')).fontSize }));
    assert.equal(r.set.extra, 'kept');
    assert.equal(r.set.aiModel, 'qwen3:8b');
    assert.equal(r.ta, '16px');
    assert.deepEqual(await themeClasses(b.page), ['force-dark', 'no-justify']);
    assert.equal(await uvars(b.page),
      ":root{--body-size:22px;--body-lh:2;--maxw:1000px;--serif:Charter,'Iowan Old Style','Palatino Linotype',Georgia,serif}\n" +
      ':root,body.force-light,body.force-dark{--quote-rule:#336699}\n#ta{font-size:16px}');
    assert.deepEqual(b.errors, []);
  } finally {
    await b.close();
  }
});
