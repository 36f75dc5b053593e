// The settings panel in Chromium, against the real host and the Ollama stand-in.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openPage, settle } from './bench.mjs';
import { startStandin, deadUrl } from './standin.mjs';

const open = [];
let standin;
before(async () => { standin = await startStandin(); });
after(async () => {
  await Promise.all(open.map((b) => b.close()));
  standin.stop();
});

async function pageWith({ settings, ollama = standin.url, colorScheme } = {}) {
  process.env.LUMAREL_TEST_OLLAMA_HOST = ollama;
  process.env.LUMAREL_TEST_CLOUD_URL = standin.url + '/api/write';
  const b = await openPage({ files: { 'doc.md': 'Some text.\n' }, init: 'doc.md', settings, colorScheme });
  open.push(b);
  return b;
}

async function openPanel(b) {
  await b.page.click('#gear');
  await b.page.waitForFunction(() => $('s-aimodel').options.length > 0 && $('s-aistatus').textContent !== '');
}

// Moves a slider to a value as a drag does: the value changes and an input event fires.
async function slide(b, id, value) {
  await b.page.$eval('#' + id, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, String(value));
}

const uvars = (b) => b.page.$eval('#uvars', (el) => el.textContent);
const panel = (b) => b.page.evaluate(() => ({
  options: [...$('s-aimodel').options].map((o) => [o.value, o.textContent]),
  chosen: $('s-aimodel').value,
  status: $('s-aistatus').textContent,
  pullHidden: $('s-pull').classList.contains('hidden'),
  pullText: $('s-pull-txt').textContent,
}));

const CLOUD = [
  ['glm-5.2:cloud', 'Cloud · GLM-5.2 (best) — Lumarel AI'],
  ['deepseek-v4-pro:cloud', 'Cloud · DeepSeek-V4 Pro — Lumarel AI'],
];

