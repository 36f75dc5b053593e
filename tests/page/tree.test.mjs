// The sidebar tree in Chromium against the test host: order, lazy folders, names as text,
// the mark of the active file, another folder, a new file and the open dialog.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { openPage, settle, launchBrowser } from './bench.mjs';

const FILES = {
  'b.md': 'b', 'A.md': 'a', 'z.txt': 'z', 'picture.png': 'not a document',
  'sub/inner.md': 'inner', 'sub/deeper/x.md': 'x', 'sub2/notes.md': 'two', 'sub1/notes.md': 'one',
  'empty/readme.bin': 'nothing to show',
};

await launchBrowser();
const pages = [];
after(() => Promise.all(pages.map((b) => b.close())));

async function open(options = {}) {
  const b = await openPage({ files: FILES, ...options });
  pages.push(b);
  return b;
}

// The visible tree: one entry per shown row, indented by depth, with twisty and state marks.
const shown = (b) => b.page.evaluate(() => {
  const out = [];
  const walk = (box, depth) => {
    for (const node of box.children) {
      const row = node.querySelector(':scope > .row');
      const tw = row.querySelector('.tw').textContent;
      out.push(' '.repeat(depth * 2) + (tw ? tw + ' ' : '') + row.querySelector('.ic').textContent + ' ' +
        row.querySelector('.nm').textContent + (row.classList.contains('active') ? ' *' : ''));
      if (node.classList.contains('open')) walk(node.querySelector(':scope > .kids'), depth + 1);
    }
  };
  walk($('tree'), 0);
  return out;
});

const folderRow = (b, name) => b.page.locator('#tree .node.dir > .row', { has: b.page.locator(`.nm:text-is("${name}")`) }).first();
const fileRow = (b, rel) => b.page.locator(`#tree .row[data-path="${path.join(b.root, rel)}"]`);

test('the root level in the host\'s order, folders closed, names and icons', async () => {
  const b = await open();
  const payload = await b.host.call('tree');
  assert.deepEqual(await shown(b), payload.tree.map((n) => (n.type === 'dir' ? (n.haskids ? '▸ 📁 ' : '📁 ') : '📄 ') + n.name));
  assert.equal(await b.page.locator('#root-name').textContent(), payload.name);
  const shape = await b.page.evaluate(() => {
    const dir = document.querySelector('#tree .node.dir');
    const file = document.querySelector('#tree .node.file');
    return {
      dir: [dir.className, dir.dataset.loaded, [...dir.children].map((c) => c.className).join(' '), dir.querySelector('.row').hasAttribute('data-path')],
      file: [file.className, [...file.children].map((c) => c.className).join(' '), [...file.querySelector('.row').children].map((c) => c.className).join(' ')],
    };
  });
  assert.deepEqual(shape, { dir: ['node dir', '0', 'row kids', false], file: ['node file', 'row', 'tw ic nm'] });
});

describe('folders', () => {
  test('two quick clicks ask once; closing and opening again asks nothing', async () => {
    const b = await open();
    await b.host.delay('list_dir', 400);
    const row = folderRow(b, 'sub');
    await row.click();
    await row.click();
    await row.click();
    await b.page.waitForFunction(() => document.querySelectorAll('#tree .kids .node').length > 0);
    await settle(b.page);
    assert.equal((await b.host.callsOf('list_dir')).length, 1);
    assert.deepEqual((await shown(b)).filter((l) => l.startsWith(' ') || l.includes('sub')).slice(0, 4),
      ['▾ 📁 sub', '  ▸ 📁 deeper', '  📄 inner.md', '▸ 📁 sub1']);
    await row.click();
    assert.ok((await shown(b)).includes('▸ 📁 sub'));
    await row.click();
    assert.ok((await shown(b)).includes('  📄 inner.md'));
    assert.equal((await b.host.callsOf('list_dir')).length, 1);
    assert.deepEqual((await b.host.callsOf('list_dir'))[0], [path.join(b.root, 'sub')]);
  });

  test('a folder with nothing to show: no twisty, no call, its class still toggles', async () => {
    const b = await open();
    const row = folderRow(b, 'empty');
    assert.equal(await row.locator('.tw').textContent(), '');
    await row.click();
    await settle(b.page);
    assert.equal(await b.page.evaluate(() => document.querySelector('#tree .node.dir.open .nm').textContent), 'empty');
    assert.equal(await row.locator('.tw').textContent(), '');
    assert.deepEqual(await b.host.callsOf('list_dir'), []);
  });

  test('a folder that cannot be listed stays empty and is not asked again', async () => {
    const b = await open();
    await rm(path.join(b.root, 'sub'), { recursive: true });
    const row = folderRow(b, 'sub');
    await row.click();
    await b.host.waitForCall('list_dir', 1);
    await row.click();
    await row.click();
    await settle(b.page);
    assert.equal((await b.host.callsOf('list_dir')).length, 1);
    assert.equal(await b.page.locator('#tree .kids .node').count(), 0);
    assert.deepEqual(b.errors, []);
  });
});

