// Whether this browser and device can separate stems locally, and how well:
// probes of WebGPU (remembered for a minute), WebAssembly, memory, storage
// and the browser, folded into one verdict the studio shows.
(function (root) {
  'use strict';

  const GPU_MEMORY_MS = 60000;
  const SPEED_NOTE = 'Stems processing speed depends on your computer and browser.';
  const TEXT = {
    unsupported: 'Instant Stems are not supported by this browser or device.',
    lowMemory: 'Stems could not start because this device does not have enough available memory.',
    slow: 'Your computer can process Stems, but separation may not keep up with live playback.',
    accelerated: 'Your computer supports accelerated instant Stems.',
    supported: 'Stems are supported. Some tracks may require a short preparation period.',
  };

  let gpuProbe = null; // {at, result}
  const now = () => Date.now();

  async function probeWebGpu() {
    if (gpuProbe && now() - gpuProbe.at < GPU_MEMORY_MS) return gpuProbe.result;
    let result;
    const gpu = root.navigator && root.navigator.gpu;
    if (!gpu || typeof gpu.requestAdapter !== 'function') result = { ok: false, reason: 'no-api' };
    else {
      try {
        const adapter = await gpu.requestAdapter();
        result = adapter ? { ok: true, reason: 'ok' } : { ok: false, reason: 'no-adapter' };
      } catch (e) {
        result = { ok: false, reason: (e && e.message) || String(e) };
      }
    }
    gpuProbe = { at: now(), result };
    return result;
  }

  function probeWasm() {
    const W = root.WebAssembly;
    return { ok: !!(W && typeof W.instantiate === 'function'), threads: typeof root.SharedArrayBuffer === 'function' && !!root.crossOriginIsolated };
  }

  function probeMemory() {
    const n = root.navigator || {};
    const heap = root.performance && root.performance.memory;
    return { deviceMemoryGb: typeof n.deviceMemory === 'number' ? n.deviceMemory : null,
      jsHeapLimit: heap && typeof heap.jsHeapSizeLimit === 'number' ? heap.jsHeapSizeLimit : null };
  }

  async function probeStorage() {
    const s = root.navigator && root.navigator.storage;
    let estimate = null; let persisted = null;
    try { if (s && s.estimate) estimate = await s.estimate(); } catch (_) { estimate = null; }
    try { if (s && s.persisted) persisted = await s.persisted(); } catch (_) { persisted = null; }
    return { estimate, persisted };
  }

  function browserSupport() {
    const ua = String((root.navigator && root.navigator.userAgent) || '');
    const edge = /Edg\//.test(ua);
    const chrome = !edge && /(Chrome|Chromium)\//.test(ua);
    const firefox = /Firefox\//.test(ua);
    const safari = !chrome && !edge && /Safari\//.test(ua);
    return { chrome, edge, safari, firefox, ok: chrome || edge || safari || firefox || /AppleWebKit\//.test(ua) };
  }

  // The verdict from the probes (pure; the tests feed it probes).
  function verdict(p) {
    const { webgpu, wasm, memory, browser, modelCached } = p;
    const lowMem = (memory.deviceMemoryGb !== null && memory.deviceMemoryGb < 4) || (memory.jsHeapLimit !== null && memory.jsHeapLimit < 1.5 * 1024 ** 3);
    const chromium = browser.chrome || browser.edge;
    const gpu = !!(webgpu && webgpu.ok);
    const pick = (status, level, backendHint, message, canRun) => ({ status, level, backendHint, label: level, message, speedNote: SPEED_NOTE, canRun });
    if (!browser.ok || !wasm.ok) return pick('Browser Not Supported', 'Unsupported', 'none', TEXT.unsupported, false);
    if (lowMem && !gpu) return pick('Insufficient Memory', 'Unsupported', 'wasm', TEXT.lowMemory, false);
    if (lowMem) return pick('Device May Be Too Slow', 'Limited', 'webgpu', TEXT.slow, true);
    if (!modelCached) {
      return gpu && chromium
        ? pick('Model Download Required', 'Excellent', 'webgpu', TEXT.accelerated + ' Download the model to begin.', true)
        : pick('Model Download Required', 'Supported', gpu ? 'webgpu' : 'wasm', TEXT.supported, true);
    }
    if (gpu && chromium) return pick('WebGPU Ready', 'Excellent', 'webgpu', TEXT.accelerated, true);
    if (gpu) return pick('WebGPU Ready', 'Supported', 'webgpu', TEXT.supported, true);
    return pick('WASM Fallback', 'Limited', 'wasm', TEXT.slow, true);
  }

  async function assess(opts) {
    const o = opts || {};
    const [webgpu, storage] = await Promise.all([probeWebGpu(), probeStorage()]);
    const probes = { webgpu, wasm: probeWasm(), memory: probeMemory(), storage, browser: browserSupport(), modelCached: !!o.modelCached };
    const v = verdict(probes);
    const m = probes.memory;
    const lowMem = (m.deviceMemoryGb !== null && m.deviceMemoryGb < 4) || (m.jsHeapLimit !== null && m.jsHeapLimit < 1.5 * 1024 ** 3);
    const model = root.vantzLocalAiStems && root.vantzLocalAiStems.constructor && root.vantzLocalAiStems.constructor.MODEL;
    return { ...v, model: model || null,
      details: { ...probes, sampleRate: o.sampleRate || null, lowMem } };
  }

  root.VantzStemCapability = Object.freeze({ assess, verdict, probeWebGpu, probeWasm, probeMemory, probeStorage, browserSupport, SPEED_NOTE,
    _forgetWebGpu() { gpuProbe = null; } });
})(typeof window !== 'undefined' ? window : globalThis);
