'use strict';
// Open documents: the tab list and tab bar, the read view and the live preview, the word
// count and the outline. Document HTML from the host is sanitised before it enters a view.

// File suffixes a link may point at to open another document in a tab.
const DOC_SUFFIXES = ['.md', '.mkd', '.txt', '.mdown', '.markdown'];

// Sanitiser settings for rendered documents. Scripts, event handlers and javascript: URLs go
// (DOMPurify's defaults). Ids stay even where they shadow a document property ("title",
// "links", "open"), so heading anchors keep working; `name` attributes, the other half of DOM
// clobbering, go instead. <style> would restyle the whole application and <form> could submit
// the page away, so both go too. file: URLs stay allowed for local images and documents.
const PURIFY_CONFIG = {
  RETURN_DOM_FRAGMENT: true,
  SANITIZE_DOM: false,
  FORBID_TAGS: ['style', 'form'],
  FORBID_ATTR: ['name'],
  ALLOWED_URI_REGEXP: /^(?:(?:https?|ftps?|mailto|tel|file):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i,
};

// The page's own sanitiser instance, so its hook leaves other users of DOMPurify alone. A
// javascript: URL inside an inline style runs nowhere, but it does not stay either.
const _purifier = DOMPurify(window);
_purifier.setConfig(PURIFY_CONFIG);
_purifier.addHook('uponSanitizeAttribute', (node, data) => {
  if (data.attrName === 'style' && /javascript:/i.test(data.attrValue.replace(/\s/g, ''))) data.keepAttr = false;
});
// Set while the blocks of a view with many images are sanitised (see LAZY_IMAGES).
let _lazyImages = false;
_purifier.addHook('afterSanitizeAttributes', (node) => {
  if (_lazyImages && node.nodeName === 'IMG' && !node.hasAttribute('loading')) node.setAttribute('loading', 'lazy');
});

// Blocks inserted into a view per chunk. Each chunk is a box of `content-visibility: auto`, so
// the engine lays out and paints only the chunks on screen; per block that bookkeeping would
// cost more than it saves. Opening a document inserts the first chunk at once and the rest in
// later tasks, so the first screen paints at once and the window never stops answering.
const CHUNK = 64;
const FIRST_CHUNKS = 1;
// The first chunk holds about a screen of blocks: the first layout and paint then take what is
// in sight (a second chunk put in with it, off screen, still added 25-50 ms to the first frame).
const FIRST_CHUNK = 16;
// A chunk of a typeset view also ends once its HTML holds this many tags and line ends (one
// block at least): the sanitiser and the layout cost by elements and lines, and the blocks of a
// long table or of code are dense with them (64 blocks of prose hold a few hundred).
const CHUNK_TAGS = 2000;
// At most about this many chunks per view: the engine's upkeep of `content-visibility: auto`
// boxes grows with the square of their number at every frame (1,500 chunks added 0.1 s to each
// frame, 3,000 half a second), so a long document gets bigger chunks instead of more.
const MAX_CHUNKS = 300;
const FIRST_CAPS = { blocks: FIRST_CHUNK, tags: CHUNK_TAGS };
// A document of more images than this loads them as they come near the screen: each load
// begun costs the page's thread (5,000 images in one paragraph held it 1.5 s). One of fewer
// loads them all at once, so that what follows an image stays in its place once it is read
// (the web view does not hold a scrolled place still when an image above it grows).
const LAZY_IMAGES = 100;
// The time a later task of a fill may take before it leaves the rest to the next one.
const FILL_STEP_MS = 8;
// A change of more blocks than this repaints the view chunk by chunk instead of in place.
const IN_PLACE = 256;

// A document longer than this (in characters) is shown as plain text, with a note saying so:
// typeset, a document of 50 MB took gigabytes and a second or two for every frame. A plain-text
// tab longer than TEXT_VIEW_PLAIN goes the same way (without the note): one preformatted block
// of megabytes is laid out anew whole. Such views are built in the page from the tab's text.
const TEXT_VIEW = 10000000;
const TEXT_VIEW_PLAIN = 1000000;
// A text view's blocks end before a paragraph (a line after blank lines) whose first line
// hashes to a multiple of TEXT_CUT, so that where blocks end depends on the text near the end
// and an edit changes only its own block; at most TEXT_LINES lines each.
const TEXT_CUT = 16;
const TEXT_LINES = 400;

// The sanitised nodes of rendered blocks ([html, first line, last line] each), one array of
// top-level nodes per block. Each block is parsed on its own, into an inert template (nothing
// in it loads or runs), so an unclosed element cannot swallow the blocks after it; a chunk of
// them is sanitised in one pass, and the nodes are inserted as they are, never serialised and
// parsed again, so the parse the sanitiser checked is the one that is shown.
function _sanitised(blocks) {
  const inert = document.createElement('template').content.ownerDocument;
  const box = inert.createElement('div');
  for (const b of blocks) {
    const w = inert.createElement('div');
    w.innerHTML = b[0];
    box.append(w);
  }
  const done = _purifier.sanitize(box).firstChild;
  if (done && done.children.length === blocks.length) return [...done.children].map((w) => [...w.childNodes]);
  // The sanitiser dropped or merged a wrapper: each block on its own then.
  return blocks.map((b) => [..._purifier.sanitize(b[0]).childNodes]);
}

// Reads already on their way, by path: a second open of the same path waits for the first.
const _pendingReads = new Map();

// A tab built from a document record of the host. Its text (`raw`, with LF line ends) lives in
// its editor state once it has one (editor.js); `eol` is the line-end style of its file.
function TabRecord(doc) {
  const text = typeof doc.raw === 'string' ? doc.raw : '';
  const t = {
    path: String(doc.path),
    name: String(doc.name),
    dirty: false,
    plain: doc.plain === true,
    eol: lineEndOf(text),
    _text: _toLF(text),
    _state: null,
  };
  Object.defineProperty(t, 'raw', {
    enumerable: true,
    get: () => tabText(t),
    set: (v) => {
      setTabText(t, v);
    },
  });
  return t;
}

function _tabIndex(path) {
  return tabs.findIndex((t) => t.path === path);
}

// Switches to the tab of `doc.path` when one is open, otherwise opens a tab for the record.
function _showRecord(doc) {
  const i = _tabIndex(doc.path);
  if (i >= 0) setActive(i);
  else addTabObj(doc);
}

function openPath(path) {
  const i = _tabIndex(path);
  if (i >= 0) {
    setActive(i);
    return Promise.resolve();
  }
  if (_pendingReads.has(path)) return _pendingReads.get(path);
  const read = (async () => {
    let doc = null;
    try {
      doc = await Promise.resolve(api().read_file(path));
    } catch {
      doc = null;
    }
    if (!doc || !doc.ok) {
      toast('Open failed');
      return;
    }
    _showRecord(doc);
  })().finally(() => _pendingReads.delete(path));
  _pendingReads.set(path, read);
  return read;
}

function addTabObj(doc) {
  tabs.push(TabRecord(doc));
  setActive(tabs.length - 1);
}

function _syncSave() {
  const t = cur();
  $('save').disabled = !(t && t.dirty);
}

// Each tab keeps where its read view and preview were scrolled while other tabs are shown
// (the editor's scroll and caret live in its editor state). A view gets its tab's place back
// the first time it is painted after the switch.
function _rememberViews(t) {
  t._viewScroll = { read: $('read').scrollTop, prev: $('prev').scrollTop };
}

function _restoreView(t, view) {
  const pending = t._restoreScroll;
  if (!pending || !Object.hasOwn(pending, view.id)) return;
  view.scrollTop = pending[view.id];
  delete pending[view.id];
}

// Answers when the tab's view is painted (its blocks are in).
function setActive(i) {
  if (!tabs[i]) return Promise.resolve();
  const before = cur();
  if (before && before !== tabs[i]) _rememberViews(before);
  active = i;
  if (before !== tabs[i]) tabs[i]._restoreScroll = { read: 0, prev: 0, ...tabs[i]._viewScroll };
  edShow(tabs[i]);
  renderTabs();
  const painted = paint();
  markTree();
  updateWC();
  _syncSave();
  saveSession();
  return painted;
}

function renderTabs() {
  const bar = $('tabbar');
  bar.replaceChildren();
  tabs.forEach((t, i) => {
    const el = document.createElement('div');
    el.className = i === active ? 'tab active' : 'tab';
    if (t._ai) el.classList.add('ai');
    // A file changed or gone on disk marks its tab (disk.js).
    if (t.disk) el.classList.add(t.disk === 'gone' ? 'gone' : 'stale');
    const nm = document.createElement('span');
    nm.className = 'nm';
    nm.textContent = t.name;
    el.append(nm);
    if (t.dirty) {
      const dot = document.createElement('span');
      dot.className = 'dot';
      dot.textContent = '●';
      el.append(dot);
    }
    const x = document.createElement('span');
    x.className = 'x';
    x.textContent = '✕';
    x.addEventListener('click', (ev) => closeTab(i, ev));
    el.append(x);
    el.addEventListener('click', () => setActive(i));
    el.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      if (typeof openTabMenu === 'function') openTabMenu(ev, i);
    });
    bar.append(el);
  });
  if (typeof aiShowWorking === 'function') aiShowWorking();
  renderNotice();
  _revealActiveTab();
}

