// The module worker that separates one song at a time with the HTDemucs
// model through ONNX Runtime Web: resample to the model's rate, run it in
// overlapping segments, rebuild each stem from the model's frequency branch
// (demucs-web's spectrogram, mask and inverse), join the segments by
// weighted overlap-add and hand out every finished range at once, so a deck
// can play the separated start while the rest is still being worked on.
//
// The runtime and demucs-web are imported when the first job starts; the
// segment loop below is plain code, also run by the tests and the bench.

// The model as this worker drives it, declared once: inputs fed in this
// order (the session's own input names, in its order), outputs told apart
// by their shapes. Tracks are in the model's output order.
export const MODEL_IO = Object.freeze({
  rate: 44100,
  segment: 343980,
  stride: 257985, // 25 % overlap
  tracks: Object.freeze(['drums', 'bass', 'other', 'vocals']),
  inputs: Object.freeze([
    Object.freeze({ name: 'mix', dims: Object.freeze([1, 2, 343980]) }),
    Object.freeze({ name: 'spec', dims: Object.freeze([1, 4, 2048, 336]) }),
  ]),
  outputs: Object.freeze([
    Object.freeze({ name: 'add', kind: 'time', dims: Object.freeze([1, 4, 2, 343980]) }),
    Object.freeze({ name: 'spec_out', kind: 'freq', dims: Object.freeze([1, 4, 4, 2048, 336]) }),
  ]),
});
export const STEMS = Object.freeze(['vocals', 'drums', 'bass', 'other']);

// ---- plain signal work ----------------------------------------------------------

// Linear resampling of a whole channel to `outLength` frames.
export function resampleLinear(input, fromRate, toRate, outLength) {
  const n = outLength === undefined ? Math.round(input.length * toRate / fromRate) : outLength;
  const out = new Float32Array(n);
  const step = fromRate / toRate;
  const last = input.length - 1;
  for (let j = 0; j < n; j++) {
    const p = j * step;
    const i = Math.floor(p);
    if (i >= last) { out[j] = last >= 0 ? input[last] : 0; continue; }
    const f = p - i;
    out[j] = input[i] + (input[i + 1] - input[i]) * f;
  }
  return out;
}

// Segment starts: every stride until one segment reaches the end.
export function segmentStarts(total, io = MODEL_IO) {
  const starts = [0];
  while (starts[starts.length - 1] + io.segment < total) starts.push(starts[starts.length - 1] + io.stride);
  return starts;
}

// The overlap-add weight of each sample of a segment: a linear fade in and
// out over half a stride, never zero.
export function segmentWeights(io = MODEL_IO) {
  const fade = io.stride / 2;
  const w = new Float32Array(io.segment);
  for (let i = 0; i < io.segment; i++) w[i] = Math.min(1, (i + 1) / fade, (io.segment - i) / fade);
  return w;
}

