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

// Sanitised top-level blocks of the last painted rendering, by their markup, and its tab. A
// repaint of that tab after an edit sanitises only the blocks that changed and copies the
// others: on a long document the sanitiser, not the parser, is what costs. One tab's blocks
// only, so that twenty open documents do not hold twenty hidden copies of their views.
let _cleanBlocks = { tab: null, blocks: new Map() };

// The document HTML as sanitised nodes. It is parsed once, into a template (inert: nothing in
// it loads or runs), and the nodes are sanitised and inserted as they are, never serialised
// and parsed again, so the parse the sanitiser checked is the one that is shown.
function _sanitised(html, t) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  const inert = tpl.content.ownerDocument;
  const old = _cleanBlocks.tab === t ? _cleanBlocks.blocks : new Map();
  const clean = new Map();
  const order = [];
  const box = inert.createElement('div');
  const fresh = [];
  for (const node of [...tpl.content.childNodes]) {
    if (node.nodeType === Node.TEXT_NODE) {
      order.push(node);
      continue;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) continue;
    const key = node.outerHTML;
    order.push(key);
    if (clean.has(key) || fresh.includes(key)) continue;
    if (old.has(key)) {
      clean.set(key, old.get(key));
      continue;
    }
    // Each new block in a wrapper of its own, all sanitised in one pass.
    const w = inert.createElement('div');
    w.append(node);
    box.append(w);
    fresh.push(key);
  }
  if (fresh.length) {
    const done = _purifier.sanitize(box).firstChild;
    if (!done || done.children.length !== fresh.length) {
      _cleanBlocks = { tab: null, blocks: new Map() };
      return _purifier.sanitize(html);
    }
    [...done.children].forEach((w, i) => clean.set(fresh[i], w));
  }
  _cleanBlocks = { tab: t, blocks: clean };
  const out = document.createDocumentFragment();
  for (const item of order) {
    if (typeof item !== 'string') out.append(item);
    else for (const c of clean.get(item).childNodes) out.append(c.cloneNode(true));
  }
  return out;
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

function setActive(i) {
  if (!tabs[i]) return;
  const before = cur();
  if (before && before !== tabs[i]) _rememberViews(before);
  active = i;
  if (before !== tabs[i]) tabs[i]._restoreScroll = { read: 0, prev: 0, ...tabs[i]._viewScroll };
  edShow(tabs[i]);
  renderTabs();
  paint();
  markTree();
  updateWC();
  _syncSave();
  saveSession();
}

function renderTabs() {
  const bar = $('tabbar');
  bar.replaceChildren();
  tabs.forEach((t, i) => {
    const el = document.createElement('div');
    el.className = i === active ? 'tab active' : 'tab';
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
}

function closeTab(i, ev) {
  if (ev) ev.stopPropagation();
  const t = tabs[i];
  if (!t) return;
  if (t.dirty && !confirm('Discard unsaved changes to ' + t.name + '?')) return;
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
  const dirty = list.filter((i) => tabs[i].dirty).length;
  if (dirty && !confirm('Discard unsaved changes to ' + dirty + (dirty > 1 ? ' files' : ' file') + '?')) return;
  const keep = cur() ? cur().path : null;
  const old = active;
  for (let k = list.length - 1; k >= 0; k--) tabs.splice(list[k], 1);
  const again = keep === null ? -1 : _tabIndex(keep);
  active = again >= 0 ? again : Math.min(old, tabs.length - 1);
  _afterClose();
}

function _afterClose() {
  if (active < 0) {
    edShow(null);
    const note = document.createElement('div');
    note.className = 'empty';
    note.textContent = 'Select a file from the sidebar.';
    _wrapOf($('read')).replaceChildren(note);
    // The preview and the outline must not go on showing a closed document either.
    _wrapOf($('prev')).replaceChildren();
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

// The `wrap` element of a view (#read or #prev).
function _wrapOf(view) {
  return view.querySelector(':scope > .wrap');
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
  let html = t._html;
  if (html === undefined) {
    const text = t.raw;
    try {
      html = await _render(t, text);
    } catch {
      return;
    }
    if (typeof html !== 'string' || t.raw !== text) return;
    t._html = html;
    if (cur() !== t) return;
  }
  _insertDoc(_visibleView(), html, t);
  _restoreView(t, _visibleView());
  buildOutline();
}

// One render per tab and text at a time: a paint that finds the same text on its way (a mode
// switch during boot, say) waits for that answer instead of asking again.
const _rendering = new WeakMap();
function _render(t, text) {
  const pending = _rendering.get(t);
  if (pending && pending.text === text) return pending.answer;
  const answer = (async () => api().render(text, t.plain))();
  _rendering.set(t, { text, answer });
  const done = () => {
    if (_rendering.get(t)?.answer === answer) _rendering.delete(t);
  };
  answer.then(done, done);
  return answer;
}

// Puts sanitised document HTML into a view and applies the page's own post-processing.
function _insertDoc(view, html, t) {
  const wrap = _wrapOf(view);
  wrap.replaceChildren(_sanitised(html, t));
  if (!t.plain) {
    for (const table of wrap.querySelectorAll('table')) {
      if (table.parentElement.classList.contains('table-scroll')) continue;
      const box = document.createElement('div');
      box.className = 'table-scroll';
      table.replaceWith(box);
      box.append(table);
    }
    const first = wrap.querySelector(':scope > p');
    if (first) first.classList.add('dropcap');
    drawDiagrams(wrap);
  }
  const folder = _folderOf(t.path);
  for (const img of wrap.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    if (/^(?:https?|file|data):/i.test(src)) continue;
    img.setAttribute('src', 'file:///' + (folder + '/' + src).replace(/\\/g, '/').replace(/^\/+/, ''));
  }
}

// A path without its last separator and what follows it.
function _folderOf(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut >= 0 ? path.slice(0, cut) : '';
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
  $('save').disabled = !v;
  // Typing calls this on every key: the bar is rebuilt only when the dot comes or goes.
  if (changed) renderTabs();
}

function updateWC() {
  const t = cur();
  if (!t) {
    $('wc').textContent = '';
    return;
  }
  $('wc').textContent = CM.wordsOf(tabState(t)) + ' words';
}

function buildOutline() {
  if (document.body.classList.contains('noout')) return;
  const list = $('ol-list');
  list.replaceChildren();
  const heads = _visibleView().querySelectorAll('h1, h2, h3, h4, h5, h6');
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
    item.addEventListener('click', () => h.scrollIntoView({ behavior: 'smooth', block: 'start' }));
    list.append(item);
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
  if (target) target.scrollIntoView({ behavior: 'smooth', block: 'start' });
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

function _onViewClick(ev) {
  const a = ev.target.closest && ev.target.closest('a, area');
  if (!a || !ev.currentTarget.contains(a)) return;
  ev.preventDefault();
  if (ev.type === 'click' && ev.button === 0) _followLink(ev.currentTarget, a);
}

for (const id of ['read', 'prev']) {
  $(id).addEventListener('click', _onViewClick);
  $(id).addEventListener('auxclick', _onViewClick);
}
$('btn-read').addEventListener('click', () => setMode('read'));
$('btn-edit').addEventListener('click', () => setMode('edit'));
$('toggle-ol').addEventListener('click', () => {
  document.body.classList.toggle('noout');
  buildOutline();
  saveSession();
});
