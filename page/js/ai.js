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

// ---- Running commands ----
// A command in flight is a job on its tab (`t._ai`): the name the host knows its call by, and
// whether the user cancelled it. One job per document at a time; other documents may run theirs.

let _aiCalls = 0;

function _aiJob() {
  _aiCalls += 1;
  return { id: 'ai-' + Date.now().toString(36) + '-' + _aiCalls, cancelled: false };
}

async function _askAI(cmd, src, model, job) {
  try {
    return await Promise.resolve(api().ai(cmd, src, model, aiInstr(), job ? job.id : null));
  } catch (e) {
    return { ok: false, code: 'error', error: e && e.message ? e.message : String(e) };
  }
}

// Resolves to the generated text, or to undefined after the failure has been shown (nothing is
// shown for a job the user cancelled).
async function callAI(cmd, src, job) {
  const model = _aiModel();
  const gone = () => !!(job && job.cancelled);
  let r = await _askAI(cmd, src, model, job);
  if (gone()) return undefined;
  if (r && r.ok === false && r.code === 'no_ollama') {
    toast('Starting local AI (Ollama)…');
    let started;
    try {
      started = await Promise.resolve(api().start_ollama());
    } catch {
      started = null;
    }
    if (gone()) return undefined;
    if (started && started.ok === true) {
      r = await _askAI(cmd, src, model, job);
      if (gone()) return undefined;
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

// Marks the text a tab's command works on (null: clears it), in the editor when the tab is
// shown, else in its stored state; no change of text, so no step in the undo history.
function _aiMark(t, range) {
  const effects = CM.workingMark(range);
  if (t === _edTab) edView().dispatch({ effects });
  else if (t._state) t._state = t._state.update({ effects }).state;
}

// Shows whether the active document has a command running: the AI list and the menu's AI
// entries are then unavailable, and the working indicator with its Cancel button is shown.
// Called with every repaint of the tab bar.
function aiShowWorking() {
  const t = cur();
  const busy = !!(t && t._ai);
  document.body.classList.toggle('ai-busy', busy);
  const list = $('ai');
  list.disabled = busy;
  list.setAttribute('aria-busy', busy ? 'true' : 'false');
  $('ai-work').classList.toggle('hidden', !busy);
  for (const item of document.querySelectorAll('#ctxmenu [data-ai]')) item.classList.toggle('disabled', busy);
}

// The job of tab `t` ends: its mark goes, and the page shows it as no longer working.
function _aiEnd(t, job) {
  if (t._ai !== job) return;
  t._ai = null;
  _aiMark(t, null);
  renderTabs();
}

// Cancels the command running on the active document (or on `t`): nothing is written, the text
// and its history stay as they are, and the host ends the request. False when none runs.
function cancelAI(t = cur()) {
  const job = t && t._ai;
  if (!job) return false;
  job.cancelled = true;
  try {
    Promise.resolve(api().ai_cancel(job.id)).catch(() => {});
  } catch {
    // The page has already let go of the answer; the host's own limits end the request.
  }
  _aiEnd(t, job);
  toast('AI cancelled — nothing changed');
  return true;
}

// Runs a command on the active document. The result goes where the source was taken from,
// that place followed through any edits made while the command ran, and into that document
// only: as one undo step of the editor when it is still shown, else into its own text.
async function runAI(cmd) {
  const t = cur();
  if (!cmd || !t) return;
  if (t._ai) {
    toast('AI is still working on this document — Esc cancels it');
    return;
  }
  if (mode !== 'edit') setMode('edit');
  const [start, end] = edSel();
  const src = start === end ? edText() : edView().state.sliceDoc(start, end);
  if (!src.trim()) {
    toast('Select some text, or place the cursor in the document');
    return;
  }
  const model = typeof SET.aiModel === 'string' ? SET.aiModel : '';
  toast('AI: ' + cmd + '… (' + (model.includes('cloud') ? 'cloud' : 'local') + ')');
  const span = _aiSpan(cmd, edText(), start, end);
  const at = _placeIn(t, span.from, span.to);
  const job = _aiJob();
  t._ai = job;
  _aiMark(t, start === end ? { from: 0, to: edView().state.doc.length } : { from: start, to: end });
  renderTabs();
  let result;
  try {
    result = await callAI(cmd, src, job);
  } finally {
    _takePlace(t, at);
    _aiEnd(t, job);
  }
  if (result === undefined || job.cancelled) return;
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
$('ai-cancel').addEventListener('click', () => cancelAI());