// Runs the segment loop over stereo channels at the model's rate.
// separateSegment(left, right) resolves {drums|bass|other|vocals: {left, right}}
// of one segment (io.segment samples each). emit(range) receives every final
// range {from, to, stems: {name: {left, right}}} at the model's rate, in order.
// shouldStop() is asked between segments. Resolves the full result.
export async function runSegments({ left, right, separateSegment, emit, onSegment, shouldStop, io = MODEL_IO }) {
  const total = left.length;
  const starts = segmentStarts(total, io);
  const weights = segmentWeights(io);
  const acc = {};
  for (const name of io.tracks) acc[name] = { left: new Float32Array(total), right: new Float32Array(total) };
  const wsum = new Float32Array(total);
  let done = 0;
  for (let k = 0; k < starts.length; k++) {
    if (shouldStop && shouldStop()) return null;
    const start = starts[k];
    const n = Math.min(io.segment, total - start);
    const segL = new Float32Array(io.segment);
    const segR = new Float32Array(io.segment);
    segL.set(left.subarray(start, start + n));
    segR.set(right.subarray(start, start + n));
    const out = await separateSegment(segL, segR);
    if (shouldStop && shouldStop()) return null;
    for (let i = 0; i < n; i++) wsum[start + i] += weights[i];
    for (const name of io.tracks) {
      const a = acc[name]; const s = out[name];
      for (let i = 0; i < n; i++) { a.left[start + i] += s.left[i] * weights[i]; a.right[start + i] += s.right[i] * weights[i]; }
    }
    // Nothing after this segment reaches below the next one's start.
    const to = k + 1 < starts.length ? starts[k + 1] : total;
    if (to > done) {
      const stems = {};
      for (const name of io.tracks) stems[name] = { left: finalRange(acc[name].left, wsum, done, to), right: finalRange(acc[name].right, wsum, done, to) };
      if (emit) await emit({ from: done, to, stems, total, partner: (name, side) => finalAt(acc[name][side], wsum, to) });
      done = to;
    }
    if (onSegment) onSegment(k + 1, starts.length);
  }
  const result = {};
  for (const name of io.tracks) {
    const a = acc[name];
    for (let i = 0; i < total; i++) { const w = wsum[i] || 1; a.left[i] /= w; a.right[i] /= w; }
    result[name] = a;
  }
  return result;
}

function finalRange(sum, wsum, from, to) {
  const out = new Float32Array(to - from);
  for (let i = from; i < to; i++) out[i - from] = wsum[i] > 0 ? sum[i] / wsum[i] : 0;
  return out;
}
function finalAt(sum, wsum, i) { return i < sum.length && wsum[i] > 0 ? sum[i] / wsum[i] : null; }

// Output frames of one model-rate range at the song's rate, with one global
// phase: frames ceil(from × out / rate) up to ceil(to × out / rate), the
// last range up to round(total × out / rate). `next` is the first sample
// after the range (its current estimate), or null at the end.
export function resampleRange(values, from, to, total, modelRate, outRate, next) {
  const first = Math.ceil(from * outRate / modelRate);
  const end = to >= total ? Math.round(total * outRate / modelRate) : Math.ceil(to * outRate / modelRate);
  const out = new Float32Array(Math.max(0, end - first));
  const step = modelRate / outRate;
  for (let j = first; j < end; j++) {
    const p = j * step;
    const i = Math.floor(p);
    const f = p - i;
    const at = (k) => (k - from < values.length ? values[k - from] : (next !== null && next !== undefined ? next : values[values.length - 1]));
    const a = i < from ? values[0] : at(i);
    out[j - first] = f === 0 ? a : a + (at(i + 1) - a) * f;
  }
  return { first, end, values: out };
}

function interleave(l, r) {
  const out = new Float32Array(l.length * 2);
  for (let i = 0; i < l.length; i++) { out[2 * i] = l[i]; out[2 * i + 1] = r[i]; }
  return out;
}

// Every stem finite at about 2048 evenly spaced points.
export function checkStems(stems, frames) {
  for (const name of STEMS) {
    const s = stems[name];
    if (!s || !s.length || frames <= 0) throw new Error('Stem ' + name + ' empty');
    const step = Math.max(1, Math.floor(s.length / 2048));
    for (let i = 0; i < s.length; i += step) if (!Number.isFinite(s[i])) throw new Error('Stem ' + name + ' non-finite');
  }
}

