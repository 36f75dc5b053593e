'use strict';
// The settings panel: edits SET live, stores it on "Save changes", lists the local models and
// downloads a missing one with a progress bar.

const CLOUD_MODELS = [
  { value: 'glm-5.2:cloud', label: 'Cloud · GLM-5.2 (best) — Lumarel AI' },
  { value: 'deepseek-v4-pro:cloud', label: 'Cloud · DeepSeek-V4 Pro — Lumarel AI' },
];

// The controls that edit SET.
const SETTING_CONTROLS = [
  's-theme', 's-font', 's-accent', 's-size', 's-lh', 's-width', 's-ed',
  's-justify', 's-dropcap', 's-spell', 's-aimodel', 's-persona', 's-tone', 's-system',
];

let _pullTimer = null;

function _wantedModel() {
  return typeof SET.aiModel === 'string' && SET.aiModel ? SET.aiModel : 'qwen3:8b';
}

function labels() {
  $('s-size-v').textContent = SET.bodySize + 'px';
  $('s-lh-v').textContent = Number(SET.lineHeight).toFixed(1);
  $('s-width-v').textContent = SET.width + 'px';
  $('s-ed-v').textContent = SET.editorSize + 'px';
}

// Selects a value in a list, adding nothing: a value the list lacks leaves no option chosen.
function _selectValue(sel, v) {
  sel.value = v;
}

function fill(s) {
  const text = (v) => (typeof v === 'string' ? v : '');
  _selectValue($('s-theme'), s.theme);
  _selectValue($('s-font'), s.bodyFont);
  $('s-accent').value = s.accent ? s.accent : '#785a3c';
  $('s-size').value = s.bodySize;
  $('s-lh').value = Math.round(s.lineHeight * 10);
  $('s-width').value = s.width;
  $('s-ed').value = s.editorSize;
  $('s-justify').checked = !!s.justify;
  $('s-dropcap').checked = !!s.dropcap;
  $('s-spell').checked = s.spellcheck !== false;
  _selectValue($('s-aimodel'), s.aiModel ? s.aiModel : 'qwen3:8b');
  $('s-persona').value = text(s.aiPersona);
  $('s-tone').value = text(s.aiTone);
  $('s-system').value = text(s.aiSystem);
  labels();
}

function readControls() {
  return {
    theme: $('s-theme').value,
    bodyFont: $('s-font').value,
    bodySize: Number($('s-size').value),
    lineHeight: Number($('s-lh').value) / 10,
    width: Number($('s-width').value),
    justify: $('s-justify').checked,
    dropcap: $('s-dropcap').checked,
    accent: $('s-accent').value,
    editorSize: Number($('s-ed').value),
    aiModel: $('s-aimodel').value,
    aiPersona: $('s-persona').value,
    aiTone: $('s-tone').value,
    aiSystem: $('s-system').value,
    spellcheck: $('s-spell').checked,
  };
}

function modelLabel(n) {
  return 'Local · ' + n + (n.startsWith('qwen') ? ' (fast, private)' : '');
}

function _option(value, label) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = label;
  return o;
}

async function populateModels() {
  const wanted = _wantedModel();
  let status = null;
  try {
    status = await Promise.resolve(api().ai_status());
  } catch {
    status = null;
  }
  const models =
    status && status.running === true && Array.isArray(status.models) ? status.models.map(String) : [];
  const sel = $('s-aimodel');
  sel.replaceChildren();
  for (const n of models) sel.append(_option(n, modelLabel(n)));
  if (!models.length) sel.append(_option(wanted, 'Local · ' + wanted + ' (not downloaded)'));
  for (const m of CLOUD_MODELS) sel.append(_option(m.value, m.label));
  if (![...sel.options].some((o) => o.value === wanted)) {
    sel.prepend(_option(wanted, 'Local · ' + wanted + ' (not downloaded)'));
  }
  sel.value = wanted;
  aiStatusLine();
}