test('file and folder names with markup characters show literally', async () => {
  const odd = "<b>bold<b> & '<i>x'.md";
  const b = await open({ files: { [odd]: 'odd', '<em>f&amp;/in.md': 'in' } });
  assert.deepEqual(await shown(b), ['▸ 📁 <em>f&amp;', '📄 ' + odd]);
  assert.equal(await b.page.locator('#tree b, #tree i, #tree em').count(), 0);
  await fileRow(b, odd).click();
  await b.page.waitForFunction(() => tabs.length === 1);
  assert.ok((await shown(b)).includes('📄 ' + odd + ' *'));
});

describe('the mark of the active file', () => {
  test('two files of the same name: only the one of the active tab', async () => {
    const b = await open();
    await folderRow(b, 'sub1').click();
    await folderRow(b, 'sub2').click();
    await b.page.waitForFunction(() => document.querySelectorAll('#tree .kids .node').length === 2);
    await fileRow(b, 'sub2/notes.md').click();
    await b.page.waitForFunction(() => tabs.length === 1);
    const marked = () => b.page.evaluate(() => [...document.querySelectorAll('#tree .row.active')].map((r) => r.getAttribute('data-path')));
    assert.deepEqual(await marked(), [path.join(b.root, 'sub2/notes.md')]);
    await fileRow(b, 'sub1/notes.md').click();
    await b.page.waitForFunction(() => tabs.length === 2);
    assert.deepEqual(await marked(), [path.join(b.root, 'sub1/notes.md')]);
    await b.page.locator('#tabbar .tab').nth(0).click();
    assert.deepEqual(await marked(), [path.join(b.root, 'sub2/notes.md')]);
    await b.page.evaluate(() => closeTabs([0, 1]));
    assert.deepEqual(await marked(), []);
  });

  test('a file opened before its folder is marked when the children arrive', async () => {
    const b = await open();
    await b.page.evaluate((p) => openPath(p), path.join(b.root, 'sub/inner.md'));
    await folderRow(b, 'sub').click();
    await b.page.waitForSelector('#tree .row.active');
    assert.ok((await shown(b)).includes('  📄 inner.md *'));
  });
});

describe('another folder', () => {
  for (const how of ['#openf', '#root-name']) {
    test(`${how} opens the folder dialog; the tree follows, the tabs stay`, async () => {
      const b = await open();
      const other = path.join(b.host.base, '<R&D>');
      await mkdir(path.join(other, 'inside'), { recursive: true });
      await writeFile(path.join(other, 'new root.md'), 'x');
      await folderRow(b, 'sub').click();
      await fileRow(b, 'b.md').click();
      await b.page.waitForFunction(() => tabs.length === 1);
      await b.page.click('#btn-edit');
      await b.page.locator('#ta .cm-content').fill('unsaved change');
      await b.host.dialog({ answer: 'cancel' });
      await b.page.click(how);
      await b.page.waitForTimeout(200);
      assert.ok((await shown(b)).includes('▾ 📁 sub'), 'a cancelled dialog changes nothing');
      await b.host.dialog({ answer: 'path', path: other });
      await b.page.click(how);
      await b.page.waitForFunction(() => $('root-name').textContent !== 'root');
      assert.equal(await b.page.locator('#root-name').textContent(), '<R&D>');
      assert.deepEqual(await shown(b), ['📁 inside', '📄 new root.md']);
      assert.deepEqual((await b.host.dialogsAsked()).map((d) => d.kind), ['folder', 'folder']);
      const t = await b.page.evaluate(() => tabs.map((x) => [x.name, x.raw, x.dirty]));
      assert.deepEqual(t, [['b.md', 'unsaved change', true]]);
    });
  }
});

