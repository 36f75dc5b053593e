'use strict';
// File actions of the open documents: saving, the tab context menu and the export buttons.
// The host does the file work; answers come back late and in any order, so each action keeps
// the tab record it started on and checks what has changed when the answer arrives.

// Index of the tab the tab menu was last opened on, and that tab's record.
let tmIdx = -1;
let _tmTab = null;

// Saves of one tab run one after another, so the file always ends with the newest text sent.
const _saveQueue = new WeakMap();

// The bridge's answer, or a failure record when the call itself is rejected.
async function _ask(method, ...args) {
  try {
    const r = await api()[method](...args);
    return r && typeof r === 'object' ? r : { ok: false };
  } catch (e) {
    return { ok: false, error: e && e.message ? e.message : String(e) };
  }
}

// The tab is clean when the file holds its current text; the Save button follows the active tab.
function _markSaved(t, text) {
  if (t.raw === text) t.dirty = false;
  if (cur() === t) $('save').disabled = !t.dirty;
  renderTabs();
}

function save() {
  const t = cur();
  if (!t || !t.dirty) return Promise.resolve();
  const text = t.raw;
  const run = (_saveQueue.get(t) || Promise.resolve()).then(async () => {
    // Asks first when another program changed or removed the file (disk.js).
    const r = await saveChecked(t, text);
    if (r.ok) {
      _markSaved(t, text);
      toast('Saved');
    } else if (!r.cancelled) {
      toast('Save failed: ' + (r.error ? r.error : ''));
    }
  });
  _saveQueue.set(t, run);
  return run;
}

async function _saveAs(t) {
  const text = t.raw;
  const r = await _ask('save_as', t.path, withLineEnds(t, text));
  if (!r.ok || typeof r.path !== 'string') return;
  t.path = r.path;
  t.name = String(r.name);
  t.disk = null;
  t.movedTo = null;
  _markSaved(t, text);
  toast('Saved as ' + t.name);
}

// Copies with the asynchronous clipboard, else with a selection copy (file: pages in some views).
async function _copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const box = document.createElement('textarea');
    box.value = text;
    box.style.position = 'fixed';
    box.style.opacity = '0';
    document.body.append(box);
    box.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    box.remove();
    return ok;
  }
}

function _range(from, to) {
  const out = [];
  for (let k = from; k < to; k++) out.push(k);
  return out;
}

const _TAB_ACTIONS = {
  save: (i) => {
    setActive(i);
    return save();
  },
  saveas: (i) => _saveAs(tabs[i]),
  close: (i) => closeTabs([i]),
  others: (i) => closeTabs(_range(0, tabs.length).filter((k) => k !== i)),
  right: (i) => closeTabs(_range(i + 1, tabs.length)),
  left: (i) => closeTabs(_range(0, i)),
  all: () => closeTabs(_range(0, tabs.length)),
  copypath: async (i) => toast((await _copyText(tabs[i].path)) ? 'Path copied' : 'Copy failed'),
  reveal: (i) => _ask('reveal', tabs[i].path),
};

function openTabMenu(ev, i) {
  ev.preventDefault();
  tmIdx = i;
  _tmTab = tabs[i] || null;
  const menu = $('tabmenu');
  const off = { others: tabs.length < 2, right: i >= tabs.length - 1, left: i <= 0 };
  for (const el of menu.querySelectorAll('[data-tm]')) el.classList.toggle('disabled', !!off[el.dataset.tm]);
  placeMenu(menu, ev.clientX, ev.clientY);
}

function hideTabMenu() {
  $('tabmenu').classList.add('hidden');
}

// A click on an entry: the menu hides (the window's click listener), then the action runs on
// the remembered tab, provided it is still open.
$('tabmenu').addEventListener('click', (ev) => {
  const el = ev.target.closest('[data-tm]');
  hideTabMenu();
  if (!el || el.classList.contains('disabled')) return;
  const i = _tmTab ? tabs.indexOf(_tmTab) : -1;
  const action = _TAB_ACTIONS[el.dataset.tm];
  if (i < 0 || !action) return;
  tmIdx = i;
  action(i);
});
window.addEventListener('click', hideTabMenu);
window.addEventListener('blur', hideTabMenu);
window.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape') hideTabMenu();
});

// Exports send the text as it stands in the editor, unsaved edits included.
async function _export(kind, method, done) {
  const t = cur();
  if (!t) return;
  toast('Exporting ' + kind + '…');
  let diagrams = {};
  try {
    diagrams = await diagramsForExport(t);
  } catch {
    // without drawings the diagrams are exported as their source
  }
  const r = await _ask(method, t.path, t.raw, diagrams);
  toast(r.ok ? done : kind + ' failed: ' + (r.error ? r.error : ''));
}

$('save').addEventListener('click', () => save());
$('pdf').addEventListener('click', () => _export('PDF', 'export_pdf', 'PDF saved'));
$('epub').addEventListener('click', () => _export('EPUB', 'export_epub', 'EPUB saved'));
$('html').addEventListener('click', () => _export('HTML', 'export_html', 'HTML page saved'));
