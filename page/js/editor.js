'use strict';
// Editor tools: the editor itself, find and replace, the editor's context menu, image paste,
// keyboard shortcuts, the sidebar toggle and the two dividers. Every change a tool makes is one
// transaction of the editor, so Ctrl+Z undoes it step by step like typing.

// ---- The editor and the documents in it ----
// One editor view (#ta) shows the active tab. Each tab keeps its own editor state (text,
// selection, undo history) while the program runs; the view swaps states on a tab switch.
// Texts are held with LF line ends; a tab remembers the line ends of its file (`eol`) and gets
// them back when it is written (tabFileText).

// The editor's library (CodeMirror and the editor's extensions) comes in the page as text and
// runs the first time the page uses it (CM.anything, ED.anything): a document opened to be read
// paints without it (its parse and run are about 60 ms of the start); once the first document
// is painted, boot runs it (edPrepare) so that the first switch to the editor does not wait.
// The holder is taken while the page holds only its own markup.
const _edLibText = $('editor-lib');
let _edLib = null;
function _editorLib() {
  if (!_edLib) {
    const run = document.createElement('script');
    run.nonce = PAGE_NONCE;
    run.textContent = _edLibText ? _edLibText.textContent : '';
    document.head.append(run);
    run.remove();
    if (_edLibText) _edLibText.remove();
    _edLib = window.LumarelEditor;
    if (!_edLib) throw new Error('the editor library did not run');
  }
  return _edLib;
}
const CM = new Proxy({}, { get: (_, name) => _editorLib()[name] });
// The tab whose state the view shows, or null.
let _edTab = null;
// Hooks of other areas: called after the editor scrolled (the view's own scroll event).
const _edScrollHooks = [];
// The last text read from each editor document, so that reading a tab's text twice without an
// edit between converts it once.
const _docStrings = new WeakMap();

function _docString(doc) {
  let s = _docStrings.get(doc);
  if (s === undefined) {
    s = doc.toString();
    _docStrings.set(doc, s);
  }
  return s;
}

// The line-end style of a text: the most frequent of CR LF, CR and LF (LF without any).
function lineEndOf(text) {
  let crlf = 0;
  let cr = 0;
  let lf = 0;
  for (let i = text.indexOf('\r'); i !== -1; i = text.indexOf('\r', i + 1)) {
    if (text.charCodeAt(i + 1) === 10) crlf += 1;
    else cr += 1;
  }
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) lf += 1;
  lf -= crlf;
  if (crlf >= cr && crlf > lf) return '\r\n';
  if (cr > lf) return '\r';
  return '\n';
}

