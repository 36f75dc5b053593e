'use strict';
// Shared page state and the small operations every page script uses.
// All page scripts are concatenated into one script in a fixed order (state.js first, boot.js
// last), so the top-level names below are visible to every later file.

// The open documents (TabRecord) in tab-bar order.
let tabs = [];
// Index of the active tab in `tabs`; -1 when no tab is open.
let active = -1;
// View mode: "read" or "edit".
let mode = 'read';
// The text area's share of the edit view, in percent.
let curSplit = 50;
// The pending delayed repaint after typing (a timer id), at most one.
let repaintTimer = null;

// The nonce of the page's own scripts: a script the page adds later runs only with it.
const PAGE_NONCE = document.currentScript ? document.currentScript.nonce : '';

// The bridge object, or undefined while the platform has not provided it yet.
function api() {
  return window.lumarel;
}

// The page element with that id.
function $(id) {
  return document.getElementById(id);
}

// The active TabRecord, or null when no tab is active.
function cur() {
  return active >= 0 && active < tabs.length ? tabs[active] : null;
}

// Each message stays the full 1400 ms (or `ms`): a newer toast restarts the timer of an older one.
let toastTimer = null;
function toast(msg, ms = 1400) {
  const el = $('toast');
  el.textContent = String(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms);
}

// The page's layout and tabs, in the form the host merges into its session.
function sessionPatch() {
  const body = document.body;
  const w = parseInt($('sidebar').style.width, 10);
  return {
    sidebar: body.classList.contains('nosb'),
    outline: !body.classList.contains('noout'),
    sidebarW: Number.isFinite(w) ? w : 0,
    mode,
    split: curSplit,
    tabs: tabs.map((t) => t.path),
    active,
  };
}

// Reports the patch to the host without waiting; the answer and any failure are ignored.
function saveSession() {
  const bridge = api();
  if (!bridge || typeof bridge.set_session !== 'function') return;
  try {
    Promise.resolve(bridge.set_session(sessionPatch())).catch(() => {});
  } catch {
    // A bridge that throws at once is treated like one that failed later.
  }
}
