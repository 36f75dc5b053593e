'use strict';
// The live settings record and how its appearance values become page styles.

const DEFAULTS = Object.freeze({
  theme: 'auto',
  bodyFont: 'Vollkorn',
  bodySize: 19,
  lineHeight: 1.5,
  width: 900,
  justify: true,
  dropcap: true,
  accent: '#785a3c',
  editorSize: 14,
  aiModel: 'qwen3:8b',
  aiPersona: '',
  aiTone: '',
  aiSystem: '',
  spellcheck: true,
});

// The body face of each setting. Vollkorn, the book's own, is the stylesheet's --serif and Sans
// its --sans: the host fits both to the families this machine has.
const FONT_STACKS = Object.freeze({
  Vollkorn: null,
  Georgia: "Georgia,Cambria,'Times New Roman',serif",
  Charter: "Charter,'Iowan Old Style','Palatino Linotype',Georgia,serif",
  Sans: 'var(--sans)',
});

// What the page shows and uses, saved or not.
let SET = { ...DEFAULTS };

// A stored number, or the default when the stored value is not a finite number. Written by
// String(), which gives the shortest decimal form (1.5, 2).
function settingNumber(s, key) {
  const n = typeof s[key] === 'string' && s[key].trim() !== '' ? Number(s[key]) : s[key];
  return typeof n === 'number' && Number.isFinite(n) ? n : DEFAULTS[key];
}

// An accent is a CSS colour; anything that could end the declaration or open a comment counts
// as no accent.
function accentColour(v) {
  const c = typeof v === 'string' ? v.trim() : '';
  return /^[#\w\s(),.%+\-/]+$/.test(c) && !c.includes('/*') ? c : '';
}

function appearanceCss(s) {
  const stack = _bodyStack(s);
  const rules = [
    `:root{--body-size:${settingNumber(s, 'bodySize')}px;--body-lh:${settingNumber(s, 'lineHeight')};` +
      `--maxw:${settingNumber(s, 'width')}px${stack ? `;--serif:${stack}` : ''}}`,
  ];
  const accent = accentColour(s.accent);
  // The forced palettes set the accent variable on the body; the user's accent wins there too.
  if (accent) rules.push(`:root,body.force-light,body.force-dark{--quote-rule:${accent}}`);
  rules.push(`#ta{font-size:${settingNumber(s, 'editorSize')}px}`);
  return rules.join('\n');
}

// Applies the appearance values of a settings record: body classes and the style element uvars,
// which sits last in the head so its rules win over the theme and the application stylesheet.
function applySettings(s) {
  s = s && typeof s === 'object' ? s : {};
  const body = document.body.classList;
  body.toggle('force-light', s.theme === 'light');
  body.toggle('force-dark', s.theme === 'dark');
  body.toggle('no-justify', s.justify === false);
  body.toggle('no-dropcap', s.dropcap === false);
  let el = $('uvars');
  if (!el) {
    el = document.createElement('style');
    el.id = 'uvars';
  }
  document.head.appendChild(el);
  el.textContent = appearanceCss(s);
  if (!_bodyStack(s)) startBookFaces();
  setSpellcheck(s.spellcheck !== false);
}

// The body face stack of a settings record; null for the book's own (the stylesheet's --serif).
function _bodyStack(s) {
  return Object.hasOwn(FONT_STACKS, s.bodyFont) ? FONT_STACKS[s.bodyFont] : FONT_STACKS.Vollkorn;
}

// Starts loading every face of the book's family now. The engine would fetch a face only when
// laid-out text first needs it, and the text waits for its face: the bold and italic faces of
// the first document then came in a frame after its regular text (50 ms of the start).
function startBookFaces() {
  if (!document.fonts) return;
  document.fonts.forEach((face) => {
    if (face.status === 'unloaded') face.load().catch(() => {});
  });
}