function _toLF(text) {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

// The tab's current text (LF line ends).
function tabText(t) {
  return t._state ? _docString(t._state.doc) : t._text;
}

// The length of the tab's text (LF line ends), in UTF-16 units.
function tabLength(t) {
  return t._state ? t._state.doc.length : t._text.length;
}

// A text of the tab (LF line ends) as its file holds it: with the file's own line ends.
function withLineEnds(t, text) {
  return withEol(text, t.eol || '\n');
}

// A text (LF line ends) with `eol` line ends.
function withEol(text, eol) {
  return eol !== '\n' ? text.replace(/\n/g, eol) : text;
}

function tabFileText(t) {
  return withLineEnds(t, tabText(t));
}

// The tab's editor state, made on first use: the caret at the start.
function tabState(t) {
  if (!t._state) {
    t._state = ED.makeState(t._text);
    // The count made from the text before it had a state is that state's.
    const n = textWordCount(t);
    if (n !== null) CM.knownCount(t._state, n);
    t._text = '';
    delete t._textWords;
  }
  return t._state;
}

// The smallest change that turns `a` into `b`: common start and end kept.
function _diff(a, b) {
  let from = 0;
  const n = Math.min(a.length, b.length);
  while (from < n && a.charCodeAt(from) === b.charCodeAt(from)) from += 1;
  let ea = a.length;
  let eb = b.length;
  while (ea > from && eb > from && a.charCodeAt(ea - 1) === b.charCodeAt(eb - 1)) {
    ea -= 1;
    eb -= 1;
  }
  return { from, to: ea, insert: b.slice(from, eb) };
}

// Sets a tab's text. Only the part that differs is replaced, so the caret and the scroll stay
// near where they were; the change is one undo step. opts.quiet: the text is the file's own
// (a reload): the tab is not made dirty.
function setTabText(t, text, opts = {}) {
  const next = _toLF(String(text));
  if (!t._state) {
    t._text = next;
    delete t._html;
    return;
  }
  const spec = {
    changes: _diff(tabText(t), next),
    annotations: [CM.isolateHistory.of('full'), CM.Transaction.userEvent.of('input.replace')],
  };
  if (opts.quiet) spec.annotations.push(CM.quiet.of(true));
  if (t === _edTab) edView().dispatch(spec);
  else {
    _updateStored(t, spec);
    if (!opts.quiet) t.dirty = true;
  }
}

// A file's new content from disk for a clean tab: its text and line ends are taken, the caret
// kept as near as the change allows, and the tab stays clean.
function reloadTabText(t, text) {
  t.eol = lineEndOf(String(text));
  setTabText(t, text, { quiet: true });
}

// Makes a tab the editor's (null: an empty editor), keeping the shown tab's scroll. Out of the
// edit view the editor takes the tab's state only when something uses it (edView): a document
// opened to be read needs no editor state (its Markdown parse is 20-50 ms of its opening).
function edShow(t) {
  if (_edTab === t && t) return;
  _rememberEditorScroll();
  _edTab = t;
  _edBehind = true;
  if (mode === 'edit') _restoreEditorScroll();
}

// True while the view still shows the state of the tab before _edTab.
let _edBehind = false;

// The editor view, showing _edTab's state.
function edView() {
  if (_edBehind) {
    // Made first if need be: what the view does while it is made is not the tab's.
    const view = ED.view;
    view.setState(_edTab ? tabState(_edTab) : ED.makeState(''));
    _edBehind = false;
  }
  return ED.view;
}

function _rememberEditorScroll() {
  if (_edTab && !_edBehind && ED.view.dom.offsetParent !== null) _edTab._edScroll = ED.view.scrollSnapshot();
}

// Back to the tab's remembered editor scroll; a tab shown for the first time starts at the top.
function _restoreEditorScroll() {
  const t = _edTab;
  if (!t || edView().dom.offsetParent === null) return;
  if (t._edScroll) edView().dispatch({ effects: t._edScroll });
  else edView().scrollDOM.scrollTop = 0;
}

// The editor's selection as [start, end], in UTF-16 units of its text.
function edSel() {
  const r = edView().state.selection.main;
  return [r.from, r.to];
}

// The text shown in the editor.
function edText() {
  return _docString(edView().state.doc);
}

// Selects [from, to), scrolled into view about five lines below the top edge.
function edSelect(from, to) {
  const len = edView().state.doc.length;
  const a = Math.max(0, Math.min(from, len));
  const b = Math.max(a, Math.min(to, len));
  edView().dispatch({
    selection: CM.EditorSelection.single(a, b),
    effects: CM.EditorView.scrollIntoView(a, { y: 'start', yMargin: 5 * edView().defaultLineHeight }),
  });
}

// Replaces [from, to) with `text` as one undo step, the caret after it. `event` names the edit
// for the history (input.paste, input.replace, ...).
function edReplace(from, to, text, event = 'input.replace') {
  const len = edView().state.doc.length;
  const b = Math.max(0, Math.min(to, len));
  const a = Math.max(0, Math.min(from, b));
  const insert = _toLF(text);
  edView().dispatch({
    changes: { from: a, to: b, insert },
    selection: CM.EditorSelection.cursor(a + insert.length),
    annotations: [CM.isolateHistory.of('full'), CM.Transaction.userEvent.of(event)],
    scrollIntoView: true,
  });
}

function edFocus() {
  edView().focus();
}

// Undo and redo of the editor's history, for keys pressed outside the editor.
function edUndo() {
  return CM.undo(edView());
}
function edRedo() {
  return CM.redo(edView());
}

// Scroll sync: the first source line (1-based) at the top of the editor's viewport, scrolling
// the editor to put a line at the top, and hooks called when the editor scrolled.
function edTopLine() {
  const v = edView();
  const block = v.lineBlockAtHeight(Math.max(0, v.scrollDOM.scrollTop - v.documentPadding.top));
  return v.state.doc.lineAt(block.from).number;
}
function edScrollToLine(n) {
  const doc = edView().state.doc;
  const line = doc.line(Math.max(1, Math.min(doc.lines, Math.trunc(n) || 1)));
  edView().dispatch({ effects: CM.EditorView.scrollIntoView(line.from, { y: 'start' }) });
}
function onEditorScroll(fn) {
  _edScrollHooks.push(fn);
}

// Every change of the shown document: the tab drops its rendering, becomes dirty (unless the
// change is a reload), and the preview follows 250 ms after the typing pauses.
function _onEditorUpdate(u) {
  const t = _edTab;
  // A view still showing another tab's state (an attribute refresh) has nothing of _edTab's.
  if (!t || _edBehind) return;
  t._state = u.state;
  if (!u.docChanged) return;
  for (const tr of u.transactions) if (tr.docChanged) _docChanged(t, tr);
  delete t._html;
  const reload = u.transactions.some((tr) => tr.annotation(CM.quiet));
  if (t === cur()) {
    if (!reload) markDirty(true);
    updateWC();
  } else if (!reload) t.dirty = true;
  clearTimeout(repaintTimer);
  repaintTimer = setTimeout(paint, 250);
}

// The one editor view in #ta and the maker of editor states, made on first use.
let _ed = null;
const ED = {
  get view() {
    return _editor().view;
  },
  makeState: (text, selection) => _editor().makeState(text, selection),
};
function _editor() {
  if (_ed) return _ed;
  _ed = CM.createEditor($('ta'), {
    onUpdate: (u) => _onEditorUpdate(u),
    handlers: {
      paste: (ev) => _onPaste(ev),
      contextmenu: (ev) => {
        ev.preventDefault();
        placeMenu($('ctxmenu'), ev.clientX, ev.clientY);
        return true;
      },
      drop: (ev) => _onEditorDrop(ev),
    },
  });
  _ed.view.scrollDOM.addEventListener('scroll', () => {
    for (const fn of _edScrollHooks) fn();
  });
  CM.setSpellcheck(_ed.view, _spellOn);
  return _ed;
}

// Runs the editor's library, if nothing has yet. The view is made when first used: its styles,
// added to the document, have the engine restyle and repaint the whole page.
function edPrepare() {
  _editorLib();
}

// Spell checking in the editor (the web view's checker and dictionaries), on or off.
let _spellOn = true;
function setSpellcheck(on) {
  _spellOn = on;
  if (_ed) CM.setSpellcheck(_ed.view, on);
}

// Takes a tool's edit into the tab at once: repainted now, not after the typing pause.
function c_sync() {
  const t = cur();
  if (!t) return;
  clearTimeout(repaintTimer);
  delete t._html;
  markDirty(true);
  updateWC();
  paint();
}

// ---- Find and replace ----

function openFind() {
  if (!cur()) return;
  if (mode !== 'edit') setMode('edit');
  $('findbar').classList.remove('hidden');
  const [s, e] = edSel();
  if (e > s && e - s < 80) $('f-find').value = edView().state.sliceDoc(s, e);
  $('f-find').focus();
  $('f-find').select();
  updateCount();
}

function closeFind() {
  $('findbar').classList.add('hidden');
  edFocus();
}

function _findBarShown() {
  return !$('findbar').classList.contains('hidden');
}

function matchIdxs() {
  const term = $('f-find').value;
  if (!term) return [];
  const exact = $('f-case').checked;
  const text = exact ? edText() : edText().toLowerCase();
  const needle = exact ? term : term.toLowerCase();
  const out = [];
  for (let p = text.indexOf(needle); p !== -1; p = text.indexOf(needle, p + needle.length)) out.push(p);
  return out;
}

function updateCount() {
  $('f-count').textContent = $('f-find').value ? matchIdxs().length + ' found' : '';
}

// Selects the next match from `pos` (the previous one with `back`), wrapping around at the
// ends, and scrolls it into view about five lines below the editor's top edge. `keepFocus`: the
// focus stays where it is (Enter in the find field, so that Enter steps on and never types).
function findFrom(pos, back, keepFocus) {
  const idx = matchIdxs();
  if (!idx.length) {
    updateCount();
    return;
  }
  let at;
  if (back) {
    const before = idx.filter((p) => p < pos);
    at = before.length ? before[before.length - 1] : idx[idx.length - 1];
  } else {
    const after = idx.find((p) => p >= pos);
    at = after !== undefined ? after : idx[0];
  }
  if (!keepFocus) edFocus();
  edSelect(at, at + $('f-find').value.length);
  updateCount();
}

function _sameText(a, b) {
  return $('f-case').checked ? a === b : a.toLowerCase() === b.toLowerCase();
}

function replaceOne() {
  const term = $('f-find').value;
  if (!term || !cur()) return;
  const [s, e] = edSel();
  if (_sameText(edView().state.sliceDoc(s, e), term)) {
    edReplace(s, e, $('f-repl').value);
    c_sync();
  }
  findFrom(edSel()[1], false);
}

// Every match replaced in one transaction of its own changes: one undo step, and the text
// between the matches (and the caret, where it is outside them) stays as it was.
function replaceAll() {
  const term = $('f-find').value;
  if (!term || !cur()) return;
  const repl = _toLF($('f-repl').value);
  const re = new RegExp(term.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), $('f-case').checked ? 'g' : 'gi');
  const changes = [];
  for (const m of edText().matchAll(re)) changes.push({ from: m.index, to: m.index + m[0].length, insert: repl });
  if (changes.length) {
    edView().dispatch({
      changes,
      annotations: [CM.isolateHistory.of('full'), CM.Transaction.userEvent.of('input.replace.all')],
    });
  }
  c_sync();
  updateCount();
  toast(changes.length + ' replaced');
}