// Scrolls the tab bar sideways so that the active tab is wholly in sight.
function _revealActiveTab() {
  const bar = $('tabbar');
  const el = bar.querySelector('.tab.active');
  if (!el) return;
  const left = el.offsetLeft - bar.offsetLeft;
  if (left < bar.scrollLeft) bar.scrollLeft = left;
  else if (left + el.offsetWidth > bar.scrollLeft + bar.clientWidth) bar.scrollLeft = left + el.offsetWidth - bar.clientWidth;
}

function closeTab(i, ev) {
  if (ev) ev.stopPropagation();
  const t = tabs[i];
  if (!t) return;
  if (t.dirty && !confirm('Discard unsaved changes to ' + t.name + '?')) return;
  if (t.dirty) journalDrop(t);
  tabs.splice(i, 1);
  if (!tabs.length) active = -1;
  else if (i < active) active -= 1;
  else if (i === active) active = Math.min(i, tabs.length - 1);
  _afterClose();
}

function closeTabs(indices) {
  const list = [...new Set(indices)]
    .filter((i) => Number.isInteger(i) && i >= 0 && i < tabs.length)
    .sort((a, b) => a - b);
  if (!list.length) return;
  if (!_mayDiscard(list.filter((i) => tabs[i].dirty).length)) return;
  for (const i of list) if (tabs[i].dirty) journalDrop(tabs[i]);
  const keep = cur() ? cur().path : null;
  const old = active;
  for (let k = list.length - 1; k >= 0; k--) tabs.splice(list[k], 1);
  const again = keep === null ? -1 : _tabIndex(keep);
  active = again >= 0 ? again : Math.min(old, tabs.length - 1);
  _afterClose();
}

// True when `dirty` tabs with unsaved changes may go: none, or the user said so.
function _mayDiscard(dirty) {
  return !dirty || confirm('Discard unsaved changes to ' + dirty + (dirty > 1 ? ' files' : ' file') + '?');
}

// Asked by the host before the window closes: true when it may close.
function confirmWindowClose() {
  return _mayDiscard(tabs.filter((t) => t.dirty).length);
}

