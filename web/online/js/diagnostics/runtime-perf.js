// The administrators' measurement of how the studio runs on a real machine:
// named marks from the hot paths, the durations between them, long tasks,
// frame pacing and memory, grouped into scenarios and exported as a JSON
// file. It only measures: marks cost nothing unless a measurement runs.
(function (root) {
  'use strict';

  const VERSION = 'phase1-runtime-perf-2';
  const PREFIX = 'vt.';
  const MAX_MARKS = 6000;
  const MAX_LONG_TASKS = 200;
  const MAX_DETAIL_KEYS = 32;
  const FRAME_WINDOW = 120;
  const SCENARIOS = ['Idle', 'One Deck', 'Two Decks', 'Two Decks + Effects', 'BPM During Playback', 'Stems During Playback', 'Sampler',
    'Virtual Controller', 'Repeated Track Loads', 'Custom'];
  const OBSERVATIONS = ['Clipping', 'Crackle', 'Dropout', 'UI Freeze', 'Delayed Control', 'Waveform Freeze', 'Stems Slowdown', 'No Problem'];
  // name: [from mark, to mark]; each start pairs with the next end.
  const MEASURES = {
    play_input_to_scheduled: ['play.input', 'play.scheduled'], file_read: ['track.read_started', 'track.read_complete'],
    audio_decode: ['track.decode_started', 'track.decode_complete'], waveform_generation: ['track.waveform_started', 'track.waveform_complete'],
    bpm_analysis: ['bpm.started', 'bpm.complete'], bpm_worker_analysis: ['bpm.worker_started', 'bpm.worker_complete'],
    track_total_ready: ['track.file_selected', 'track.ready'], sampler_input_to_scheduled: ['sampler.input', 'sampler.scheduled'],
    virtual_input_to_action: ['controller.virtual_input', 'controller.action_called'], virtual_input_to_state: ['controller.virtual_input', 'controller.state_changed'],
    controller_input_to_invoked: ['controller.input', 'controller.invoked'], stems_processing: ['stems.processing_started', 'stems.complete'],
    stems_total_prepare: ['stems.requested', 'stems.complete'], stems_model_load: ['stems.model_load_started', 'stems.model_load_complete'],
    bootstrap_start_to_complete: ['boot.start', 'boot.deck_ready'], audio_engine_initialize: ['boot.engine_init_start', 'boot.engine_initialized'],
    feature_config_load: ['boot.start', 'boot.feature_config_loaded'], first_usable: ['boot.start', 'boot.first_usable'],
    indexeddb_open: ['boot.indexeddb_open_started', 'boot.indexeddb_open_complete'],
  };
  const COVERAGE = { playLatency: ['play_input_to_scheduled'], decode: ['audio_decode'], waveform: ['waveform_generation'],
    bpmAnalysis: ['bpm_analysis', 'bpm_worker_analysis'], stems: ['stems_processing', 'stems_total_prepare'], sampler: ['sampler_input_to_scheduled'],
    virtualController: ['virtual_input_to_action', 'virtual_input_to_state'] };
  const COMPLETE = 'Complete Runtime Baseline';
  const PARTIAL = 'Partial Runtime Capture — Repeat Required';
  const CAUSAL_NOTE = 'Correlation from nearby marks — not a proven causal claim';
  const STACK_NOTE = 'Stacks need the browser\'s own profiler';

  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const round = (v, d) => { const f = Math.pow(10, d); return Math.round(v * f) / f; };
  const cut = (s, n) => String(s == null ? '' : s).slice(0, n);

  // ---- pure rules ---------------------------------------------------------------

  function markName(name) { const n = String(name || ''); return n.startsWith(PREFIX) ? n : PREFIX + n; }
  function copyDetail(detail) {
    if (!detail || typeof detail !== 'object') return {};
    const out = {};
    for (const k of Object.keys(detail).slice(0, MAX_DETAIL_KEYS)) {
      const v = detail[k];
      out[k] = v === null || ['number', 'string', 'boolean'].includes(typeof v) ? v : String(v);
    }
    return out;
  }
  function pushCapped(list, item, cap) { list.push(item); if (list.length > cap) list.splice(0, list.length - cap); return list; }

  function stats(values) {
    const v = (values || []).filter((x) => Number.isFinite(x)).slice().sort((a, b) => a - b);
    const n = v.length;
    if (!n) return { count: 0, min: null, median: null, average: null, p95: null, max: null };
    const sum = v.reduce((a, b) => a + b, 0);
    return { count: n, min: v[0], median: v[Math.floor(n / 2)], average: round(sum / n, 2), p95: n >= 5 ? v[Math.floor((n - 1) * 0.95)] : v[n - 1], max: v[n - 1] };
  }

  // Each start mark pairs with the next end mark after it.
  function buildMeasures(marks) {
    const out = {};
    for (const [name, [from, to]] of Object.entries(MEASURES)) {
      const start = PREFIX + from;
      const end = PREFIX + to;
      const list = [];
      let open = null;
      for (const m of marks) {
        if (m.name === start && open === null) open = m.t;
        else if (m.name === end && open !== null) { list.push(round(m.t - open, 3)); open = null; }
      }
      if (list.length) out[name] = list;
    }
    return out;
  }

  function classify(s) {
    if (!s || !s.stoppedAt) return PARTIAL;
    const has = (k) => !!(s.measures[k] && s.measures[k].length);
    const bpm = has('bpm_analysis') || has('bpm_worker_analysis');
    const ran = s.scenarios.length > 0;
    return ran && has('play_input_to_scheduled') && has('audio_decode') && has('waveform_generation') && bpm && s.snapshots.length ? COMPLETE : PARTIAL;
  }

  function guessOperation(marks) {
    const names = marks.map((m) => m.name).join(' ');
    if (/vt\.bpm\.worker/.test(names)) return 'deck_bpm_analysis';
    if (/vt\.bpm\./.test(names)) return 'bpm_related';
    if (/waveform/.test(names)) return 'waveform_related';
    if (/decode/.test(names)) return 'decode_related';
    if (/stems/.test(names)) return 'stems_related';
    return null;
  }

  // A mono 16-bit WAV of a click on every beat.
  function clickWav(bpm, seconds, rate) {
    const r = rate || 44100;
    const frames = Math.round(seconds * r);
    const buf = new ArrayBuffer(44 + frames * 2);
    const v = new DataView(buf);
    const text = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); v.setUint32(4, 36 + frames * 2, true); text(8, 'WAVE'); text(12, 'fmt '); v.setUint32(16, 16, true);
    v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, r, true); v.setUint32(28, r * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    text(36, 'data'); v.setUint32(40, frames * 2, true);
    const beat = Math.round(r * 60 / bpm);
    const len = Math.round(r * 0.01);
    for (let i = 0; i < frames; i++) {
      const p = i % beat;
      const s = p < len ? Math.sin(2 * Math.PI * 1000 * p / r) * (1 - p / len) * 0.8 : 0;
      v.setInt16(44 + i * 2, Math.round(s * 32767), true);
    }
    return buf;
  }

  // ---- the recorder -----------------------------------------------------------------

  let allowed = false;
  let measuring = false;
  let session = null;
  let ctx = { engine: null, studio: null };
  let openScenario = null;
  let observer = null;
  let frameLoop = null;
  let trackCount = 0;

  function freshSession() {
    return { id: 'perf-' + Date.now().toString(36), startedAt: Date.now(), stoppedAt: null, durationMs: 0, env: null, marks: [], measures: {}, measureStats: {},
      longTasks: [], rafSamples: [], snapshots: [], tracks: [], notes: [], scenarios: [], observations: [],
      bpmCounters: { actualAnalyses: 0, cacheHits: 0, cacheMisses: 0, duplicateSuppressed: 0, pollingChecksExcluded: 0, workerFailed: 0 },
      featureCoverage: { playLatency: 'PENDING', decode: 'PENDING', waveform: 'PENDING', bpmAnalysis: 'PENDING', stems: 'PENDING', sampler: 'PENDING',
        virtualController: 'PENDING', repeatedLoads: 'NOT_TESTED' }, classification: 'IN_PROGRESS' };
  }

  function heapMb() {
    const m = root.performance && root.performance.memory;
    return m ? { usedMb: round(m.usedJSHeapSize / 1048576, 1), totalMb: round(m.totalJSHeapSize / 1048576, 1), limitMb: round(m.jsHeapSizeLimit / 1048576, 1) } : null;
  }

  function browserOf(ua) {
    const m = /Edg\/([\d.]+)/.exec(ua) || /Chrome\/([\d.]+)/.exec(ua) || /Firefox\/([\d.]+)/.exec(ua);
    const name = /Edg\//.test(ua) ? 'Edge' : /Chrome\//.test(ua) ? 'Chrome' : /Firefox\//.test(ua) ? 'Firefox' : 'Other';
    return { name, version: m ? m[1] : null };
  }

  function environment() {
    const nav = root.navigator || {};
    const ua = String(nav.userAgent || '');
    const conn = nav.connection || {};
    const scr = root.screen || {};
    const scripts = root.document ? Array.from(root.document.scripts || []).map((s) => cut(s.src, 200)).filter(Boolean) : [];
    return {
      capturedAt: new Date().toISOString(), version: VERSION, scripts, browser: browserOf(ua), userAgent: cut(ua, 240), platform: nav.platform || null,
      cores: nav.hardwareConcurrency || null, deviceMemory: nav.deviceMemory || null, screen: { width: scr.width || null, height: scr.height || null },
      pixelRatio: root.devicePixelRatio || 1, network: { type: conn.effectiveType || null, downlink: conn.downlink || null },
      midi: typeof nav.requestMIDIAccess === 'function', audioWorklet: typeof root.AudioWorkletNode === 'function', webgpu: !!nav.gpu,
      offlineAudio: typeof root.OfflineAudioContext === 'function', heap: heapMb(),
      modules: { stems: !!root.vantzLocalAiStems, bpmClient: !!root.VantzBpmClient, sampler: !!root.VantzSampler, state: !!root.VantzAppState },
      role: allowed ? 'admin_or_enabled' : 'denied',
    };
  }

  function deckStates() {
    const e = ctx.engine;
    if (!e || typeof e.deckIds !== 'function') return [];
    return e.deckIds().map((id) => {
      const d = e.deck(id);
      if (!d) return { id };
      return { id, loaded: !!d.loaded, playing: !!d.playing, bpm: Number.isFinite(d.bpm) ? d.bpm : null, durationSec: d.durationSec || null,
        stemsPreparing: !!d.stemsPreparing, stemsReady: !!d.stemsReady, stemBackend: d.stemBackend || null, fx: d.effectId || null };
    });
  }

  function snapshot(label) {
    if (!session) return null;
    const snap = { t: nowMs(), label: label || 'runtime', decks: deckStates(), heap: heapMb(), marks: session.marks.length };
    session.snapshots.push(snap);
    return snap;
  }

  function mark(name, detail) {
    if (!measuring || !session) return;
    pushCapped(session.marks, { t: nowMs(), name: markName(name), detail: copyDetail(detail) }, MAX_MARKS);
  }

  function largestGapSince(t) {
    const list = session ? session.rafSamples.filter((s) => s.t >= t) : [];
    return list.length ? Math.max(...list.map((s) => s.maxMs)) : null;
  }

  function onLongTask(entry) {
    if (!session) return;
    const start = entry.startTime;
    const end = start + entry.duration;
    const before = session.marks.filter((m) => m.t >= start - 5000 && m.t < start).slice(-12);
    const during = session.marks.filter((m) => m.t >= start && m.t <= end);
    const after = session.marks.filter((m) => m.t > end && m.t <= end + 5000).slice(0, 8);
    pushCapped(session.longTasks, { t: start, durationMs: round(entry.duration, 1), before: before.slice(-8), during, after,
      operation: guessOperation(before.concat(during)), decks: deckStates(), heapBefore: heapMb(), heapAfter: heapMb(),
      largestFrameGapMs: largestGapSince(start - 5000), notes: [CAUSAL_NOTE, STACK_NOTE] }, MAX_LONG_TASKS);
  }

  function startFramePacing() {
    const raf = root.requestAnimationFrame;
    if (typeof raf !== 'function') return;
    let last = null;
    let frames = [];
    const step = (t) => {
      if (!measuring) return;
      if (last !== null) frames.push(t - last);
      last = t;
      if (frames.length >= FRAME_WINDOW) {
        const avg = frames.reduce((a, b) => a + b, 0) / frames.length;
        session.rafSamples.push({ t, avgMs: round(avg, 2), maxMs: round(Math.max(...frames), 2), fps: round(1000 / avg, 1) });
        frames = [];
      }
      frameLoop = raf(step);
    };
    frameLoop = raf(step);
  }

  function say(text) {
    const s = ctx.studio;
    if (s) { s.statusMsg = text; if (s.engine) s.engine.emit(); }
    renderPanel();
    return text;
  }

  function startMeasurement() {
    if (!allowed) return { ok: false, error: say('Diagnostics require Admin access') };
    if (measuring) return { ok: false, error: say('Already measuring') };
    session = freshSession();
    measuring = true;
    openScenario = null;
    const bpm = root.VantzBpmClient;
    if (bpm && typeof bpm.resetSessionCache === 'function') { try { bpm.resetSessionCache(); } catch (_) { /* counters still start at 0 */ } }
    session.env = environment();
    const nav = root.performance && root.performance.getEntriesByType ? root.performance.getEntriesByType('navigation')[0] : null;
    if (nav) session.navigation = { domContentLoaded: round(nav.domContentLoadedEventEnd, 1), load: round(nav.loadEventEnd, 1) };
    try {
      if (typeof root.PerformanceObserver === 'function') {
        observer = new root.PerformanceObserver((list) => { for (const e of list.getEntries()) onLongTask(e); });
        observer.observe({ entryTypes: ['longtask'] });
      }
    } catch (_) { observer = null; }
    startFramePacing();
    snapshot('start');
    renderPanel();
    return { ok: true, id: session.id };
  }

  function finish(s) {
    s.measures = buildMeasures(s.marks);
    const nav = s.navigation;
    if (nav) { s.measures.navigation_to_dom_content_loaded = [nav.domContentLoaded]; s.measures.navigation_to_load = [nav.load]; }
    s.measureStats = Object.fromEntries(Object.entries(s.measures).map(([k, v]) => [k, stats(v)]));
    for (const [key, names] of Object.entries(COVERAGE)) if (names.some((n) => s.measures[n] && s.measures[n].length)) s.featureCoverage[key] = 'TESTED';
    if (s.scenarios.some((sc) => sc.name === 'Repeated Track Loads')) s.featureCoverage.repeatedLoads = 'TESTED';
    s.classification = classify(s);
    return s;
  }

  function stopMeasurement() {
    if (!measuring || !session) return { ok: false, error: say('Not measuring') };
    if (openScenario) endScenario('auto_stop');
    mark('perf.stop');
    snapshot('stop');
    measuring = false;
    if (observer) { try { observer.disconnect(); } catch (_) { /* gone */ } observer = null; }
    if (frameLoop && typeof root.cancelAnimationFrame === 'function') root.cancelAnimationFrame(frameLoop);
    const bpm = root.VantzBpmClient;
    if (bpm && typeof bpm.getCounters === 'function') { try { Object.assign(session.bpmCounters, bpm.getCounters()); } catch (_) { /* kept as noted */ } }
    session.stoppedAt = Date.now();
    session.durationMs = session.stoppedAt - session.startedAt;
    finish(session);
    renderPanel();
    return { ok: true, classification: session.classification };
  }

  function reset() { if (measuring) stopMeasurement(); session = null; openScenario = null; renderPanel(); return { ok: true }; }

  function beginScenario(name) {
    if (!measuring) return { ok: false, error: 'Not measuring' };
    if (openScenario) endScenario('switch');
    const n = SCENARIOS.includes(name) ? name : 'Custom';
    openScenario = { name: n, startedAt: nowMs(), markFrom: session.marks.length, longFrom: session.longTasks.length, heap: heapMb() };
    mark('scenario.begin', { name: n });
    renderPanel();
    return { ok: true, name: n };
  }

  function endScenario(reason) {
    if (!openScenario || !session) return { ok: false, error: 'No scenario' };
    const sc = openScenario;
    openScenario = null;
    const end = nowMs();
    const heap = heapMb();
    const record = { name: sc.name, reason: reason || 'manual', durationMs: round(end - sc.startedAt, 1), longTasks: session.longTasks.length - sc.longFrom,
      heapChangeMb: sc.heap && heap ? round(heap.usedMb - sc.heap.usedMb, 1) : null, marks: session.marks.slice(sc.markFrom).map((m) => m.name) };
    if (sc.name === 'Repeated Track Loads') {
      const heaps = session.snapshots.map((s) => s.heap && s.heap.usedMb).filter(Number.isFinite);
      record.trend = { firstHeapMb: heaps[0] || null, lastHeapMb: heaps[heaps.length - 1] || null, largestHeapMb: heaps.length ? Math.max(...heaps) : null,
        audioNodes: ctx.engine && ctx.engine.decks ? ctx.engine.decks.size : null,
        vinylWorklets: ctx.engine && ctx.engine.decks ? Array.from(ctx.engine.decks.values()).filter((d) => d.vinyl).length : null,
        bpmWorker: !!(root.VantzBpmClient && root.VantzBpmClient.getCounters), note: 'Trend only — do not declare a leak from a single run' };
    }
    session.scenarios.push(record);
    mark('scenario.end', { name: sc.name, reason: record.reason });
    renderPanel();
    return { ok: true, scenario: record };
  }

  function addObservation(label, note) {
    if (!session) return { ok: false, error: 'No session' };
    const decks = deckStates();
    const obs = { t: nowMs(), label: OBSERVATIONS.includes(label) ? label : 'No Problem', note: cut(note, 240), scenario: openScenario ? openScenario.name : null,
      playingDecks: decks.filter((d) => d.playing).map((d) => d.id), workers: { bpm: !!root.VantzBpmClient, stems: !!root.vantzLocalAiStems },
      stems: decks.map((d) => ({ id: d.id, preparing: !!d.stemsPreparing, ready: !!d.stemsReady })), lastLongTask: session.longTasks[session.longTasks.length - 1] || null };
    session.observations.push(obs);
    renderPanel();
    return { ok: true, observation: obs };
  }

  function noteBpmCounter(key, n) { if (measuring && session && key in session.bpmCounters && Number.isFinite(n)) session.bpmCounters[key] = n; }

  // Path, file name and name stay out unless asked for.
  function recordTrackMeta(meta, opts) {
    if (!session) return null;
    const m = meta || {};
    trackCount += 1;
    const row = { id: 'track-' + trackCount + '-' + Date.now().toString(36), durationSec: m.durationSec || null, sizeBytes: m.size || null, type: m.type || null,
      bpm: m.bpm || null, expectedBpm: m.expectedBpm || null, synthetic: !!m.synthetic };
    if (opts && opts.keepNames) Object.assign(row, { name: m.name || null, fileName: m.fileName || null, path: m.path || null });
    session.tracks.push(row);
    return row;
  }

  function summary(s) {
    const largest = s.longTasks.length ? Math.max(...s.longTasks.map((l) => l.durationMs)) : 0;
    return { stats: s.measureStats, longTaskCount: s.longTasks.length, largestLongTaskMs: largest, markCount: s.marks.length, scenarioCount: s.scenarios.length };
  }

  function download(name, text) {
    const doc = root.document;
    if (!doc || typeof root.Blob !== 'function' || !root.URL || typeof root.URL.createObjectURL !== 'function') return false;
    const url = root.URL.createObjectURL(new root.Blob([text], { type: 'application/json' }));
    const a = doc.createElement('a');
    a.href = url;
    a.download = name;
    doc.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => root.URL.revokeObjectURL(url), 1000);
    return true;
  }

  function exportDoc(partial) {
    const s = session;
    return { kind: partial ? 'vantz-tolve-phase1-runtime-PARTIAL' : 'vantz-tolve-phase1-runtime-baseline', version: VERSION,
      disclaimer: partial ? 'PARTIAL CAPTURE — troubleshooting only. Not a final Phase 1 baseline.' : 'Before-change baseline. No improvement claimed. No secrets, tokens, or audio PCM included.',
      classification: s.classification, session: { ...s, summary: summary(s) } };
  }

  // A final export wants a stopped session; while measuring the DJ chooses.
  function exportSafeJson(choice) {
    if (!session) return { ok: false, error: say('Nothing measured yet') };
    if (measuring) {
      if (choice === 'stop') stopMeasurement();
      else { askExport(); return { ok: false, pending: true }; }
    }
    const doc = exportDoc(false);
    const name = 'vantz-phase1-runtime-baseline-' + Date.now() + '.json';
    download(name, JSON.stringify(doc, null, 2));
    return { ok: true, name, doc };
  }
  function exportPartialCapture() {
    if (!session) return { ok: false, error: say('Nothing measured yet') };
    const copy = finish({ ...session, measures: {}, featureCoverage: { ...session.featureCoverage } });
    if (measuring) copy.classification = PARTIAL;
    const doc = exportDoc(true);
    doc.session = { ...copy, summary: summary(copy) };
    doc.classification = copy.classification;
    const name = 'vantz-phase1-runtime-PARTIAL-' + Date.now() + '.json';
    download(name, JSON.stringify(doc, null, 2));
    return { ok: true, name, doc };
  }
  function copySummary() {
    if (!session) return { ok: false, error: 'No session' };
    const text = JSON.stringify({ id: session.id, classification: session.classification, ...summary(session) }, null, 2);
    const clip = root.navigator && root.navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') clip.writeText(text).catch(() => null);
    say('Diagnostics summary copied');
    return { ok: true, text };
  }
  function generateClickFixture(bpm, seconds) {
    const b = Number(bpm) > 0 ? Number(bpm) : 120;
    const sec = Number(seconds) > 0 ? Number(seconds) : 30;
    const wav = clickWav(b, sec);
    if (session) recordTrackMeta({ durationSec: sec, size: wav.byteLength, type: 'audio/wav', expectedBpm: b, synthetic: true });
    const doc = root.document;
    if (doc && typeof root.Blob === 'function' && root.URL && root.URL.createObjectURL) {
      const url = root.URL.createObjectURL(new root.Blob([wav], { type: 'audio/wav' }));
      const a = doc.createElement('a');
      a.href = url;
      a.download = 'vantz-click-' + b + 'bpm-' + sec + 's.wav';
      doc.body.appendChild(a);
      a.click();
      a.remove();
    }
    return { ok: true, bytes: wav.byteLength, bpm: b, seconds: sec };
  }
  function runRepeatedLoadGuide() {
    if (!measuring) { const r = startMeasurement(); if (!r.ok) return r; }
    beginScenario('Repeated Track Loads');
    say('Repeated Load Guide: load the same song on a deck ten times, then press End Scenario');
    return { ok: true };
  }

  // ---- panel and launcher -------------------------------------------------------------

  function panelEl() { return root.document ? root.document.querySelector('[data-el="perf-panel"]') : null; }
  function renderPanel() {
    const el = panelEl();
    if (!el || el.hidden) return;
    const heap = heapMb();
    const status = (measuring ? 'MEASURING' : 'IDLE') + ' · ' + (session ? session.classification : 'NO_SESSION') + (heap ? ' · heap ' + heap.usedMb + ' MB' : '');
    const b = (act, label) => `<button type="button" data-perf="${act}">${label}</button>`;
    const scen = SCENARIOS.map((s) => `<button type="button" data-perf="scenario" data-name="${s}">${s}</button>`).join('');
    const obs = OBSERVATIONS.map((o) => `<button type="button" data-perf="observe" data-name="${o}">${o}</button>`).join('');
    el.innerHTML = `<header><b>Diagnostics</b><button type="button" data-perf="close" aria-label="Close">✕</button></header>`
      + `<div class="perf-acts">${b('start', 'Start Measurement')}${b('stop', 'Stop')}${b('reset', 'Reset')}${b('export', 'Export Safe JSON')}${b('partial', 'Export Partial Capture')}`
      + `${b('copy', 'Copy Summary')}${b('snapshot', 'Snapshot Now')}${b('fixture', 'Download Click Fixture')}${b('end', 'End Scenario')}${b('guide', 'Repeated Load Guide')}</div>`
      + `<p>Scenarios</p><div class="perf-lists">${scen}</div><p>Observations</p><div class="perf-lists">${obs}</div>`
      + `<div data-el="perf-export-choice" hidden><p>Still measuring.</p>${b('export-stop', 'Stop and Export')}${b('export-continue', 'Continue Measuring')}${b('export-cancel', 'Cancel')}</div>`
      + `<p class="perf-status" data-el="perf-status">${status}</p>`;
  }
  function askExport() {
    const el = panelEl();
    const choice = el && el.querySelector('[data-el="perf-export-choice"]');
    if (choice) choice.hidden = false;
  }
  function openPanel() {
    const doc = root.document;
    if (!allowed || !doc || !doc.body) return null;
    let el = panelEl();
    if (!el) {
      el = doc.createElement('aside');
      el.className = 'perf-panel';
      el.setAttribute('data-el', 'perf-panel');
      el.addEventListener('click', (e) => {
        const t = e.target.closest('[data-perf]');
        if (!t) return;
        const act = t.getAttribute('data-perf');
        const name = t.getAttribute('data-name');
        const run = { start: startMeasurement, stop: stopMeasurement, reset, export: () => exportSafeJson(), partial: exportPartialCapture, copy: copySummary,
          snapshot: () => { snapshot('manual'); renderPanel(); }, fixture: () => generateClickFixture(120, 30), end: () => endScenario('manual'), guide: runRepeatedLoadGuide,
          scenario: () => beginScenario(name), observe: () => addObservation(name, ''), close: () => { el.hidden = true; },
          'export-stop': () => exportSafeJson('stop'), 'export-continue': renderPanel, 'export-cancel': renderPanel }[act];
        if (run) run();
      });
      doc.body.appendChild(el);
    }
    el.hidden = false;
    renderPanel();
    return el;
  }
  function ensureLauncher() {
    const doc = root.document;
    if (!allowed || !doc || !doc.body || doc.querySelector('[data-el="perf-launcher"]')) return;
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'perf-launcher';
    b.setAttribute('data-el', 'perf-launcher');
    b.textContent = 'Diagnostics';
    b.addEventListener('click', openPanel);
    doc.body.appendChild(b);
  }
  function setAllowed(on) {
    allowed = !!on;
    const doc = root.document;
    if (!allowed) {
      if (measuring) stopMeasurement();
      for (const sel of ['[data-el="perf-panel"]', '[data-el="perf-launcher"]']) { const el = doc && doc.querySelector(sel); if (el) el.remove(); }
      return false;
    }
    if (doc && doc.body) ensureLauncher();
    let auto = false;
    try { auto = root.localStorage.getItem('vantz.perf.autoStart') === '1' || new URLSearchParams(root.location.search).get('perf') === '1'; } catch (_) { auto = false; }
    if (auto && !measuring) { startMeasurement(); mark('boot.autostart'); }
    return true;
  }

  root.VantzRuntimePerf = {
    VERSION, SCENARIOS, OBSERVATIONS, MEASURES, MAX_MARKS,
    get enabled() { return measuring; },
    get allowed() { return allowed; },
    setAllowed, attachContext(c) { ctx = { engine: (c && c.engine) || null, studio: (c && c.studio) || null }; },
    ensureLauncher, openPanel, mark, noteBpmCounter, recordTrackMeta, startMeasurement, stopMeasurement, reset, beginScenario, endScenario,
    addObservation, exportSafeJson, exportPartialCapture, copySummary, generateClickFixture, runRepeatedLoadGuide,
    session: () => session,
    _rules: { markName, copyDetail, stats, buildMeasures, classify, clickWav, guessOperation },
  };
})(typeof window !== 'undefined' ? window : globalThis);
