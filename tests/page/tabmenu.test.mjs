// The tab menu, saving and the export buttons, in Chromium against the test host.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { openPage, settle, launchBrowser, SOURCE_DIR } from './bench.mjs';

// The shared browser is started at the top level, so it lives for every test of this file.
await launchBrowser();

const FILES = { 'a.md': 'Alpha text\n', 'b.md': 'Bravo text\n', 'c.md': 'Charlie text\n', 'd.md': 'Delta text\n' };

const open = [];
after(async () => Promise.all(open.map((b) => b.close())));

// A page with the given documents open in tabs (in order), the last one active.
async function pageWith(names, options = {}) {
  const b = await openPage({ files: FILES, ...options });
  open.push(b);
  for (const n of names) await b.page.evaluate((p) => openPath(p), path.join(b.root, n));
  await settle(b.page);
  return b;
}

const state = (b) => b.page.evaluate(() => ({
  names: tabs.map((t) => t.name),
  dirty: tabs.map((t) => t.dirty),
  active,
  saveDisabled: $('save').disabled,
  dots: [...document.querySelectorAll('#tabbar .tab')].map((el) => !!el.querySelector('.dot')),
  menuHidden: $('tabmenu').classList.contains('hidden'),
}));

// Types into the editor of the active tab, as the user does.
async function type(b, text) {
  await b.page.click('#btn-edit');
  await b.page.locator('#ta .cm-content').fill(text);
}

// Makes tab i dirty with `text` (switching to it, typing, and switching back to `back`).
async function makeDirty(b, i, text, back) {
  await b.page.evaluate((k) => setActive(k), i);
  await type(b, text);
  if (back !== undefined) await b.page.evaluate((k) => setActive(k), back);
}

async function rightClickTab(b, i) {
  await b.page.keyboard.press('Escape');
  await b.page.locator('#tabbar .tab').nth(i).click({ button: 'right' });
}

async function menuEntry(b, tm) {
  await b.page.locator(`#tabmenu [data-tm="${tm}"]`).click({ force: true });
}

async function waitToast(b, text) {
  await b.page.waitForFunction((t) => $('toast').textContent === t, text, { timeout: 10000 });
}

// Confirmation dialogs answer yes and are recorded.
async function acceptConfirms(b) {
  await b.page.evaluate(() => {
    window.__confirms = [];
    window.confirm = (m) => (window.__confirms.push(m), true);
  });
}

test('saving a clean tab writes nothing and shows no toast', async () => {
  const b = await pageWith(['a.md', 'b.md']);
  await b.page.evaluate(() => save());
  await b.page.keyboard.press('Control+s');
  await rightClickTab(b, 0);
  await menuEntry(b, 'save');
  await settle(b.page);
  assert.deepEqual(await b.host.callsOf('save'), []);
  assert.equal(await b.page.evaluate(() => $('toast').textContent), '');
  assert.equal((await state(b)).active, 0, 'the menu entry makes the tab active');
});

test('Ctrl+S writes the text, marks the tab clean and disables the button', async () => {
  const b = await pageWith(['a.md']);
  await type(b, 'Alpha edited\n');
  assert.equal((await state(b)).saveDisabled, false);
  await b.page.keyboard.press('Control+s');
  await waitToast(b, 'Saved');
  const s = await state(b);
  assert.deepEqual([s.dirty, s.dots, s.saveDisabled], [[false], [false], true]);
  assert.equal(await readFile(path.join(b.root, 'a.md'), 'utf8'), 'Alpha edited\n');
});

test('typing during a slow save leaves the tab dirty; saves of one tab stay in order', async () => {
  const b = await pageWith(['a.md']);
  await type(b, 'first\n');
  await b.host.delay('save', 700);
  await b.page.click('#save');
  await b.host.waitForCall('save');
  await type(b, 'second\n');
  await waitToast(b, 'Saved');
  let s = await state(b);
  assert.deepEqual([s.dirty, s.dots, s.saveDisabled], [[true], [true], false]);
  assert.equal(await readFile(path.join(b.root, 'a.md'), 'utf8'), 'first\n');
  await b.page.click('#save');
  await b.host.waitForCall('save', 2);
  await b.page.waitForFunction(() => !tabs[0].dirty, null, { timeout: 5000 });
  assert.equal(await readFile(path.join(b.root, 'a.md'), 'utf8'), 'second\n');
});