describe('a new file', () => {
  test('created in a sub-folder: tree collapsed anew, tab opened, marked once its folder opens', async () => {
    const b = await open();
    await folderRow(b, 'sub1').click();
    await b.host.dialog({ answer: 'path', path: path.join(b.root, 'sub', 'fresh') });
    await b.page.click('#newf');
    await b.page.waitForFunction(() => tabs.length === 1);
    const s = await b.page.evaluate(() => ({ name: cur().name, path: cur().path, open: document.querySelectorAll('#tree .open').length }));
    assert.deepEqual(s, { name: 'fresh.md', path: path.join(b.root, 'sub', 'fresh.md'), open: 0 });
    await folderRow(b, 'sub').click();
    await b.page.waitForSelector('#tree .row.active');
    assert.ok((await shown(b)).includes('  📄 fresh.md *'));
  });

  test('choosing a file that is already open makes its tab active, no second tab', async () => {
    const b = await open();
    await fileRow(b, 'A.md').click();
    await fileRow(b, 'b.md').click();
    await b.page.waitForFunction(() => tabs.length === 2);
    await b.host.dialog({ answer: 'path', path: path.join(b.root, 'A.md') });
    await b.page.click('#newf');
    await b.page.waitForFunction(() => cur().name === 'A.md');
    assert.deepEqual(await b.page.evaluate(() => tabs.map((t) => t.name)), ['A.md', 'b.md']);
  });

  test('cancelled or failed: nothing visible happens', async () => {
    const b = await open();
    await folderRow(b, 'sub').click();
    for (const answer of [{ answer: 'cancel' }, { answer: 'error', error: 'no dialog' }]) {
      await b.host.dialog(answer);
      await b.page.click('#newf');
      await b.page.waitForTimeout(200);
    }
    assert.ok((await shown(b)).includes('▾ 📁 sub'));
    assert.equal(await b.page.evaluate(() => tabs.length), 0);
    assert.deepEqual(b.errors, []);
  });
});

describe('the open dialog', () => {
  test('a document outside the root opens in a tab without a mark', async () => {
    const b = await open();
    const outside = path.join(b.host.base, 'outside.md');
    await writeFile(outside, 'from elsewhere');
    await b.host.dialog({ answer: 'path', path: outside });
    await b.page.evaluate(() => openFileDialog());
    assert.deepEqual(await b.page.evaluate(() => [cur().path, cur().raw]), [outside, 'from elsewhere']);
    assert.equal(await b.page.locator('#tree .row.active').count(), 0);
  });

  test('a file of another type: the host\'s message, no tab; cancel: nothing', async () => {
    const b = await open();
    await b.host.dialog({ answer: 'path', path: path.join(b.root, 'picture.png') });
    await b.page.evaluate(() => openFileDialog());
    assert.equal(await b.page.locator('#toast').textContent(), 'Not a Markdown or text file.');
    await b.page.evaluate(() => { $('toast').textContent = ''; });
    await b.host.dialog({ answer: 'cancel' });
    await b.page.evaluate(() => openFileDialog());
    assert.equal(await b.page.locator('#toast').textContent(), '');
    assert.equal(await b.page.evaluate(() => tabs.length), 0);
  });

  test('without a bridge nothing happens', async () => {
    const b = await open({ bridge: 'none' });
    assert.equal(await b.page.evaluate(() => openFileDialog().then(() => 'done')), 'done');
    assert.deepEqual(b.errors, []);
  });
});
