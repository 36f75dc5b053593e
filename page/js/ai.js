'use strict';
// The five AI writing commands: the selection (or the whole document) goes to the host, the
// answer comes back into the document it was taken from.

const OLLAMA_DOWNLOAD_URL = 'https://ollama.com/download';

// The user's standing instructions, from the live settings.
function aiInstr() {
  const text = (v) => (typeof v === 'string' ? v : '');
  return { persona: text(SET.aiPersona), tone: text(SET.aiTone), system: text(SET.aiSystem) };
}

function _aiModel() {
  return typeof SET.aiModel === 'string' && SET.aiModel ? SET.aiModel : 'qwen3:8b';
}

async function _askAI(cmd, src, model) {
  try {
    return await Promise.resolve(api().ai(cmd, src, model, aiInstr()));
  } catch (e) {
    return { ok: false, code: 'error', error: e && e.message ? e.message : String(e) };
  }
}

// Resolves to the generated text, or to undefined after the failure has been shown.
async function callAI(cmd, src) {
  const model = _aiModel();
  let r = await _askAI(cmd, src, model);
  if (r && r.ok === false && r.code === 'no_ollama') {
    toast('Starting local AI (Ollama)…');
    let started;
    try {
      started = await Promise.resolve(api().start_ollama());
    } catch {
      started = null;
    }
    if (started && started.ok === true) {
      r = await _askAI(cmd, src, model);
    } else {
      toast('Ollama isn’t installed. Open Settings to set up local AI, or install from ollama.com.');
      try {
        Promise.resolve(api().open_external(OLLAMA_DOWNLOAD_URL)).catch(() => {});
      } catch {
        // Opening the download page is a courtesy; the toast already says where to go.
      }
      return undefined;
    }
  }
  if (!r || r.ok !== true) {
    if (r && r.code === 'no_model') {
      toast('Model ' + model + ' isn’t downloaded yet — open Settings to download it.');
    } else {
      toast('AI failed: ' + (r && typeof r.error === 'string' ? r.error : ''));
    }
    return undefined;
  }
  return typeof r.text === 'string' ? r.text : '';
}

// The text after the command's result is put in: below the source for summarize and notes,
// in place of it otherwise.
function _aiSpan(cmd, text, start, end) {
  const below = cmd === 'summarize' || cmd === 'notes';
  if (below) {
    const at = start === end ? text.length : end;
    return { from: at, to: at, insert: (result) => '\n\n' + result + '\n' };
  }
  if (start === end) return { from: 0, to: text.length, insert: (result) => result };
  return { from: start, to: end, insert: (result) => result };
}

// Runs a command on the active document. The result goes where the source was taken from,
// that place followed through any edits made while the command ran, and into that document
// only: as one undo step of the editor when it is still shown, else into its own text.
async function runAI(cmd) {
  const t = cur();
  if (!cmd || !t) return;
  if (mode !== 'edit') setMode('edit');
  const [start, end] = edSel();
  const src = start === end ? edText() : ED.view.state.sliceDoc(start, end);
  if (!src.trim()) {
    toast('Select some text, or place the cursor in the document');
    return;
  }
  const model = typeof SET.aiModel === 'string' ? SET.aiModel : '';
  toast('AI: ' + cmd + '… (' + (model.includes('cloud') ? 'cloud' : 'local') + ')');
  const span = _aiSpan(cmd, edText(), start, end);
  const at = _placeIn(t, span.from, span.to);
  const result = await callAI(cmd, src);
  _takePlace(t, at);
  if (result === undefined) return;
  if (!tabs.includes(t)) {
    toast('AI result dropped: its document was closed');
    return;
  }
  const insert = span.insert(result);
  if (t === _edTab) {
    edReplace(at.from, at.to, insert, 'input.ai');
    if (cur() === t) {
      c_sync();
      toast('AI done — review & Save');
      return;
    }
  } else {
    _updateStored(t, {
      changes: { from: at.from, to: at.to, insert: _toLF(insert) },
      annotations: [CM.Transaction.userEvent.of('input.ai')],
    });
  }
  // The user moved on: the result went into its own document, not the one shown.
  t.dirty = true;
  renderTabs();
  toast('AI done in ' + t.name + ' — review & Save');
}

$('ai').addEventListener('change', () => {
  const sel = $('ai');
  const cmd = sel.value;
  sel.value = '';
  runAI(cmd);
});