function _afterClose() {
  if (active < 0) {
    edShow(null);
    const note = document.createElement('div');
    note.className = 'empty';
    note.textContent = 'Select a file from the sidebar.';
    _clearView($('read'), note);
    // The preview and the outline must not go on showing a closed document either.
    _clearView($('prev'));
    buildOutline();
    updateWC();
  }
  renderTabs();
  if (active >= 0) {
    if (cur() !== _edTab) cur()._restoreScroll = { read: 0, prev: 0, ...cur()._viewScroll };
    edShow(cur());
    updateWC();
    paint();
  }
  _syncSave();
  markTree();
  saveSession();
}

// Each view (#read, #prev) shows its document inside a shadow root of its own, on a host
// element that fills the view: a document's ids, classes and styles meet only the book
// stylesheet there, never the application's elements, rules or id lookups. The host's paint
// containment makes it the box of fixed and absolute positioned content too (clipped to it),
// so a document cannot cover the rest of the window.
const VIEW_RULES =
  ':host{display:block;contain:paint}' +
  // A chunk's paint is clipped to its box: the box reaches left past the column (its content
  // stays put) so that list numbers of several digits, which stand left of the text, show whole.
  '.chunk{content-visibility:auto;contain-intrinsic-size:auto 3000px;margin-left:-4em;padding-left:4em}' +
  // A long list, table, code block or paragraph comes from the host in pieces: they join
  // without a gap, a table's pieces share one layout of their columns, and a code block's pieces
  // make one box whose long lines wrap (a scroll bar of its own under every piece cut it up).
  'ul.runs-on,ol.runs-on,p.runs-on,.table-scroll:has(>table.runs-on),.runs-on>pre{margin-bottom:0}' +
  'table.runs-on,table.continued{table-layout:fixed}' +
  '.runs-on>pre{padding-bottom:0;border-bottom-left-radius:0;border-bottom-right-radius:0}' +
  '.continued>pre{padding-top:0;border-top-left-radius:0;border-top-right-radius:0}' +
  '.runs-on>pre,.continued>pre{white-space:pre-wrap;overflow-wrap:anywhere}' +
  '.empty{color:var(--muted);text-align:center;font-style:italic;padding:4rem 1rem}' +
  '.large-note{max-width:var(--maxw);margin:1.2rem auto 0;padding:.5rem 1rem;border:1px solid var(--rule);' +
  'border-radius:6px;color:var(--muted);font-family:var(--sans);font-size:14px;text-align:center}' +
  // A plain-text document keeps its lines and wraps anywhere, in the reading face.
  '.plaintext{white-space:pre-wrap;overflow-wrap:anywhere;word-break:break-word;' +
  'font-family:var(--serif);font-size:var(--body-size);line-height:var(--body-lh);' +
  'margin:0;padding:0;background:none;tab-size:4;text-align:left}';

function _attachView(view) {
  const host = document.createElement('div');
  host.className = 'doc';
  const root = host.attachShadow({ mode: 'open' });
  const own = document.createElement('style');
  own.textContent = VIEW_RULES;
  const book = $('doc-css');
  const note = document.createElement('div');
  note.className = 'large-note';
  note.hidden = true;
  const wrap = document.createElement('main');
  wrap.className = 'wrap';
  wrap.append(...view.querySelector('.wrap').childNodes);
  root.append(...(book ? [book.content.cloneNode(true)] : []), own, note, wrap);
  view.replaceChildren(host);
}

// The view hosts carry the body's classes, which the view stylesheet reads as :host(.x).
function _mirrorBodyClasses() {
  for (const id of ['read', 'prev']) $(id).firstElementChild.className = ('doc ' + document.body.className).trim();
}

// The shadow root a view's document lives in (#read or #prev), for lookups inside it.
function docView(id) {
  return $(id).firstElementChild.shadowRoot;
}

// Shows the note of a document shown as plain text for its size (`length` characters), or
// hides it (null).
function _largeNote(view, length) {
  const note = view.firstElementChild.shadowRoot.querySelector('.large-note');
  note.hidden = length === null;
  if (length !== null) note.textContent = `Large document (${(length / 1e6).toFixed(1)} MB): shown as plain text, without formatting.`;
}

// The `wrap` element of a view (#read or #prev).
function _wrapOf(view) {
  return view.firstElementChild.shadowRoot.querySelector('.wrap');
}

function _visibleView() {
  return mode === 'edit' ? $('prev') : $('read');
}

// Renders the active tab (from its cache when the text is unchanged) into the visible view.
// Answers can come back late and out of order: one is cached only when its tab still holds
// the rendered text, and shown only when that tab is still active with that text.
async function paint() {
  const t = cur();
  if (!t) return;
  let blocks = t._html;
  if (blocks === undefined && _textView(t)) {
    const doc = tabState(t).doc;
    // A second paint of the same text (a mode switch meanwhile) waits for the same blocks.
    if (!_textBlocksOf.has(doc)) _textBlocksOf.set(doc, _textBlocks(doc));
    blocks = await _textBlocksOf.get(doc);
    // A text changed meanwhile is painted by the paint its change asked for.
    if (!tabs.includes(t) || !t._state || t._state.doc !== doc) return;
    t._html = blocks;
    if (cur() !== t) return;
  }
  if (blocks === undefined) {
    const text = t.raw;
    let answer;
    try {
      answer = await _render(t, text);
    } catch {
      return;
    }
    if (!answer || answer.ok !== true || !Array.isArray(answer.blocks) || t.raw !== text) return;
    blocks = answer.blocks.filter((b) => Array.isArray(b) && typeof b[0] === 'string');
    t._html = blocks;
    if (cur() !== t) return;
  }
  _insertDoc(_visibleView(), blocks, t);
  _restoreView(t, _visibleView());
  buildOutline();
}

// The text-view blocks made or being made, by editor document.
const _textBlocksOf = new WeakMap();

// One render per tab and text at a time: a paint that finds the same text on its way (a mode
// switch during boot, say) waits for that answer instead of asking again.
const _rendering = new WeakMap();
function _render(t, text) {
  const pending = _rendering.get(t);
  if (pending && pending.text === text) return pending.answer;
  const answer = (async () => api().render_blocks(text, t.plain))();
  _rendering.set(t, { text, answer });
  const done = () => {
    if (_rendering.get(t)?.answer === answer) _rendering.delete(t);
  };
  answer.then(done, done);
  return answer;
}

