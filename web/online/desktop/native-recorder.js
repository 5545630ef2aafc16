// Native recording: while native audio runs, Record Mix records through the
// program's recorder straight to a WAV file in the recordings folder, so a
// long set builds up nothing in memory and survives a crash. The page's own
// sound (a web deck, the talkback microphone) is tapped and sent along with
// time anchors, so the recorder mixes it in where it is heard. An MP3 is
// made from each WAV part when recording stops. With native audio off the
// studio's own Record Mix works as before.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;

  const B = root.VantzDesktopBridge;
  const esc = B.esc;
  const FORMAT_KEY = 'vantzDesktop.recFormat';
  const FORMATS = [['wav16', 'WAV · 16-bit'], ['wav24', 'WAV · 24-bit'], ['mp3', 'MP3 · made when you stop']];
  const RUNNING = ['recording', 'paused', 'finalizing'];
  const POLL_MS = 500;
  const ANCHOR_MS = 2000;
  const STAMP_SLACK_MS = 1000;
  const NOTE = 'Recorded by the app straight to that folder while you play (as WAV; an MP3 is made from it when you stop). Your mix is never uploaded to Vantz Tolve or stored on the server.';
  const SCALE = [-48, -36, -24, -12, -6, -3, 0];

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const VERSION = (() => {
    try {
      const src = root.document && root.document.currentScript && root.document.currentScript.src;
      const v = src ? new URL(src, 'http://page.invalid').searchParams.get('v') : null;
      return v || String(Date.now());
    } catch (_) { return String(Date.now()); }
  })();
  const withVersion = (path) => path + '?v=' + encodeURIComponent(VERSION);

  const req = (url, opts) => B.requestJson(url, opts, (st) => 'Recording request failed (' + st + ')');
  const state = { info: null, poll: null, hooked: false, nativeShown: null };
  const tap = { node: null, sink: null, chain: Promise.resolve(), paused: false, anchorTimer: null, rate: 0, batch: null, master: null };
  const meters = { native: { l: 0, r: 0, time: -1e9 }, page: { l: 0, r: 0, time: -1e9 }, shown: [-Infinity, -Infinity], held: [-Infinity, -Infinity],
    heldAt: [0, 0], clipAt: -1e9, lastFrame: 0, raf: false };
  const stats = { starts: 0, pageChunks: 0, pageSilent: 0, pageBytes: 0, anchors: 0, badStamps: 0, lastError: null, mp3: 0 };

  function native() {
    const a = root.VantzDesktopAudio;
    const st = a && typeof a.status === 'function' ? a.status() : null;
    return !!st && st.state === 'running';
  }
  const studio = () => B.studio();
  const storedFormat = () => {
    let v = null;
    try { v = root.localStorage.getItem(FORMAT_KEY); } catch (_) { v = null; }
    return FORMATS.some((f) => f[0] === v) ? v : 'wav16';
  };
  const mp3Available = () => !!(root.lamejs && typeof root.lamejs.Mp3Encoder === 'function');
  // MP3 counts only when the encoder is in the page; else 16-bit WAV.
  const wantedFormat = () => { const f = storedFormat(); return f === 'mp3' && !mp3Available() ? 'wav16' : f; };

  // ---- texts ---------------------------------------------------------------------

  function folderLabel(path) {
    const parts = String(path || '').split(/[\\/]/).filter(Boolean);
    if (!parts.length) return '—';
    if (parts.length > 3) return parts[0] + ' … ' + parts.slice(-3).join(' › ');
    return parts.join(' › ');
  }
  function gbText(bytes) { const gb = bytes / 1e9; return (gb >= 10 ? String(Math.round(gb)) : gb.toFixed(1)) + ' GB'; }
  function freeText(freeBytes, rate, format) {
    if (!fin(freeBytes) || freeBytes < 0) return 'not reported';
    const bps = format === 'wav24' ? 3 : 2;
    const hours = Math.floor(freeBytes / ((fin(rate) && rate > 0 ? rate : 48000) * 2 * bps) / 3600);
    return gbText(freeBytes) + ' free · ' + hours + ' h';
  }
  const baseName = (p) => String(p || '').split(/[\\/]/).pop();
  function moreParts(n, open) { return n > 0 ? (open ? ' (+' : ' (and ') + n + ' more part' + (n === 1 ? '' : 's') + ')' : ''; }
  function qualityText(format, kbps) {
    if (format === 'wav24') return '24-bit PCM · lossless';
    if (format === 'mp3') return (kbps || 256) + ' kbps MP3 · made when you stop';
    return '16-bit PCM · lossless';
  }
  function say(text) { B.say(text); }

  // ---- info and status --------------------------------------------------------------

  async function refresh() {
    try { state.info = await req('/__desktop/rec'); } catch (_) { /* keep the last */ }
    return state.info;
  }

  function stopPoll() { if (state.poll) clearInterval(state.poll); state.poll = null; }
  function startPoll() {
    stopPoll();
    state.poll = setInterval(async () => {
      const s = studio();
      if (!s || !s.rec || !s.rec.native) { stopPoll(); return; }
      const info = await refresh();
      if (info && info.status) applyStatus(info.status);
    }, POLL_MS);
  }

  function applyStatus(status) {
    const s = studio();
    if (!s || !s.rec || !s.rec.native || !status) return;
    const rec = s.rec;
    rec.native = status;
    if (fin(status.rate) && status.rate > 0) rec.sampleRate = status.rate;
    rec.pcmFrames = Math.max(0, (status.bytes - 44) / 4);
    if (fin(status.peak)) rec.curPeak = Math.max(rec.curPeak || 0, status.peak);
    if (status.state === 'error' && rec.state !== 'error') {
      stopTap();
      stopPoll();
      const msg = (status.error && status.error.message) || 'the file couldn\'t be written.';
      const saved = fin(status.savedSeconds) && status.savedSeconds > 0 ? ' ' + s.recFmtTime(status.savedSeconds) + ' of your mix is saved.' : ' Nothing could be saved.';
      rec.vtdError = 'Recording stopped: ' + msg + saved;
      say(rec.vtdError);
      s.recSetState('error');
    } else if (status.state === 'done' && (rec.state === 'recording' || rec.state === 'paused')) {
      stopTap();
      stopPoll();
      say(status.note || 'Recording saved.');
      s.recSetState('saved');
      s._recPingUsage();
    } else {
      s.recUpdateUi();
    }
  }

  // ---- the page's own sound ----------------------------------------------------------------

  function clockOffsetUs() {
    const m = root.VantzMidiManager;
    try { const c = m && typeof m.getClock === 'function' ? m.getClock() : null; return c && fin(c.offsetUs) ? c.offsetUs : null; } catch (_) { return null; }
  }

  function queue(fn) { tap.chain = tap.chain.then(fn).catch(() => null); return tap.chain; }

  function sendBatch() {
    const b = tap.batch;
    tap.batch = null;
    if (!b || !b.frames) return;
    const rate = tap.rate;
    const base = '/__desktop/rec/page?frame=' + b.first + '&rate=' + rate;
    if (b.silent) {
      stats.pageSilent++;
      queue(() => root.fetch(base + '&silent=' + b.frames, { method: 'POST' }));
      return;
    }
    const out = new Float32Array(b.frames * 2);
    let at = 0;
    for (const p of b.parts) {
      for (let i = 0; i < p.L.length; i++) { out[at++] = p.L[i]; out[at++] = p.R[i]; }
    }
    stats.pageChunks++;
    stats.pageBytes += out.byteLength;
    queue(() => root.fetch(base, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: out.buffer }));
  }

  // Silence goes as one count per half second, sound per quarter second:
  // every request costs the page and the recorder some work.
  function onTapMessage(m) {
    if (tap.paused || !m || !fin(m.frame)) return;
    const silent = !!m.silent;
    if (!silent) meters.page = { l: m.pl || 0, r: m.pr || 0, time: nowMs() };
    if (tap.batch && (tap.batch.silent !== silent || tap.batch.first + tap.batch.frames !== m.frame)) sendBatch();
    if (!tap.batch) tap.batch = { first: m.frame, frames: 0, silent, parts: [] };
    tap.batch.frames += m.frames;
    if (!silent) tap.batch.parts.push({ L: m.L, R: m.R });
    if (tap.batch.frames >= tap.rate * (silent ? 0.5 : 0.25)) sendBatch();
  }

  // The page frame heard at a performance time, in milliseconds, from the
  // context's output stamp. WebKitGTK's stamps carry the frame at the output
  // now but a time ahead of now by the context's age: their frame counts at
  // now. A stamp whose frame is off too falls back to the frame being
  // rendered, heard after the context's latencies.
  function heardNow(ctx) {
    if (typeof ctx.getOutputTimestamp !== 'function') return null;
    const now = nowMs();
    let ts;
    try { ts = ctx.getOutputTimestamp(); } catch (_) { return null; }
    if (!ts) return null;
    if (fin(ts.contextTime) && fin(ts.performanceTime) && ts.performanceTime > 0 && Math.abs(ts.performanceTime - now) <= STAMP_SLACK_MS) {
      return { frame: ts.contextTime * ctx.sampleRate, at: ts.performanceTime };
    }
    stats.badStamps++;
    const current = fin(ctx.currentTime) && ctx.currentTime > 0 ? ctx.currentTime : null;
    if (fin(ts.contextTime) && ts.contextTime > 0 && (current === null || (ts.contextTime <= current && current - ts.contextTime <= STAMP_SLACK_MS / 1000))) {
      return { frame: ts.contextTime * ctx.sampleRate, at: now };
    }
    if (current === null) return null;
    const latency = (fin(ctx.baseLatency) ? ctx.baseLatency : 0) + (fin(ctx.outputLatency) ? ctx.outputLatency : 0);
    return { frame: current * ctx.sampleRate, at: now + latency * 1000 };
  }

  function sendAnchor() {
    const ctx = tap.node && tap.node.context;
    const offset = clockOffsetUs();
    if (!ctx || offset === null || !fin(ctx.sampleRate)) return;
    const heard = heardNow(ctx);
    if (!heard) return;
    stats.anchors++;
    const body = { frame: heard.frame, qpcUs: Math.round(heard.at * 1000 + offset) };
    root.fetch('/__desktop/rec/anchor', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).catch(() => null);
  }

  async function startTap() {
    const s = studio();
    const engine = s && s.engine;
    const ctx = engine && engine.ctx;
    const master = engine && engine.masterOut;
    if (!ctx || !master || !ctx.audioWorklet || typeof root.AudioWorkletNode !== 'function') return false;
    try {
      await ctx.audioWorklet.addModule(withVersion('/online/desktop/rec-tap-worklet.js'));
    } catch (e) {
      stats.lastError = 'tap: ' + ((e && e.message) || e);
      return false;
    }
    stopTap();
    const node = new root.AudioWorkletNode(ctx, 'vantz-rec-tap', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
      channelCount: 2, channelCountMode: 'explicit' });
    // The graph pulls the tap through a silent sink: it adds nothing to what is heard.
    const sink = ctx.createGain();
    sink.gain.value = 0;
    node.connect(sink);
    sink.connect(ctx.destination);
    master.connect(node);
    node.port.onmessage = (e) => onTapMessage(e.data);
    Object.assign(tap, { node, sink, master, paused: false, rate: ctx.sampleRate, batch: null });
    sendAnchor();
    tap.anchorTimer = setInterval(sendAnchor, ANCHOR_MS);
    return true;
  }

  function stopTap() {
    if (!tap.node) return;
    sendBatch();
    if (tap.anchorTimer) clearInterval(tap.anchorTimer);
    tap.anchorTimer = null;
    try { tap.node.port.postMessage('stop'); } catch (_) { /* gone */ }
    try { tap.master.disconnect(tap.node); } catch (_) { /* apart */ }
    try { tap.node.disconnect(); } catch (_) { /* apart */ }
    try { tap.sink.disconnect(); } catch (_) { /* apart */ }
    tap.node = null;
    tap.sink = null;
  }

  // ---- the studio's functions while native --------------------------------------------------

  async function nativeStart(s) {
    const rec = s.rec;
    if (rec.state === 'recording' || rec.state === 'finalizing') return false;
    if (!(await s._recNoticeAccepted())) return false;
    const name = s._recChosenName();
    await s._recReadyEngine();
    const format = wantedFormat();
    try {
      const answer = await req('/__desktop/rec/start', { method: 'POST', body: { name, format: format === 'mp3' ? 'wav16' : format } });
      stats.starts++;
      Object.assign(rec, { native: answer.status || { state: 'recording', files: [] }, vtdMp3: format === 'mp3' ? (rec.mp3Kbps || 256) : 0, vtdMp3Error: null,
        vtdError: null, vtdRecFormat: format, ext: 'wav', format: 'wav', parts: [], blob: null, pcmFrames: 0, curPeak: 0, clipUntil: 0, name,
        sampleRate: (answer.status && answer.status.rate) || rec.sampleRate });
      if (!(await startTap())) stats.lastError = stats.lastError || 'the page\'s own sound isn\'t recorded (no worklet)';
      const folder = (state.info && state.info.folder) || (answer.status && answer.status.files && answer.status.files[0]) || '';
      say('Recording the master mix to ' + folderLabel(state.info && state.info.folder ? state.info.folder : folder.replace(/[\\/][^\\/]*$/, '')));
      s.recSetState('recording');
      startPoll();
      return true;
    } catch (e) {
      rec.native = null;
      rec.vtdError = 'Could not start recording: ' + e.message;
      say(rec.vtdError);
      s.recSetState('error');
      refresh();
      return false;
    }
  }

  function nativePause(s, paused) {
    const rec = s.rec;
    if (paused ? rec.state !== 'recording' : rec.state !== 'paused') return false;
    tap.paused = paused;
    req('/__desktop/rec/pause', { method: 'POST', body: { paused } }).catch(() => null);
    if (!paused) sendAnchor();
    say(paused ? 'Recording paused' : 'Recording resumed');
    s.recSetState(paused ? 'paused' : 'recording');
    return true;
  }

  async function nativeStop(s, discard) {
    const rec = s.rec;
    stopTap();
    stopPoll();
    if (!discard) s.recSetState('finalizing');
    await tap.chain;
    let status;
    try { status = await req('/__desktop/rec/stop', { method: 'POST', body: { discard: !!discard } }); } catch (e) {
      status = { state: 'error', error: { message: e.message }, files: [] };
    }
    rec.pcmFrames = Math.max(0, ((status.bytes || 0) - 44) / 4);
    if (discard) {
      rec.native = null;
      rec.pcmFrames = 0;
      say('Recording cancelled');
      s.recSetState('armed');
      return true;
    }
    rec.native = status;
    if (status.state === 'error') {
      rec.vtdError = 'Recording stopped: ' + ((status.error && status.error.message) || 'the file couldn\'t be finished.');
      say(rec.vtdError);
      s.recSetState('error');
      return false;
    }
    let files = Array.isArray(status.files) ? status.files.slice() : [];
    let mp3Error = null;
    if (rec.vtdMp3 && files.length) {
      const made = await makeMp3s(s, files, rec.vtdMp3);
      files = made.files;
      mp3Error = made.error;
    }
    rec.native = { ...status, files };
    rec.ext = rec.vtdMp3 && !mp3Error ? 'mp3' : 'wav';
    const first = baseName(files[0]);
    const head = mp3Error ? 'Saved as WAV (the MP3 couldn\'t be made: ' + mp3Error + '): ' : 'Saved ';
    say(head + first + moreParts(files.length - 1, false) + ' in ' + folderLabel((state.info && state.info.folder) || String(files[0] || '').replace(/[\\/][^\\/]*$/, '')));
    s.recSetState('saved');
    s._recPingUsage();
    await refresh();
    s.recUpdateUi();
    return true;
  }

  // One worker per WAV part, in order. A part whose MP3 fails stays WAV;
  // the others still get theirs.
  async function makeMp3s(s, files, kbps) {
    s.recSetState('finalizing');
    const out = [];
    let error = null;
    const wavs = files.filter((f) => /\.wav$/i.test(f));
    for (const f of files) {
      if (!/\.wav$/i.test(f)) { out.push(f); continue; }
      const i = wavs.indexOf(f) + 1;
      const label = wavs.length > 1 ? 'Making the MP3 (part ' + i + ' of ' + wavs.length + ')… ' : 'Making the MP3… ';
      say(label + '0 %');
      const r = await runWorker(f, kbps, (p) => say(label + Math.round(p * 100) + ' %'));
      if (r.error) { error = r.error; s.rec.vtdMp3Error = r.error; out.push(f); } else { stats.mp3++; out.push(r.mp3); }
    }
    try {
      const info = await req('/__desktop/rec');
      state.info = info;
      if (info.status && Array.isArray(info.status.files) && info.status.files.length) return { files: info.status.files.slice(), error };
    } catch (_) { /* the list built here */ }
    return { files: out, error };
  }

  function runWorker(wav, kbps, onProgress) {
    return new Promise((resolve) => {
      let w;
      try { w = new root.Worker(withVersion('/online/desktop/rec-mp3-worker.js')); } catch (e) {
        resolve({ error: (e && e.message) || 'the encoder stopped' });
        return;
      }
      const end = (r) => { try { w.terminate(); } catch (_) { /* ended */ } resolve(r); };
      w.onmessage = (e) => {
        const m = e.data || {};
        if (m.error) end({ error: String(m.error) });
        else if (m.done) end(m);
        else if (fin(m.progress)) onProgress(m.progress);
      };
      w.onerror = (e) => { if (e && typeof e.preventDefault === 'function') e.preventDefault(); end({ error: (e && e.message) || 'the encoder stopped' }); };
      w.postMessage({ wav, kbps });
    });
  }

  // Says what was asked of the desktop, with the place, since the desktop
  // may show nothing (no file manager) even when it took the request.
  async function reveal(file) {
    const folder = (state.info && state.info.folder) || '';
    const where = file ? baseName(file) + ' in ' + folder : 'the recordings folder ' + folder;
    try {
      await req('/__desktop/rec/reveal', { method: 'POST', body: file ? { file } : {} });
      say('Asked your file manager to show ' + where);
    } catch (e) {
      say('No file manager opened ' + where + ': ' + e.message);
    }
  }

  async function chooseFolder() {
    try {
      const a = await req('/__desktop/rec/folder/choose', { method: 'POST', body: {} });
      if (a.info) state.info = a.info;
      if (!a.cancelled) say('Recordings now go to ' + folderLabel(state.info && state.info.folder));
      const s = studio();
      if (s) s.recUpdateUi();
      return a;
    } catch (e) {
      say(e.message);
      return null;
    }
  }

  // ---- meters ---------------------------------------------------------------------------

  const toDb = (v) => (v > 0 ? 20 * Math.log10(v) : -Infinity);
  function meterFrame() {
    const s = studio();
    const t = nowMs();
    const recording = !!(s && s.rec && s.rec.native && s.rec.state === 'recording');
    const dt = Math.min(0.1, Math.max(0, (t - (meters.lastFrame || t)) / 1000));
    meters.lastFrame = t;
    const fresh = (m) => t - m.time < 250;
    const level = (side) => (recording ? Math.max(fresh(meters.native) ? meters.native[side] : 0, fresh(meters.page) ? meters.page[side] : 0) : 0);
    let falling = false;
    ['l', 'r'].forEach((side, i) => {
      const v = level(side);
      if (v >= 0.989) meters.clipAt = t;
      const db = toDb(v);
      meters.shown[i] = db >= meters.shown[i] ? db : Math.max(db, meters.shown[i] - 24 * dt);
      if (meters.shown[i] > -48) falling = true;
      if (db > meters.held[i] || t - meters.heldAt[i] > 1500) { meters.held[i] = db; meters.heldAt[i] = t; }
    });
    drawMeters(t);
    meters.raf = recording || falling;
    if (meters.raf && typeof root.requestAnimationFrame === 'function') root.requestAnimationFrame(meterFrame);
  }
  function wakeMeters() {
    if (meters.raf || typeof root.requestAnimationFrame !== 'function') return;
    meters.raf = true;
    meters.lastFrame = nowMs();
    root.requestAnimationFrame(meterFrame);
  }
  function heldText(db) { if (!(db >= -48)) return '−∞'; if (db >= -0.05) return '0.0'; return db.toFixed(1).replace('-', '−'); }
  function drawMeters(t) {
    const s = studio();
    const vu = s && s.root && s.root.querySelector('.vtd-rec-vu');
    if (!vu) return;
    ['l', 'r'].forEach((side, i) => {
      const bar = vu.querySelector(`[data-vtd-vu="${side}"]`);
      const db = meters.shown[i];
      const pct = (db > -48 ? Math.round((db + 48) / 48 * 1000) / 10 : 0) + '%';
      if (bar && bar.style.width !== pct) bar.style.width = pct;
      const num = vu.querySelector(`[data-vtd-vu-num="${side}"]`);
      const text = heldText(meters.held[i]);
      if (num && num.textContent !== text) num.textContent = text;
    });
    const clip = vu.querySelector('[data-vtd-vu="clip"]');
    const lit = t - meters.clipAt < 1500;
    if (clip && clip.classList.contains('is-lit') !== lit) clip.classList.toggle('is-lit', lit);
  }

  // ---- panel decoration ---------------------------------------------------------------

  // Runs with every render: writes only what changed.
  function decorate(s) {
    const panel = s.root && s.root.querySelector('[data-el="rec-panel"]');
    if (!panel) return;
    const rec = s.rec;
    const on = native() || !!rec.native;
    const q = (sel) => panel.querySelector(sel);
    const select = q('[data-el="rec-format-select"]');
    if (state.nativeShown !== on || (select && !!select.__vtdNative !== on)) {
      state.nativeShown = on;
      if (select) {
        if (on && !select.__vtdNative) {
          select.__vtdOwn = select.innerHTML;
          select.innerHTML = FORMATS.map(([v, label]) => `<option value="${v}">${esc(label)}</option>`).join('');
          select.__vtdNative = true;
        } else if (!on && select.__vtdNative) {
          select.innerHTML = select.__vtdOwn || '';
          select.__vtdNative = false;
        }
      }
      let box = q('.vtd-rec-box');
      if (on && !box) {
        box = root.document.createElement('div');
        box.className = 'vtd-rec-box';
        box.innerHTML = '<div class="vtd-rec-folder">Saves to <span data-vtd-rec="folder"></span> <button type="button" data-vtd-rec="change">Change…</button>'
          + ' <button type="button" data-vtd-rec="open">Open folder</button></div><p class="vtd-rec-error" role="alert" data-vtd-rec="error" hidden></p>'
          + '<p class="vtd-rec-saved" data-vtd-rec="saved" hidden></p><div class="vtd-rec-vu">'
          + ['l', 'r'].map((c) => `<div class="vtd-vu-row"><b>${c.toUpperCase()}</b><span class="vtd-vu-track"><span class="vtd-vu-bar" data-vtd-vu="${c}"></span></span><span data-vtd-vu-num="${c}">−∞</span></div>`).join('')
          + `<div class="vtd-vu-scale">${SCALE.map((d) => `<span>${d}</span>`).join('')}</div><span class="vtd-vu-clip" data-vtd-vu="clip">CLIP</span></div>`;
        const anchor = q('.rec-meta') || q('.rec-actions');
        if (anchor) anchor.parentNode.insertBefore(box, anchor); else panel.appendChild(box);
      }
      if (box) box.hidden = !on;
      const bar = q('.rec-levelwrap');
      if (bar) bar.hidden = on;
      const note = q('.rec-note');
      if (note) {
        if (note.__vtdOwn === undefined) note.__vtdOwn = note.textContent;
        note.textContent = on ? NOTE : note.__vtdOwn;
      }
      if (!on) { rec.qualityText = null; rec.storageText = ''; }
    }
    if (!on) return;
    const fmt = (rec.native && rec.vtdRecFormat) || wantedFormat();
    if (select && select !== root.document.activeElement && select.value !== storedFormat()) select.value = storedFormat();
    const folder = (state.info && state.info.folder) || '';
    const fEl = q('[data-vtd-rec="folder"]');
    if (fEl) { const label = folderLabel(folder); if (fEl.textContent !== label) fEl.textContent = label; if (fEl.title !== folder) fEl.title = folder; }
    const change = q('[data-vtd-rec="change"]');
    const locked = RUNNING.includes(rec.state);
    if (change && change.disabled !== locked) change.disabled = locked;
    const err = q('[data-vtd-rec="error"]');
    const errText = rec.state === 'error' ? rec.vtdError || '' : '';
    if (err) { if (err.textContent !== errText) err.textContent = errText; if (err.hidden !== !errText) err.hidden = !errText; }
    const files = (rec.native && rec.native.files) || [];
    const saved = q('[data-vtd-rec="saved"]');
    const savedText = files.length && rec.state === 'saved' ? 'Saved as ' + baseName(files[0]) + moreParts(files.length - 1, true) : '';
    if (saved) { if (saved.textContent !== savedText) saved.textContent = savedText; if (saved.hidden !== !savedText) saved.hidden = !savedText; if (files[0] && saved.title !== files[0]) saved.title = files[0]; }
    const open = q('[data-vtd-rec="open"]');
    const done = files.length && (rec.state === 'saved' || rec.state === 'error');
    if (open) {
      const text = done ? 'Show in folder' : 'Open folder';
      if (open.textContent !== text) open.textContent = text;
      const title = done ? files[0] : folder;
      if (open.title !== title) open.title = title;
    }
    rec.qualityText = qualityText(fmt, rec.mp3Kbps);
    const free = (rec.native && fin(rec.native.freeBytes)) ? rec.native.freeBytes : (state.info ? state.info.freeBytes : null);
    rec.storageText = freeText(free, (rec.native && rec.native.rate) || null, fmt);
    wakeMeters();
  }

  // ---- hooks ------------------------------------------------------------------------

  function hook(s) {
    const proto = Object.getPrototypeOf(s);
    const wrap = (name, make) => B.wrapOnce(proto, name, make);
    wrap('recStart', (own) => function () {
      if (native()) return nativeStart(this);
      if (this.rec) this.rec.native = null;
      return own.apply(this, arguments);
    });
    wrap('recPause', (own) => function () { return this.rec.native ? nativePause(this, true) : own.apply(this, arguments); });
    wrap('recResume', (own) => function () { return this.rec.native ? nativePause(this, false) : own.apply(this, arguments); });
    wrap('recStop', (own) => function () {
      if (this.rec.native && (this.rec.state === 'recording' || this.rec.state === 'paused')) return nativeStop(this, false);
      return own.apply(this, arguments);
    });
    wrap('recCancel', (own) => function () {
      if (!this.rec.native) return own.apply(this, arguments);
      if (this.rec.state === 'recording' || this.rec.state === 'paused') return nativeStop(this, true);
      this.rec.native = null;
      this.recSetState('armed');
      return true;
    });
    wrap('recSave', (own) => function () {
      if (!this.rec.native) return own.apply(this, arguments);
      const files = this.rec.native.files || [];
      return reveal(files[0]);
    });
    wrap('recElapsedMs', (own) => function () {
      const n = this.rec.native;
      if (!n) return own.apply(this, arguments);
      return (n.frames || 0) / Math.max(1, n.rate || 0) * 1000;
    });
    wrap('setRecFormat', (own) => function (format) {
      if (!native()) return own.apply(this, arguments);
      if (RUNNING.includes(this.rec.state)) { this.recUpdateUi(); return false; }
      const f = FORMATS.some((x) => x[0] === format) ? format : 'wav16';
      try { root.localStorage.setItem(FORMAT_KEY, f); } catch (_) { /* storage off */ }
      this.rec.format = f === 'mp3' && mp3Available() ? 'mp3' : 'wav';
      this._recSyncFormatUi();
      this.recUpdateUi();
      say('Recording format: ' + FORMATS.find((x) => x[0] === f)[1]);
      return true;
    });
    wrap('recOpenPanel', (own) => function () {
      const rec = this.rec;
      if (rec.native && (rec.state === 'idle' || rec.state === 'armed' || rec.state === 'saved' || rec.state === 'error')) rec.native = null;
      const r = own.apply(this, arguments);
      if (native() && !RUNNING.includes(rec.state)) {
        if (rec.vtdFormat === undefined || rec.vtdFormat === null) rec.vtdFormat = rec.format;
        rec.format = wantedFormat() === 'mp3' ? 'mp3' : 'wav';
      } else if (!native() && rec.vtdFormat) {
        rec.format = rec.vtdFormat;
        rec.vtdFormat = null;
      }
      this._recSyncFormatUi();
      refresh().then(() => this.recUpdateUi());
      return r;
    });
    wrap('recUpdateUi', (own) => function () {
      const r = own.apply(this, arguments);
      try { decorate(this); } catch (_) { /* the next frame draws again */ }
      return r;
    });
    state.hooked = true;
  }

  function tryHook() {
    const s = studio();
    if (s && typeof s.recStart === 'function' && s.rec) { hook(s); return; }
    setTimeout(tryHook, 300);
  }

  function onClick(e) {
    const t = e.target && e.target.closest ? e.target.closest('[data-vtd-rec], [data-vtd-rec-settings]') : null;
    if (!t) return;
    const act = t.getAttribute('data-vtd-rec') || t.getAttribute('data-vtd-rec-settings');
    const s = studio();
    if (act === 'change' || act === 'choose') {
      e.stopPropagation();
      chooseFolder().then(() => { const a = root.VantzDesktopAudio; if (a && act === 'choose') a.refresh(false); });
    } else if (act === 'open') {
      e.stopPropagation();
      const files = (s && s.rec && s.rec.native && s.rec.native.files) || [];
      const done = files.length && s && (s.rec.state === 'saved' || s.rec.state === 'error');
      reveal(done && t.hasAttribute('data-vtd-rec') ? files[0] : null);
    }
  }

  function onAudio(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'rec') applyStatus(m.status);
    else if (m.type === 'recLevel') {
      meters.native = { l: Number(m.l) || 0, r: Number(m.r) || 0, time: nowMs() };
      const s = studio();
      if (s && s.rec && s.rec.native && s.rec.state === 'recording') s.rec.curPeak = Math.max(s.rec.curPeak || 0, meters.native.l, meters.native.r);
      wakeMeters();
    }
  }

  const CSS = '.vtd-rec-box{display:flex;flex-direction:column;gap:4px}.vtd-rec-error{color:#f0c060;margin:0}.vtd-rec-saved{color:#6fd08c;margin:0}'
    + '.vtd-rec-vu{display:flex;flex-direction:column;gap:2px;font-size:10px}.vtd-vu-row{display:flex;gap:4px;align-items:center}'
    + '.vtd-vu-track{flex:1;height:6px;background:#222;border-radius:3px;overflow:hidden}.vtd-vu-bar{display:block;height:100%;width:0;background:#6fd08c}'
    + '.vtd-vu-scale{display:flex;justify-content:space-between;color:#777}.vtd-vu-clip{color:#555}.vtd-vu-clip.is-lit{color:#ff4d4d}';

  function start() {
    const doc = root.document;
    if (doc && typeof doc.addEventListener === 'function') {
      doc.addEventListener('click', onClick, true);
      if (doc.head) { const css = doc.createElement('style'); css.id = 'vtd-rec-css'; css.textContent = CSS; doc.head.appendChild(css); }
    }
    B.onWebMessage('vantzAudio', onAudio);
    refresh().then(() => { const a = root.VantzDesktopAudio; if (a && typeof a.refresh === 'function') a.refresh(false); });
    tryHook();
  }

  root.VantzDesktopRecorder = {
    info: () => state.info,
    refresh,
    chooseFolder,
    stats: () => ({ ...stats, native: native(), tapping: !!tap.node }),
    _internal: { folderLabel, freeText, qualityText, onTapMessage, applyStatus, sendAnchor, tap, state, meters, moreParts },
  };
  start();
})(typeof window !== 'undefined' ? window : globalThis);
