// Native audio: the engine's status and output devices in the page, and the
// "Audio Output" card in the studio's settings (driver, outputs, channels,
// buffer presets, live figures). A lost device never stops the page.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;
  const B = root.VantzDesktopBridge;
  const esc = B.esc;

  const PRESETS = [
    { id: 'safe', label: 'Safe', hint: 'Most buffering. For busy or older computers.' },
    { id: 'balanced', label: 'Balanced', hint: 'Recommended. Two device periods of buffering.' },
    { id: 'lowLatency', label: 'Low Latency', hint: 'Smallest shared buffer. Listen for dropouts.' },
    { id: 'custom', label: 'Custom', hint: 'Pick the buffer size and mode yourself.' },
  ];
  const BUFFER_SIZES = [64, 128, 192, 256, 384, 441, 480, 512, 768, 882, 960, 1024, 1440, 2048];
  const STATE_BADGE = { running: 'Running', off: 'Off', lost: 'Paused: output missing', error: 'Not running' };

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const isAsio = (dev) => !!dev && (dev.kind === 'asio' || String(dev.id || '').startsWith('asio:'));
  const clone = (v) => JSON.parse(JSON.stringify(v));

  // ---- buffer plans (mirror the engine's planning; the engine decides) ---------

  function align(f, step) { return step > 0 ? Math.ceil(f / step) * step : f; }

  function planFor(device, preset, custom) {
    const c = custom || {};
    if (!device) return null;
    if (isAsio(device)) {
      const a = device.asio || {};
      if (!a.buffer || !fin(a.rate)) return null;
      const pref = Math.max(1, a.buffer.preferred || 0);
      const allowed = Array.isArray(a.allowedBuffers) && a.allowedBuffers.length ? a.allowedBuffers : [pref];
      const nearest = (want) => allowed.reduce((best, v) => (Math.abs(v - want) < Math.abs(best - want) ? v : best), allowed[0]);
      let size;
      if (preset === 'safe') size = nearest(2 * pref);
      else if (preset === 'lowLatency') size = nearest(Math.max(1, Math.floor(pref / 2)));
      else if (preset === 'custom') size = nearest(fin(c.bufferFrames) ? c.bufferFrames : pref);
      else size = pref;
      return { periodFrames: size, bufferFrames: size, rate: a.rate, exclusive: false };
    }
    const caps = device.caps;
    if (!caps) return null;
    const rate = caps.mixRate;
    const p = Math.max(1, caps.defaultPeriodFrames || 0);
    const minP = caps.minPeriodFrames || 0;
    const fund = caps.fundamentalPeriodFrames || 0;
    const lowShared = minP > 0 && minP < p;
    switch (preset) {
      case 'safe': return { periodFrames: p, bufferFrames: 3 * p, rate, exclusive: false };
      case 'lowLatency': {
        if (!lowShared) return { periodFrames: p, bufferFrames: p, rate, exclusive: false };
        const q = Math.min(align(minP, fund), p);
        return { periodFrames: q, bufferFrames: 2 * q, rate, exclusive: false };
      }
      case 'custom': {
        const size = fin(c.bufferFrames) ? c.bufferFrames : 480;
        if (c.exclusive) {
          const r = fin(c.sampleRate) ? c.sampleRate : rate;
          const min = Math.ceil(Math.max(0, caps.minExclusivePeriodHns || 0) * r / 10000000);
          const f = Math.max(size, min, 32);
          return { periodFrames: f, bufferFrames: f, rate: r, exclusive: true };
        }
        if (lowShared && size < p) {
          const q = Math.min(align(Math.max(size, minP), fund), p);
          return { periodFrames: q, bufferFrames: 2 * q, rate, exclusive: false };
        }
        return { periodFrames: p, bufferFrames: align(Math.max(size, p), p), rate, exclusive: false };
      }
      default: return { periodFrames: p, bufferFrames: 2 * p, rate, exclusive: false };
    }
  }
  const planMs = (plan) => (plan && plan.rate ? plan.bufferFrames * 1000 / plan.rate : null);

  // ---- state --------------------------------------------------------------------

  const state = { status: null, devices: [], busy: '', result: null, webLatency: null, listeners: new Set(), samples: 0 };

  const say = B.say;
  const req = (url, opts) => B.requestJson(url, opts, (st) => 'Audio request failed (' + st + ')');

  // The native sampler's count of ready samples, when its bridge is loaded.
  function samplerCount() {
    const S = root.VantzDesktopSampler;
    try {
      const st = S && typeof S.stats === 'function' ? S.stats() : null;
      return st && fin(st.samples) ? st.samples : 0;
    } catch (_) { return 0; }
  }

  function takeStatus(st) {
    state.status = st || null;
    state.samples = samplerCount();
  }


  function notify(kind) {
    // A preview message only concerns the preview bar; rebuilding the card
    // for it would swallow clicks on the card's buttons.
    if (kind !== 'preview') renderCards(kind === 'live');
    redrawPreviewBar();
    for (const fn of [...state.listeners]) { try { fn(kind, state.status); } catch (_) { /* a listener's fault stays its own */ } }
  }

  async function refresh(devicesToo) {
    try {
      const [st, dv] = await Promise.all([
        req('/__desktop/audio/status'),
        devicesToo ? req('/__desktop/audio/devices' + (devicesToo === 'rescan' ? '?refresh=1' : '')) : Promise.resolve(null),
      ]);
      takeStatus(st);
      if (dv && Array.isArray(dv.devices)) state.devices = dv.devices;
      notify('status');
    } catch (_) { /* keep what we had */ }
    return state.status;
  }

  async function setConfig(changes) {
    const cfg = state.status && state.status.config;
    if (!cfg) return state.status;
    const next = clone(cfg);
    for (const k of Object.keys(changes || {})) next[k] = changes[k];
    state.busy = 'config';
    renderCards(false);
    try {
      const st = await req('/__desktop/audio/config', { method: 'POST', body: next });
      takeStatus(st);
      state.result = st && st.state === 'error' ? { ok: false, text: st.message || 'Not running' } : null;
    } catch (e) {
      state.result = { ok: false, text: e.message };
    }
    state.busy = '';
    notify('status');
    return state.status;
  }

  // ---- choices -----------------------------------------------------------------

  function deviceById(id) { return state.devices.find((d) => d.id === id) || null; }
  // The device a setting names; "default" is the system's default output.
  function deviceFor(id) {
    if (id === 'default') return state.devices.find((d) => d.isDefault && !isAsio(d)) || null;
    return deviceById(id);
  }

  const DEFAULT_LABEL = 'System default';
  function deviceOptions(role, cfg, devices) {
    const list = devices || state.devices;
    const master = cfg.master || {};
    const masterDev = list.find((d) => d.id === master.device) || null;
    const chosen = role === 'cue' ? (cfg.cue ? cfg.cue.device : '') : master.device;
    const opts = [];
    if (role === 'cue') opts.push({ value: '', label: 'Same as master output', selected: !cfg.cue });
    let devs;
    if (role === 'cue') devs = list.filter((d) => !isAsio(d) || (masterDev && isAsio(masterDev) && d.id === masterDev.id));
    else devs = masterDev && isAsio(masterDev) ? list.filter(isAsio) : list.filter((d) => !isAsio(d));
    const masterOnAsio = role === 'master' && masterDev && isAsio(masterDev);
    // Linux's default output is itself named "System default" and follows
    // the system's choice: the one entry for it is "default".
    const sameAsDefault = (d) => !!d && d.isDefault && !isAsio(d) && d.name === DEFAULT_LABEL;
    if (!masterOnAsio) {
      const def = list.find((d) => d.isDefault && !isAsio(d));
      opts.push({ value: 'default', label: DEFAULT_LABEL + (def && !sameAsDefault(def) ? ' (' + def.name + ')' : ''), selected: chosen === 'default' });
      devs = devs.filter((d) => !sameAsDefault(d) || d.id === chosen);
    }
    for (const d of devs) {
      const other = role === 'cue' && d.id === master.device ? ' · other outputs' : '';
      opts.push({ value: d.id, label: d.name + other, selected: chosen === d.id });
    }
    if (chosen && chosen !== 'default' && !devs.some((d) => d.id === chosen)) opts.push({ value: chosen, label: 'Not connected', selected: true });
    return opts;
  }

  function channelOptions(dev, current) {
    const n = dev && dev.mixFormat && fin(dev.mixFormat.channels) ? dev.mixFormat.channels : 2;
    const names = (dev && dev.channelNames) || [];
    const cur = Array.isArray(current) ? current.join(',') : '0,1';
    const opts = [];
    if (n === 1) opts.push({ value: '0,0', label: '1 (mono)', selected: cur === '0,0' });
    for (let c = 0; c + 1 < n; c += 2) {
      let label = 'Channels ' + (c + 1) + ' / ' + (c + 2);
      if (names[c]) label += ' · ' + names[c] + ' / ' + (names[c + 1] || '');
      opts.push({ value: c + ',' + (c + 1), label, selected: cur === c + ',' + (c + 1) });
    }
    return opts;
  }

  // The settings change a control asks for; null when it is not an engine setting.
  function changeFor(control, value, checked, cfg, devices) {
    const list = devices || state.devices;
    const master = cfg.master || {};
    const dev = (id) => list.find((d) => d.id === id) || null;
    switch (control) {
      case 'driver': {
        if (value === 'asio') {
          const first = list.find(isAsio);
          if (!first) return null;
          return { master: { device: first.id, channels: [0, 1], name: first.name }, cue: null, nativeDecks: true };
        }
        return { master: { device: 'default', channels: [0, 1], name: null }, cue: null };
      }
      case 'enabled': return { enabled: !!checked };
      case 'nativeDecks': return { nativeDecks: !!checked };
      case 'master-device': {
        const d = dev(value);
        const out = { master: { device: value, channels: [0, 1], name: d ? d.name : null } };
        if (isAsio(d)) {
          out.nativeDecks = true;
          if (cfg.cue && cfg.cue.device !== value && isAsio(dev(cfg.cue.device) || { id: cfg.cue.device })) out.cue = null;
        }
        return out;
      }
      case 'master-channels': return { master: { ...master, channels: String(value).split(',').map(Number) } };
      case 'cue-device': {
        if (!value) return { cue: null };
        const d = dev(value);
        return { cue: { device: value, channels: value === master.device ? (master.channels || [0, 1]).slice() : [0, 1], name: d ? d.name : null } };
      }
      case 'cue-channels': return cfg.cue ? { cue: { ...cfg.cue, channels: String(value).split(',').map(Number) } } : null;
      case 'mode': {
        const exclusive = value === 'exclusive';
        const cur = cfg.custom || {};
        return { custom: { ...cur, exclusive, sampleRate: exclusive ? (cur.sampleRate != null ? cur.sampleRate : null) : null } };
      }
      case 'buffer': return { custom: { ...(cfg.custom || {}), bufferFrames: Number(value) } };
      case 'rate': return { custom: { ...(cfg.custom || {}), sampleRate: Number(value) } };
      default: return null;
    }
  }

  // ---- the card ----------------------------------------------------------------

  const ms = (v, dec) => (fin(v) ? v.toFixed(dec) : '—');
  const select = (control, opts, disabled) => `<select data-vtd-audio-set="${control}"${disabled ? ' disabled' : ''}>`
    + opts.map((o) => `<option value="${esc(o.value)}"${o.selected ? ' selected' : ''}${o.disabled ? ' disabled' : ''}>${esc(o.label)}</option>`).join('') + '</select>';
  const row = (label, body) => `<div class="vtd-audio-row"><span class="vtd-audio-label">${esc(label)}</span>${body}</div>`;
  // A figure whose value is already HTML, and one whose value is text.
  const figHtml = (label, valueHtml, small) => `<div class="vtd-fig"><span>${esc(label)}</span><b>${valueHtml}</b>${small ? `<small>${esc(small)}</small>` : ''}</div>`;
  const fig = (label, value, small) => figHtml(label, esc(value), small);

  function rolesText(roles) {
    const r = roles || [];
    if (r.length >= 2) return 'Master + headphones';
    if (r.length === 1 && r[0] === 'cue') return 'Headphones';
    return 'Master';
  }

  function liveFigures(o) {
    const s = o.stats || {};
    if (o.backend === 'asio') {
      const a = o.asio || {};
      const levels = (a.outputs || []).map((x) => {
        const lit = fin(x.peak) && x.peak > 0.0005;
        const text = (x.index + 1) + ' ' + x.name + ' · ' + (lit ? Math.round(20 * Math.log10(x.peak)) + ' dB' : 'silent');
        return `<span class="vtd-level${lit ? ' is-lit' : ''}">${esc(text)}</span>`;
      }).join(' ');
      return fig('Dropouts', String(s.dropouts || 0), (s.dropouts ? ms(s.dropoutMs, 1) + ' ms of audio lost (from the driver\'s position)' : 'none (from the driver\'s position)')
        + (a.overloads ? ' · ' + a.overloads + ' overloads reported' : ''))
        + fig('Audio', ms(s.avgRenderUs, 0) + ' µs per buffer', 'worst ' + ms(s.maxRenderUs, 0) + ' µs · ' + ms(s.loadPct, 0) + ' % of the time available')
        + figHtml('Output levels', levels || '—');
    }
    return fig('Dropouts', String(s.dropouts || 0), s.dropouts ? ms(s.dropoutMs, 1) + ' ms of audio lost' : 'none heard by the device clock')
      + fig('Audio thread', ms(s.threadCpuPct, 2) + ' % CPU', 'render ' + ms(s.avgRenderUs, 0) + ' µs avg · ' + ms(s.maxRenderUs, 0) + ' µs max');
  }

  function outputBlock(o) {
    const s = o.stats || {};
    const plan = o.plan || {};
    let head;
    if (o.backend === 'asio') {
      head = fig('Output', o.deviceName || '—', rolesText(o.roles)) + fig('Mode', 'ASIO', 'straight to the interface\'s own driver')
        + fig('Format', o.formatLabel || '—')
        + fig('Buffer', ms(o.periodMs, 2) + ' ms', (plan.periodFrames || '—') + ' frames (the driver plays one while the next is made)')
        + fig('Latency', ms(o.estimatedLatencyMs, 1) + ' ms', 'the driver\'s own output latency');
    } else {
      head = fig('Output', o.deviceName || '—', rolesText(o.roles)) + fig('Mode', o.driver || '—') + fig('Format', o.formatLabel || '—')
        + fig('Period', ms(o.periodMs, 2) + ' ms', (plan.periodFrames || '—') + ' frames')
        + fig('Buffer', ms(o.bufferMs, 2) + ' ms', (plan.bufferFrames || '—') + ' frames queued · device ' + (o.deviceBufferFrames || '—'))
        + fig('Estimated latency', '≈ ' + ms(o.estimatedLatencyMs, 1) + ' ms', 'buffer + one ALSA period')
        + fig('Driver-reported delay', s.deviceDelayMs > 0 ? ms(s.deviceDelayMs, 1) + ' ms' : 'measuring…', 'write → playing, per the driver');
    }
    return `<div class="vtd-audio-output">${head}<div class="vtd-audio-live">${liveFigures(o)}</div></div>`;
  }

  function decksSummary(st) {
    const D = root.VantzDesktopDecks;
    const info = (st.decks && st.decks.decks) || [];
    const loaded = info.filter((d) => d.loaded);
    const ids = ['deck1', 'deck2', 'deck3', 'deck4'];
    const native = D ? ids.filter((id) => D.deckMode(id) === 'native').length : 0;
    let html = '<div class="vtd-audio-decks">' + fig('Native decks', (loaded.length ? native + ' of ' + loaded.length + ' loaded songs' : String(native)),
      'deck audio ' + ms(st.decks && st.decks.renderAvgUs, 0) + ' µs per block · worst ' + ms(st.decks && st.decks.renderMaxUs, 0) + ' µs');
    for (const d of loaded) {
      let small = d.sampleRate + ' Hz · ' + ms(d.memoryMb, 1) + ' MB';
      if (d.stems) small += ' · stems ' + ms(d.stems.memoryMb, 1) + ' MB' + (d.stemBlend > 0.5 ? ' (playing)' : '');
      if (d.fx) small += ' · ' + d.fx + ' ' + Math.round((d.fxWet || 0) * 100) + ' %';
      if (d.decoding) small += ' · decoding';
      html += fig('Deck ' + (d.deck + 1), (d.playing ? 'playing' : 'paused') + (d.keyLockActive ? ' · key lock' : ''), small);
    }
    if (state.samples > 0) html += fig('Sampler', state.samples + ' sample' + (state.samples === 1 ? '' : 's') + ' native', 'decoded once, played from memory');
    return html + '</div>';
  }

  // The recorder bridge handles the two buttons (data-vtd-rec-settings).
  function recordingsLine() {
    const R = root.VantzDesktopRecorder;
    let info = null;
    try { info = R && typeof R.info === 'function' ? R.info() : null; } catch (_) { info = null; }
    if (!info || !info.folder) return '';
    return `<div class="vtd-audio-row vtd-rec-settings"><span class="vtd-audio-label">Recordings go to</span><span title="${esc(info.folder)}">${esc(info.folder)}</span>`
      + `<button type="button" data-vtd-rec-settings="choose">Change…</button><button type="button" data-vtd-rec-settings="open">Open</button></div>`;
  }

  // The stems cache bridge draws (and updates) its own line.
  function stemsCacheLine() {
    const S = root.VantzDesktopStems;
    try { return S && typeof S.settingsHtml === 'function' ? String(S.settingsHtml() || '') : ''; } catch (_) { return ''; }
  }

  // ---- tests, measurements and diagnostics ---------------------------------------

  // The loopback mix is digital silence between programs' sounds, so even a
  // quiet tone is unmistakable.
  const GAP_CAPTURE = { threshold: 0.00003, quietUs: 500, toneHz: 1000 };
  const TONE_HZ = { left: 440, right: 660, both: 550 };
  const CHECK_HINT = ' Check the cable and channel choice, and that the system volume for this output isn\'t muted (on some devices this check hears what comes after the volume control).';
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const pageNowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  const running = () => !!state.status && state.status.state === 'running';
  function masterOnAsio() {
    const cfg = state.status && state.status.config;
    if (cfg && cfg.master && isAsio(deviceFor(cfg.master.device))) return true;
    return ((state.status && state.status.outputs) || []).some((o) => o.backend === 'asio' && (o.roles || []).includes('master'));
  }
  const cueOnlyOutput = () => ((state.status && state.status.outputs) || []).some((o) => (o.roles || []).length === 1 && o.roles[0] === 'cue');
  function separatePhones() {
    if (cueOnlyOutput()) return true;
    const cfg = state.status && state.status.config;
    if (!cfg || !cfg.cue || !cfg.master) return false;
    return cfg.cue.device !== cfg.master.device || String(cfg.cue.channels) !== String(cfg.master.channels);
  }

  // The preview plays on the first output that carries the headphone bus:
  // on the master's own channels there the room hears it.
  function previewOnMaster() {
    const o = ((state.status && state.status.outputs) || []).find((x) => (x.roles || []).includes('cue'));
    return !!o && (o.roles || []).includes('master') && String(o.cue) === String(o.master);
  }

  // Why the studio's Headphone Out can't choose an output here: the page
  // has no output choice of its own, so the headphones are the engine's.
  function headphoneOutNote() {
    const st = state.status;
    if (!st || !st.config || !st.config.enabled || st.state !== 'running') return '';
    if (!st.config.cue) return 'The headphones are set to “Same as master output” in Audio Output: choose a headphone output there for Headphone Out, or use Split Cue';
    return 'The headphone output is the one chosen in Audio Output; the Web Audio decks use Split Cue';
  }

  function actionButtonsHtml() {
    const on = running();
    const asio = masterOnAsio();
    const busy = !!state.busy;
    const b = (act, label, enabled, extra) => `<button type="button" data-vtd-audio-act="${act}"${extra || ''}${enabled && !busy ? '' : ' disabled'}>${esc(label)}</button>`;
    const title = (t) => ` title="${esc(t)}"`;
    let html = '<div class="vtd-audio-actions">'
      + b('tone', 'Test left', on, ' data-bus="master" data-side="left"') + b('tone', 'Test right', on, ' data-bus="master" data-side="right"')
      + b('tone', 'Test headphones' + (separatePhones() ? '' : ' (master)'), on, ' data-bus="cue" data-side="both"');
    if (asio && on) html += b('asio-panel', 'Driver settings', true, title('The driver\'s own settings window (buffer size, sample rate, its routing)'));
    html += b('verify', 'Check output', on && !asio, title(asio ? 'Linux can\'t record an ASIO output back: use Test left / right and the output levels' : 'Plays a tone on each side and records it back through the system'))
      + b('latency', 'Measure latency', on && !asio, title(asio ? 'Linux can\'t record an ASIO output back: the driver\'s own latency is shown above' : 'Plays 20 short clicks and times them through the system\'s loopback'))
      + b('web-latency', 'Compare with Web Audio', true, title('Plays 20 short clicks through the studio\'s Web Audio output (where the decks play)'))
      + b('rescan', 'Refresh devices', true)
      + b('copy', 'Copy diagnostics', true, title('Devices, settings, latency and stability numbers (no account details or song names)'))
      + '</div>';
    return html;
  }

  // One action at a time: its result becomes the card's result line.
  async function run(busyText, fn) {
    if (state.busy) return null;
    state.busy = busyText;
    state.result = null;
    renderCards(false);
    try {
      state.result = await fn();
    } catch (e) {
      state.result = { ok: false, text: (e && e.message) || String(e) };
    }
    state.busy = '';
    await refresh(false);
    return state.result;
  }

  function test(bus, side) {
    return req('/__desktop/audio/signal/tone', { method: 'POST', body: { bus, side, hz: TONE_HZ[side] || 550, seconds: 1.2, levelDb: -18 } });
  }
  function verify(bus) { return req('/__desktop/audio/verify', { method: 'POST', body: { bus } }); }
  function measureNative(count) { return req('/__desktop/audio/latency', { method: 'POST', body: { count: count || 20 } }); }

  function checkLine(label, a) {
    const sides = (a.sides || []).map((x) => x.side + ' ' + (x.heard ? 'heard' : 'NOT heard') + ' on channel ' + (x.channel + 1)).join(', ');
    return label + ' (' + (a.device || '—') + '): ' + sides + '.' + (a.ok ? '' : CHECK_HINT);
  }
  async function checkOutputs() {
    const lines = [];
    let ok = true;
    const master = await verify('master');
    ok = ok && !!master.ok;
    lines.push(checkLine('Master', master));
    if (cueOnlyOutput()) {
      const cue = await verify('cue');
      ok = ok && !!cue.ok;
      lines.push(checkLine('Headphones', cue));
    }
    return { ok, text: lines.join(' ') };
  }

  function latencyText(r) {
    const f = (v) => (fin(v) ? v.toFixed(1) : '—');
    return (r.kind === 'webAudio' ? 'Web Audio (decks)' : 'Native engine') + ': ' + f(r.medianMs) + ' ms median, ' + f(r.p95Ms) + ' ms p95 ('
      + f(r.minMs) + '–' + f(r.maxMs) + ' ms), ' + r.matched + ' of ' + r.requests + ' clicks.';
  }

  function clockOffsetUs() {
    const m = root.VantzMidiManager;
    try { const c = m && typeof m.getClock === 'function' ? m.getClock() : null; return c && fin(c.offsetUs) ? c.offsetUs : null; } catch (_) { return null; }
  }
  const decksPlaying = () => B.playbackSnapshot().decksPlaying > 0;

  // The studio's own context, else a fresh one the caller closes.
  async function pageContext() {
    const s = B.studio();
    const own = s && s.engine && s.engine.ctx;
    let ctx = own && own.state !== 'closed' ? own : null;
    const fresh = !ctx;
    if (fresh) {
      const Ctx = root.AudioContext || root.webkitAudioContext;
      if (!Ctx) throw new Error('Web Audio is not available here.');
      ctx = new Ctx({ latencyHint: 'interactive' });
    }
    if (ctx.state !== 'running' && typeof ctx.resume === 'function') { try { await ctx.resume(); } catch (_) { /* plays when it can */ } }
    return { ctx, fresh };
  }
  const contextFacts = (ctx) => ({ sampleRate: ctx.sampleRate, baseLatencyMs: (ctx.baseLatency || 0) * 1000, outputLatencyMs: (ctx.outputLatency || 0) * 1000 });

  function clickBuffer(ctx) {
    const rate = ctx.sampleRate;
    const n = Math.round(rate * 0.003);
    const buf = ctx.createBuffer(2, n, rate);
    for (let c = 0; c < 2; c++) {
      const d = buf.getChannelData(c);
      for (let i = 0; i < n; i++) d[i] = i === 0 ? 0.7 : Math.sin(2 * Math.PI * 2000 * i / rate) * 0.7 * (1 - i / n);
    }
    return buf;
  }

  async function measureWebAudio(count) {
    const n = count || 20;
    if (decksPlaying()) throw new Error('Stop the decks first: the check listens to everything the system plays.');
    if (clockOffsetUs() === null) throw new Error('The page\'s clock isn\'t synced with the app yet. Try again in a second.');
    const { ctx, fresh } = await pageContext();
    try {
      const click = clickBuffer(ctx);
      await req('/__desktop/audio/capture/start', { method: 'POST', body: {} });
      await wait(250);
      const requestsUs = [];
      for (let i = 0; i < n; i++) {
        const src = ctx.createBufferSource();
        src.buffer = click;
        src.connect(ctx.destination);
        src.start();
        requestsUs.push(Math.round(pageNowMs() * 1000 + clockOffsetUs()));
        await wait(110 + ((i * 37) % 53));
      }
      await wait(300);
      const answer = await req('/__desktop/audio/capture/stop', { method: 'POST', body: { requestsUs } });
      const report = { ...(answer.latency || {}), webAudio: { ...contextFacts(ctx), studioContext: !fresh } };
      state.webLatency = report;
      return report;
    } finally {
      if (fresh) { try { await ctx.close(); } catch (_) { /* already closed */ } }
    }
  }

  function gapReport(seconds, cap, clockDelta) {
    const c = cap || {};
    const onsets = Array.isArray(c.onsetsUs) ? c.onsetsUs.length : 0;
    return { seconds, heardSeconds: c.loudSeconds, gaps: Math.max(0, onsets - 1), toneRatio: c.toneRatio,
      captureDiscontinuities: Math.max(0, (c.discontinuities || 0) - 1), rms: c.rms, clock: clockDelta };
  }
  const firstOutputStats = (st) => ((st && st.outputs && st.outputs[0] && st.outputs[0].stats) || {});

  async function nativeGaps(seconds, bus, levelDb) {
    const outs = (state.status && state.status.outputs) || [];
    if (!outs.length) throw new Error('Native audio isn\'t running.');
    await req('/__desktop/audio/capture/start', { method: 'POST', body: { device: outs[0].deviceId, ...GAP_CAPTURE } });
    await wait(200);
    const before = firstOutputStats(await req('/__desktop/audio/status'));
    await req('/__desktop/audio/signal/tone', { method: 'POST', body: { bus: bus || 'master', side: 'both', hz: GAP_CAPTURE.toneHz, seconds, levelDb: fin(levelDb) ? levelDb : -40 } });
    await wait(seconds * 1000 + 400);
    const after = firstOutputStats(await req('/__desktop/audio/status'));
    const answer = await req('/__desktop/audio/capture/stop', { method: 'POST', body: {} });
    return gapReport(seconds, answer.capture, { dropouts: (after.dropouts || 0) - (before.dropouts || 0), dropoutMs: (after.dropoutMs || 0) - (before.dropoutMs || 0) });
  }

  async function webAudioGaps(seconds, levelDb) {
    if (decksPlaying()) throw new Error('Stop the decks first.');
    const { ctx, fresh } = await pageContext();
    try {
      await req('/__desktop/audio/capture/start', { method: 'POST', body: { ...GAP_CAPTURE } });
      await wait(200);
      const level = 10 ** ((fin(levelDb) ? levelDb : -40) / 20);
      const t0 = ctx.currentTime + 0.02;
      const osc = ctx.createOscillator();
      osc.frequency.value = GAP_CAPTURE.toneHz;
      const g = ctx.createGain();
      g.gain.setValueAtTime(0, t0);
      g.gain.linearRampToValueAtTime(level, t0 + 0.005);
      g.gain.setValueAtTime(level, t0 + seconds - 0.005);
      g.gain.linearRampToValueAtTime(0, t0 + seconds);
      osc.connect(g);
      g.connect(ctx.destination);
      osc.start(t0);
      osc.stop(t0 + seconds + 0.01);
      await wait(seconds * 1000 + 400);
      const answer = await req('/__desktop/audio/capture/stop', { method: 'POST', body: {} });
      return gapReport(seconds, answer.capture, null);
    } finally {
      if (fresh) { try { await ctx.close(); } catch (_) { /* already closed */ } }
    }
  }

  async function diagnostics() {
    const d = await req('/__desktop/audio/diagnostics');
    const engine = d.status ? clone(d.status) : null;
    // No song names, and no output names the user typed.
    if (engine && engine.preview) delete engine.preview.fileName;
    if (engine && engine.config) for (const k of ['master', 'cue']) if (engine.config[k]) delete engine.config[k].name;
    const s = B.studio();
    const ctx = s && s.engine && s.engine.ctx;
    const context = ctx ? { ...contextFacts(ctx), state: ctx.state } : null;
    const [win, log] = await Promise.all([req('/__desktop/libwin').catch(() => null), req('/__desktop/libwin/log').catch(() => null)]);
    return {
      app: { version: root.VantzDesktopApp ? root.VantzDesktopApp.version : null, platform: B.platformText(root.navigator && root.navigator.userAgent) },
      engine,
      libraryWindow: { open: win ? win.open : null, state: win ? win.state : null, lastSteps: log && Array.isArray(log.lines) ? log.lines : [] },
      devices: d.devices, process: d.process,
      webAudio: { context, lastLatency: state.webLatency },
      at: new Date().toISOString(),
    };
  }

  async function copyText(text) {
    try { await root.navigator.clipboard.writeText(text); return; } catch (_) { /* the copy command below */ }
    const doc = root.document;
    const ta = doc.createElement('textarea');
    ta.value = text;
    doc.body.appendChild(ta);
    ta.select();
    const ok = doc.execCommand('copy');
    ta.remove();
    if (!ok) throw new Error('Copying failed.');
  }

  function runAction(btn) {
    const act = btn.getAttribute('data-vtd-audio-act');
    switch (act) {
      case 'tone':
        test(btn.getAttribute('data-bus'), btn.getAttribute('data-side')).catch((e) => { state.result = { ok: false, text: e.message }; renderCards(false); });
        return;
      case 'asio-panel':
        req('/__desktop/audio/asio/panel', { method: 'POST', body: {} })
          .then(() => { state.result = { ok: true, text: 'The driver\'s settings window is open (it may be behind this window). Changes there apply by themselves.' }; },
            (e) => { state.result = { ok: false, text: e.message }; })
          .then(() => renderCards(false));
        return;
      case 'verify': run('checking the output', checkOutputs); return;
      case 'latency': run('measuring native latency', async () => ({ ok: true, text: latencyText(await measureNative(20)) })); return;
      case 'web-latency': run('measuring Web Audio latency', async () => ({ ok: true, text: latencyText(await measureWebAudio(20)) })); return;
      case 'rescan':
        run('looking for devices', async () => {
          await refresh('rescan');
          const n = state.devices.length;
          return { ok: true, text: n + ' output' + (n === 1 ? '' : 's') + ' found.' };
        });
        return;
      case 'copy':
        run('copying diagnostics', async () => {
          const text = JSON.stringify(await diagnostics(), null, 2);
          await copyText(text);
          return { ok: true, text: 'Copied audio diagnostics (' + Math.round(text.length / 1024) + ' KB). Paste them into your message.' };
        });
        return;
      default:
    }
  }

  // ---- headphone preview -------------------------------------------------------------

  const preview = { volume: 0.8, record: null, dragging: false };
  const PREVIEW_ON_MASTER = 'The preview plays on the master output: choose a headphone output in Settings → Audio Output.';

  function currentPreview() { return (state.status && state.status.preview) || preview.record || null; }
  function takePreview(rec) {
    preview.record = rec || null;
    if (state.status) state.status.preview = rec || null;
    redrawPreviewBar();
    return rec;
  }

  const previewApi = {
    async play(trackId, start) {
      return takePreview(await req('/__desktop/audio/preview/play', { method: 'POST', body: { trackId, start: fin(start) ? start : 0, gain: preview.volume } }));
    },
    async toggle(trackId) {
      const p = currentPreview();
      if (p && p.key === trackId && !p.finished) return previewApi.pause(!!p.playing && !p.paused);
      try { return await previewApi.play(trackId, 0); } catch (e) { say(e.message); throw e; }
    },
    async pause(paused) { return takePreview(await req('/__desktop/audio/preview/pause', { method: 'POST', body: { paused: !!paused } })); },
    async seek(seconds) { return takePreview(await req('/__desktop/audio/preview/seek', { method: 'POST', body: { seconds } })); },
    async gain(g) {
      preview.volume = Math.max(0, Math.min(1, Number(g) || 0));
      if (!currentPreview()) return null;
      try { return takePreview(await req('/__desktop/audio/preview/gain', { method: 'POST', body: { gain: preview.volume } })); } catch (_) { return null; }
    },
    async stop() {
      try { await req('/__desktop/audio/preview/stop', { method: 'POST', body: {} }); } catch (_) { /* gone either way */ }
      takePreview(null);
    },
    status: () => currentPreview(),
  };

  const mmss = (ms) => { const s = Math.max(0, Math.floor((ms || 0) / 1000)); return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0'); };
  function previewTitle(p) {
    const L = root.VantzDesktopLibrary;
    const row = L && L.state && L.state.rows && typeof L.state.rows.get === 'function' ? L.state.rows.get(p.key) : null;
    if (row && row.title && row.artist) return row.title + ' — ' + row.artist;
    return (row && row.fileName) || p.fileName || 'Preview';
  }
  function previewMessage(p) {
    if (state.status && state.status.state === 'lost') return 'Paused: the output is missing';
    if (p.error) return p.error;
    if (p.finished) return 'Finished';
    if (p.paused) return 'Paused';
    if (previewOnMaster()) return PREVIEW_ON_MASTER;
    return '';
  }

  function previewBar(doc) {
    let bar = doc.getElementById('vtd-preview-bar');
    if (bar) return bar;
    bar = doc.createElement('div');
    bar.id = 'vtd-preview-bar';
    bar.className = 'vtd-preview-bar';
    bar.setAttribute('role', 'region');
    bar.setAttribute('aria-label', 'Headphone preview');
    bar.hidden = true;
    bar.innerHTML = '<span aria-hidden="true">🎧</span><button type="button" data-vtd-preview="toggle">▶</button><span data-vtd-preview="title"></span>'
      + '<span data-vtd-preview="time"></span><input type="range" min="0" max="1000" value="0" data-vtd-preview="seek" aria-label="Position">'
      + `<input type="range" min="0" max="100" value="${Math.round(preview.volume * 100)}" data-vtd-preview="volume" aria-label="Preview volume">`
      + '<button type="button" data-vtd-preview="stop" aria-label="Stop">■</button><span data-vtd-preview="msg"></span>';
    const part = (name) => bar.querySelector(`[data-vtd-preview="${name}"]`);
    part('toggle').addEventListener('click', () => {
      const p = currentPreview();
      if (!p) return;
      const done = p.finished ? previewApi.play(p.key, 0) : previewApi.pause(!(p.playing && !p.paused));
      done.catch((e) => say(e.message));
    });
    part('stop').addEventListener('click', () => previewApi.stop());
    const seek = part('seek');
    seek.addEventListener('pointerdown', () => { preview.dragging = true; });
    seek.addEventListener('change', () => {
      preview.dragging = false;
      const p = currentPreview();
      if (p && fin(p.durationMs)) previewApi.seek(Number(seek.value) / 1000 * p.durationMs / 1000).catch((e) => say(e.message));
    });
    part('volume').addEventListener('input', (e) => { previewApi.gain(Number(e.target.value) / 100); });
    doc.body.appendChild(bar);
    return bar;
  }

  function redrawPreviewBar() {
    const doc = root.document;
    if (!doc || !doc.body || typeof doc.getElementById !== 'function') return;
    const p = currentPreview();
    const on = !!p && !!p.playing && !p.paused && !p.finished;
    doc.querySelectorAll('[data-desktop-preview]').forEach((btn) => {
      const lit = on && btn.getAttribute('data-id') === p.key;
      if (btn.classList.contains('is-on') !== lit) btn.classList.toggle('is-on', lit);
      if (btn.getAttribute('aria-pressed') !== String(lit)) btn.setAttribute('aria-pressed', String(lit));
    });
    if (!p && !doc.getElementById('vtd-preview-bar')) return;
    const bar = previewBar(doc);
    bar.hidden = !p;
    if (!p) return;
    const part = (name) => bar.querySelector(`[data-vtd-preview="${name}"]`);
    const put = (el, text) => { if (el.textContent !== text) el.textContent = text; };
    put(part('toggle'), on ? '❚❚' : '▶');
    put(part('title'), previewTitle(p));
    put(part('time'), mmss(p.positionMs) + ' / ' + mmss(p.durationMs));
    put(part('msg'), previewMessage(p));
    const seek = part('seek');
    if (!preview.dragging && fin(p.positionMs) && p.durationMs > 0) {
      const v = String(Math.round(p.positionMs / p.durationMs * 1000));
      if (seek.value !== v) seek.value = v;
    }
  }

  function cardHtml() {
    const st = state.status;
    const badge = !st ? 'Starting…' : (STATE_BADGE[st.state] || st.state);
    let html = `<div class="vtd-audio-head"><span class="vtd-eyebrow">Linux audio · native engine</span><h3>Audio Output</h3>`
      + `<span class="vtd-audio-badge" data-state="${esc(st ? st.state : '')}">${esc(badge)}</span>`
      + '<p>The native engine plays the library preview (headphone button), the test sounds and the measurements, and the decks when “Play the decks through the native engine” is on. Otherwise the decks use the studio\'s Web Audio output, as before.</p></div>';
    if (!st || !st.config) return html + '<p class="vtd-audio-note">Starting the native audio engine…</p>';
    const cfg = st.config;
    const busy = !!state.busy;
    const dis = busy ? ' disabled' : '';
    if (st.state === 'lost' || st.state === 'error') html += `<div class="vtd-audio-banner" role="alert">${esc(st.message || '')}</div>`;
    else if (st.warning) html += `<div class="vtd-audio-banner">${esc(st.warning)}</div>`;
    html += `<label><input type="checkbox" data-vtd-audio-set="enabled"${cfg.enabled ? ' checked' : ''}${dis}> Use the native audio engine</label>`;
    html += `<label><input type="checkbox" data-vtd-audio-set="nativeDecks"${cfg.nativeDecks ? ' checked' : ''}${cfg.enabled && !busy ? '' : ' disabled'}> Play the decks through the native engine</label> <small>(applies to the next song you load on each deck)</small>`;
    if (cfg.nativeDecks) {
      html += '<p class="vtd-audio-note">Native decks play, cue, seek, change tempo and keep the key (Key Lock) in the native engine, with trim, EQ, filter, the deck effects, faders, crossfader and Auto Fader; the sampler\'s pads play there too. Scratching, releases and backspins use the studio\'s own vinyl physics. Record Mix records natively: everything you hear, straight to a file. Vantz Tolve AI Stems play natively too, saved on this PC, through the deck\'s own playhead (tempo, loops, cues and sync move them with the song). Stems made on this computer and slip still need the Web Audio decks. '
        + (st.decks && st.decks.cueSeparate ? 'Headphone cue goes to the headphone output.' : 'Headphone cue needs a headphone output separate from the master (another device, or other channels of the same one).') + '</p>';
      html += decksSummary(st);
    }
    const D = root.VantzDesktopDecks;
    const xf = D ? D.mixer.get() : { curve: 'smooth', hamster: false };
    html += row('Crossfader curve', select('xf-curve', [{ value: 'smooth', label: 'Mixing: smooth, even loudness', selected: xf.curve === 'smooth' },
      { value: 'scratch', label: 'Scratching: sharp cut at the edge', selected: xf.curve === 'scratch' }]))
      + `<label><input type="checkbox" data-vtd-audio-set="xf-hamster"${xf.hamster ? ' checked' : ''}> Reverse the crossfader (hamster)</label>`;
    html += recordingsLine() + stemsCacheLine();
    const master = cfg.master || {};
    const masterDev = deviceFor(master.device);
    const onAsio = isAsio(masterDev);
    const asioCount = state.devices.filter(isAsio).length;
    html += '<div class="vtd-audio-grid">'
      + row('Driver', select('driver', [{ value: 'wasapi', label: 'ALSA (Linux audio)', selected: !onAsio },
        { value: 'asio', label: 'ASIO®' + (asioCount ? ' (' + asioCount + ' driver' + (asioCount > 1 ? 's' : '') + ' installed)' : ': no ASIO driver installed'), selected: onAsio, disabled: !asioCount }], busy))
      + row('Master output', select('master-device', deviceOptions('master', cfg), busy))
      + row('Master channels', select('master-channels', channelOptions(masterDev, master.channels), busy))
      + row('Headphones (cue)', select('cue-device', deviceOptions('cue', cfg), busy))
      + row('Headphone channels', select('cue-channels', channelOptions(cfg.cue ? deviceFor(cfg.cue.device) : masterDev, cfg.cue ? cfg.cue.channels : master.channels), busy || !cfg.cue))
      + '</div>';
    // The ASIO mark stands only where an ASIO driver is installed.
    if (asioCount || onAsio) html += '<div class="vtd-asio-mark"><img src="/online/desktop/asio-compatible-logo.svg" width="53" height="34" alt="ASIO compatible"> <small>ASIO is a registered trademark of Steinberg Media Technologies GmbH.</small></div>';
    if (onAsio) {
      html += '<p class="vtd-audio-note">ASIO talks straight to your interface\'s own driver: the lowest latency, with the buffer size set in the driver (Driver settings). '
        + (cfg.nativeDecks ? 'The decks, the sampler, effects and Record Mix play through it.' : '<b>The decks still play through Web Audio, to the system\'s default output, not ASIO:</b> switch on “Play the decks through the native engine” above.')
        + ' Sounds the studio makes itself in the page (Web Audio) still go to the system\'s default output.'
        + (masterDev.asio && masterDev.asio.error ? ' Last time: ' + esc(masterDev.asio.error) : '') + '</p>';
    }
    const planDev = masterDev || deviceFor('default');
    html += '<div class="vtd-audio-presets">' + PRESETS.map((p) => {
      const plan = p.id === 'custom' ? null : planFor(planDev, p.id, cfg.custom);
      const m = planMs(plan);
      return `<button type="button" data-vtd-audio-act="preset" data-preset="${p.id}" title="${esc(p.hint)}" aria-pressed="${cfg.preset === p.id}"${dis}>${esc(p.label)}`
        + (m != null ? `<small>${m.toFixed(1)} ms buffer</small>` : '') + '</button>';
    }).join('') + '</div>';
    if (cfg.preset === 'custom') html += customHtml(cfg, masterDev, onAsio, busy);
    html += (st.outputs || []).map(outputBlock).join('');
    const lat = (label, r) => (r && fin(r.medianMs) ? fig(label, ms(r.medianMs, 1) + ' ms', 'median · p95 ' + ms(r.p95Ms, 1) + ' · ' + r.matched + '/' + r.requests + ' clicks') : '');
    html += lat('Measured · native', st.latency) + lat('Measured · Web Audio (decks)', st.webLatency || state.webLatency);
    html += actionButtonsHtml();
    if (state.busy && state.busy !== 'config') html += `<p class="vtd-audio-busy">Working… (${esc(state.busy)})</p>`;
    if (state.result) html += `<p class="vtd-audio-result" data-ok="${state.result.ok ? 1 : 0}">${esc(state.result.text)}</p>`;
    html += '<p class="vtd-audio-note">' + (onAsio
      ? 'ASIO\'s latency is the driver\'s own figure (Linux can\'t record ASIO output back to measure it). The output levels show where each sound goes.'
      : 'Latency numbers are timed from the play request to the system\'s audio engine (loopback capture); the device\'s own driver and hardware delay comes on top. Make sure nothing else is playing while measuring.') + '</p>';
    return html;
  }

  function customHtml(cfg, dev, onAsio, busy) {
    const c = cfg.custom || {};
    const a = (dev && dev.asio) || {};
    const rateNow = fin(c.sampleRate) ? c.sampleRate : (onAsio && fin(a.rate) ? a.rate : (dev && dev.caps && dev.caps.mixRate) || 48000);
    if (onAsio) {
      const sizes = Array.isArray(a.allowedBuffers) && a.allowedBuffers.length ? a.allowedBuffers : BUFFER_SIZES;
      const rates = Array.isArray(a.rates) && a.rates.length ? a.rates : [rateNow];
      const driverRate = fin(a.rate) ? a.rate : rateNow;
      return row('Buffer size', select('buffer', sizes.map((f) => ({ value: String(f), label: f + ' frames · ' + (f * 1000 / driverRate).toFixed(1) + ' ms', selected: f === c.bufferFrames })), busy))
        + row('Sample rate', select('rate', rates.map((r) => ({ value: String(r), label: r + ' Hz', selected: r === rateNow })), busy))
        + '<p class="vtd-audio-note">The sizes and rates this driver accepts. Balanced uses the size set in the driver\'s own settings.</p>';
    }
    const exRates = (dev && Array.isArray(dev.exclusiveRates)) ? dev.exclusiveRates : [];
    const mixRate = (dev && dev.caps && dev.caps.mixRate) || 48000;
    const ex = !!c.exclusive;
    const sizeRate = ex ? rateNow : mixRate;
    let html = row('Mode', select('mode', [{ value: 'shared', label: 'Shared (other programs and the decks keep playing)', selected: !ex },
      { value: 'exclusive', label: 'Exclusive' + (exRates.length ? '' : ' (not offered by this device)'), selected: ex, disabled: !exRates.length }], busy))
      + row('Buffer size', select('buffer', BUFFER_SIZES.map((f) => ({ value: String(f), label: f + ' frames · ' + (f * 1000 / sizeRate).toFixed(1) + ' ms', selected: f === c.bufferFrames })), busy))
      + row('Sample rate', ex ? select('rate', exRates.map((r) => ({ value: String(r), label: r + ' Hz', selected: r === rateNow })), busy)
        : select('rate', [{ value: String(mixRate), label: mixRate + ' Hz (shared mode uses the device\'s rate)', selected: true, disabled: true }], true));
    if (ex) html += '<p class="vtd-audio-warn">Exclusive mode needs this device to itself: it won\'t open while the studio\'s decks (Web Audio) or another program are playing on it, and while it is open nothing else can play on it. Use it on a device the decks don\'t use.</p>';
    return html;
  }

  // A card whose select has the focus keeps its HTML (an open list would
  // close) and is marked stale, so the next change after the focus moves on
  // rebuilds it even when that change is only live.
  function fillCard(el, liveOnly) {
    const focused = el.ownerDocument && el.ownerDocument.activeElement;
    const selFocus = !!focused && focused.tagName === 'SELECT' && el.contains(focused);
    if (selFocus && !liveOnly) el.__vtdAudioStale = true;
    if (selFocus || (liveOnly && !el.__vtdAudioStale)) {
      const outs = (state.status && state.status.outputs) || [];
      el.querySelectorAll('.vtd-audio-live').forEach((box, i) => { if (outs[i]) box.innerHTML = liveFigures(outs[i]); });
      return;
    }
    el.__vtdAudioStale = false;
    el.innerHTML = cardHtml();
  }

  function renderCards(liveOnly) {
    const doc = root.document;
    if (!doc) return;
    doc.querySelectorAll('[data-vtd-audio]').forEach((el) => fillCard(el, liveOnly));
  }

  // ---- studio hook and events -----------------------------------------------------

  function wrapSettings() {
    const C = root.VantzStudioController;
    if (!C) return false;
    B.wrapOnce(C.prototype, '_audioScratchSettingsHtml', (own) => function () {
      return (own.apply(this, arguments) || '') + '<section class="settings-card vtd-audio" data-vtd-audio aria-label="Audio Output">' + cardHtml() + '</section>';
    });
    return true;
  }

  function onChangeEvent(e) {
    const el = e.target && e.target.closest ? e.target.closest('[data-vtd-audio-set]') : null;
    if (!el) return;
    const control = el.getAttribute('data-vtd-audio-set');
    if (control === 'xf-curve' || control === 'xf-hamster') {
      const D = root.VantzDesktopDecks;
      if (D) D.mixer.set(control === 'xf-curve' ? { curve: el.value } : { hamster: !!el.checked });
      return;
    }
    const cfg = state.status && state.status.config;
    if (!cfg) return;
    const change = changeFor(control, el.value, el.checked, cfg);
    if (!change) return;
    const refetch = control === 'driver' || (control === 'master-device' && isAsio(deviceById(el.value)));
    setConfig(change).then(() => { if (refetch) refresh(true); });
  }

  function onClick(e) {
    const btn = e.target && e.target.closest ? e.target.closest('[data-vtd-audio-act]') : null;
    if (!btn || btn.disabled) return;
    if (btn.getAttribute('data-vtd-audio-act') === 'preset') setConfig({ preset: btn.getAttribute('data-preset') });
    else runAction(btn);
  }

  function onAudio(m) {
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'status': takeStatus(m.status); notify('status'); break;
      case 'devices': state.devices = Array.isArray(m.devices) ? m.devices : []; notify('devices'); break;
      case 'preview': if (state.status) state.status.preview = m.preview; notify('preview'); break;
      case 'previewEnded': notify('preview'); break;
      case 'deviceLost': say(m.message || 'Audio output lost'); break;
      case 'recovered': say('Audio output is back. Press play on the preview to carry on.'); break;
      case 'defaultChanged': say('The system\'s default output changed: native audio moved to it.'); break;
      case 'deckLoaded': refresh(false); break;
      default: break;
    }
  }

  function deckSignature(st) {
    return JSON.stringify(((st && st.decks && st.decks.decks) || []).map((d) => [d.loaded, d.playing, d.keyLockActive, d.decoding, d.fx, d.fxWet]));
  }
  function changeKind(prev, next, prevSamples, nextSamples) {
    if (!prev) return 'status';
    if (prev.state !== next.state || JSON.stringify(prev.config) !== JSON.stringify(next.config)
      || (prev.outputs || []).length !== (next.outputs || []).length || deckSignature(prev) !== deckSignature(next)
      || (prevSamples || 0) !== (nextSamples || 0)) return 'status';
    return 'live';
  }

  async function livePoll() {
    const doc = root.document;
    const visible = doc && [...doc.querySelectorAll('[data-vtd-audio]')].some((el) => el.offsetParent !== null || el.getClientRects().length);
    if (!visible || state.busy) return;
    try {
      const st = await req('/__desktop/audio/status');
      const prev = state.status;
      const prevSamples = state.samples;
      takeStatus(st);
      notify(changeKind(prev, state.status, prevSamples, state.samples));
    } catch (_) { /* next second */ }
  }

  const CSS = '.vtd-audio{display:flex;flex-direction:column;gap:8px}.vtd-audio-grid{display:grid;gap:6px}.vtd-audio-row{display:flex;gap:8px;align-items:center}'
    + '.vtd-audio-label{min-width:150px;color:#bbb}.vtd-audio-banner{background:#3a2a10;color:#f0c060;padding:6px;border-radius:4px}'
    + '.vtd-audio-presets{display:flex;gap:6px}.vtd-audio-presets button[aria-pressed=true]{background:#d4af37;color:#111}'
    + '.vtd-audio-presets small{display:block;font-size:10px}.vtd-fig{display:inline-flex;flex-direction:column;margin:4px 10px 4px 0}'
    + '.vtd-fig small{color:#999}.vtd-level{margin-right:8px;color:#777}.vtd-level.is-lit{color:#6fd08c}.vtd-eyebrow{font-size:11px;letter-spacing:.1em;text-transform:uppercase;color:#d4af37}'
    + '.vtd-audio-actions{display:flex;flex-wrap:wrap;gap:6px}.vtd-audio-result[data-ok="0"]{color:#f0c060}'
    // In the bottom-left corner, never as wide as half the window less the
    // mixer column: centred, it lay over the crossfader.
    + '.vtd-preview-bar{position:fixed;left:12px;bottom:12px;max-width:calc(50vw - 200px);box-sizing:border-box;flex-wrap:wrap;z-index:9000;display:flex;gap:8px;align-items:center;'
    + 'padding:6px 12px;border-radius:18px;background:#1b1b1b;color:#ddd;box-shadow:0 2px 12px rgba(0,0,0,.5);font:12px/1.3 "DM Sans",sans-serif}'
    + '.vtd-preview-bar[hidden]{display:none}[data-desktop-preview].is-on{background:#d4af37;color:#111}';

  function start() {
    if (root.VantzDesktopApp) root.VantzDesktopApp.nativeAudioEngine = 'wasapi';
    const doc = root.document;
    if (!wrapSettings() && doc) doc.addEventListener('DOMContentLoaded', wrapSettings);
    if (doc && doc.head) {
      const css = doc.createElement('style');
      css.id = 'vtd-audio-css';
      css.textContent = CSS;
      doc.head.appendChild(css);
    }
    if (doc) {
      doc.addEventListener('change', onChangeEvent, true);
      doc.addEventListener('click', onClick, true);
      if (typeof root.MutationObserver === 'function') {
        new root.MutationObserver((muts) => {
          for (const m of muts) for (const n of m.addedNodes) {
            if (n.nodeType !== 1) continue;
            if (n.hasAttribute('data-vtd-audio')) fillCard(n, false);
            n.querySelectorAll('[data-vtd-audio]').forEach((el) => fillCard(el, false));
          }
        }).observe(doc.documentElement, { childList: true, subtree: true });
      }
    }
    B.onWebMessage('vantzAudio', onAudio);
    refresh(true);
    setInterval(livePoll, 1000);
  }

  root.VantzDesktopAudio = {
    status: () => state.status,
    devices: () => state.devices.map((d) => ({ ...d })),
    refresh,
    setConfig,
    planFor,
    onChange(fn) { state.listeners.add(fn); return () => state.listeners.delete(fn); },
    test, verify, measureNative, measureWebAudio, nativeGaps, webAudioGaps, diagnostics,
    preview: previewApi,
    togglePreview: (trackId) => previewApi.toggle(trackId),
    headphoneOutNote,
    _internal: { state, deviceOptions, channelOptions, changeFor, cardHtml, fillCard, changeKind, onAudio, planMs, run, runAction, checkOutputs, latencyText, redrawPreviewBar },
  };
  start();
})(typeof window !== 'undefined' ? window : globalThis);