$('f-find').addEventListener('input', updateCount);
$('f-case').addEventListener('change', updateCount);
$('f-find').addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter') return;
  ev.preventDefault();
  const [s, e] = edSel();
  if (ev.shiftKey) findFrom(s, true, true);
  else findFrom(e, false, true);
});
$('f-next').addEventListener('click', () => findFrom(edSel()[1], false));
$('f-prev').addEventListener('click', () => findFrom(edSel()[0], true));
$('f-one').addEventListener('click', replaceOne);
$('f-all').addEventListener('click', replaceAll);
$('f-close').addEventListener('click', closeFind);

// ---- Editor context menu ----

function hideCtx() {
  $('ctxmenu').classList.add('hidden');
}

// Shows a context menu at the pointer, inside the window with an 8px margin (at least 6px from
// the top left); a menu that measures 0 counts as 200 by 260px. Both context menus use it.
function placeMenu(menu, x, y) {
  menu.classList.remove('hidden');
  const box = menu.getBoundingClientRect();
  const w = box.width || 200;
  const h = box.height || 260;
  menu.style.left = Math.max(6, Math.min(x, window.innerWidth - w - 8)) + 'px';
  menu.style.top = Math.max(6, Math.min(y, window.innerHeight - h - 8)) + 'px';
}