test('the first change of any control switches the accent rule on; badges follow the sliders', async () => {
  const b = await pageWith({ colorScheme: 'dark' });
  assert.ok(!(await uvars(b)).includes('--quote-rule'), 'no accent rule at boot');
  await openPanel(b);
  assert.equal(await b.page.$eval('#s-accent', (el) => el.value), '#785a3c');
  await slide(b, 's-size', 21);
  assert.match(await uvars(b), /--quote-rule:#785a3c/);
  assert.match(await uvars(b), /--body-size:21px/);
  const rows = [[17, 1.7, '1.7'], [20, 2, '2.0'], [12, 1.2, '1.2']];
  for (const [v, lh, badge] of rows) {
    await slide(b, 's-lh', v);
    assert.deepEqual(await b.page.evaluate(() => [SET.lineHeight, $('s-lh-v').textContent]), [lh, badge]);
  }
  assert.deepEqual(await b.page.evaluate(() => [$('s-size-v').textContent, $('s-width-v').textContent, $('s-ed-v').textContent]),
    ['21px', '900px', '14px']);
  // Text fields apply on every keystroke, untrimmed.
  await b.page.fill('#s-tone', ' dry ');
  assert.equal(await b.page.evaluate(() => SET.aiTone), ' dry ');
});

test('stored values outside a slider\'s range stay in effect until a control changes', async () => {
  const b = await pageWith({ settings: { bodySize: 40, width: 300, lineHeight: 3 } });
  await openPanel(b);
  assert.deepEqual(await b.page.evaluate(() => [$('s-size').value, $('s-width').value, $('s-lh').value]), ['26', '640', '20']);
  assert.match(await uvars(b), /--body-size:40px/);
  await b.page.selectOption('#s-theme', 'dark');
  assert.match(await uvars(b), /--body-size:26px/);
  assert.deepEqual(await b.page.evaluate(() => [SET.bodySize, SET.width, SET.lineHeight, document.body.classList.contains('force-dark')]),
    [26, 640, 2, true]);
});

test('model list and status line from the host\'s model status', async () => {
  const rows = [
    { name: 'chosen model installed', tags: { models: [{ name: 'llama3:8b' }, { name: 'qwen3:8b' }] },
      options: [['llama3:8b', 'Local · llama3:8b'], ['qwen3:8b', 'Local · qwen3:8b (fast, private)'], ...CLOUD],
      status: 'Runs locally & privately via Ollama.', pullHidden: true, pullText: '' },
    { name: 'others installed, chosen missing', tags: { models: [{ name: 'mistral' }] },
      options: [['qwen3:8b', 'Local · qwen3:8b (not downloaded)'], ['mistral', 'Local · mistral'], ...CLOUD],
      status: 'Not installed on this machine.', pullHidden: false, pullText: 'Download qwen3:8b (~a few GB)' },
    { name: 'server running, no models', tags: {},
      options: [['qwen3:8b', 'Local · qwen3:8b (not downloaded)'], ...CLOUD],
      status: 'Not installed on this machine.', pullHidden: false, pullText: 'Download qwen3:8b (~a few GB)' },
  ];
  for (const row of rows) {
    await standin.script({ tags: { status: 200, body: row.tags } });
    const b = await pageWith();
    await openPanel(b);
    const p = await panel(b);
    assert.deepEqual(p.options, row.options, row.name);
    assert.equal(p.chosen, 'qwen3:8b', row.name);
    assert.equal(p.status, row.status, row.name);
    assert.equal(p.pullHidden, row.pullHidden, row.name);
    assert.equal(p.pullText, row.pullText, row.name);
  }
  // No server: the wanted model as not downloaded, then the cloud models.
  const b = await pageWith({ ollama: await deadUrl(), settings: { aiModel: 'llama3' } });
  await openPanel(b);
  assert.deepEqual((await panel(b)).options, [['llama3', 'Local · llama3 (not downloaded)'], ...CLOUD]);
  // Choosing a cloud model changes only the status line; its download needs none.
  await b.page.selectOption('#s-aimodel', 'glm-5.2:cloud');
  const p = await panel(b);
  assert.match(p.status, /cloud/i);
  assert.equal(p.pullHidden, false, 'the download row stays as it was');
  assert.equal(await b.page.evaluate(() => SET.aiModel), 'glm-5.2:cloud');
  await b.page.click('#s-pull-btn');
  assert.equal(await b.page.$eval('#toast', (el) => el.textContent), 'Cloud models need no download');
});

test('reset, close and save', async () => {
  const b = await pageWith({ settings: { theme: 'dark', bodySize: 22 } });
  await openPanel(b);
  await b.page.click('#s-reset');
  assert.equal(await b.page.$eval('#settings', (el) => el.classList.contains('hidden')), false);
  assert.equal(await b.page.evaluate(() => document.body.classList.contains('force-dark')), false);
  assert.equal((await b.host.callsOf('save_settings')).length, 0);
  // A click on the backdrop closes; nothing is undone.
  await b.page.mouse.click(5, 5);
  assert.equal(await b.page.$eval('#settings', (el) => el.classList.contains('hidden')), true);
  assert.match(await uvars(b), /--body-size:19px/);
  assert.match(await b.host.readState('settings.json'), /"bodySize": 22/);

  await openPanel(b);
  await slide(b, 's-width', 1000);
  await b.page.click('#s-save');
  await b.page.waitForFunction(() => $('toast').textContent === 'Settings saved');
  assert.equal(await b.page.$eval('#settings', (el) => el.classList.contains('hidden')), true);
  const stored = JSON.parse(await b.host.readState('settings.json'));
  assert.equal(stored.width, 1000);
  assert.equal(stored.accent, '#785a3c');

  // A write that fails is said so, and the panel stays open.
  await rm(b.stateDir, { recursive: true, force: true });
  await writeFile(b.stateDir, 'not a folder');
  await openPanel(b);
  await b.page.click('#s-save');
  await b.page.waitForFunction(() => $('toast').textContent.startsWith('Settings not saved: '));
  assert.equal(await b.page.$eval('#settings', (el) => el.classList.contains('hidden')), false);
  await rm(b.stateDir, { force: true });
});

test('downloading a model: progress, the disabled button, success and failure', async () => {
  const shots = path.join(process.env.LUMAREL_SHOTS_DIR || '', 'settings-pull');
  const steps = [10, 35, 60, 85].map((pct) => ({ delay_ms: 450, line: { status: 'downloading', completed: pct, total: 100 } }));
  await standin.script({ tags: { status: 200, body: {} }, pull: { status: 200, content_type: 'application/x-ndjson', stream: steps } });
  const b = await pageWith();
  await openPanel(b);
  await b.page.click('#s-pull-btn');
  assert.equal(await b.page.$eval('#s-pull-btn', (el) => el.disabled), true);
  assert.equal(await b.page.$eval('#s-pull', (el) => el.dataset.busy !== undefined), true);
  const seen = new Set();
  for (let i = 0; i < 40; i++) {
    const txt = await b.page.$eval('#s-pull-txt', (el) => el.textContent);
    if (/^downloading \d+%$/.test(txt) && !seen.has(txt)) {
      seen.add(txt);
      if (process.env.LUMAREL_SHOTS_DIR) await b.page.screenshot({ path: `${shots}-${seen.size}.png` });
      // By the end of the download the server lists the model.
      if (seen.size === 2) await standin.script({ tags: { status: 200, body: { models: [{ name: 'qwen3:8b' }] } } });
    }
    if (await b.page.$eval('#s-pull-btn', (el) => !el.disabled)) break;
    await new Promise((r) => setTimeout(r, 150));
  }
  assert.ok(seen.size >= 2, 'the bar moved: ' + [...seen].join(', '));
  await b.page.waitForFunction(() => $('toast').textContent === 'Model installed', null, { timeout: 10000 });
  assert.equal(await b.page.$eval('#s-pull-fill', (el) => el.style.width), '100%');
  assert.equal(await b.page.$eval('#s-pull-btn', (el) => el.disabled), false);
  await b.page.waitForFunction(() => $('s-pull').classList.contains('hidden'), null, { timeout: 4000 });
  assert.equal((await panel(b)).status, 'Runs locally & privately via Ollama.');
  assert.deepEqual(JSON.parse((await standin.requests()).filter((r) => r.target === '/api/pull').at(-1).body),
    { model: 'qwen3:8b', stream: true });

  await b.page.selectOption('#s-aimodel', 'glm-5.2:cloud');
  await b.page.evaluate(() => { const o = document.createElement('option'); o.value = 'big:70b'; o.textContent = 'Local · big:70b (not downloaded)'; $('s-aimodel').prepend(o); });
  await b.page.selectOption('#s-aimodel', 'big:70b');
  await standin.script({ tags: { status: 200, body: {} },
    pull: { status: 200, stream: [{ line: { status: 'downloading', completed: 1, total: 4 } }, { line: { error: 'disk full' } }] } });
  await b.page.click('#s-pull-btn');
  await b.page.waitForFunction(() => $('toast').textContent === 'Download: disk full');
  assert.deepEqual(await b.page.evaluate(() => [$('s-pull-txt').textContent, $('s-pull-fill').style.width,
    $('s-pull').classList.contains('hidden')]), ['disk full', '25%', false]);
  await settle(b.page);
});
