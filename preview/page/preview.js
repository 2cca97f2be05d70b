// The preview page: every control change asks the server for a new render.
// A change aborts the request in flight, except while a slider is dragged:
// then the newest value waits for the render in flight to land, so that the
// picture follows the drag. The server drops renders that a newer request
// of this page superseded, so nothing ever queues.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const client = Array.from(crypto.getRandomValues(new Uint8Array(12)),
                          (b) => b.toString(16).padStart(2, '0')).join('');
const $ = (id) => document.getElementById(id);

const state = {
  info: null,
  values: {},
  frame: 0,
  zoomed: false,
  before: false,
  animating: false,
  centre: { x: 0, y: 0 },  // of the 1:1 view, in plate pixels
  output: '',
};
// What tests and the measuring script read: the newest request, the one on
// screen, and how long each control change took to reach the screen.
const page = { latest: 0, shown: null, timings: [], error: '' };
window.speckwellPreview = page;

let generation = 0;
let inFlight = null;
let pending = false;  // a dragged value waits for the render in flight
let changedAt = null;

function withToken(path, params) {
  const query = new URLSearchParams(params);
  query.set('token', token);
  return `${path}?${query}`;
}

// One word for a POSIX shell: as it is when no shell treats any of its
// characters specially, else in single quotes.
function shellWord(word) {
  if (/^[A-Za-z0-9_@%+:,./-]+$/.test(word)) return word;
  return `'${word.replaceAll("'", "'\\''")}'`;
}

function usesGrain() {
  return state.info.grain_kinds.includes(state.values.noise);
}

function option(name, value) {
  // A value that starts with '-' would read as an option of its own.
  return String(value).startsWith('-') ? [`${name}=${value}`] : [name, String(value)];
}

function commandWords() {
  const v = state.values;
  const words = ['speckwell', 'render', ...state.info.command_words, '-o', state.output,
                 ...option('--noise', v.noise), ...option('--variant', v.variant),
                 ...option('--hue', v.hue), ...option('--lightness', v.lightness),
                 ...option('--saturation', v.saturation)];
  if (usesGrain()) words.push(...option('--grain-size', v.grain));
  words.push(...option('--phase', v.phase));
  return words;
}

function showCommand() {
  $('command').value = commandWords().map(shellWord).join(' ');
}

function renderParams() {
  const v = state.values;
  const params = { client, gen: String(generation), noise: v.noise, variant: v.variant,
                   hue: String(v.hue), lightness: String(v.lightness),
                   saturation: String(v.saturation), grain: String(v.grain),
                   phase: String(v.phase) };
  if (state.info.frames) params.frame = String(state.frame);
  if (state.before) params.view = 'before';
  const box = $('view').getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const boxW = Math.max(1, Math.floor(box.width * ratio));
  const boxH = Math.max(1, Math.floor(box.height * ratio));
  const { width, height } = state.info;
  if (state.zoomed) {
    // A tile of the whole frame, as large as the view.
    const w = Math.min(width, boxW);
    const h = Math.min(height, boxH);
    const x = Math.round(Math.min(Math.max(state.centre.x - w / 2, 0), width - w));
    const y = Math.round(Math.min(Math.max(state.centre.y - h / 2, 0), height - h));
    params.crop = `${x},${y},${w},${h}`;
  } else {
    // The smallest whole reduction that fits the view.
    const d = Math.ceil(Math.max(width / boxW, height / boxH));
    if (d > 1) params.proxy = `1/${d}`;
  }
  return params;
}

function setStatus(text, error = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', error);
}

async function render() {
  showCommand();
  pending = false;
  generation += 1;
  const mine = generation;
  page.latest = mine;
  if (inFlight) inFlight.abort();
  const controller = new AbortController();
  inFlight = controller;
  const params = renderParams();
  // The oldest change this request carries, for the time it takes to show.
  const since = changedAt;
  changedAt = null;
  try {
    const res = await fetch(withToken('render', params), { signal: controller.signal });
    if (res.status === 409) return;  // a newer request took over
    if (!res.ok) throw new Error(await res.text());
    const blob = await res.blob();
    // The file's own samples, with no colour management and no premultiply,
    // so that the canvas holds what the PNG holds.
    const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none',
                                                   premultiplyAlpha: 'none' });
    if (mine !== generation) return;
    const canvas = $('image');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const ratio = window.devicePixelRatio || 1;
    canvas.style.width = `${bitmap.width / ratio}px`;
    canvas.style.height = `${bitmap.height / ratio}px`;
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    bitmap.close();
    // On screen from the next frame on, even when a dragged value has been
    // sent since.
    requestAnimationFrame(() => {
      if (since !== null) page.timings.push(performance.now() - since);
      page.shown = { gen: mine, params, width: canvas.width, height: canvas.height,
                     frame: res.headers.get('X-Speckwell-Frame') };
      page.error = '';
      const where = params.crop ? `1:1 at ${params.crop}` :
                    params.proxy ? `proxy ${params.proxy}` : 'full size';
      setStatus(`${state.before ? 'before' : 'after'} · ${where}` +
                (page.shown.frame !== null ? ` · frame ${page.shown.frame}` : ''));
      if (state.animating && mine === generation) step();
    });
  } catch (e) {
    if (e.name === 'AbortError') return;
    if (mine !== generation) return;
    page.error = String(e.message || e);
    setStatus(page.error, true);
    state.animating = false;
    $('animate').setAttribute('aria-pressed', 'false');
  } finally {
    if (inFlight === controller) {
      inFlight = null;
      if (pending) render();
    }
  }
}