async function _clipWrite(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

async function _menuAction(what) {
  edFocus();
  const [s, e] = edSel();
  if (what === 'selectall') {
    edView().dispatch({ selection: CM.EditorSelection.single(0, edView().state.doc.length) });
    return;
  }
  if (what === 'cut' || what === 'copy') {
    if (s === e) return;
    // The clipboard refused: the browser's own copy (the editor fills it from the selection).
    if (!(await _clipWrite(edView().state.sliceDoc(s, e)))) document.execCommand('copy');
    // Removed exactly once, by the page, whichever way the clipboard was written.
    if (what === 'cut') {
      edReplace(s, e, '', 'delete.cut');
      c_sync();
    }
    return;
  }
  if (what === 'paste') {
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch {
      text = undefined;
    }
    if (typeof text !== 'string') {
      document.execCommand('paste');
      return;
    }
    edReplace(s, e, text, 'input.paste');
    c_sync();
  }
}

// Pressing inside the menu keeps the focus and the selection in the editor.
$('ctxmenu').addEventListener('mousedown', (ev) => ev.preventDefault());
$('ctxmenu').addEventListener('click', (ev) => {
  const item = ev.target.closest('.ci');
  if (!item) return;
  hideCtx();
  if (item.dataset.ai) {
    if (typeof runAI === 'function') runAI(item.dataset.ai);
    return;
  }
  _menuAction(item.dataset.do);
});

// ---- Image paste ----

function bufToB64(buf) {
  const bytes = new Uint8Array(buf);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 32768) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  }
  return btoa(bin);
}