function _textView(t) {
  return tabLength(t) > (t.plain ? TEXT_VIEW_PLAIN : TEXT_VIEW);
}

// The blocks of a text view ([text, first line, last line] each; the array is marked `text`),
// from an editor document: made in steps of FILL_STEP_MS (at 50 MB the whole takes about a
// quarter of a second, which every repaint after an edit would otherwise hold the page for).
async function _textBlocks(doc) {
  const out = [];
  out.text = true;
  let lines = [];
  let first = 1;
  let n = 0;
  let blank = false;
  let end = performance.now() + FILL_STEP_MS;
  for (const iter = doc.iterLines(); !iter.next().done; ) {
    const line = iter.value;
    n += 1;
    if (n % 1024 === 0 && performance.now() > end) {
      await new Promise((r) => setTimeout(r, 0));
      end = performance.now() + FILL_STEP_MS;
    }
    const empty = !/\S/.test(line);
    if (lines.length && ((blank && !empty && _hash(line) % TEXT_CUT === 0) || lines.length >= TEXT_LINES)) {
      out.push([lines.join('\n') + '\n', first, n - 1]);
      lines = [];
      first = n;
    }
    lines.push(line);
    blank = empty;
  }
  if (lines.length) out.push([lines.join('\n') + '\n', first, n]);
  return out;
}

function _hash(s) {
  let h = 2166136261;
  for (let i = 0; i < s.length && i < 64; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619);
  return h >>> 0;
}

// The nodes of each block for a view: the text view's as text, never parsed; the others'
// sanitised HTML.
function _blockNodes(blocks, st) {
  if (st.kind !== 'text') {
    _lazyImages = !!st.lazy;
    try {
      return _sanitised(blocks);
    } finally {
      _lazyImages = false;
    }
  }
  return blocks.map((b) => {
    const pre = document.createElement('pre');
    pre.className = 'plaintext';
    pre.textContent = b[0];
    return [pre];
  });
}

// What kind of view blocks make: 'doc' (typeset), 'plain' (a plain-text tab), 'text' (a text
// view).
function _kindOf(blocks, t) {
  if (blocks.text) return 'text';
  return t.plain ? 'plain' : 'doc';
}

// What each view shows: the tab, its kind of view, whether its images load as they come near
// (LAZY_IMAGES), its blocks ({ html, a, b, nodes }) in document order, the whole list while a
// chunked fill is under way (null when every block is in), how a fill that waits for its
// hidden view goes on, and a counter that ends a chunked fill when a newer fill of the view
// begins.
const _shown = new Map();
function _stateOf(view) {
  if (!_shown.has(view)) _shown.set(view, { tab: null, kind: '', lazy: false, blocks: [], pending: null, resume: null, run: 0 });
  return _shown.get(view);
}

// Empties a view, optionally leaving one note of the page's own in it.
function _clearView(view, note) {
  const st = _stateOf(view);
  st.run += 1;
  st.tab = null;
  st.lazy = false;
  st.blocks = [];
  st.pending = null;
  st.resume = null;
  _largeNote(view, null);
  if (note) _wrapOf(view).replaceChildren(note);
  else _wrapOf(view).replaceChildren();
}

// Puts rendered blocks into a view. The same tab's view keeps every block whose HTML did not
// change and replaces only the run between the first and the last change, keeping the text
// under the top of the view where it was; another tab, or a large change, fills the view anew.
// While a fill is under way the change is taken against the list being filled: typing in a
// long document never starts its fill over.
function _insertDoc(view, blocks, t) {
  const st = _stateOf(view);
  if (st.tab === t && st.kind === _kindOf(blocks, t)) {
    const whole = st.pending;
    const oldLen = whole ? whole.length : st.blocks.length;
    const htmlAt = whole ? (i) => whole[i][0] : (i) => st.blocks[i].html;
    const max = Math.min(oldLen, blocks.length);
    let p = 0;
    while (p < max && htmlAt(p) === blocks[p][0]) p++;
    let q = 0;
    while (q < max - p && htmlAt(oldLen - 1 - q) === blocks[blocks.length - 1 - q][0]) q++;
    // A change beyond the blocks in so far costs nothing yet, however large.
    if (blocks.length - p - q <= IN_PLACE || (whole && p >= st.blocks.length)) {
      if (whole) _changeFill(view, st, blocks, p, oldLen - q, blocks.length - q, t);
      else _replaceRun(view, st, blocks, p, q, t);
      _resumeFill(st);
      return;
    }
  }
  _fill(view, blocks, t);
}

// The change [p, oldEnd) → [p, newEnd) of a view whose fill is under way: what of it is in the
// view already changes in place, and the fill goes on with the new list.
function _changeFill(view, st, blocks, p, oldEnd, newEnd, t) {
  const n = st.blocks.length;
  if (p < n) {
    // Blocks after the change that are in the view already, and how many are in afterwards.
    const keptIn = Math.max(0, n - oldEnd);
    const nowIn = oldEnd <= n ? newEnd + keptIn : p;
    _replaceRun(view, st, blocks.slice(0, nowIn), p, keptIn, t);
  }
  st.pending = blocks;
}

// Goes on with a fill that waited while its view was hidden.
function _resumeFill(st) {
  const go = st.resume;
  st.resume = null;
  if (go) go();
}

// The block record of each block's first element, for finding blocks by position.
const _recordOf = new WeakMap();
function _record(b, nodes) {
  const r = { html: b[0], a: b[1] | 0, b: b[2] | 0, nodes };
  const el = _firstElement(nodes);
  if (el) _recordOf.set(el, r);
  return r;
}

function _chunkBox() {
  const c = document.createElement('div');
  c.className = 'chunk';
  return c;
}

