'use strict';
// Documents changed by other programs, and unsaved edits kept safe. The host watches the open
// documents and the listed folders and pushes what it sees: a clean tab takes the new version
// (its caret and scroll kept near), a dirty tab keeps its text and says so in the notice bar,
// and a save asks before it replaces another program's version or recreates a removed file.
// While a tab is dirty its text is journaled by the host, and journaled edits left by a crash
// are offered back at the next start.

// The question the notice bar asks, or null: {text, actions: [[id, label]], answer(id)}.
let _question = null;
// Journaled edits found at start-up, until the user restores or discards them.
let _offer = null;
// Journal state per tab: {timer, flight, again, base, changes, head}. `base` is the text the
// host holds or is being sent ({doc, eol, version}: the editor document, its line ends, and the
// version the host gave it, null until it answered); `changes` are the editor's changes since
// that document (null: none), and `head` the document they lead to.
const _journals = new WeakMap();
// How soon after an edit its text is journaled (ms); a write in flight delays the next one.
const JOURNAL_DELAY = 400;

function _tabOf(path) {
  return tabs[_tabIndex(path)] || null;
}

// ---- the notice bar ----------------------------------------------------------------------

// What the bar says about the active tab's file, or null.
function _tabNotice(t) {
  if (!t || !t.disk || t._noticeShut === t.disk + (t.movedTo || '')) return null;
  const name = '“' + t.name + '”';
  if (t.disk === 'gone') {
    const where = t.movedTo ? ' was renamed on disk to “' + _baseName(t.movedTo) + '”.' : ' was removed from disk.';
    return { text: name + where + ' Saving will ask where to keep it.', actions: [['shut', 'Dismiss']] };
  }
  return {
    text: name + ' was changed by another program. Your edits are kept; saving will ask before replacing it.',
    actions: [['theirs', 'Load their version'], ['shut', 'Dismiss']],
  };
}