test('switching tabs during a save marks the saved tab clean, not the active one', async () => {
  const b = await pageWith(['a.md', 'b.md']);
  await makeDirty(b, 1, 'Bravo dirty\n');
  await makeDirty(b, 0, 'Alpha dirty\n');
  await b.host.delay('save', 600);
  await b.page.click('#save');
  await b.host.waitForCall('save');
  await b.page.evaluate(() => setActive(1));
  await waitToast(b, 'Saved');
  const s = await state(b);
  assert.deepEqual(s.dirty, [false, true]);
  assert.equal(s.active, 1);
  assert.equal(s.saveDisabled, false, 'the active tab is still dirty');
});

test('a failed save says why and keeps the tab dirty', async () => {
  const b = await pageWith(['a.md']);
  await type(b, 'edited\n');
  await b.page.evaluate((p) => { tabs[0].path = p; }, path.join(b.root, 'no-such-folder', 'a.md'));
  await b.page.click('#save');
  await b.page.waitForFunction(() => $('toast').textContent.startsWith('Save failed: '), null, { timeout: 5000 });
  assert.ok((await b.page.evaluate(() => $('toast').textContent)).length > 'Save failed: '.length);
  assert.deepEqual((await state(b)).dirty, [true]);
});

test('"Close others" asks with the count and the word "files", leaving the tab active', async () => {
  const b = await pageWith(['a.md', 'b.md', 'c.md', 'd.md']);
  await makeDirty(b, 0, 'A dirty\n', 2);
  await makeDirty(b, 3, 'D dirty\n', 2);
  await acceptConfirms(b);
  await rightClickTab(b, 1);
  await menuEntry(b, 'others');
  const s = await state(b);
  assert.deepEqual(await b.page.evaluate(() => window.__confirms), ['Discard unsaved changes to 2 files?']);
  assert.deepEqual([s.names, s.active, s.menuHidden], [['b.md'], 0, true]);
});

test('one dirty tab closed from the menu asks with the count form', async () => {
  const b = await pageWith(['a.md', 'b.md']);
  await makeDirty(b, 0, 'A dirty\n', 1);
  await acceptConfirms(b);
  await rightClickTab(b, 0);
  await menuEntry(b, 'close');
  assert.deepEqual(await b.page.evaluate(() => window.__confirms), ['Discard unsaved changes to 1 file?']);
  assert.deepEqual((await state(b)).names, ['b.md']);
});

test('close entries: to the right, to the left, all', async () => {
  const b = await pageWith(['a.md', 'b.md', 'c.md', 'd.md']);
  await rightClickTab(b, 2);
  await menuEntry(b, 'right');
  assert.deepEqual((await state(b)).names, ['a.md', 'b.md', 'c.md']);
  await rightClickTab(b, 1);
  await menuEntry(b, 'left');
  assert.deepEqual((await state(b)).names, ['b.md', 'c.md']);
  await rightClickTab(b, 0);
  await menuEntry(b, 'all');
  const s = await state(b);
  assert.deepEqual([s.names, s.active, s.saveDisabled], [[], -1, true]);
});

test('entries are disabled by position and a click on one runs nothing', async () => {
  const b = await pageWith(['a.md']);
  const disabled = () => b.page.evaluate(() =>
    [...document.querySelectorAll('#tabmenu .ci.disabled')].map((el) => el.dataset.tm));
  await rightClickTab(b, 0);
  assert.deepEqual(await disabled(), ['others', 'right', 'left']);
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'b.md'));
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'c.md'));
  await rightClickTab(b, 0);
  assert.deepEqual(await disabled(), ['left']);
  await rightClickTab(b, 2);
  assert.deepEqual(await disabled(), ['right']);
  await menuEntry(b, 'right');
  const s = await state(b);
  assert.deepEqual([s.names, s.menuHidden], [['a.md', 'b.md', 'c.md'], true]);
  await rightClickTab(b, 1);
  assert.deepEqual(await disabled(), []);
});

