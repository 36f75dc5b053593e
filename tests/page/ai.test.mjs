// The AI actions in Chromium, against the real host and the Ollama / cloud stand-in.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFile } from 'node:fs/promises';
import { openPage, settle } from './bench.mjs';
import { startStandin, installProgram, deadUrl, freePort } from './standin.mjs';

const open = [];
let standin;
before(async () => { standin = await startStandin(); });
after(async () => {
  await Promise.all(open.map((b) => b.close()));
  standin.stop();
});

const DOC = 'First paragraph here.\n\nSecond paragraph there.\n';
const gen = (body, extra = {}) => ({ status: 200, body, ...extra });

// A page whose Api talks to `ollama` (a URL) and the stand-in's cloud route, with doc.md open.
async function pageWith({ ollama = standin.url, text = DOC, settings, files } = {}) {
  process.env.LUMAREL_TEST_OLLAMA_HOST = ollama;
  process.env.LUMAREL_TEST_CLOUD_URL = standin.url + '/api/write';
  const b = await openPage({ files: files || { 'doc.md': text, 'other.md': 'Other doc.\n' }, init: 'doc.md', settings });
  open.push(b);
  // Every toast in order, as the user sees them replace one another.
  await b.page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => window.__toasts.push($('toast').textContent))
      .observe($('toast'), { childList: true, characterData: true, subtree: true });
  });
  return b;
}

const toasts = (b) => b.page.evaluate(() => window.__toasts);
const editor = (b) => b.page.evaluate(() => ({ value: edText(), raw: cur() && cur().raw, dirty: cur() && cur().dirty }));

async function select(b, from, to) {
  await b.page.evaluate(([f, t]) => {
    if (mode !== 'edit') setMode('edit');
    edSelect(f, t);
  }, [from, to]);
}

// Chooses a command in the top bar's list and waits until its last toast has shown.
async function choose(b, cmd, lastToast) {
  await b.page.selectOption('#ai', cmd);
  assert.equal(await b.page.$eval('#ai', (el) => el.value), '', 'the list is back on its resting entry');
  await b.page.waitForFunction((t) => window.__toasts.includes(t), lastToast, { timeout: 20000 });
  await settle(b.page);
}

const DONE = 'AI done — review & Save';

test('outcomes of the host call: toasts in order and what happens to the document', async () => {
  const rows = [
    { name: 'success', script: { generate: [gen({ response: 'Better text.' })] },
      toasts: ['AI: improve… (local)', DONE], text: 'Better text.' },
    { name: 'no_model', script: { generate: [{ status: 404, body: { error: 'model not found' } }] },
      toasts: ['AI: improve… (local)', 'Model qwen3:8b isn’t downloaded yet — open Settings to download it.'], text: DOC },
    { name: 'http', script: { generate: [{ status: 500, body: { error: 'out of memory' } }] },
      toasts: ['AI: improve… (local)', 'AI failed: out of memory'], text: DOC },
    { name: 'error', script: { generate: [gen('[1,2]')] },
      toasts: ['AI: improve… (local)', 'AI failed: Local AI answered with something that is not a JSON object.'], text: DOC },
  ];
  const b = await pageWith();
  for (const row of rows) {
    await b.page.evaluate((t) => { cur().raw = t; cur().dirty = false;  window.__toasts = []; }, DOC);
    await standin.script(row.script);
    await select(b, 0, 0);
    await choose(b, 'improve', row.toasts.at(-1));
    assert.deepEqual(await toasts(b), row.toasts, row.name);
    const e = await editor(b);
    assert.equal(e.value, row.text, row.name);
    assert.equal(e.raw, row.text, row.name);
    assert.equal(e.dirty, row.text !== DOC, row.name);
  }
  // An unknown key reaches the host and comes back as its failure.
  await b.page.evaluate(() => { window.__toasts = []; });
  await b.page.evaluate(() => runAI('poem'));
  assert.deepEqual(await toasts(b), ['AI: poem… (local)', 'AI failed: unknown command: poem']);
});

test('cloud model: progress names cloud, failures are the service\'s message', async () => {
  const b = await pageWith({ settings: { aiModel: 'glm-5.2:cloud' }, ollama: await deadUrl() });
  await standin.script({ cloud: { status: 200, body: { ok: false, error: 'quota used up' } } });
  await select(b, 0, 0);
  await choose(b, 'rewrite', 'AI failed: quota used up');
  assert.deepEqual(await toasts(b), ['AI: rewrite… (cloud)', 'AI failed: quota used up']);
  await standin.script({ cloud: { status: 200, body: { ok: true, text: 'From the cloud.' } } });
  await b.page.evaluate(() => { window.__toasts = []; });
  await choose(b, 'rewrite', DONE);
  assert.equal((await editor(b)).value, 'From the cloud.');
  const sent = (await standin.requests()).filter((r) => r.target === '/api/write').at(-1);
  assert.deepEqual(JSON.parse(sent.body), { command: 'rewrite', text: DOC, model: 'glm-5.2:cloud', system: '' });
});