function _baseName(path) {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

// Shows the pending question, else the journal offer, else the active tab's notice.
function renderNotice() {
  const bar = $('notice');
  if (!bar) return;
  let n = _question;
  if (!n && _offer) {
    const names = _offer.map((j) => j.name).join(', ');
    n = {
      text: 'Unsaved edits from the last session were kept: ' + names + '.',
      actions: [['restore', 'Restore'], ['discard', 'Discard']],
      answer: _answerOffer,
    };
  }
  if (!n) {
    const t = cur();
    const note = _tabNotice(t);
    if (note) n = { ...note, answer: (id) => _answerNotice(t, id) };
  }
  bar.classList.toggle('hidden', !n);
  const text = $('n-text');
  const acts = $('n-acts');
  if (!n) {
    text.textContent = '';
    acts.replaceChildren();
    return;
  }
  text.textContent = n.text;
  acts.replaceChildren(
    ...n.actions.map(([id, label]) => {
      const b = document.createElement('button');
      b.textContent = label;
      b.dataset.act = id;
      b.addEventListener('click', () => n.answer(id));
      return b;
    }),
  );
}

// Asks in the notice bar; resolves with the chosen action's id. The page stays usable.
function _askInBar(text, actions) {
  if (_question) _question.answer('cancel');
  return new Promise((resolve) => {
    const q = {
      text,
      actions,
      answer: (id) => {
        if (_question === q) _question = null;
        renderNotice();
        resolve(id);
      },
    };
    _question = q;
    renderNotice();
  });
}

function _answerNotice(t, id) {
  if (id === 'theirs') {
    _takeTheirs(t);
    return;
  }
  t._noticeShut = t.disk + (t.movedTo || '');
  renderNotice();
}

// ---- events from the host ----------------------------------------------------------------

function _onFileChanged(d) {
  const t = _tabOf(d && d.path);
  if (!t) return;
  if (d.same) {
    // Back to the version the tab was read from.
    t.disk = null;
    t.movedTo = null;
    renderTabs();
    return;
  }
  if (!t.dirty) {
    _reload(t);
    return;
  }
  t.disk = 'changed';
  t.movedTo = null;
  renderTabs();
}

function _onFileGone(d) {
  const t = _tabOf(d && d.path);
  if (!t) return;
  t.disk = 'gone';
  t.movedTo = typeof d.to === 'string' ? d.to : null;
  renderTabs();
}

function _onFolderChanged(d) {
  if (d && typeof d.path === 'string') refreshFolder(d.path);
}

// Reads the file again into a clean tab. A tab that was edited meanwhile keeps its text and is
// marked changed instead.
async function _reload(t) {
  let doc = null;
  try {
    doc = await Promise.resolve(api().read_file(t.path));
  } catch {
    return;
  }
  if (!doc || !doc.ok || !tabs.includes(t)) return;
  if (t.dirty) {
    t.disk = 'changed';
    renderTabs();
    return;
  }
  t.disk = null;
  t.movedTo = null;
  if (doc.raw !== tabFileText(t)) replaceTabText(t, String(doc.raw));
  renderTabs();
}

// The tab's text becomes the file's `text`: the editor keeps the caret near (reloadTabText), its
// views are painted again from it as after an edit, in place; the tab stays as clean as it was.
function replaceTabText(t, text) {
  reloadTabText(t, text);
  delete t._html;
  if (cur() === t) updateWC();
}

// Drops the tab's edits for the version on disk.
async function _takeTheirs(t) {
  let doc = null;
  try {
    doc = await Promise.resolve(api().read_file(t.path));
  } catch {
    doc = null;
  }
  if (!doc || !doc.ok) {
    toast('Open failed');
    return;
  }
  if (!tabs.includes(t)) return;
  replaceTabText(t, String(doc.raw));
  t.dirty = false;
  t.disk = null;
  t.movedTo = null;
  journalDrop(t);
  if (cur() === t) $('save').disabled = true;
  renderTabs();
}

// ---- saving ------------------------------------------------------------------------------

// Saves the tab's text, asking first when the file changed or went on disk: over another
// program's version only when the user keeps theirs, a removed file recreated only when asked.
// Answers the host's result, or {ok:false, cancelled:true} when nothing was written.
async function saveChecked(t, text) {
  let force = false;
  if (t.disk) {
    const go = await _askConflict(t, t.disk);
    if (go !== 'write') return { ok: false, cancelled: true };
    force = true;
  }
  // `force` only when the user chose to replace or recreate: a plain save stays (path, text).
  let r = await _ask('save', t.path, withLineEnds(t, text), force || undefined);
  if (!r.ok && (r.code === 'changed' || r.code === 'gone')) {
    t.disk = r.code;
    renderTabs();
    const go = await _askConflict(t, r.code);
    if (go !== 'write') return { ok: false, cancelled: true };
    r = await _ask('save', t.path, withLineEnds(t, text), true);
  }
  if (r.ok && t.raw === text) {
    t.disk = null;
    t.movedTo = null;
  }
  return r;
}

// 'write' when the save goes ahead; otherwise it was answered here (their version taken, a
// save under another name) or cancelled.
async function _askConflict(t, state) {
  const name = '“' + t.name + '”';
  if (state === 'gone') {
    const where = t.movedTo ? ' was renamed on disk to “' + _baseName(t.movedTo) + '”.' : ' is no longer on disk.';
    const id = await _askInBar(name + where + ' Save your text as a new file?', [
      ['recreate', 'Recreate ' + t.name],
      ['saveas', 'Save As…'],
      ['cancel', 'Cancel'],
    ]);
    if (id === 'recreate') return 'write';
    if (id === 'saveas') await _saveAs(t);
    return 'done';
  }
  const id = await _askInBar(name + ' was changed by another program since it was opened. Replace their version with yours?', [
    ['mine', 'Keep mine'],
    ['theirs', 'Take theirs'],
    ['cancel', 'Cancel'],
  ]);
  if (id === 'mine') return 'write';
  if (id === 'theirs') await _takeTheirs(t);
  return 'done';
}

// ---- journal of unsaved edits --------------------------------------------------------------

function _journalOf(t) {
  let j = _journals.get(t);
  if (!j) _journals.set(t, (j = { timer: null, flight: null, again: false, base: null, changes: null, head: null }));
  return j;
}

// Called on every edit of a tab: its text reaches the host's journal shortly after.
function journalSoon(t) {
  if (!t) return;
  const j = _journalOf(t);
  if (j.timer) return;
  j.timer = setTimeout(() => _journalNow(t), JOURNAL_DELAY);
}

// Called with every change of a tab's editor document, in order (`doc` is the document after
// it): while the host holds the text they start from, the next write sends only the range they
// touched, not the whole text (megabytes on every pause in typing).
function journalNote(t, changes, doc) {
  const j = _journalOf(t);
  if (!j.base) return;
  // A change of a clean tab (the first after a save, a reload): the host kept nothing of it.
  if (!t.dirty) {
    j.base = null;
    j.changes = null;
    return;
  }
  try {
    j.changes = j.changes ? j.changes.compose(changes) : changes;
    j.head = doc;
  } catch {
    // Changes that do not follow on from the last ones: the next write sends the whole text.
    j.base = null;
    j.changes = null;
  }
}

// The one range of the journaled text that `changes` (from `base` to `doc`) touched, in the
// file's terms: {at, removed} in UTF-16 units and the text that replaces them.
function _journalEdit(base, doc, changes, eol) {
  let fromA = -1, toA = 0, fromB = 0, toB = 0;
  changes.iterChangedRanges((fa, ta, fb, tb) => {
    if (fromA < 0) (fromA = fa), (fromB = fb);
    toA = ta;
    toB = tb;
  });
  if (fromA < 0) return { at: 0, removed: 0, text: '' };
  // The text before and after the range is the same in both: the range is widened so that it
  // never cuts a character of two units in half.
  const unit = (d, p) => d.sliceString(p, p + 1).charCodeAt(0);
  if (fromB > 0 && unit(doc, fromB - 1) >= 0xd800 && unit(doc, fromB - 1) <= 0xdbff) (fromA -= 1), (fromB -= 1);
  if (toB < doc.length && unit(doc, toB) >= 0xdc00 && unit(doc, toB) <= 0xdfff) (toA += 1), (toB += 1);
  // Each line end before a place is eol.length units in the file, one in the editor.
  const extra = eol.length - 1;
  const inFile = (p) => p + extra * (base.lineAt(p).number - 1);
  const at = inFile(fromA);
  return { at, removed: inFile(toA) - at, text: withEol(doc.sliceString(fromB, toB), eol) };
}

async function _journalNow(t) {
  const j = _journals.get(t);
  j.timer = null;
  if (j.flight) {
    j.again = true;
    return;
  }
  if (!tabs.includes(t) || !t.dirty || !api()) return;
  const bridge = api();
  const doc = t._state ? t._state.doc : null;
  const eol = t.eol || '\n';
  const from = j.base;
  const current = from && from.version !== null && from.eol === eol && doc && (j.changes ? j.head === doc : from.doc === doc);
  // The host holds this very text already.
  if (current && !j.changes) return;
  const edit = current ? _journalEdit(from.doc, doc, j.changes, eol) : null;
  const mine = doc ? { doc, eol, version: null } : null;
  j.base = mine;
  j.changes = null;
  j.head = null;
  j.flight = (async () => {
    let answer = null;
    try {
      if (edit) answer = await bridge.journal_edit(t.path, from.version, edit.at, edit.removed, edit.text);
    } catch {
      answer = null;
    }
    try {
      // As the file would hold it: with its own line ends.
      if (!answer || answer.ok !== true) answer = await bridge.journal(t.path, doc ? withEol(_docString(doc), eol) : tabFileText(t));
    } catch {
      // Nothing to tell the user: the text is still in the page.
      answer = null;
    }
    if (j.base !== mine || !mine) return;
    if (answer && answer.ok === true && typeof answer.version === 'number') mine.version = answer.version;
    else j.base = null;
  })();
  await j.flight;
  j.flight = null;
  if (j.again) {
    j.again = false;
    journalSoon(t);
  }
}

// The tab's edits were discarded: its journal goes (after a write still on its way).
function journalDrop(t) {
  const j = _journals.get(t);
  const path = t.path;
  if (j && j.timer) {
    clearTimeout(j.timer);
    j.timer = null;
  }
  if (j) (j.base = null), (j.changes = null);
  Promise.resolve(j && j.flight).then(() => {
    const bridge = api();
    if (bridge) Promise.resolve(bridge.journal(path, null)).catch(() => {});
  });
}

// At start-up: journaled edits the host kept are offered back in the notice bar.
async function offerJournals() {
  const bridge = api();
  if (!bridge || typeof bridge.journals !== 'function') return;
  let list = null;
  try {
    list = await bridge.journals();
  } catch {
    return;
  }
  if (!Array.isArray(list) || !list.length) return;
  _offer = list;
  renderNotice();
}

async function _answerOffer(id) {
  const offered = _offer || [];
  _offer = null;
  renderNotice();
  if (id !== 'restore') {
    for (const j of offered) Promise.resolve(api().journal(j.path, null)).catch(() => {});
    return;
  }
  let list = null;
  try {
    list = await api().journals(true);
  } catch {
    list = null;
  }
  if (!Array.isArray(list)) return;
  let first = -1;
  for (const j of list) {
    let t = _tabOf(j.path);
    if (!t) {
      t = TabRecord(j);
      tabs.push(t);
    }
    // The journal holds the text as the file would: its line ends are the tab's.
    t.eol = lineEndOf(String(j.raw));
    t.raw = String(j.raw);
    delete t._html;
    t.dirty = true;
    t.disk = j.missing ? 'gone' : j.changed ? 'changed' : null;
    t.movedTo = null;
    if (first < 0) first = tabs.indexOf(t);
  }
  if (first >= 0) setActive(first);
  toast(list.length === 1 ? 'Restored unsaved edits' : 'Restored unsaved edits of ' + list.length + ' files');
}

(function listen() {
  const hook = () => {
    const bridge = api();
    if (!bridge || typeof bridge.on !== 'function') return;
    bridge.on('file_changed', _onFileChanged);
    bridge.on('file_gone', _onFileGone);
    bridge.on('folder_changed', _onFolderChanged);
  };
  if (api()) hook();
  else window.addEventListener('lumarel-ready', hook, { once: true });
})();