// Replaces the blocks [p, old.length - q) of the view with the new blocks [p, new.length - q).
function _replaceRun(view, st, blocks, p, q, t) {
  const old = st.blocks;
  const fresh = blocks.slice(p, blocks.length - q);
  const removed = old.slice(p, old.length - q);
  // The block under the top of the view stays where it stands on screen when it is kept: the
  // view scrolls by as much as the change moved it. It is measured there, never at the change:
  // a chunk off screen keeps its size until it is shown, so a change in it moves nothing yet.
  // Only the preview being edited beside is measured: measuring the read view in the moment it
  // is shown again (its chunks not laid out yet) crashed WebKitGTK's web process.
  const removedSet = new Set(removed);
  const anchor = view === $('prev') && mode === 'edit' ? _blockAtTop(view) : null;
  const kept = anchor && !removedSet.has(anchor.r) ? anchor : null;
  const records = fresh.length ? _blockNodes(fresh, st).map((nodes, i) => _record(fresh[i], nodes)) : [];
  // New nodes go where the removed ones stood: before the first kept node after them, or at
  // the end of the chunk of the last kept node before them.
  const live = (n) => (n && !n.isConnected && n._shownAs ? n._shownAs : n);
  const next = old[old.length - q] && live(old[old.length - q].nodes[0]);
  const prevNodes = p > 0 ? old[p - 1].nodes : null;
  _postProcess(records, st, t);
  const all = records.flatMap((r) => r.nodes);
  if (next) next.before(...all);
  else if (prevNodes && prevNodes.length) live(prevNodes[prevNodes.length - 1]).after(...all);
  else {
    const wrap = _wrapOf(view);
    if (!wrap.lastElementChild || !wrap.lastElementChild.classList.contains('chunk')) wrap.append(_chunkBox());
    wrap.lastElementChild.append(...all);
  }
  // A diagram block the page has drawn since stands replaced by its drawing.
  for (const r of removed) for (const n of r.nodes) (n.isConnected ? n : n._shownAs || n).remove();
  for (const c of _wrapOf(view).querySelectorAll(':scope > .chunk:empty')) c.remove();
  st.blocks = [...old.slice(0, p), ...records, ...old.slice(old.length - q)];
  // Line numbers move with the text above: take them from the new answer.
  st.blocks.forEach((r, i) => {
    r.a = blocks[i][1] | 0;
    r.b = blocks[i][2] | 0;
  });
  _markDropcap(view, st);
  if (st.kind === 'doc') drawDiagrams(_wrapOf(view));
  if (kept && kept.el.isConnected) view.scrollTop += kept.el.getBoundingClientRect().top - kept.box.top;
}

// Fills a view anew, chunk by chunk: the first chunks now, the rest in later tasks of a few
// milliseconds each, so that keys and scrolling are answered while a long document comes in.
// The same tab keeps its scroll position (restored as soon as the content is long enough).
function _fill(view, blocks, t) {
  const st = _stateOf(view);
  // A tab shown again gets its remembered place (see _restoreView), the same tab keeps its own.
  const pending = t._restoreScroll;
  let keepTop = pending && Object.hasOwn(pending, view.id) ? pending[view.id] : st.tab === t ? view.scrollTop : 0;
  const run = (st.run += 1);
  let caps = null;
  st.tab = t;
  st.kind = _kindOf(blocks, t);
  st.lazy = false;
  st.blocks = [];
  st.pending = blocks;
  st.resume = null;
  _largeNote(view, st.kind === 'text' && !t.plain ? tabLength(t) : null);
  _wrapOf(view).replaceChildren();
  view.scrollTop = 0;
  const step = (chunks, ms) => {
    if (st.run !== run) return;
    // A hidden view's fill waits until the view is painted again: the read view behind the
    // editor does not take the time of the preview beside it.
    if (ms && _visibleView() !== view) {
      st.resume = () => step(chunks, ms);
      return;
    }
    const start = performance.now();
    for (let k = 0; st.blocks.length < st.pending.length; k++) {
      if (k >= chunks && performance.now() - start >= ms) break;
      const at = st.blocks.length;
      // The first chunk (on screen) is cut small; the later ones to the document's length.
      if (at && !caps) {
        caps = _chunkCaps(st);
        st.lazy = caps.images > LAZY_IMAGES;
      }
      const part = st.pending.slice(at, _chunkEnd(st, at, at ? caps : FIRST_CAPS));
      if (!at) st.lazy = _images(part) > LAZY_IMAGES;
      const records = _blockNodes(part, st).map((nodes, i) => _record(part[i], nodes));
      const box = _chunkBox();
      box.append(...records.flatMap((r) => r.nodes));
      _wrapOf(view).append(box);
      _postProcess(records, st, t);
      st.blocks.push(...records);
    }
    const first = chunks === FIRST_CHUNKS && !ms;
    const done = st.blocks.length >= st.pending.length;
    // Diagrams are drawn for the first screen and once more when every chunk is in.
    if (st.kind === 'doc' && (first || done)) drawDiagrams(_wrapOf(view));
    if (keepTop) {
      view.scrollTop = keepTop;
      if (view.scrollTop === keepTop) keepTop = 0;
    }
    if (!done) {
      if (first) _markDropcap(view, st);
      setTimeout(() => step(1, FILL_STEP_MS), 0);
      return;
    }
    st.pending = null;
    _markDropcap(view, st);
    if (!first && _visibleView() === view) buildOutline();
    _followEditor(view);
  };
  step(FIRST_CHUNKS, 0);
}

// The tags and line ends of a block's HTML, counted up to `cap`: the layout of preformatted
// code costs by its lines as that of other blocks by their elements.
function _tags(html, cap) {
  const mark = /[<\n]/g;
  let n = 0;
  while (n < cap && mark.test(html)) n++;
  return n;
}

