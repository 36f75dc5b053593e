'use strict';
// The sidebar: the root folder as a lazy tree (one level asked of the host per folder, once
// per rendering), the root name, the new-file and open-folder buttons, and the open dialog.
// Folders the tree has listed follow the disk: the host says when one changed, and its level is
// listed again and merged in, keeping open sub-folders as they are.

// The root folder's path, as the last rendered payload gave it.
let _treeRoot = null;

function _span(cls, text) {
  const el = document.createElement('span');
  el.className = cls;
  el.textContent = text;
  return el;
}

function nodeEl(n) {
  const isDir = n.type === 'dir';
  const el = document.createElement('div');
  el.className = 'node ' + (isDir ? 'dir' : 'file');
  const row = document.createElement('div');
  row.className = 'row';
  const tw = _span('tw', isDir && n.haskids === true ? '▸' : '');
  row.append(tw, _span('ic', isDir ? '📁' : '📄'), _span('nm', String(n.name)));
  el.append(row);
  if (!isDir) {
    row.setAttribute('data-path', String(n.path));
    row.addEventListener('click', () => openPath(String(n.path)));
    return el;
  }
  const kids = document.createElement('div');
  kids.className = 'kids';
  el.append(kids);
  el.dataset.loaded = '0';
  el.dataset.folder = String(n.path);
  el.dataset.haskids = n.haskids === true ? '1' : '0';
  row.addEventListener('click', () => {
    const open = el.classList.toggle('open');
    if (n.haskids !== true) return;
    tw.textContent = open ? '▾' : '▸';
    if (!open || el.dataset.loaded !== '0') return;
    el.dataset.loaded = '1';
    _loadKids(String(n.path), kids);
  });
  return el;
}

async function _loadKids(path, kids) {
  let r = null;
  try {
    r = await Promise.resolve(api().list_dir(path));
  } catch {
    return;
  }
  if (!r || !r.ok) return;
  for (const c of Array.isArray(r.children) ? r.children : []) kids.append(nodeEl(c));
  markTree();
}

function renderTree(p) {
  _treeRoot = p && typeof p.root === 'string' ? p.root : null;
  $('root-name').textContent = p && p.name != null ? String(p.name) : '';
  const level = p && Array.isArray(p.tree) ? p.tree : [];
  $('tree').replaceChildren(...level.map(nodeEl));
  markTree();
}

// The node elements of a listed level, by what they show: a folder by its path and whether it
// has children, a file by its path.
function _nodeKey(el) {
  if (el.dataset.folder !== undefined) return 'd' + el.dataset.haskids + el.dataset.folder;
  const row = el.querySelector(':scope > .row');
  return 'f' + (row ? row.getAttribute('data-path') : '');
}

// Lists a folder the tree shows again and merges the answer into its level: entries still
// there keep their element (an open sub-folder stays open with its children), new ones are
// added in the host's order, gone ones removed.
async function refreshFolder(path) {
  let box = null;
  if (path === _treeRoot) {
    box = $('tree');
  } else {
    const node = [...$('tree').querySelectorAll('.node.dir')].find((n) => n.dataset.folder === path);
    if (!node || node.dataset.loaded !== '1') return;
    box = node.querySelector(':scope > .kids');
  }
  let r = null;
  try {
    r = await Promise.resolve(api().list_dir(path));
  } catch {
    return;
  }
  if (!r || !r.ok || !box.isConnected) return;
  const old = new Map();
  for (const el of box.children) old.set(_nodeKey(el), el);
  const next = (Array.isArray(r.children) ? r.children : []).map((c) => {
    const fresh = nodeEl(c);
    return old.get(_nodeKey(fresh)) || fresh;
  });
  box.replaceChildren(...next);
  markTree();
}

async function pickFolder() {
  let r = null;
  try {
    r = await Promise.resolve(api().pick_folder());
  } catch {
    return;
  }
  if (r && r.ok) renderTree(r);
}

async function _newFile() {
  let r = null;
  try {
    r = await Promise.resolve(api().new_file());
  } catch {
    return;
  }
  if (!r || !r.ok) return;
  renderTree(r.tree);
  if (r.file && r.file.ok) _showRecord(r.file);
}

async function openFileDialog() {
  const bridge = api();
  if (!bridge || typeof bridge.open_file !== 'function') return;
  let r = null;
  try {
    r = await Promise.resolve(bridge.open_file());
  } catch {
    return;
  }
  if (r && r.ok && r.file && r.file.ok) _showRecord(r.file);
  else if (r && r.error) toast(r.error);
}

$('openf').addEventListener('click', pickFolder);
$('root-name').addEventListener('click', pickFolder);
$('newf').addEventListener('click', _newFile);
