// The edit view's text editor, built on CodeMirror 6: Markdown colouring in the book's palette,
// soft wrap, the editor's own undo history (WebKitGTK binds no undo key), spell checking through
// the web view, and a word count that follows each change instead of recounting the text.
// Bundled at build time into one script that defines the page global `LumarelEditor`; the page
// runs it when it first uses the editor (editor.js).
import { Annotation, EditorSelection, EditorState, Prec, StateEffect, StateField, Transaction } from '@codemirror/state';
import { Decoration, EditorView, drawSelection, highlightSpecialChars, keymap } from '@codemirror/view';
import {
  defaultKeymap,
  history,
  historyKeymap,
  indentWithTab,
  isolateHistory,
  redo,
  redoDepth,
  undo,
  undoDepth,
} from '@codemirror/commands';
import { HighlightStyle, Language, ensureSyntaxTree, syntaxHighlighting } from '@codemirror/language';
import { markdownLanguage } from '@codemirror/lang-markdown';
import { tags as t } from '@lezer/highlight';
import { COUNT_AT_ONCE, countWords, inSteps } from './words.mjs';

export { EditorSelection, EditorView, Transaction, ensureSyntaxTree, isolateHistory, redo, redoDepth, undo, undoDepth };

// ---- Word count: maximal runs of non-white-space (words.mjs). Line breaks are white space, so the
// count of a text is the sum of its lines' counts, and a change only needs its own lines recounted.

// Adds the words of what a text iterator still holds to `acc.n`, until the text ends (answers
// true) or `pause()` says to stop for now (answers false).
function countOn(iter, acc, pause = () => false) {
  while (!iter.next().done) {
    if (!iter.lineBreak) acc.n += countWords(iter.value);
    if (pause()) return false;
  }
  return true;
}

function countDoc(doc) {
  const acc = { n: 0 };
  countOn(doc.iter(), acc);
  return acc.n;
}

// A longer text (COUNT_AT_ONCE) is not counted when its state is made: its count is null until
// countLater has counted that text in steps, and from there on follows each change like any other.
// The counts made by countLater, by text (texts are immutable).
const counted = new WeakMap();

const wordCount = StateField.define({
  create: (state) => (state.doc.length > COUNT_AT_ONCE ? null : countDoc(state.doc)),
  update(n, tr) {
    if (n === null) n = counted.has(tr.startState.doc) ? counted.get(tr.startState.doc) : null;
    if (n === null || !tr.docChanged) return n;
    const a = tr.startState.doc;
    const b = tr.state.doc;
    // The whole lines each change touches, before and after; changes on a shared line merge.
    const spans = [];
    tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
      const s = { a0: a.lineAt(fromA).from, a1: a.lineAt(toA).to, b0: b.lineAt(fromB).from, b1: b.lineAt(toB).to };
      const last = spans[spans.length - 1];
      if (last && s.a0 <= last.a1) {
        last.a1 = Math.max(last.a1, s.a1);
        last.b1 = Math.max(last.b1, s.b1);
      } else spans.push(s);
    });
    for (const s of spans) n += countWords(b.sliceString(s.b0, s.b1)) - countWords(a.sliceString(s.a0, s.a1));
    return n;
  },
});

// The state's word count, or null while its text waits for countLater.
export function wordsOf(state) {
  const n = state.field(wordCount);
  if (n !== null) return n;
  return counted.has(state.doc) ? counted.get(state.doc) : null;
}

// Records the word count of the state's text, counted elsewhere (from the text it was made of).
export function knownCount(state, n) {
  counted.set(state.doc, n);
}

// Counts the words of the state's text in steps of a few milliseconds, then calls done(count);
// answers a function that calls the count off.
export function countLater(state, done, stepMs = 8) {
  const doc = state.doc;
  const iter = doc.iter();
  const acc = { n: 0 };
  const work = (end) => countOn(iter, acc, () => performance.now() > end);
  const finish = () => {
    counted.set(doc, acc.n);
    done(acc.n);
  };
  return inSteps(work, finish, stepMs);
}

// ---- Markdown colouring. The Markdown parser takes time that grows with the square of some
// shapes of text: a long paragraph of brackets or footnote markers, list markers or quotations
// nested on one line (a line of 100,000 nested list markers took it 80 s, 20,000 footnote lines
// 1 s at every key). Such text is left uncoloured, as `Plain`: a line inside more than DEEP
// blocks, a paragraph (or table) block once it passes LONG characters (the lines after it begin
// a new one), and the inline text of a block of more than LONG characters on one line.

const LONG = 20000;
const DEEP = 32;
const plainGuard = {
  defineNodes: [{ name: 'Plain' }],
  parseBlock: [
    {
      name: 'Plain',
      before: 'LinkReference',
      parse(cx, line) {
        if (cx.depth < DEEP) return false;
        cx.addElement(cx.elt('Plain', cx.lineStart + line.pos, cx.lineStart + line.text.length));
        cx.nextLine();
        return true;
      },
      leaf: () => ({
        nextLine(cx, line, leaf) {
          if (leaf.content.length <= LONG) return false;
          cx.addLeafElement(leaf, cx.elt('Plain', leaf.start, leaf.start + leaf.content.length));
          return true;
        },
        finish: () => false,
      }),
    },
  ],
  parseInline: [
    {
      name: 'Plain',
      before: 'Escape',
      parse: (cx, next, pos) => (cx.text.length > LONG ? cx.addElement(cx.elt('Plain', pos, cx.end)) : -1),
    },
  ],
};
const bookMarkdown = new Language(markdownLanguage.data, markdownLanguage.parser.configure(plainGuard), [], 'markdown');