// The images in the HTML of blocks.
function _images(blocks) {
  let n = 0;
  for (const b of blocks) for (let i = b[0].indexOf('<img'); i >= 0; i = b[0].indexOf('<img', i + 4)) n++;
  return n;
}

// How many blocks and tags the later chunks of a fill hold at most: CHUNK and CHUNK_TAGS, or
// more for a document that would make more than MAX_CHUNKS chunks of them; and how many
// images the document holds.
function _chunkCaps(st) {
  const blocks = st.pending;
  let tags = 0;
  let images = 0;
  if (st.kind !== 'text') {
    for (const b of blocks) tags += _tags(b[0], Infinity);
    images = _images(blocks);
  }
  return {
    blocks: Math.max(CHUNK, Math.ceil(blocks.length / MAX_CHUNKS)),
    tags: Math.max(CHUNK_TAGS, Math.ceil(tags / MAX_CHUNKS)),
    images,
  };
}

// Where the chunk of a fill that starts at block `at` ends: after `caps.blocks` blocks, or
// earlier at `caps.tags` tags of a typeset view's HTML (a text view's blocks hold no tags).
function _chunkEnd(st, at, caps) {
  const blocks = st.pending;
  if (st.kind === 'text') return Math.min(blocks.length, at + caps.blocks);
  let end = at;
  for (let tags = 0; end < blocks.length && end - at < caps.blocks && tags < caps.tags; end++)
    tags += _tags(blocks[end][0], caps.tags - tags);
  return end;
}

function _firstElement(nodes) {
  return nodes.find((n) => n.nodeType === Node.ELEMENT_NODE) || null;
}

// The page's own post-processing of newly inserted blocks: tables wrapped and image sources
// resolved (the drop cap is the view's, below). A text view's blocks hold text only.
function _postProcess(records, st, t) {
  if (st.kind === 'text') return;
  const folder = _folderOf(t.path);
  for (const r of records) {
    r.nodes.forEach((n, i) => {
      if (n.nodeType !== Node.ELEMENT_NODE) return;
      if (st.kind === 'doc') {
        for (const table of [...(n.matches('table') ? [n] : []), ...n.querySelectorAll('table')]) {
          if (table.parentElement && table.parentElement.classList.contains('table-scroll')) continue;
          const box = document.createElement('div');
          box.className = 'table-scroll';
          table.replaceWith(box);
          box.append(table);
          if (table === n) {
            r.nodes[i] = box;
            if (_recordOf.get(table) === r) _recordOf.set(box, r);
          }
        }
      }
      for (const img of [...(n.matches('img') ? [n] : []), ...n.querySelectorAll('img')]) {
        const src = img.getAttribute('src') || '';
        if (/^(?:https?|file|data):/i.test(src)) continue;
        img.setAttribute('src', 'file:///' + (folder + '/' + src).replace(/\\/g, '/').replace(/^\/+/, ''));
      }
    });
  }
}

// The drop cap goes on the document's first top-level paragraph (never one inside a list or
// a quotation); a plain tab or a text view gets none.
function _markDropcap(view, st) {
  for (const el of _wrapOf(view).querySelectorAll('.chunk > .dropcap')) el.classList.remove('dropcap');
  if (st.kind !== 'doc') return;
  for (const r of st.blocks) {
    const p = r.nodes.find((n) => n.nodeType === Node.ELEMENT_NODE && n.tagName === 'P');
    if (p) {
      p.classList.add('dropcap');
      return;
    }
  }
}

// A path without its last separator and what follows it.
function _folderOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut >= 0 ? path.slice(0, cut) : '';
}

// The block under the top edge of a view: its chunk found first, by halving, then the block in
// it ({ el, r, box }: its first element, its record and its box); null in an empty view.
// `lined`: only blocks that carry source lines count.
function _blockAtTop(view, lined) {
  const chunks = _wrapOf(view).children;
  const top = view.getBoundingClientRect().top;
  let lo = 0;
  let hi = chunks.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (chunks[mid].getBoundingClientRect().top <= top) lo = mid;
    else hi = mid - 1;
  }
  const chunk = chunks[lo];
  if (!chunk) return null;
  let hit = null;
  for (const el of chunk.children) {
    const r = _recordOf.get(el);
    if (!r || (lined && !r.a)) continue;
    const box = el.getBoundingClientRect();
    hit = { el, r, box };
    if (box.bottom > top) break;
  }
  return hit;
}

// Scroll sync in split view, by the blocks' source lines. The source line at the top of a
// view: the block under the view's top edge, and how far into that block the edge falls, as a
// share of its lines.
function viewTopLine(view) {
  const hit = _blockAtTop(view, true);
  if (!hit) return 1;
  const top = view.getBoundingClientRect().top;
  const share = Math.min(1, Math.max(0, (top - hit.box.top) / Math.max(1, hit.box.height)));
  return hit.r.a + share * (hit.r.b - hit.r.a + 1);
}

// Scrolls a view so that the source line (fractions allowed) stands at its top.
function scrollViewToLine(view, line) {
  const blocks = _stateOf(view).blocks.filter((r) => r.a > 0);
  if (!blocks.length) return;
  let lo = 0;
  let hi = blocks.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (blocks[mid].a <= line) lo = mid;
    else hi = mid - 1;
  }
  const r = blocks[lo];
  const el = _firstElement(r.nodes);
  if (!el) return;
  const box = el.getBoundingClientRect();
  const share = Math.min(1, Math.max(0, (line - r.a) / (r.b - r.a + 1)));
  view.scrollTop += box.top + share * box.height - view.getBoundingClientRect().top;
  _sync.prevTop = view.scrollTop;
}

// What the last sync set on either side, so that the scroll it causes is not sent back, and
// the side the user last wheeled, pressed or clicked in. Only that side leads: a preview
// scrolled by the page itself (a refill, a tab switch, a restored position) moves no editor.
const _sync = { prevTop: -1, editorLine: -1, leader: null };