function _imageExt(type) {
  const sub = String(type).split('/')[1] || '';
  return sub === 'jpeg' ? 'jpg' : sub || 'png';
}

// Puts an image reference where a paste or a drop happened, in the document that received it.
// A tab no longer shown gets the reference in its own text, never the editor's.
function _insertImageRef(t, at, rel) {
  _takePlace(t, at);
  if (!tabs.includes(t)) return;
  const ref = '![](' + rel + ')';
  if (t === _edTab) {
    edReplace(at.from, at.to, ref, 'input.paste');
    if (cur() === t) c_sync();
    return;
  }
  _updateStored(t, {
    changes: { from: at.from, to: at.to, insert: ref },
    annotations: [CM.Transaction.userEvent.of('input.paste')],
  });
  t.dirty = true;
  renderTabs();
}

// Places in a tab's text that an answer (a stored image, an AI result) is still to fill: kept
// up to date through every edit of that tab until they are taken.
function _placeIn(t, from, to) {
  const p = { from, to };
  if (!t._places) t._places = new Set();
  t._places.add(p);
  return p;
}

function _takePlace(t, p) {
  if (t._places) t._places.delete(p);
  return p;
}

// What every change of a tab's document moves on: its marked places and its journal.
function _docChanged(t, tr) {
  _mapPlaces(t, tr.changes);
  journalNote(t, tr.changes, tr.newDoc);
}

function _mapPlaces(t, changes) {
  if (!t._places) return;
  for (const p of t._places) {
    p.from = changes.mapPos(p.from, 1);
    p.to = Math.max(p.from, changes.mapPos(p.to, -1));
  }
}

// An edit of a tab that the view does not show: its stored state moves on, as one undo step.
function _updateStored(t, spec) {
  const tr = tabState(t).update({
    ...spec,
    annotations: [CM.isolateHistory.of('full'), ...(spec.annotations || [])],
  });
  if (tr.docChanged) _docChanged(t, tr);
  t._state = tr.state;
  delete t._html;
  return tr;
}

// Stores image bytes beside the tab's document and puts the reference at `at`.
async function _storeImage(t, at, b64, ext) {
  let r;
  try {
    r = await Promise.resolve(api().save_image(t.path, b64, ext));
  } catch (err) {
    r = { error: err && err.message ? err.message : '' };
  }
  _imageStored(t, at, r);
}

function _imageStored(t, at, r) {
  if (!r || r.ok !== true) {
    _takePlace(t, at);
    toast('Image save failed: ' + (r && r.error ? r.error : ''));
    return;
  }
  _insertImageRef(t, at, r.rel);
  toast('Image saved → ' + r.rel);
}

async function _pasteImage(item, t, at) {
  let b64;
  try {
    b64 = bufToB64(await item.getAsFile().arrayBuffer());
  } catch (err) {
    toast('Image save failed: ' + (err && err.message ? err.message : ''));
    return;
  }
  await _storeImage(t, at, b64, _imageExt(item.type));
}