// One whole job over plain arrays: resample in, segment loop, resample out,
// trim or pad to the song's length, interleave. `post` receives the
// worker's messages; `separateSegment` runs the model on one segment.
export async function separateSong({ jobId, left, right, sampleRate, maxSeconds, separateSegment, post, shouldStop, backend, io = MODEL_IO }) {
  const frames = left.length;
  let l = left; let r = right;
  if (sampleRate !== io.rate) {
    post({ type: 'progress', jobId, phase: 'resample', progress: 0.02, currentSegment: 0, totalSegments: 0, backend });
    l = resampleLinear(left, sampleRate, io.rate);
    r = resampleLinear(right, sampleRate, io.rate);
  }
  // A cut song stays short: the manager refuses stems that would drift.
  let cutShort = false;
  if (maxSeconds > 0 && l.length > Math.floor(maxSeconds * io.rate)) {
    const cut = Math.floor(maxSeconds * io.rate);
    l = l.subarray(0, cut); r = r.subarray(0, cut);
    cutShort = true;
  }
  const total = l.length;
  const outTotal = sampleRate === io.rate ? total : Math.round(total * sampleRate / io.rate);
  const length = cutShort ? Math.min(frames, outTotal) : frames;
  const full = {};
  for (const name of STEMS) full[name] = new Float32Array(length * 2);
  const emit = (range) => {
    const msg = { type: 'segment', jobId, backend };
    const pieces = {};
    let first = range.from; let end = range.to;
    for (const name of STEMS) {
      const s = range.stems[name];
      let lv = s.left; let rv = s.right;
      if (sampleRate !== io.rate) {
        const a = resampleRange(s.left, range.from, range.to, range.total, io.rate, sampleRate, range.partner(name, 'left'));
        const b = resampleRange(s.right, range.from, range.to, range.total, io.rate, sampleRate, range.partner(name, 'right'));
        lv = a.values; rv = b.values; first = a.first; end = a.end;
      }
      pieces[name] = interleave(lv, rv);
      if (first * 2 < full[name].length) full[name].set(pieces[name].subarray(0, full[name].length - first * 2), first * 2);
    }
    msg.fromFrame = first; msg.toFrame = end;
    msg.fromSec = first / sampleRate; msg.toSec = end / sampleRate;
    for (const name of STEMS) msg[name] = pieces[name];
    post(msg, STEMS.map((n) => pieces[n].buffer));
  };
  const started = Date.now();
  const result = await runSegments({
    left: l, right: r, separateSegment, emit, shouldStop, io,
    onSegment: (k, n) => post({ type: 'progress', jobId, phase: 'infer', progress: 0.05 + 0.94 * (k / n), currentSegment: k, totalSegments: n, backend }),
  });
  if (!result) return null;
  checkStems(full, length);
  return { frames: length, sampleRate, elapsedMs: Date.now() - started, stems: full };
}

// ---- the worker ------------------------------------------------------------------

let runtime = null; // {ort, demucs}
let session = null;
let sessionKey = '';
const cancelled = new Set();
let active = null;

async function loadRuntime() {
  if (runtime) return runtime;
  const base = new URL('./vendor/', import.meta.url).href;
  const [ort, demucs] = await Promise.all([import(base + 'ort/ort.webgpu.min.mjs'), import(base + 'demucs-web.min.mjs')]);
  ort.env.wasm.wasmPaths = base + 'ort/';
  runtime = { ort, demucs };
  return runtime;
}

async function webGpuAdapter(memorySafe) {
  const gpu = self.navigator && self.navigator.gpu;
  if (!gpu || typeof gpu.requestAdapter !== 'function') return null;
  try { return await gpu.requestAdapter({ powerPreference: memorySafe ? 'low-power' : 'high-performance' }); } catch (_) { return null; }
}

async function openSession(msg) {
  const { ort } = await loadRuntime();
  const hw = self.navigator && self.navigator.hardwareConcurrency;
  // Threads need cross-origin isolation; without it the runtime has one.
  ort.env.wasm.numThreads = msg.memorySafe || !self.crossOriginIsolated ? 1 : Math.min(4, hw || 2);
  ort.env.wasm.simd = true;
  const gpu = msg.preferWebGpu ? await webGpuAdapter(msg.memorySafe) : null;
  if (gpu) ort.env.webgpu.powerPreference = msg.memorySafe ? 'low-power' : 'high-performance';
  const options = {
    executionProviders: gpu ? ['webgpu', 'wasm'] : ['wasm'],
    graphOptimizationLevel: msg.quality === 'high' ? 'all' : 'basic',
    enableCpuMemArena: !msg.memorySafe,
    enableMemPattern: !msg.memorySafe,
  };
  const key = JSON.stringify(options) + '|' + msg.modelBuffer.byteLength;
  if (!session || key !== sessionKey) {
    if (session && typeof session.release === 'function') { try { await session.release(); } catch (_) { /* gone anyway */ } }
    session = null;
    session = await ort.InferenceSession.create(new Uint8Array(msg.modelBuffer), options);
    sessionKey = key;
  }
  return gpu ? 'webgpu' : 'wasm';
}