// ---- Look: the book's palette through its CSS variables, so light and dark follow the theme.

const bookHighlight = HighlightStyle.define([
  { tag: [t.heading1, t.heading2, t.heading3, t.heading4, t.heading5, t.heading6], color: 'var(--fg)', fontWeight: '700' },
  { tag: t.heading1, fontSize: '1.18em' },
  { tag: t.heading2, fontSize: '1.08em' },
  { tag: t.processingInstruction, color: 'var(--quote-rule)' },
  { tag: t.emphasis, fontStyle: 'italic' },
  { tag: t.strong, fontWeight: '700' },
  { tag: t.strikethrough, textDecoration: 'line-through' },
  { tag: [t.link, t.url], color: 'var(--quote-rule)' },
  { tag: t.link, textDecoration: 'underline' },
  { tag: t.monospace, color: 'var(--code-fg)', backgroundColor: 'var(--code-bg)', borderRadius: '3px' },
  { tag: t.quote, color: 'var(--quote-fg)', fontStyle: 'italic' },
  { tag: [t.meta, t.comment, t.labelName, t.contentSeparator], color: 'var(--muted)' },
  { tag: [t.list], color: 'var(--fg)' },
  { tag: [t.angleBracket, t.tagName, t.attributeName, t.attributeValue], color: 'var(--muted)' },
]);

const bookTheme = EditorView.theme({
  '&': { height: '100%', backgroundColor: 'var(--bg)', color: 'var(--fg)' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': {
    fontFamily: 'var(--mono)',
    lineHeight: '1.7',
    overflowX: 'hidden',
  },
  '.cm-content': { padding: '2.2rem 1.8rem', caretColor: 'var(--fg)', tabSize: '2' },
  '.cm-line': { padding: '0' },
  '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--fg)', borderLeftWidth: '2px' },
  // The selection stays visible while the find field has the focus.
  '.cm-selectionBackground, &.cm-focused > .cm-scroller > .cm-selectionLayer .cm-selectionBackground': {
    backgroundColor: 'var(--sel)',
  },
  '.cm-content ::selection': { backgroundColor: 'transparent' },
  '.cm-working': {
    backgroundColor: 'color-mix(in srgb, var(--quote-rule) 14%, transparent)',
    animation: 'cm-working 1.6s ease-in-out infinite',
  },
  '@keyframes cm-working': { '50%': { backgroundColor: 'color-mix(in srgb, var(--quote-rule) 26%, transparent)' } },
});

// ---- Spell checking: one switch for every editor state, read whenever the view updates its
// content attributes.

let spellOn = true;
export function setSpellcheck(view, on) {
  spellOn = !!on;
  view.dispatch({});
}
const spellAttrs = EditorView.contentAttributes.of(() => ({
  spellcheck: spellOn ? 'true' : 'false',
  autocorrect: 'off',
  autocapitalize: 'off',
}));

// Marks a change that is not the user's own edit (a reload from disk): it does not make the
// document dirty.
export const quiet = Annotation.define();

// ---- Working mark: the text a running command (an AI action) works on, tinted until it is done.
// The mark follows edits like any range of its document; it is not part of the undo history.

const setWorking = StateEffect.define();
const workingLook = Decoration.mark({ class: 'cm-working' });
const working = StateField.define({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = marks.map(tr.changes);
    for (const e of tr.effects) {
      if (!e.is(setWorking)) continue;
      const r = e.value;
      next = r && r.to > r.from ? Decoration.set([workingLook.range(r.from, r.to)]) : Decoration.none;
    }
    return next;
  },
  provide: (f) => EditorView.decorations.from(f),
});

// The effect that marks [from, to) as being worked on; null clears the mark.
export function workingMark(range) {
  return setWorking.of(range ? { from: range.from, to: range.to } : null);
}

// The editor: one view, and one state per document (its text, selection and history), built by
// makeState. `onUpdate` sees every view update; `handlers` are DOM event handlers that run
// before the editor's own (return true to take the event).
export function createEditor(parent, { onUpdate, handlers } = {}) {
  const extensions = [
    history(),
    drawSelection(),
    highlightSpecialChars(),
    EditorView.lineWrapping,
    EditorState.allowMultipleSelections.of(false),
    bookMarkdown,
    syntaxHighlighting(bookHighlight),
    bookTheme,
    spellAttrs,
    wordCount,
    working,
    // Ctrl+Shift+Z is redo whichever letter case the key event reports.
    Prec.highest(
      keymap.of([
        {
          any: (view, ev) => {
            if (!(ev.ctrlKey || ev.metaKey) || !ev.shiftKey || ev.altKey || ev.key.toLowerCase() !== 'z') return false;
            redo(view);
            return true;
          },
        },
      ]),
    ),
    keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
    EditorView.updateListener.of((u) => onUpdate && onUpdate(u)),
    EditorView.domEventHandlers(handlers || {}),
  ];
  const makeState = (text, selection) =>
    EditorState.create({ doc: text, selection, extensions });
  const view = new EditorView({ state: makeState(''), parent });
  return { view, makeState };
}