// A paste into the editor. An image in the paste event is stored and referenced. WebKitGTK's
// paste event carries no image, so the host is asked for the clipboard's image; only when it
// has none does the event's text go in. An image wins over text on the same clipboard.
function _onPaste(ev) {
  const items = ev.clipboardData ? [...ev.clipboardData.items] : [];
  const img = items.find((it) => it.kind === 'file' && it.type.startsWith('image/'));
  const t = cur();
  const bridge = api();
  if (img) {
    ev.preventDefault();
    if (!t || !bridge) return true;
    const [s, e] = edSel();
    _pasteImage(img, t, _placeIn(t, s, e));
    return true;
  }
  if (!t || !bridge || typeof bridge.paste_image !== 'function') return false;
  ev.preventDefault();
  const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
  const [s, e] = edSel();
  const at = _placeIn(t, s, e);
  (async () => {
    let r;
    try {
      r = await Promise.resolve(bridge.paste_image(t.path));
    } catch (err) {
      r = { ok: false, error: err && err.message ? err.message : '' };
    }
    if (r && r.ok === false && !r.error) {
      // No image on the clipboard: the text, as the editor's own paste would put it.
      _takePlace(t, at);
      if (text && t === _edTab) {
        edReplace(at.from, at.to, text, 'input.paste');
        c_sync();
      }
      return;
    }
    _imageStored(t, at, r);
  })();
  return true;
}

// ---- Keyboard shortcuts ----

function toggleSidebar() {
  document.body.classList.toggle('nosb');
  saveSession();
}

const SHORTCUTS = {
  s: () => typeof save === 'function' && save(),
  o: () => typeof openFileDialog === 'function' && openFileDialog(),
  n: () => $('newf').click(),
  e: () => setMode(mode === 'edit' ? 'read' : 'edit'),
  w: () => {
    if (cur()) closeTab(active);
  },
  b: toggleSidebar,
  f: openFind,
};

window.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape') {
    // Escape closes what is open; with nothing open it cancels the shown document's AI command.
    const shown = (id) => !$(id).classList.contains('hidden');
    const open = _findBarShown() || shown('ctxmenu') || shown('tabmenu') || shown('settings');
    if (_findBarShown()) closeFind();
    hideCtx();
    if (typeof hideTabMenu === 'function') hideTabMenu();
    if (!open && typeof cancelAI === 'function') cancelAI();
    return;
  }
  if (!(ev.ctrlKey || ev.metaKey)) return;
  const k = (ev.key || '').toLowerCase();
  if ((k === 'z' || k === 'y') && _undoFromOutside(ev, k === 'y' || ev.shiftKey)) return;
  if (!Object.hasOwn(SHORTCUTS, k)) return;
  if (k === 'n' && ev.shiftKey) return;
  ev.preventDefault();
  SHORTCUTS[k]();
});

// Ctrl+Z, Ctrl+Shift+Z and Ctrl+Y pressed outside the editor in the edit view (the find bar, a
// button just clicked) step through the editor's history; the editor handles its own keys, and
// the settings panel's fields keep theirs.
function _undoFromOutside(ev, again) {
  if (mode !== 'edit' || !cur()) return false;
  const target = ev.target instanceof Element ? ev.target : null;
  if (target && ($('ta').contains(target) || target.closest('#settings'))) return false;
  ev.preventDefault();
  if (again) edRedo();
  else edUndo();
  return true;
}

$('toggle-sb').addEventListener('click', toggleSidebar);
window.addEventListener('click', hideCtx);
window.addEventListener('blur', hideCtx);

// ---- Dividers ----

function _divider(handle, onMove) {
  let dragging = false;
  handle.addEventListener('mousedown', (ev) => {
    dragging = true;
    handle.classList.add('drag');
    document.body.style.userSelect = 'none';
    ev.preventDefault();
  });
  window.addEventListener('mousemove', (ev) => {
    if (dragging) onMove(ev);
  });
  window.addEventListener('mouseup', () => {
    if (!dragging) return;
    dragging = false;
    handle.classList.remove('drag');
    document.body.style.userSelect = '';
    saveSession();
  });
}