// `dragging`: a slider moving, whose next value may wait for this render.
function changed(dragging = false) {
  if (changedAt === null) changedAt = performance.now();
  if (dragging && inFlight) {
    showCommand();
    pending = true;
    return;
  }
  render();
}

// The animation plays the phase: the next frame of a sequence, or the
// still's phase a few degrees on.
function step() {
  if (state.info.frames) {
    state.frame = (state.frame + 1) % state.info.frames.count;
    $('frame').value = String(state.frame);
    showFrame();
  } else {
    state.values.phase = ((state.values.phase + 370) % 720) - 360;
    $('phase').value = String(state.values.phase);
    $('phase-n').value = String(state.values.phase);
  }
  render();
}

function showFrame() {
  const f = state.info.frames;
  if (!f) return;
  const header = page.shown && page.shown.frame;
  $('frame-n').textContent = `${state.frame + 1} of ${f.count}` + (header ? ` (${header})` : '');
}

// A slider and its number field hold one value.
function bindNumber(name) {
  const slider = $(name);
  const field = $(`${name}-n`);
  const set = (text, dragging) => {
    const value = Number(text);
    if (text === '' || !Number.isFinite(value)) return;
    state.values[name] = value;
    slider.value = text;
    field.value = text;
    changed(dragging);
  };
  slider.addEventListener('input', () => set(slider.value, true));
  field.addEventListener('change', () => set(field.value, false));
  slider.value = String(state.values[name]);
  field.value = String(state.values[name]);
}

function bindSelect(name, choices) {
  const select = $(name);
  for (const choice of choices) select.add(new Option(choice, choice));
  select.value = state.values[name];
  select.addEventListener('change', () => {
    state.values[name] = select.value;
    updateGrain();
    changed();
  });
}

function updateGrain() {
  const off = !usesGrain();
  $('grain').disabled = off;
  $('grain-n').disabled = off;
}

function toggle(id, key, after) {
  const button = $(id);
  button.addEventListener('click', () => {
    state[key] = !state[key];
    button.setAttribute('aria-pressed', String(state[key]));
    if (after) after();
    changed();
  });
}

function bindPan() {
  const view = $('view');
  let last = null;
  view.addEventListener('pointerdown', (e) => {
    if (!state.zoomed) return;
    last = { x: e.clientX, y: e.clientY };
    view.setPointerCapture(e.pointerId);
  });
  view.addEventListener('pointermove', (e) => {
    if (!last) return;
    const ratio = window.devicePixelRatio || 1;
    state.centre.x -= (e.clientX - last.x) * ratio;
    state.centre.y -= (e.clientY - last.y) * ratio;
    last = { x: e.clientX, y: e.clientY };
    changed(true);
  });
  view.addEventListener('pointerup', () => { last = null; });
}

async function start() {
  const res = await fetch(withToken('info', {}));
  if (!res.ok) {
    setStatus(await res.text(), true);
    return;
  }
  const info = await res.json();
  state.info = info;
  state.values = { ...info.values };
  state.output = info.output;
  state.centre = { x: info.width / 2, y: info.height / 2 };
  $('input-name').textContent = `${info.input}, ${info.width}×${info.height}`;
  bindSelect('noise', info.kinds);
  bindSelect('variant', info.variants);
  for (const name of ['hue', 'lightness', 'saturation']) {
    $(name).max = '100';
    $(`${name}-n`).max = String(info.max_percent);
    bindNumber(name);
  }
  $('grain').max = '4';
  $('grain-n').max = String(info.max_grain);
  bindNumber('grain');
  $('phase-n').min = String(info.phase_min);
  $('phase-n').max = String(info.phase_max);
  bindNumber('phase');
  updateGrain();
  if (info.frames) {
    $('frame-row').hidden = false;
    $('frame').max = String(info.frames.count - 1);
    $('frame').value = '0';
    $('frame').addEventListener('input', () => {
      state.frame = Number($('frame').value);
      showFrame();
      changed(true);
    });
    showFrame();
  }
  toggle('zoom', 'zoomed', () => $('view').classList.toggle('zoomed', state.zoomed));
  toggle('before', 'before');
  $('animate').addEventListener('click', () => {
    state.animating = !state.animating;
    $('animate').setAttribute('aria-pressed', String(state.animating));
    if (state.animating) step();
  });
  $('output').value = state.output;
  $('output').addEventListener('input', () => {
    state.output = $('output').value;
    showCommand();
  });
  $('copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('command').value);
      setStatus('command copied');
    } catch {
      $('command').select();
      document.execCommand('copy');
    }
  });
  bindPan();
  let resizing = null;
  window.addEventListener('resize', () => {
    clearTimeout(resizing);
    resizing = setTimeout(render, 100);
  });
  render();
}

start();
