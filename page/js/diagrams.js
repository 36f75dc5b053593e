'use strict';
// Diagrams: ```mermaid blocks drawn as SVG in the views, in the page's palette, and handed to
// the exports as SVG. The diagram library is large, so it is loaded (from the file beside the
// page) only when a document first shows a diagram.

const DIAGRAM_SCRIPT = 'mermaid.min.js';

// Diagram SVG keeps its own <style> (scoped by the library to the diagram's id); no script,
// no event handlers, no foreign HTML.
const _diagramPurifier = DOMPurify(window);
_diagramPurifier.setConfig({
  USE_PROFILES: { svg: true, svgFilters: true },
  ADD_TAGS: ['style'],
  FORBID_TAGS: ['foreignObject', 'script'],
  RETURN_DOM_FRAGMENT: true,
});

let _diagramLib = null; // promise of the library, once asked for
let _diagramSeq = 0;
// Drawn SVG markup by palette and source: a repaint redraws nothing that is unchanged.
const _diagramCache = new Map();

function _loadDiagramLib() {
  if (!_diagramLib) {
    _diagramLib = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      const own = document.querySelector('script[nonce]');
      if (own) s.nonce = own.nonce;
      s.src = DIAGRAM_SCRIPT;
      s.onload = () => (window.mermaid ? resolve(window.mermaid) : reject(new Error('diagram library missing')));
      s.onerror = () => reject(new Error('the diagram library could not be loaded'));
      document.head.append(s);
    });
    _diagramLib.catch(() => {
      _diagramLib = null;
    });
  }
  return _diagramLib;
}

// The library's settings for the palette of `el` (light or dark, as the page shows it), or
// for the print palette when `el` is null.
const _PRINT_PALETTE = {
  '--bg': '#ffffff',
  '--fg': '#1b1a17',
  '--muted': '#6b6357',
  '--code-bg': '#f3efe6',
  '--quote-bg': '#f8f3e8',
  '--quote-rule': '#785a3c',
  '--code-fg': '#2a2721',
  '--rule': '#e4ddce',
};
function _diagramConfig(el) {
  const css = getComputedStyle(el || document.body);
  const v = (name, fallback) => (el ? css.getPropertyValue(name).trim() : _PRINT_PALETTE[name]) || fallback;
  const serif = css.getPropertyValue('--serif').trim() || 'serif';
  const bg = v('--bg', '#ffffff');
  const fg = v('--fg', '#1b1a17');
  return {
    startOnLoad: false,
    securityLevel: 'strict',
    suppressErrorRendering: true,
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    theme: 'base',
    fontFamily: serif,
    themeVariables: {
      darkMode: _isDarkColour(bg),
      background: bg,
      fontFamily: serif,
      primaryColor: v('--code-bg', '#f3efe6'),
      primaryTextColor: fg,
      primaryBorderColor: v('--quote-rule', '#785a3c'),
      secondaryColor: v('--quote-bg', '#f8f3e8'),
      tertiaryColor: bg,
      lineColor: v('--muted', '#6b6357'),
      textColor: fg,
      edgeLabelBackground: bg,
      noteBkgColor: v('--quote-bg', '#f8f3e8'),
      noteTextColor: fg,
      // slices in the palette's strong tones, labelled in the page colour
      pie1: v('--quote-rule', '#785a3c'),
      pie2: v('--muted', '#6b6357'),
      pie3: v('--code-fg', '#2a2721'),
      pie4: v('--rule', '#e4ddce'),
      pieSectionTextColor: bg,
      pieStrokeColor: bg,
      pieTitleTextColor: fg,
      pieLegendTextColor: fg,
    },
  };
}

function _isDarkColour(c) {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})/i.exec(c);
  if (!m) return false;
  const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
  return 0.299 * r + 0.587 * g + 0.114 * b < 128;
}

// SVG markup of one diagram in the given settings; throws the library's error for bad syntax.
async function _drawDiagram(lib, config, source) {
  const key = JSON.stringify(config.themeVariables) + '\n' + source;
  const hit = _diagramCache.get(key);
  if (hit) return hit;
  lib.initialize(config);
  const { svg } = await lib.render('diagram-' + ++_diagramSeq, source);
  const clean = _diagramPurifier.sanitize(svg);
  const node = clean.querySelector('svg');
  if (!node) throw new Error('the diagram could not be drawn');
  const markup = new XMLSerializer().serializeToString(node);
  if (_diagramCache.size > 200) _diagramCache.clear();
  _diagramCache.set(key, markup);
  return markup;
}

// The diagram blocks of a rendered document: the host writes them as code of the language
// "mermaid".
function _diagramBlocks(root) {
  return [...root.querySelectorAll('pre > code.language-mermaid')].map((code) => ({
    box: code.closest('.highlight') || code.parentElement,
    source: code.textContent,
  }));
}

// Replaces the diagram blocks of a painted view by their drawings; a block with a syntax
// error shows the error above its source. Later paints of the same view win.
async function drawDiagrams(wrap) {
  const blocks = _diagramBlocks(wrap);
  if (!blocks.length) return;
  const stamp = (wrap._diagramStamp = (wrap._diagramStamp || 0) + 1);
  let lib;
  try {
    lib = await _loadDiagramLib();
  } catch (e) {
    toast('Diagrams failed: ' + e.message);
    return;
  }
  const config = _diagramConfig(wrap);
  for (const b of blocks) {
    let shown;
    try {
      const markup = await _drawDiagram(lib, config, b.source);
      shown = document.createElement('div');
      shown.className = 'diagram';
      shown.append(_diagramPurifier.sanitize(markup));
    } catch (e) {
      shown = document.createElement('div');
      shown.className = 'diagram-error';
      const msg = document.createElement('div');
      msg.className = 'diagram-error-message';
      msg.textContent = String((e && e.message) || e);
      const pre = document.createElement('pre');
      pre.textContent = b.source;
      shown.append(msg, pre);
    }
    if (wrap._diagramStamp !== stamp) return;
    if (b.box.isConnected) b.box.replaceWith(shown);
    // The view finds a replaced block's drawing through it.
    b.box._shownAs = shown;
  }
}

// SVG of every diagram of a tab's rendering, by source, drawn in the light palette for print
// and books. Diagrams with errors are left out: the exports show their source as code.
async function diagramsForExport(t) {
  let html = t._html;
  if (typeof html !== 'string') html = await api().render(t.raw, t.plain);
  const tpl = document.createElement('template');
  tpl.innerHTML = typeof html === 'string' ? html : '';
  const blocks = _diagramBlocks(tpl.content);
  const out = {};
  if (!blocks.length) return out;
  const lib = await _loadDiagramLib();
  const config = _diagramConfig(null);
  for (const b of blocks) {
    try {
      out[b.source] = await _drawDiagram(lib, config, b.source);
    } catch {
      /* left as code */
    }
  }
  return out;
}