function _noteScrollLeader(ev) {
  const t = ev.target instanceof Node ? ev.target : null;
  _sync.leader = t && $('prev').contains(t) ? 'prev' : null;
}

// A preview filled anew in split view goes to the editor's top line, unless the user is
// scrolling the preview itself.
function _followEditor(view) {
  if (view !== $('prev') || mode !== 'edit' || _sync.leader === 'prev' || typeof edTopLine !== 'function') return;
  scrollViewToLine(view, edTopLine());
}

function _editorScrolled() {
  if (mode !== 'edit' || typeof edTopLine !== 'function' || _sync.leader === 'prev') return;
  const line = edTopLine();
  if (line === _sync.editorLine) return;
  _sync.editorLine = -1;
  scrollViewToLine($('prev'), line);
}

function _previewScrolled() {
  const view = $('prev');
  if (mode !== 'edit' || typeof edScrollToLine !== 'function' || _sync.leader !== 'prev') return;
  if (view.scrollTop === _sync.prevTop) return;
  _sync.prevTop = -1;
  const line = Math.floor(viewTopLine(view));
  edScrollToLine(line);
  _sync.editorLine = typeof edTopLine === 'function' ? edTopLine() : line;
}

function setMode(m) {
  mode = m;
  const edit = m === 'edit';
  $('btn-read').classList.toggle('on', !edit);
  $('btn-edit').classList.toggle('on', edit);
  $('edit').classList.toggle('on', edit);
  $('read').classList.toggle('off', edit);
  if (edit) {
    _restoreEditorScroll();
    edFocus();
  }
  paint();
  saveSession();
}

function markDirty(v) {
  const t = cur();
  if (!t) return;
  const changed = t.dirty !== v;
  t.dirty = v;
  if (v) journalSoon(t);
  $('save').disabled = !v;
  // Typing calls this on every key: the bar is rebuilt only when the dot comes or goes.
  if (changed) renderTabs();
}

// The count of a long text comes a moment after it is shown (CM.countLater): the one under way
// is for the text shown last.
let _wcCancel = null;

// The word count kept with a tab that has no editor state, for its text as it stands; null when
// that text is not counted yet.
function textWordCount(t) {
  const w = t._textWords;
  return w && w.text === t._text ? w.n : null;
}

function updateWC() {
  if (_wcCancel) _wcCancel();
  _wcCancel = null;
  const t = cur();
  if (!t) {
    $('wc').textContent = '';
    return;
  }
  // A tab with no editor state yet (opened to be read) is counted from its text, once per text.
  if (!t._state && textWordCount(t) === null) {
    const n = LumarelWords.wordsOfText(t._text);
    if (n !== null) t._textWords = { text: t._text, n };
  }
  const n = t._state ? CM.wordsOf(t._state) : textWordCount(t);
  if (n !== null) {
    $('wc').textContent = n + ' words';
    return;
  }
  $('wc').textContent = '';
  const shown = () => {
    _wcCancel = null;
    if (cur() === t) updateWC();
  };
  if (t._state) _wcCancel = CM.countLater(t._state, shown);
  else {
    const text = t._text;
    _wcCancel = LumarelWords.countTextLater(text, (count) => {
      if (t._text === text) t._textWords = { text, n: count };
      shown();
    });
  }
}

function buildOutline() {
  if (document.body.classList.contains('noout')) return;
  const list = $('ol-list');
  list.replaceChildren();
  const heads = _wrapOf(_visibleView()).querySelectorAll('h1, h2, h3, h4, h5, h6');
  if (!heads.length) {
    const none = document.createElement('div');
    none.className = 'ol-empty';
    none.textContent = 'No headings';
    list.append(none);
    return;
  }
  for (const h of heads) {
    const item = document.createElement('div');
    item.className = 'ol-item lvl' + h.tagName.slice(1);
    item.textContent = h.textContent;
    item.title = h.textContent;
    item.addEventListener('click', () => _showHeading(h));
    list.append(item);
  }
}

// An outline click: the heading goes to the top of its view; in split view the editor follows
// to the heading's source line.
function _showHeading(h) {
  _scrollToTop(_visibleView(), h, true);
  if (mode !== 'edit' || typeof edScrollToLine !== 'function') return;
  let top = h;
  while (top.parentElement && !top.parentElement.classList.contains('chunk')) top = top.parentElement;
  const r = _recordOf.get(top);
  if (r && r.a) {
    edScrollToLine(r.a);
    _sync.editorLine = typeof edTopLine === 'function' ? edTopLine() : r.a;
  }
}

function markTree() {
  const t = cur();
  for (const row of $('tree').querySelectorAll('.row')) {
    row.classList.toggle('active', !!t && row.getAttribute('data-path') === t.path);
  }
}

// A link clicked in a document: never a navigation of the page. In-page anchors scroll the
// view, links to documents open them in a tab, web and mail addresses go to the browser.
function _followLink(view, a) {
  const href = (a.getAttribute('href') ?? a.getAttributeNS('http://www.w3.org/1999/xlink', 'href') ?? '').trim();
  if (!href) return;
  if (href.startsWith('#')) {
    _scrollToAnchor(view, href.slice(1));
    return;
  }
  if (/^(?:https?|mailto):/i.test(href)) {
    const bridge = api();
    if (bridge) Promise.resolve(bridge.open_external(href)).catch(() => {});
    return;
  }
  const path = _linkedDocument(href);
  if (path !== null) openPath(path);
}

function _scrollToAnchor(view, fragment) {
  let id = fragment;
  try {
    id = decodeURIComponent(fragment);
  } catch {
    // A malformed escape: look the fragment up as written.
  }
  const wrap = _wrapOf(view);
  const target = id ? wrap.querySelector('[id="' + CSS.escape(id) + '"]') : wrap;
  if (target) _scrollToTop(view, target, true);
}