test('local server down: start it and retry, or say how to install it', async () => {
  // Not installed: the install toast, and the download page opens in the browser.
  const b = await pageWith({ ollama: await deadUrl() });
  await select(b, 0, 0);
  const install = 'Ollama isn’t installed. Open Settings to set up local AI, or install from ollama.com.';
  await choose(b, 'improve', install);
  assert.deepEqual(await toasts(b), ['AI: improve… (local)', 'Starting local AI (Ollama)…', install]);
  assert.equal((await editor(b)).value, DOC);
  await b.page.waitForFunction(() => true);
  for (let i = 0; i < 50 && !(await b.host.opened()).length; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual((await b.host.opened()).map((o) => o.target), ['https://ollama.com/download']);

  // Installed but stopped: started, then the retry's outcome decides.
  const cases = [
    { script: { generate: [gen({ response: 'Started and done.' })] }, last: DONE, text: 'Started and done.' },
    { script: { generate: [{ status: 404, body: {} }] },
      last: 'Model qwen3:8b isn’t downloaded yet — open Settings to download it.', text: DOC },
    { script: { generate: [{ status: 500, body: { error: 'busy' } }] }, last: 'AI failed: busy', text: DOC },
  ];
  for (const c of cases) {
    const port = await freePort();
    const page = await pageWith({ ollama: `http://127.0.0.1:${port}` });
    const local = path.dirname(page.stateDir);
    const scriptFile = path.join(local, 'script.json');
    await writeFile(scriptFile, JSON.stringify(c.script));
    const prog = await installProgram(local, port, scriptFile);
    try {
      await select(page, 0, 0);
      await choose(page, 'improve', c.last);
      assert.deepEqual(await toasts(page), ['AI: improve… (local)', 'Starting local AI (Ollama)…', c.last]);
      assert.equal((await editor(page)).value, c.text);
    } finally {
      await prog.stop();
    }
  }
});

test('what the command works on and where the result goes', async () => {
  const T = 'Alpha beta. Gamma delta. Epsilon.';
  const rows = [
    { name: 'improve, caret: whole text', cmd: 'improve', sel: [3, 3], out: 'R' },
    { name: 'improve, selection: only it', cmd: 'improve', sel: [6, 11], out: 'Alpha R Gamma delta. Epsilon.' },
    { name: 'summarize, caret: appended at the end', cmd: 'summarize', sel: [0, 0], out: T + '\n\nR\n' },
    { name: 'summarize, selection: after its end', cmd: 'summarize', sel: [0, 11], out: 'Alpha beta.\n\nR\n Gamma delta. Epsilon.' },
    { name: 'notes, empty result adds three line breaks', cmd: 'notes', sel: [0, 0], out: T + '\n\n\n', result: '' },
    { name: 'expand, empty result removes the source', cmd: 'expand', sel: [0, 6], out: 'beta. Gamma delta. Epsilon.', result: '' },
  ];
  const b = await pageWith({ text: T });
  for (const row of rows) {
    await standin.script({ generate: [gen({ response: row.result ?? 'R' })] });
    await b.page.evaluate((t) => { cur().raw = t;  window.__toasts = []; }, T);
    await select(b, ...row.sel);
    await choose(b, row.cmd, DONE);
    assert.equal((await editor(b)).value, row.out, row.name);
    const sent = (await standin.requests()).filter((r) => r.target === '/api/generate').at(-1);
    const src = row.sel[0] === row.sel[1] ? T : T.slice(...row.sel);
    assert.ok(JSON.parse(sent.body).prompt.endsWith('\n\n' + src), row.name);
  }
  // The preview and, later, the read view show the new text; Ctrl+Z takes the change back.
  await standin.script({ generate: [gen({ response: '# New heading' })] });
  await b.page.evaluate((t) => { cur().raw = t;  window.__toasts = []; }, T);
  await select(b, 0, 0);
  await choose(b, 'improve', DONE);
  await b.page.waitForFunction(() => docView('prev').textContent.includes('New heading'));
  await b.page.keyboard.press('Control+z');
  assert.equal(await b.page.evaluate(() => edText()), T);
});

test('nothing to work on: no tab, blank text or blank selection, and read mode switches to edit', async () => {
  const b = await pageWith({ text: '   \n\t\n' });
  const before = (await standin.requests()).length;
  await b.page.evaluate(() => { setMode('read'); window.__toasts = []; });
  await b.page.selectOption('#ai', 'improve');
  await settle(b.page);
  assert.equal(await b.page.evaluate(() => mode), 'edit');
  assert.deepEqual(await toasts(b), ['Select some text, or place the cursor in the document']);
  await b.page.evaluate(() => { cur().raw = 'Words   here'; edSelect(5, 8); window.__toasts = []; });
  await b.page.evaluate(() => runAI('improve'));
  assert.deepEqual(await toasts(b), ['Select some text, or place the cursor in the document']);
  await b.page.evaluate(() => { cur().dirty = false; closeTabs(tabs.map((t, i) => i)); window.__toasts = []; });
  await b.page.evaluate(() => runAI('improve'));
  assert.deepEqual(await toasts(b), []);
  assert.equal((await standin.requests()).length, before, 'the host was not called');
});

test('a result never lands in another document than its own', async () => {
  const b = await pageWith();
  await standin.script({ generate: [gen({ response: 'Late result.' }, { delay_ms: 800 })] });
  await select(b, 0, 0);
  await b.page.selectOption('#ai', 'improve');
  await b.page.evaluate((p) => openPath(p), path.join(b.root, 'other.md'));
  await b.page.waitForFunction(() => window.__toasts.some((t) => t.startsWith('AI done in')), null, { timeout: 10000 });
  const st = await b.page.evaluate(() => ({
    editor: edText(), active: cur().name,
    doc: tabs.find((t) => t.name === 'doc.md'), other: tabs.find((t) => t.name === 'other.md').raw,
  }));
  assert.equal(st.active, 'other.md');
  assert.equal(st.editor, 'Other doc.\n');
  assert.equal(st.other, 'Other doc.\n');
  assert.equal(st.doc.raw, 'Late result.');
  assert.equal(st.doc.dirty, true);
  // A closed document drops the result.
  await b.page.evaluate(() => { setActive(tabs.findIndex((t) => t.name === 'doc.md')); });
  await select(b, 0, 0);
  await b.page.selectOption('#ai', 'improve');
  await b.page.evaluate(() => { tabs[active].dirty = false; closeTab(active); });
  await b.page.waitForFunction(() => window.__toasts.includes('AI result dropped: its document was closed'), null, { timeout: 10000 });
  assert.deepEqual(await b.page.evaluate(() => tabs.map((t) => t.raw)), ['Other doc.\n']);
});

test('a running command shows it is working; Cancel and Escape end it and change nothing', async () => {
  const b = await pageWith();
  await standin.script({ generate: [gen({ response: 'Too late.' }, { delay_ms: 30000 })] });
  const state = () => b.page.evaluate(() => ({
    text: edText(), dirty: cur().dirty, undo: CM.undoDepth(ED.view.state),
    working: !$('ai-work').classList.contains('hidden'), listOff: $('ai').disabled,
    marked: document.querySelector('#ta .cm-working')?.textContent || '',
    tab: !!document.querySelector('#tabbar .tab.active.ai'),
    menuOff: [...document.querySelectorAll('#ctxmenu [data-ai]')].every((e) => e.classList.contains('disabled')),
  }));
  await select(b, 0, 5);
  const before = await state();
  assert.deepEqual([before.working, before.listOff, before.marked, before.tab, before.menuOff], [false, false, '', false, false]);
  for (const how of ['click', 'Escape']) {
    await b.page.evaluate(() => { window.__toasts = []; });
    const asked = (await b.host.callsOf('ai')).length;
    await b.page.selectOption('#ai', 'improve');
    await b.page.waitForFunction(() => !$('ai-work').classList.contains('hidden'));
    const busy = await state();
    assert.deepEqual([busy.working, busy.listOff, busy.marked, busy.tab, busy.menuOff], [true, true, 'First', true, true], how);
    // A second command on the same document is refused while the first runs.
    await b.page.evaluate(() => runAI('rewrite'));
    assert.ok((await toasts(b)).includes('AI is still working on this document — Esc cancels it'), how);
    if (how === 'click') await b.page.click('#ai-cancel');
    else await b.page.keyboard.press('Escape');
    await b.page.waitForFunction(() => window.__toasts.includes('AI cancelled — nothing changed'));
    assert.deepEqual(await state(), before, how);
    // The host ended the request long before the server would have answered, by the name the
    // page gave the call.
    const calls = await b.host.waitForCall('ai', asked + 1, { timeout: 10000 });
    assert.equal(calls.length, asked + 1, how);
    const [, , , , name] = calls.at(-1);
    assert.deepEqual((await b.host.callsOf('ai_cancel')).at(-1), [name], how);
  }
  // The page is usable at once: the next command runs and its answer lands.
  await standin.script({ generate: [gen({ response: 'Now' })] });
  await choose(b, 'improve', DONE);
  assert.equal((await editor(b)).value, 'Now paragraph here.\n\nSecond paragraph there.\n');
});

test('an answer that never ends is cut at its bound and the page goes on', async () => {
  const b = await pageWith();
  await standin.script({ generate: [{ status: 200, body: '{"response":"', forever: { raw: 'a'.repeat(65536) } }] });
  await select(b, 0, 0);
  await choose(b, 'improve', 'AI failed: Local AI sent more than 8 MB; the answer was dropped.');
  const e = await editor(b);
  assert.deepEqual([e.value, e.dirty], [DOC, false]);
  assert.equal(await b.page.evaluate(() => $('ai-work').classList.contains('hidden') && !$('ai').disabled), true);
  await standin.script({ generate: [gen({ response: 'Fine.' })] });
  await choose(b, 'improve', DONE);
  assert.equal((await editor(b)).value, 'Fine.');
});
