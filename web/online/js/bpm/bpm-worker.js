// The analysis worker: tempo and rhythm analysis off the page's main thread,
// answered by request id. It loads the beat-detector library, the rhythm
// analyzer and the tempo analyzer; without the first it analyses alone,
// without the second it answers rhythm requests with null.
'use strict';

let analyzerError = null;
const load = (url) => { try { self.importScripts(url); return null; } catch (e) { return e; } };
load('/online/js/vendor/wabd.bundle.min.js?v=1');
load('/online/js/bpm/rhythm-analyzer.js?v=rh1');
analyzerError = load('/online/js/bpm/bpm-analyzer.js?v=3ddeab10');
if (analyzerError || !self.VantzBpm) {
  self.postMessage({ id: 'boot', type: 'error', message: 'BPM analyzer failed to load in worker: ' + ((analyzerError && analyzerError.message) || 'VantzBpm missing') });
}

// Decoded audio as the analyzers read it, over the transferred channels.
function audioOf(msg) {
  const channels = (Array.isArray(msg.channels) ? msg.channels : []).slice(0, 2);
  const length = Number.isFinite(msg.length) ? msg.length : (channels[0] ? channels[0].length : 0);
  return { sampleRate: Number.isFinite(msg.sampleRate) && msg.sampleRate > 0 ? msg.sampleRate : 44100, length,
    numberOfChannels: channels.length, duration: length / (msg.sampleRate || 44100), getChannelData: (c) => channels[Math.min(c, channels.length - 1)] };
}

// The answer of a file analysis: the full analysis, else the legacy
// detector's tempo, else a null tempo.
function resultAnswer(id, trackId, r) {
  if (!r) return { id, type: 'result', bpm: null, trackId };
  const out = { id, type: 'result', bpm: r.bpm, rawDetectedBpm: r.rawDetectedBpm, normalizedBpm: r.normalizedBpm, firstBeatSeconds: r.firstBeatSeconds,
    beatGridOffset: r.beatGridOffset, confidence: r.confidence, analysisVersion: r.analysisVersion, trackId };
  for (const k of ['candidates', 'driftMetrics', 'windowsAnalyzed']) if (r[k] !== undefined) out[k] = r[k];
  return out;
}

async function answer(msg) {
  const id = msg && msg.id !== undefined ? msg.id : 'unknown';
  const trackId = msg && msg.trackId;
  const Bpm = self.VantzBpm;
  try {
    switch (msg && msg.type) {
      case 'ping': return { id, type: 'pong' };
      case 'analyze': {
        if (!msg.arrayBuffer) throw new Error('arrayBuffer required');
        if (!Bpm) throw new Error('VantzBpm unavailable in worker');
        const buf = await Bpm.decodeBytes(msg.arrayBuffer);
        return resultAnswer(id, trackId, (await Bpm.analyzeBufferBpm(buf, null, { guess: null })) || Bpm.legacyDetect(buf));
      }
      case 'analyzeDecoded': {
        if (!Bpm) throw new Error('VantzBpm unavailable in worker');
        const result = await Bpm.analyzeBufferBpm(audioOf(msg), null, { guess: msg.guess === undefined ? null : msg.guess });
        return { id, type: 'full', result: result || null };
      }
      case 'analyzeRhythm': {
        const R = self.VantzRhythm;
        const result = R ? R.analyzeRhythm(audioOf(msg), msg.grid || {}) : null;
        return { id, type: 'rhythm', result: result || null };
      }
      default: throw new Error('Unknown BPM worker request');
    }
  } catch (e) {
    return { id, type: 'error', message: (e && e.message) || String(e), trackId };
  }
}

self.onmessage = (e) => { answer(e.data).then((a) => self.postMessage(a)); };
