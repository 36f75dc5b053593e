// Word count: maximal runs of non-white-space. The page counts a document with it before the
// editor has run (a tab opened to be read), and the editor's count of each state follows it.
// Bundled at build time into one script that defines the page global `LumarelWords`.

// White space as regular expressions define \s, tested by code: a count of a large text then
// builds no array of its words.
function isSpace(c) {
  if (c <= 32) return c === 32 || (c >= 9 && c <= 13);
  if (c < 160) return false;
  return (
    c === 160 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 ||
    c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff
  );
}

// Adds the words of s[from, to) to acc ({ n, inWord }); a word may go on from the range before.
function countInto(s, from, to, acc) {
  for (let i = from; i < to; i++) {
    if (isSpace(s.charCodeAt(i))) acc.inWord = false;
    else if (!acc.inWord) {
      acc.inWord = true;
      acc.n += 1;
    }
  }
}

export function countWords(s) {
  const acc = { n: 0, inWord: false };
  countInto(s, 0, s.length, acc);
  return acc.n;
}

// Texts longer than this are counted in steps (the editor's countLater), not at once: at 50 MB
// a count is about half a second on the main thread.
export const COUNT_AT_ONCE = 2000000;

// The word count of a text, or null when it is too long to count at once.
export function wordsOfText(text) {
  return text.length > COUNT_AT_ONCE ? null : countWords(text);
}

// Runs work(deadline) in tasks of about stepMs each until it answers true (done), then
// finish(); answers a function that calls it off.
export function inSteps(work, finish, stepMs = 8) {
  let timer = 0;
  const step = () => {
    if (!work(performance.now() + stepMs)) {
      timer = setTimeout(step, 0);
      return;
    }
    finish();
  };
  timer = setTimeout(step, 0);
  return () => clearTimeout(timer);
}

// Counts the words of a text in steps of a few milliseconds, then calls done(count); answers a
// function that calls the count off.
export function countTextLater(text, done, stepMs = 8) {
  const acc = { n: 0, inWord: false };
  let at = 0;
  const work = (end) => {
    while (at < text.length && performance.now() <= end) {
      const to = Math.min(text.length, at + 65536);
      countInto(text, at, to, acc);
      at = to;
    }
    return at >= text.length;
  };
  return inSteps(work, () => done(acc.n), stepMs);
}
