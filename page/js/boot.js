'use strict';
// Start-up: settings, tree and layout from the values the host wrote into the page, then the
// last session's tabs (and the document the host chose to open) in one read, the active tab
// and the mode, and the resulting state reported back. Runs once, when the bridge is there.

let _booted = false;

// A start-up value defined by the host before the script, or null when it is missing.
function _startValue(read) {
  try {
    const v = read();
    return v === undefined ? null : v;
  } catch {
    return null;
  }
}

function _isRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The saved active index as a whole number: missing or non-numeric gives 0.
function _savedIndex(v) {
  const n = typeof v === 'number' || (typeof v === 'string' && v.trim() !== '') ? Number(v) : NaN;
  return Number.isFinite(n) ? Math.trunc(n) : 0;
}

function boot() {
  if (_booted) return;
  _booted = true;
  // A document a later start of the program was given, handed over by the host: a tab of its own.
  const events = api();
  if (events && typeof events.on === 'function') {
    events.on('open_document', (d) => {
      if (d && typeof d.path === 'string') openPath(d.path);
    });
  }

  const settings = _startValue(() => __SETTINGS__);
  SET = Object.assign({}, DEFAULTS, _isRecord(settings) ? settings : {});
  applySettings(SET);
  // What the host has to tell once (settings found damaged): long enough to be read.
  const notices = _startValue(() => __NOTICES__);
  if (Array.isArray(notices) && notices.length) toast(notices.map(String).join('\n'), 12000);

  renderTree(_startValue(() => __TREE__));

  const s = _startValue(() => __SESSION__);
  const session = _isRecord(s) ? s : {};

  curSplit = typeof session.split === 'number' ? session.split : 50;
  $('edit').style.setProperty('--split', curSplit + '%');
  if (session.sidebar === true) document.body.classList.add('nosb');
  document.body.classList.toggle('noout', session.outline !== true);
  if (typeof session.sidebarW === 'number' && session.sidebarW !== 0) {
    $('sidebar').style.width = Math.min(520, Math.max(150, session.sidebarW)) + 'px';
  }
  mode = session.mode === 'edit' ? 'edit' : 'read';

  const paths = Array.isArray(session.tabs) ? session.tabs.filter((p) => typeof p === 'string') : [];
  const init = _startValue(() => __INIT__);
  const initPath = _isRecord(init) && typeof init.path === 'string' ? init.path : null;
  if (initPath !== null && !paths.includes(initPath)) paths.push(initPath);
  const initAt = paths.indexOf(initPath);

  // The host may answer with its own spelling of a path: the first document is known by the
  // path of its record, found at its place in the answer.
  let initOpened = null;
  const finish = () => {
    let idx = initPath !== null ? (initOpened === null ? -1 : _tabIndex(initOpened)) : _savedIndex(session.active);
    if (idx < 0 || idx >= tabs.length) idx = tabs.length - 1;
    const shown = tabs.length ? setActive(idx) : Promise.resolve();
    setMode(mode);
    saveSession();
    // Edits a crash left in the journal are offered back (disk.js).
    offerJournals();
    // The editor's library runs after the first document's frame (editor.js).
    const prepare = () => requestAnimationFrame(() => setTimeout(edPrepare, 0));
    shown.then(prepare, prepare);
  };

  const bridge = api();
  if (!paths.length || !bridge || typeof bridge.read_many !== 'function') {
    finish();
    return;
  }
  let answer;
  try {
    answer = Promise.resolve(bridge.read_many(paths));
  } catch {
    finish();
    return;
  }
  answer.then(
    (list) => {
      (Array.isArray(list) ? list : []).forEach((doc, k) => {
        if (!doc || !doc.ok) return;
        if (k === initAt) initOpened = String(doc.path);
        // A document the user opened meanwhile keeps its tab.
        if (_tabIndex(String(doc.path)) < 0) tabs.push(TabRecord(doc));
      });
      finish();
    },
    () => finish(),
  );
}

// The preview follows the editor's scrolling (every page script has run by now).
if (typeof onEditorScroll === 'function') onEditorScroll(_editorScrolled);

if (api()) boot();
else window.addEventListener('lumarel-ready', boot, { once: true });