test('the menu hides on a click elsewhere, on Escape and when the window loses the focus', async () => {
  const b = await pageWith(['a.md', 'b.md']);
  const hidden = async () => (await state(b)).menuHidden;
  assert.equal(await hidden(), true, 'hidden at start');
  await rightClickTab(b, 0);
  assert.equal(await hidden(), false);
  await b.page.mouse.click(600, 500);
  assert.equal(await hidden(), true);
  await rightClickTab(b, 0);
  await b.page.keyboard.press('Escape');
  assert.equal(await hidden(), true);
  await rightClickTab(b, 0);
  await b.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await hidden(), true);
});

test('"Save As…" renames the tab, keeps it clean and leaves the old file', async () => {
  const b = await pageWith(['a.md', 'b.md']);
  await makeDirty(b, 0, 'Alpha as new\n', 1);
  const target = path.join(b.root, 'renamed.md');
  await b.host.dialog({ answer: 'path', path: target });
  await rightClickTab(b, 0);
  await menuEntry(b, 'saveas');
  await waitToast(b, 'Saved as renamed.md');
  const s = await state(b);
  assert.deepEqual([s.names, s.dirty, s.dots, s.active], [['renamed.md', 'b.md'], [false, false], [false, false], 1]);
  assert.equal(await b.page.evaluate(() => tabs[0].path), target);
  assert.equal(await readFile(target, 'utf8'), 'Alpha as new\n');
  assert.equal(await readFile(path.join(b.root, 'a.md'), 'utf8'), 'Alpha text\n');

  // Cancelled: nothing visible happens.
  await b.page.evaluate(() => { $('toast').textContent = ''; });
  await b.host.dialog({ answer: 'cancel' });
  await rightClickTab(b, 1);
  await menuEntry(b, 'saveas');
  await b.host.waitForCall('save_as', 2);
  await settle(b.page);
  assert.equal(await b.page.evaluate(() => $('toast').textContent), '');
  assert.deepEqual((await state(b)).names, ['renamed.md', 'b.md']);
});

test('"Copy full path" copies, and says so when the clipboard refuses', async () => {
  const b = await pageWith(['a.md']);
  await b.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: b.host.url });
  await rightClickTab(b, 0);
  await menuEntry(b, 'copypath');
  await waitToast(b, 'Path copied');
  assert.equal(await b.page.evaluate(() => navigator.clipboard.readText()), path.join(b.root, 'a.md'));

  await b.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
    document.execCommand = () => false;
  });
  await rightClickTab(b, 0);
  await menuEntry(b, 'copypath');
  await waitToast(b, 'Copy failed');
});

test('"Open containing folder" asks the host to reveal the file', async () => {
  const b = await pageWith(['a.md']);
  await rightClickTab(b, 0);
  await menuEntry(b, 'reveal');
  await b.host.waitForCall('reveal');
  assert.deepEqual(await b.host.callsOf('reveal'), [[path.join(b.root, 'a.md')]]);
});

test('the menu opened at the bottom right corner stays inside the window, 8px from the edges', async () => {
  const b = await pageWith(['a.md', 'b.md'], { viewport: { width: 900, height: 600 } });
  const box = await b.page.evaluate(() => {
    const tab = document.querySelector('#tabbar .tab');
    tab.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 898, clientY: 598 }));
    const r = $('tabmenu').getBoundingClientRect();
    return { right: r.right, bottom: r.bottom, w: innerWidth, h: innerHeight };
  });
  assert.ok(Math.abs(box.right - (box.w - 8)) < 1, JSON.stringify(box));
  assert.ok(Math.abs(box.bottom - (box.h - 8)) < 1, JSON.stringify(box));
  const topLeft = await b.page.evaluate(() => {
    const tab = document.querySelector('#tabbar .tab');
    tab.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 0, clientY: 0 }));
    const r = $('tabmenu').getBoundingClientRect();
    return [r.left, r.top];
  });
  assert.deepEqual(topLeft, [6, 6]);
});

