'use strict';
// Keyboard and screen-reader access to the lists the page fills: the folder tree, the tab bar
// and the outline. Each list is one stop of the Tab key (a roving tabindex: its current item
// alone is focusable); the arrow keys move within it and Enter or Space acts as a click.
// Ctrl+Tab and Ctrl+Shift+Tab switch tabs from anywhere.

const _LISTS = [
  {
    box: 'tree',
    item: '.row',
    role: 'tree',
    itemRole: 'treeitem',
    label: 'Folder',
    decorate(row) {
      const node = row.parentElement;
      const dir = node.classList.contains('dir');
      if (dir && row.querySelector('.tw').textContent) row.setAttribute('aria-expanded', String(node.classList.contains('open')));
      row.setAttribute('aria-selected', String(row.classList.contains('active')));
      const kids = node.querySelector(':scope > .kids');
      if (kids) kids.setAttribute('role', 'group');
    },
  },
  {
    box: 'tabbar',
    item: '.tab',
    role: 'tablist',
    itemRole: 'tab',
    label: 'Open documents',
    decorate(tab) {
      tab.setAttribute('aria-selected', String(tab.classList.contains('active')));
      const name = tab.querySelector('.nm');
      const cross = tab.querySelector('.x');
      if (cross && name) {
        cross.setAttribute('role', 'button');
        cross.setAttribute('aria-label', 'Close ' + name.textContent);
        cross.title = 'Close';
      }
      const dot = tab.querySelector('.dot');
      if (dot) dot.setAttribute('aria-label', 'unsaved changes');
    },
  },
  { box: 'ol-list', item: '.ol-item', role: 'navigation', itemRole: 'link', label: 'Outline', decorate() {} },
];

// The items of a list that are shown (a closed folder's children are not).
function _shownItems(list) {
  return [...$(list.box).querySelectorAll(list.item)].filter((el) => el.offsetParent !== null || el === document.activeElement);
}

// Roles, labels and states of the list's items, and its one item in the Tab order: the one
// that has it already, else the selected one, else the first.
function _decorateList(list) {
  const box = $(list.box);
  const items = [...box.querySelectorAll(list.item)];
  let stop = null;
  for (const el of items) {
    if (el.getAttribute('role') !== list.itemRole) el.setAttribute('role', list.itemRole);
    list.decorate(el);
    if (el.tabIndex === 0 && !stop) stop = el;
  }
  if (!stop || stop.offsetParent === null) stop = items.find((el) => el.classList.contains('active') && el.offsetParent !== null) || _shownItems(list)[0] || null;
  for (const el of items) {
    const want = el === stop ? 0 : -1;
    if (el.tabIndex !== want || !el.hasAttribute('tabindex')) el.tabIndex = want;
  }
}

function _focusItem(list, el) {
  if (!el) return;
  for (const other of $(list.box).querySelectorAll(list.item)) other.tabIndex = other === el ? 0 : -1;
  el.focus();
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

// Arrow keys in the tree: Up and Down through the shown rows, Right opens a folder (or goes to
// its first child), Left closes it (or goes to the parent folder).
function _treeKey(ev, row, rows) {
  const node = row.parentElement;
  const dir = node.classList.contains('dir');
  const open = node.classList.contains('open');
  const at = rows.indexOf(row);
  switch (ev.key) {
    case 'ArrowRight':
      if (dir && !open) row.click();
      else if (dir) return rows[at + 1] && node.contains(rows[at + 1]) ? rows[at + 1] : row;
      return row;
    case 'ArrowLeft': {
      if (dir && open) {
        row.click();
        return row;
      }
      const parent = node.parentElement.closest('.node.dir');
      return parent ? parent.querySelector(':scope > .row') : row;
    }
    default:
      return null;
  }
}

// The item a key moves to, or null when the key is not one of the list's.
function _moveTarget(list, ev, el) {
  const items = _shownItems(list);
  const at = items.indexOf(el);
  const [back, next] = list.box === 'tabbar' ? ['ArrowLeft', 'ArrowRight'] : ['ArrowUp', 'ArrowDown'];
  if (ev.key === next) return items[Math.min(items.length - 1, at + 1)];
  if (ev.key === back) return items[Math.max(0, at - 1)];
  if (ev.key === 'Home') return items[0];
  if (ev.key === 'End') return items[items.length - 1];
  if (list.box === 'tree') return _treeKey(ev, el, items);
  return null;
}

for (const list of _LISTS) {
  const box = $(list.box);
  box.setAttribute('role', list.role);
  box.setAttribute('aria-label', list.label);
  let queued = false;
  new MutationObserver(() => {
    if (queued) return;
    queued = true;
    queueMicrotask(() => {
      queued = false;
      _decorateList(list);
    });
  }).observe(box, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });

  box.addEventListener('keydown', (ev) => {
    const el = ev.target.closest && ev.target.closest(list.item);
    if (!el || !box.contains(el) || ev.ctrlKey || ev.altKey || ev.metaKey) return;
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      el.click();
      if (list.box === 'tabbar') _focusItem(list, $(list.box).querySelector('.tab.active'));
      return;
    }
    const target = _moveTarget(list, ev, el);
    if (!target) return;
    ev.preventDefault();
    // In the tab bar the focused tab is the shown one, as in other tab strips.
    if (list.box === 'tabbar' && target !== el) {
      setActive(_shownItems(list).indexOf(target));
      _focusItem(list, $(list.box).querySelector('.tab.active'));
      return;
    }
    _focusItem(list, target);
  });
  box.addEventListener('focusin', (ev) => {
    const el = ev.target.closest && ev.target.closest(list.item);
    if (el && el.tabIndex !== 0) _focusItem(list, el);
  });
}

// Ctrl+Tab and Ctrl+Shift+Tab: the next and the previous tab, round the end. Taken before the
// editor or the web view can use the key.
window.addEventListener(
  'keydown',
  (ev) => {
    // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; its code is still Tab.
    if ((ev.key !== 'Tab' && ev.code !== 'Tab') || !ev.ctrlKey || ev.altKey || ev.metaKey) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (tabs.length < 2) return;
    const inBar = $('tabbar').contains(document.activeElement);
    setActive((active + (ev.shiftKey ? tabs.length - 1 : 1)) % tabs.length);
    if (inBar) _focusItem(_LISTS[1], $('tabbar').querySelector('.tab.active'));
  },
  true,
);

// The root folder's name acts as a button.
$('root-name').addEventListener('keydown', (ev) => {
  if (ev.key !== 'Enter' && ev.key !== ' ') return;
  ev.preventDefault();
  $('root-name').click();
});