function aiStatusLine() {
  const sel = $('s-aimodel');
  const model = sel.value || '';
  if (model.includes(':cloud')) {
    $('s-aistatus').textContent = 'Cloud model: runs on the Lumarel AI service. Nothing is installed on this machine.';
    return;
  }
  const opt = sel.selectedOptions[0];
  const missing = !!opt && opt.textContent.includes('not downloaded');
  $('s-aistatus').textContent = missing ? 'Not installed on this machine.' : 'Runs locally & privately via Ollama.';
  const row = $('s-pull');
  if (row.dataset.busy === undefined) {
    row.classList.toggle('hidden', !missing);
    $('s-pull-txt').textContent = missing ? 'Download ' + model + ' (~a few GB)' : '';
    $('s-pull-btn').textContent = 'Download';
  }
}

// The timer that hides the download row after a success; a new download cancels it.
let _pullHide = null;

function finishPull(ok, msg) {
  clearInterval(_pullTimer);
  _pullTimer = null;
  const row = $('s-pull');
  $('s-pull-btn').disabled = false;
  delete row.dataset.busy;
  if (ok) {
    $('s-pull-fill').style.width = '100%';
    $('s-pull-txt').textContent = 'Installed ✓';
    toast('Model installed');
    populateModels().then(() => {
      $('s-aimodel').value = SET.aiModel;
    });
    _pullHide = setTimeout(() => {
      _pullHide = null;
      row.classList.add('hidden');
    }, 1500);
  } else {
    $('s-pull-txt').textContent = msg;
    toast('Download: ' + msg);
  }
}

async function downloadModel(m) {
  const row = $('s-pull');
  clearTimeout(_pullHide);
  _pullHide = null;
  row.dataset.busy = '1';
  row.classList.remove('hidden');
  $('s-pull-btn').disabled = true;
  $('s-pull-fill').style.width = '0%';
  $('s-pull-txt').textContent = 'Starting…';
  let r = null;
  try {
    r = await Promise.resolve(api().pull_model(m));
  } catch {
    r = null;
  }
  if (!r || r.ok !== true) {
    finishPull(false, r && r.error ? r.error : 'Could not start download');
    return;
  }
  let asking = false;
  _pullTimer = setInterval(async () => {
    if (asking) return;
    asking = true;
    let st;
    try {
      st = await Promise.resolve(api().pull_status());
    } catch {
      st = null;
    } finally {
      asking = false;
    }
    if (!st || _pullTimer === null) return;
    const pct = Number.isFinite(st.pct) ? st.pct : 0;
    $('s-pull-fill').style.width = pct + '%';
    $('s-pull-txt').textContent = (st.status || 'downloading') + ' ' + pct + '%';
    if (st.done) finishPull(st.ok === true, st.error || 'Download failed');
  }, 600);
}

function _liveApply(ev) {
  SET = readControls();
  applySettings(SET);
  labels();
  if (ev.target.id === 's-aimodel') aiStatusLine();
}

async function openSettings() {
  fill(SET);
  $('settings').classList.remove('hidden');
  await populateModels();
  $('s-aimodel').value = _wantedModel();
  aiStatusLine();
}

function closeSettings() {
  $('settings').classList.add('hidden');
}

async function saveSettings() {
  let r;
  try {
    r = await Promise.resolve(api().save_settings(SET));
  } catch (e) {
    r = { ok: false, error: e && e.message ? e.message : String(e) };
  }
  // A write the host reports as failed keeps the panel open, so nothing seems stored that is not.
  if (r && r.ok === false) {
    toast('Settings not saved: ' + (r.error || ''));
    return;
  }
  toast('Settings saved');
  closeSettings();
}

for (const id of SETTING_CONTROLS) $(id).addEventListener('input', _liveApply);
// Lists and check boxes report a choice as "change" in some engines only.
for (const id of ['s-theme', 's-font', 's-aimodel', 's-justify', 's-dropcap', 's-spell']) {
  $(id).addEventListener('change', _liveApply);
}
$('gear').addEventListener('click', openSettings);
$('s-close').addEventListener('click', closeSettings);
$('settings').addEventListener('click', (ev) => {
  if (ev.target === $('settings')) closeSettings();
});
$('s-reset').addEventListener('click', () => {
  SET = { ...DEFAULTS };
  fill(SET);
  applySettings(SET);
});
$('s-save').addEventListener('click', saveSettings);
$('s-pull-btn').addEventListener('click', () => {
  const m = $('s-aimodel').value;
  if (m.includes(':cloud')) {
    toast('Cloud models need no download');
    return;
  }
  downloadModel(m);
});
