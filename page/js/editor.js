'use strict';
// Editor tools: find and replace, the editor's context menu, image paste, keyboard shortcuts,
// the sidebar toggle and the two dividers. Every change to the text goes through the browser's
// editing commands where it can, so Ctrl+Z undoes it like typing.

// ---- Putting text into the editor ----

// Replaces [from, to) of the text area with `text`, the caret after it, as one undo step.
function _taReplace(from, to, text) {
  const ta = $('ta');
  ta.focus();
  ta.setSelectionRange(from, to);
  let done = false;
  try {
    done = document.execCommand('insertText', false, text);
  } catch {
    done = false;
  }
  if (!done || ta.value.slice(from, from + text.length) !== text) {
    ta.setRangeText(text, from, to, 'end');
  }
  ta.setSelectionRange(from + text.length, from + text.length);
}

// Takes the text area's text into the active tab and repaints at once.
function c_sync() {
  const t = cur();
  if (!t) return;
  clearTimeout(repaintTimer);
  t.raw = $('ta').value;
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
  const ta = $('ta');
  const sel = ta.value.slice(ta.selectionStart, ta.selectionEnd);
  if (sel && sel.length < 80) $('f-find').value = sel;
  $('f-find').focus();
  $('f-find').select();
  updateCount();
}

function closeFind() {
  $('findbar').classList.add('hidden');
  $('ta').focus();
}

function _findBarShown() {
  return !$('findbar').classList.contains('hidden');
}

function matchIdxs() {
  const term = $('f-find').value;
  if (!term) return [];
  const exact = $('f-case').checked;
  const text = exact ? $('ta').value : $('ta').value.toLowerCase();
  const needle = exact ? term : term.toLowerCase();
  const out = [];
  for (let p = text.indexOf(needle); p !== -1; p = text.indexOf(needle, p + needle.length)) out.push(p);
  return out;
}

function updateCount() {
  $('f-count').textContent = $('f-find').value ? matchIdxs().length + ' found' : '';
}

function findFrom(pos, back) {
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
  const ta = $('ta');
  ta.focus();
  ta.setSelectionRange(at, at + $('f-find').value.length);
  const line = ta.value.slice(0, at).split('\n').length;
  const lh = parseInt(getComputedStyle(ta).lineHeight, 10);
  ta.scrollTop = Math.max(0, (line - 6) * (Number.isFinite(lh) ? lh : 20));
  updateCount();
}

function _sameText(a, b) {
  return $('f-case').checked ? a === b : a.toLowerCase() === b.toLowerCase();
}

function replaceOne() {
  const term = $('f-find').value;
  if (!term || !cur()) return;
  const ta = $('ta');
  const { selectionStart: s, selectionEnd: e } = ta;
  if (_sameText(ta.value.slice(s, e), term)) {
    _taReplace(s, e, $('f-repl').value);
    c_sync();
  }
  findFrom(ta.selectionEnd, false);
}

function replaceAll() {
  const term = $('f-find').value;
  if (!term || !cur()) return;
  const ta = $('ta');
  const re = new RegExp(term.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), $('f-case').checked ? 'g' : 'gi');
  const repl = $('f-repl').value;
  let n = 0;
  const next = ta.value.replace(re, () => {
    n += 1;
    return repl;
  });
  if (n) _taReplace(0, ta.value.length, next);
  c_sync();
  updateCount();
  toast(n + ' replaced');
}

$('f-find').addEventListener('input', updateCount);
$('f-case').addEventListener('change', updateCount);
$('f-find').addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter') return;
  ev.preventDefault();
  const ta = $('ta');
  if (ev.shiftKey) findFrom(ta.selectionStart, true);
  else findFrom(ta.selectionEnd, false);
});
$('f-next').addEventListener('click', () => findFrom($('ta').selectionEnd, false));
$('f-prev').addEventListener('click', () => findFrom($('ta').selectionStart, true));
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
  const ta = $('ta');
  ta.focus();
  const { selectionStart: s, selectionEnd: e } = ta;
  if (what === 'selectall') {
    ta.select();
    return;
  }
  if (what === 'cut' || what === 'copy') {
    if (s === e) return;
    const before = ta.value.length;
    if (!(await _clipWrite(ta.value.slice(s, e)))) {
      // The clipboard refused: the browser's own command (which, for a cut, may remove the text).
      ta.setSelectionRange(s, e);
      document.execCommand(what);
    }
    if (what === 'cut') {
      // Removed exactly once, whichever way the clipboard was written.
      if (ta.value.length === before) _taReplace(s, e, '');
      else ta.setSelectionRange(s, s);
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
    _taReplace(s, e, text);
    c_sync();
  }
}

$('ta').addEventListener('contextmenu', (ev) => {
  ev.preventDefault();
  placeMenu($('ctxmenu'), ev.clientX, ev.clientY);
});
// Pressing inside the menu keeps the focus and the selection in the text area.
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

async function _pasteImage(item) {
  const t = cur();
  const bridge = api();
  if (!t || !bridge) return;
  const ta = $('ta');
  const { selectionStart: s, selectionEnd: e } = ta;
  const sub = item.type.split('/')[1] || '';
  const ext = sub === 'jpeg' ? 'jpg' : sub || 'png';
  let r;
  try {
    const b64 = bufToB64(await item.getAsFile().arrayBuffer());
    r = await Promise.resolve(bridge.save_image(t.path, b64, ext));
  } catch (err) {
    r = { error: err && err.message ? err.message : '' };
  }
  if (!r || r.ok !== true) {
    toast('Image save failed: ' + (r && r.error ? r.error : ''));
    return;
  }
  const ref = '![](' + r.rel + ')';
  if (cur() === t) {
    _taReplace(s, e, ref);
    c_sync();
  } else if (tabs.includes(t)) {
    // The paste's own document, no longer shown: the reference goes where the paste was.
    const to = Math.min(e, t.raw.length);
    const from = Math.min(s, to);
    t.raw = t.raw.slice(0, from) + ref + t.raw.slice(to);
    delete t._html;
    t.dirty = true;
    renderTabs();
  }
  toast('Image saved → ' + r.rel);
}

$('ta').addEventListener('paste', (ev) => {
  const items = ev.clipboardData ? [...ev.clipboardData.items] : [];
  const img = items.find((it) => it.type.startsWith('image/'));
  if (!img) return;
  ev.preventDefault();
  _pasteImage(img);
});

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
    if (_findBarShown()) closeFind();
    hideCtx();
    if (typeof hideTabMenu === 'function') hideTabMenu();
    return;
  }
  if (!(ev.ctrlKey || ev.metaKey)) return;
  const k = (ev.key || '').toLowerCase();
  if (!Object.hasOwn(SHORTCUTS, k)) return;
  if (k === 'n' && ev.shiftKey) return;
  ev.preventDefault();
  SHORTCUTS[k]();
});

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