_divider($('split'), (ev) => {
  const box = $('edit').getBoundingClientRect();
  curSplit = Math.min(72, Math.max(28, ((ev.clientX - box.left) / box.width) * 100));
  $('edit').style.setProperty('--split', curSplit + '%');
});
_divider($('sb-split'), (ev) => {
  $('sidebar').style.width = Math.min(520, Math.max(150, ev.clientX)) + 'px';
});

// ---- Dropped files ----
// A dropped Markdown or text file opens in a tab; an image dropped on the editor is stored and
// referenced as a pasted image is, where it was dropped. A file's path comes from the drop's
// URI list. WebKitGTK hands a drag from another program over as a URI list whose text it
// hides, with the addresses only in the markup it makes of them, and with no File objects:
// the markup is read too, and the host copies a dropped image file by its path.

function _droppedPaths(dt) {
  if (!dt) return [];
  let list = dt.getData('text/uri-list') || '';
  if (!/file:\/\//i.test(list)) {
    const html = dt.getData('text/html') || '';
    const doc = new DOMParser().parseFromString(html, 'text/html');
    list = [...doc.querySelectorAll('a')].map((a) => a.getAttribute('href') || a.textContent).join('\n');
  }
  const out = [];
  for (const line of list.split(/\r?\n/)) {
    const uri = line.trim();
    if (!/^file:\/\//i.test(uri)) continue;
    try {
      out.push(decodeURIComponent(new URL(uri).pathname));
    } catch {
      // Not a local file address: left alone.
    }
  }
  return out;
}

function _isDocPath(p) {
  const lower = p.toLowerCase();
  return DOC_SUFFIXES.some((s) => lower.endsWith(s));
}

const IMAGE_SUFFIXES = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.bmp'];
function _isImagePath(p) {
  const lower = p.toLowerCase();
  return IMAGE_SUFFIXES.some((s) => lower.endsWith(s));
}

// Handles a drop that carries files; false when it carries none (text drops stay the editor's).
function _onDrop(ev, inEditor) {
  const dt = ev.dataTransfer;
  const files = dt && dt.files ? [...dt.files] : [];
  const paths = _droppedPaths(dt);
  if (!files.length && !paths.length) return false;
  ev.preventDefault();
  const images = files.filter((f) => f.type.startsWith('image/'));
  const imagePath = paths.find(_isImagePath);
  const t = cur();
  if (inEditor && (images.length || imagePath) && t && api()) {
    const at = edView().posAtCoords({ x: ev.clientX, y: ev.clientY }) ?? edSel()[0];
    const place = _placeIn(t, at, at);
    (async () => {
      if (!images.length) {
        let r;
        try {
          r = await Promise.resolve(api().drop_image(t.path, imagePath));
        } catch (err) {
          r = { error: err && err.message ? err.message : '' };
        }
        _imageStored(t, place, r);
        return;
      }
      let b64;
      try {
        b64 = bufToB64(await images[0].arrayBuffer());
      } catch (err) {
        _takePlace(t, place);
        toast('Image save failed: ' + (err && err.message ? err.message : ''));
        return;
      }
      await _storeImage(t, place, b64, _imageExt(images[0].type));
    })();
    return true;
  }
  for (const p of paths.filter(_isDocPath)) openPath(p);
  return true;
}

function _onEditorDrop(ev) {
  return _onDrop(ev, true);
}

// Outside the editor (the read view, the preview) a dropped document opens; the page itself
// never navigates to a dropped file.
// WebKitGTK announces files dragged from another program as a URI list, without 'Files'.
function _carriesFiles(dt) {
  const types = dt ? [...dt.types] : [];
  return types.includes('Files') || types.includes('text/uri-list');
}
for (const type of ['dragenter', 'dragover']) {
  window.addEventListener(type, (ev) => {
    if (!_carriesFiles(ev.dataTransfer)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = 'copy';
  });
}
window.addEventListener('drop', (ev) => {
  if ($('ta').contains(ev.target)) return;
  ev.preventDefault();
  _onDrop(ev, false);
});