// Scrolls an element of a view to the view's top. Chunks not yet shown stand in by an
// estimated height until they are laid out, which moves the element once the scroll lands
// near it: so the view follows, frame by frame, until the element stays at the top.
function _scrollToTop(view, el, smooth) {
  const offset = () => el.getBoundingClientRect().top - view.getBoundingClientRect().top;
  const run = (_stateOf(view).scrolls = (_stateOf(view).scrolls || 0) + 1);
  view.scrollBy({ top: offset(), behavior: smooth ? 'smooth' : 'instant' });
  let last = NaN;
  let tries = 0;
  const check = () => {
    if (_stateOf(view).scrolls !== run || !el.isConnected) return;
    const now = view.scrollTop;
    // A smooth scroll still under way: wait for it to stop.
    if (now !== last) {
      last = now;
      requestAnimationFrame(check);
      return;
    }
    const off = offset();
    const end = view.scrollHeight - view.clientHeight;
    if (Math.abs(off) < 1 || (off > 0 && now >= end - 1) || ++tries > 8) return;
    view.scrollTop = now + off;
    last = NaN;
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

// Scrolls a view to its end. The chunks not yet shown stand in by an estimated height, so the
// end moves once the last ones are laid out: the view follows, frame by frame, until it stays
// at the end (a plain End stopped some way short in a long document).
function _scrollToEnd(view) {
  const run = (_stateOf(view).scrolls = (_stateOf(view).scrolls || 0) + 1);
  // The sizes of the chunks that come into sight change a frame or two after the scroll: the
  // end counts as reached when it has not moved for three frames.
  let last = -1;
  let still = 0;
  let tries = 0;
  const go = () => {
    if (_stateOf(view).scrolls !== run) return;
    const end = view.scrollHeight - view.clientHeight;
    still = end === last && Math.abs(view.scrollTop - end) < 1 ? still + 1 : 0;
    if (still >= 3) return;
    last = end;
    view.scrollTop = end;
    if (++tries < 60) requestAnimationFrame(go);
  };
  go();
}

// End (or Ctrl+End) outside the editor and the page's fields goes to the end of the view shown:
// the read view, or the preview beside the editor.
function _endKey(ev) {
  if (ev.key !== 'End' || ev.shiftKey || ev.altKey || ev.metaKey || ev.defaultPrevented) return;
  const t = ev.target instanceof Element ? ev.target : null;
  if (t && (t.closest('input, textarea, select, #ta, #settings') || t.isContentEditable)) return;
  const view = mode === 'read' ? $('read') : $('prev');
  if (!_stateOf(view).tab) return;
  ev.preventDefault();
  _scrollToEnd(view);
}

// The document path a link points at, or null when it is not a link to a document.
function _linkedDocument(href) {
  let ref = href.replace(/[?#].*$/, '');
  if (/^file:/i.test(ref)) ref = ref.replace(/^file:\/\//i, '');
  else if (/^[a-z][a-z0-9+.-]*:/i.test(ref) && !/^[a-z]:[\\/]/i.test(ref)) return null;
  try {
    ref = decodeURIComponent(ref);
  } catch {
    return null;
  }
  const lower = ref.toLowerCase();
  if (!DOC_SUFFIXES.some((s) => lower.endsWith(s))) return null;
  const t = cur();
  const absolute = /^(?:[\\/]|[a-z]:[\\/])/i.test(ref);
  if (!absolute && !t) return null;
  return _normalise(absolute ? ref : _folderOf(t.path) + '/' + ref);
}

// Resolves "." and ".." segments of a joined path, keeping its separators' style.
function _normalise(path) {
  const sep = path.includes('\\') && !path.includes('/') ? '\\' : '/';
  const parts = path.split(/[\\/]/);
  const out = [];
  for (const p of parts) {
    if (p === '.' || (p === '' && out.length > 0)) continue;
    if (p === '..') {
      if (out.length > 1 || (out.length === 1 && out[0] !== '')) out.pop();
      continue;
    }
    out.push(p);
  }
  return out.join(sep) || sep;
}

// Listened for on the view's shadow root, so that clicks which stay inside it (a script's
// click that is not composed) are caught as well.
function _onViewClick(ev, view) {
  const target = ev.composedPath()[0];
  const a = target && target.closest && target.closest('a, area');
  if (!a || !ev.currentTarget.contains(a)) return;
  ev.preventDefault();
  if (ev.type === 'click' && ev.button === 0) _followLink(view, a);
}

for (const id of ['read', 'prev']) {
  _attachView($(id));
  for (const type of ['click', 'auxclick']) docView(id).addEventListener(type, (ev) => _onViewClick(ev, $(id)));
}
$('prev').addEventListener('scroll', _previewScrolled, { passive: true });
window.addEventListener('keydown', _endKey);
for (const type of ['wheel', 'pointerdown', 'keydown', 'touchstart']) {
  document.addEventListener(type, _noteScrollLeader, { capture: true, passive: true });
}
_mirrorBodyClasses();
new MutationObserver(_mirrorBodyClasses).observe(document.body, { attributes: true, attributeFilter: ['class'] });
// A tab bar wider than its room scrolls sideways with the wheel as well; it shows no scroll bar,
// which would lie over the tabs and take their clicks.
$('tabbar').addEventListener(
  'wheel',
  (ev) => {
    const bar = $('tabbar');
    if (bar.scrollWidth <= bar.clientWidth || Math.abs(ev.deltaX) > Math.abs(ev.deltaY)) return;
    ev.preventDefault();
    bar.scrollLeft += ev.deltaMode === 1 ? ev.deltaY * 16 : ev.deltaY;
  },
  { passive: false },
);
$('btn-read').addEventListener('click', () => setMode('read'));
$('btn-edit').addEventListener('click', () => setMode('edit'));
$('toggle-ol').addEventListener('click', () => {
  document.body.classList.toggle('noout');
  buildOutline();
  saveSession();
});