test('export buttons send the unsaved text and report the outcome', async () => {
  const b = await pageWith(['a.md']);
  await type(b, '# Edited\n\nNot yet saved.\n');
  await b.host.delay('export_html', 400);
  await b.page.click('#html');
  await waitToast(b, 'Exporting HTML…');
  await waitToast(b, 'HTML page saved');
  // the third argument holds the page's diagram drawings: none in this document
  assert.deepEqual(await b.host.callsOf('export_html'), [[path.join(b.root, 'a.md'), '# Edited\n\nNot yet saved.\n', {}]]);
  assert.ok(existsSync(path.join(b.root, 'a.html')));

  await b.page.click('#epub');
  await waitToast(b, 'EPUB saved');
  const check = spawnSync('java', ['-jar', '/usr/share/java/epubcheck.jar', path.join(b.root, 'a.epub')], { encoding: 'utf8' });
  assert.match(check.stdout + check.stderr, /No errors or warnings detected/);

  await b.host.failNextOpen('no application for this file');
  await b.page.click('#html');
  await waitToast(b, 'HTML failed: no application for this file');
  assert.equal((await state(b)).dirty[0], true, 'exports do not save');
});

test('the exported HTML page loads nothing from the network and shows its relative image', async () => {
  const pic = await readFile(path.join(SOURCE_DIR, 'tests/unit/export/fixtures/pic.png'));
  const b = await pageWith([], { files: { ...FILES, 'notes/page.md': 'Opening words.\n\n![pic](images/pic.png)\n', 'notes/images/pic.png': pic } });
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'notes/page.md'));
  await b.page.click('#html');
  await waitToast(b, 'HTML page saved');

  const context = await (await launchBrowser()).newContext();
  open.push({ close: () => context.close() });
  await context.setOffline(true);
  const requests = [];
  await context.route('**/*', (route) => (route.request().url().startsWith('file:') ? route.continue() : route.abort()));
  const view = await context.newPage();
  view.on('request', (r) => requests.push(r.url()));
  await view.goto(pathToFileURL(path.join(b.root, 'notes/page.html')).href);
  await view.waitForLoadState('load');
  const seen = await view.evaluate(async () => {
    await document.fonts.ready;
    const img = document.querySelector('img');
    return {
      image: img.complete && img.naturalWidth,
      fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
      dropcap: document.querySelector('main.wrap > p').className,
      serif: getComputedStyle(document.querySelector('p')).fontFamily,
    };
  });
  assert.deepEqual(requests.filter((u) => !u.startsWith('file:') && !u.startsWith('data:')), []);
  assert.equal(seen.image, 48, 'the picture beside the document loads');
  assert.ok(seen.fonts.some((f) => /Vollkorn/.test(f)), 'the embedded face is used: ' + seen.fonts);
  assert.equal(seen.dropcap, 'dropcap');
});

test('the PDF button prints through the headless browser', async () => {
  const b = await pageWith(['a.md']);
  await b.page.click('#pdf');
  await waitToast(b, 'Exporting PDF…');
  await b.page.waitForFunction(() => /^PDF (saved|failed: )/.test($('toast').textContent), null, { timeout: 90000 });
  assert.equal(await b.page.evaluate(() => $('toast').textContent), 'PDF saved');
  assert.ok(existsSync(path.join(b.root, 'a.pdf')));
});

test('without an open tab the buttons do nothing', async () => {
  const b = await pageWith([]);
  for (const id of ['#pdf', '#epub', '#html', '#save']) await b.page.click(id, { force: true });
  await settle(b.page);
  const calls = (await b.host.calls()).map((c) => c.method).filter((m) => /^(export_|save)/.test(m));
  assert.deepEqual(calls, []);
  assert.equal(await b.page.evaluate(() => $('toast').textContent), '');
});