// One segment through the model; each stem from the frequency branch alone.
async function modelSegment(left, right) {
  const { ort, demucs } = runtime;
  const input = demucs.prepareModelInput(left, right);
  const feeds = {};
  const names = session.inputNames;
  feeds[names[0]] = new ort.Tensor('float32', input.waveform, MODEL_IO.inputs[0].dims.slice());
  if (names.length > 1) feeds[names[1]] = new ort.Tensor('float32', input.magSpec, MODEL_IO.inputs[1].dims.slice());
  const results = await session.run(feeds);
  const freqDims = MODEL_IO.outputs.find((o) => o.kind === 'freq').dims;
  let freq = null;
  for (const name of session.outputNames) {
    const t = results[name];
    if (t && t.dims.length === freqDims.length && t.dims.every((d, i) => d === freqDims[i])) freq = t.data;
  }
  if (!freq) throw new Error('The model gave no frequency output');
  const specs = demucs.standaloneMask(freq);
  const out = {};
  MODEL_IO.tracks.forEach((name, t) => { out[name] = demucs.standaloneIspec(specs[t], MODEL_IO.segment); });
  for (const name of session.outputNames) { const t = results[name]; if (t && typeof t.dispose === 'function') t.dispose(); }
  return out;
}

async function runJob(msg) {
  const jobId = msg.jobId;
  const post = (m, transfer) => self.postMessage(m, transfer || []);
  let backend = msg.preferWebGpu ? 'webgpu' : 'wasm';
  try {
    if (!msg.modelBuffer) throw new Error('Model buffer missing');
    if (!msg.left || !msg.right) throw new Error('Audio channels missing');
    post({ type: 'progress', jobId, phase: 'init', progress: 0.01, currentSegment: 0, totalSegments: 0, backend });
    backend = await openSession(msg);
    const r = await separateSong({
      jobId, left: new Float32Array(msg.left), right: new Float32Array(msg.right), sampleRate: msg.sampleRate, maxSeconds: msg.maxSeconds,
      separateSegment: (l, rr) => modelSegment(l, rr), post, backend,
      shouldStop: () => cancelled.has(jobId),
    });
    if (!r || cancelled.has(jobId)) { post({ type: 'cancelled', jobId }); return; }
    post({ type: 'done', jobId, backend, elapsedMs: r.elapsedMs, frames: r.frames, sampleRate: r.sampleRate, ...r.stems },
      STEMS.map((n) => r.stems[n].buffer));
  } catch (e) {
    if (cancelled.has(jobId)) post({ type: 'cancelled', jobId });
    else post({ type: 'error', jobId, message: (e && e.message) || String(e), backend });
  } finally {
    cancelled.delete(jobId);
  }
}

if (typeof self !== 'undefined' && typeof self.postMessage === 'function' && typeof document === 'undefined') {
  self.onmessage = (e) => {
    const msg = e.data || {};
    switch (msg.type) {
      case 'separate':
        active = (active || Promise.resolve()).then(() => runJob(msg));
        break;
      case 'cancel': cancelled.add(msg.jobId); break;
      case 'ping': self.postMessage({ type: 'pong' }); break;
      default: self.postMessage({ type: 'error', jobId: msg.jobId, message: 'Unknown message type' });
    }
  };
}
