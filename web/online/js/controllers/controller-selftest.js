// The mapping self-test: a fixed matrix of actions driven through the
// virtual controller (or straight onto the controller bus), each judged by
// the deck action API's answer. It checks the software path from control to
// action only, and never raises any controller's support level.
(function (root) {
  'use strict';

  const STORAGE_KEY = 'vantz.controllerSelfTest';
  const POLICY = 'Self-test validates the mapping path. It does not grant Fully Supported. Physical hardware + staff matrix required for Fully Supported.';
  const BETA_URL = '/api/controllers/beta/submit';
  const SHIFT_MS = 40;
  const SETTLE_MS = 50;

  const row = (id, label, control, action, value) => Object.freeze({ id, label, control, action, value: value === undefined ? 127 : value });
  const MATRIX = Object.freeze([
    row('d1_play', 'Deck 1 Play/Pause', 'd1_play', 'deck.play_toggle'),
    row('d1_cue', 'Deck 1 Cue', 'd1_cue', 'deck.cue'),
    row('d1_sync', 'Deck 1 Sync', 'd1_sync', 'deck.sync_toggle'),
    row('d1_pitch', 'Deck 1 Pitch', 'd1_pitch', 'deck.pitch', 90),
    row('d1_jog', 'Deck 1 Jog', 'd1_jog_cw', 'deck.jog'),
    row('d1_eq', 'Deck 1 EQ High', 'mix_eqh1', 'deck.eq_hi', 100),
    row('d1_filter', 'Deck 1 Filter', 'mix_fil1', 'deck.filter', 40),
    row('d1_vol', 'Deck 1 Volume', 'mix_vol1', 'mixer.channel_fader', 100),
    row('d2_play', 'Deck 2 Play/Pause', 'd2_play', 'deck.play_toggle'),
    row('d2_cue', 'Deck 2 Cue', 'd2_cue', 'deck.cue'),
    row('xf', 'Crossfader', 'mix_xf', 'mixer.crossfader', 64),
    row('master', 'Master volume', 'mix_master', 'mixer.master_volume', 90),
    row('hotcue', 'Hot Cue 1', 'd1_hotcue_1', 'pad.hotcue'),
    row('pad_mode', 'Pad mode Hot Cue', 'padmode_hotcue', 'pad.set_mode'),
    row('sampler', 'Sampler pad 1', 'sam_1', 'sampler.trigger'),
    row('fx', 'FX wet Deck 1', 'fx_d1_wet', 'fx.wet', 80),
    row('browse', 'Browse down', 'lib_down', 'library.browse_down'),
    row('shift_path', 'Shift modifier path', 'shift', 'modifier.shift'),
  ]);

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const fn = (o, name) => !!o && typeof o[name] === 'function';
  const esc = VantzHtml.escape;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  let lastReport = null;

  function studioScriptAddress() {
    const doc = root.document;
    try {
      const s = doc && doc.querySelector('script[src*="/online/js/studio.js"]');
      return s ? s.src || s.getAttribute('src') : null;
    } catch (_) {
      return null;
    }
  }

  const result = (r, status, detail) => ({ id: r.id, label: r.label, status, detail });

  async function shiftRow(r, wait) {
    const bus = root.VantzControllerBus;
    if (!fn(bus, 'setShift')) return result(r, 'fail', 'Bus missing');
    bus.setShift(true);
    try { await wait(SHIFT_MS); } finally { bus.setShift(false); }
    return result(r, 'pass', 'Shift toggled on bus');
  }

  // Presses the row's control: {sent}, or the row's answer when it cannot be sent.
  function press(r, source) {
    const vc = root.VantzVirtualController;
    const controls = root.VantzVirtualProfile && Array.isArray(root.VantzVirtualProfile.CONTROLS) ? root.VantzVirtualProfile.CONTROLS : null;
    const bus = root.VantzControllerBus;
    if (source === 'virtual' && fn(vc, 'fireById')) {
      const out = vc.fireById(r.control, r.value);
      if (isObject(out) && out.ok === false) return result(r, 'fail', /^Unknown control/.test(String(out.error)) ? 'Control not in virtual map' : String(out.error || 'Action failed'));
      return null;
    }
    if (fn(bus, 'emit')) {
      const c = controls && controls.find((x) => x.id === r.control);
      if (!c) return result(r, 'fail', 'Control not in virtual map');
      bus.emit({ type: c.type, channel: c.channel, number: c.number, value: r.value, source: 'selftest', controlId: c.id });
      return null;
    }
    return result(r, 'skip', 'No virtual driver');
  }

  function judge(r, caught, changed) {
    if (caught) {
      const a = caught.answer;
      if (isObject(a) && a.ok) return result(r, 'pass', a.deferred ? 'Accepted (deferred feature): ' + (a.detail || r.action) : 'OK ' + r.action);
      return result(r, 'fail', (isObject(a) && a.error) || 'Action failed');
    }
    if (changed) return result(r, 'pass', 'State change observed');
    return result(r, 'fail', 'No action result — is virtual profile active?');
  }

  async function actionRow(r, source, wait) {
    const api = root.VantzDeckActions;
    let changed = false;
    let caught = null;
    const unsubscribe = fn(api, 'subscribe') ? api.subscribe(() => { changed = true; }) : null;
    const hadOwn = !!api && Object.prototype.hasOwnProperty.call(api, 'invoke');
    const original = api ? api.invoke : undefined;
    if (fn(api, 'invoke')) {
      api.invoke = function (action, params) {
        const answer = original.apply(this, arguments);
        if (!caught && action === r.action) caught = { answer };
        return answer;
      };
    }
    try {
      const early = press(r, source);
      if (early) return early;
      await wait(SETTLE_MS);
    } finally {
      if (api && original !== undefined) {
        if (hadOwn) api.invoke = original;
        else delete api.invoke;
      }
      if (typeof unsubscribe === 'function') { try { unsubscribe(); } catch (_) { /* the watch is over either way */ } }
    }
    return judge(r, caught, changed);
  }

  function store(report) {
    lastReport = report;
    try { root.localStorage.setItem(STORAGE_KEY, JSON.stringify(report)); } catch (_) { /* the copy in memory is enough */ }
  }

  async function run(options) {
    const o = isObject(options) ? options : {};
    const source = typeof o.source === 'string' && o.source ? o.source : 'virtual';
    const wait = typeof o.wait === 'function' ? o.wait : sleep;
    const startedAt = new Date().toISOString();
    if (source === 'virtual' && fn(root.VantzVirtualController, 'activate')) {
      try { root.VantzVirtualController.activate(); } catch (_) { /* each row says what then fails */ }
    }
    const results = [];
    for (let i = 0; i < MATRIX.length; i++) {
      const r = MATRIX[i];
      let out;
      try {
        out = r.action === 'modifier.shift' ? await shiftRow(r, wait) : await actionRow(r, source, wait);
      } catch (err) {
        out = result(r, 'fail', (err && err.message) || String(err));
      }
      results.push(out);
      if (typeof o.onStep === 'function') { try { o.onStep(out, i, MATRIX.length); } catch (_) { /* a watcher's fault stays its own */ } }
    }
    const count = (status) => results.filter((x) => x.status === status).length;
    const report = {
      startedAt, finishedAt: new Date().toISOString(), source, appVersion: studioScriptAddress(), results,
      passCount: count('pass'), failCount: count('fail'), skipCount: count('skip'), policy: POLICY,
    };
    store(report);
    return report;
  }

  function getLastReport() {
    if (lastReport) return lastReport;
    try {
      const v = JSON.parse(root.localStorage.getItem(STORAGE_KEY));
      if (isObject(v) && Array.isArray(v.results)) lastReport = v;
    } catch (_) { /* nothing stored, or not readable */ }
    return lastReport;
  }

  // ---- community beta ---------------------------------------------------------------

  const hasRows = (p) => isObject(p) && Array.isArray(p.mappings) && p.mappings.length > 0;
  function currentProfile() {
    const mapper = root.VantzMidiMapper;
    const active = fn(mapper, 'getProfile') ? mapper.getProfile() : null;
    if (isObject(active)) return active;
    const learn = root.VantzMidiLearn;
    if (fn(learn, 'buildProfile')) {
      try { const built = learn.buildProfile(); if (hasRows(built)) return built; } catch (_) { /* nothing learned */ }
    }
    const vp = root.VantzVirtualProfile;
    return fn(vp, 'buildProfile') ? vp.buildProfile() : null;
  }
  const textOr = (v, fallback) => (typeof v === 'string' && v.trim() ? v.trim() : fallback);
  const listOr = (v, fallback) => (Array.isArray(v) && v.length ? v.map(String) : fallback);

  function betaBody(meta, profile, report) {
    const m = isObject(meta) ? meta : {};
    const nav = root.navigator || {};
    const physical = !!m.physicalHardwareUsed;
    const documented = !!m.physicalTestDocumented;
    return {
      manufacturer: textOr(m.manufacturer, profile.manufacturer || ''),
      model: textOr(m.model, profile.model || ''),
      displayName: textOr(m.displayName, profile.displayName || profile.name || ''),
      connectionType: textOr(m.connectionType, 'USB MIDI'),
      platformsTested: listOr(m.platformsTested, ['web']),
      browsersTested: listOr(m.browsersTested, [String(nav.userAgent || '')]),
      operatingSystemsTested: listOr(m.operatingSystemsTested, [String(nav.platform || '')]),
      physicalHardwareUsed: physical,
      physicalTestDocumented: documented,
      virtualSimulatorUsed: !physical,
      selfTestPassed: !!report && report.failCount === 0,
      knownLimitations: textOr(m.knownLimitations, ''),
      notes: textOr(m.notes, ''),
      proposedCompatibility: documented ? 'community_tested' : 'community_mapping',
      profile,
      testReport: report || { results: [], source: 'none' },
    };
  }

  async function submitBeta(meta) {
    const profile = currentProfile();
    if (!isObject(profile)) throw new Error('No profile to submit');
    const body = betaBody(meta, profile, getLastReport());
    let res;
    let json = null;
    try {
      res = await root.fetch(BETA_URL, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify(body) });
      json = await res.json().catch(() => null);
    } catch (_) {
      throw new Error('Submit failed');
    }
    if (!res.ok) throw new Error(isObject(json) && typeof json.error === 'string' && json.error ? json.error : 'Submit failed');
    return json;
  }

  // ---- the report as markup ---------------------------------------------------------

  // Every text escaped: a detail can carry an error from the service or a device.
  function renderReportHtml(report) {
    if (!isObject(report) || !Array.isArray(report.results)) return '<p>No self-test report yet.</p>';
    const rows = report.results.map((x) => {
      const r = isObject(x) ? x : {};
      return `<tr data-selftest-row="${esc(r.id)}"><td>${esc(r.label)}</td><td class="selftest-${esc(r.status)}">${esc(r.status)}</td><td>${esc(r.detail)}</td></tr>`;
    }).join('');
    return `<p>${esc(report.passCount)} pass · ${esc(report.failCount)} fail · ${esc(report.skipCount)} skip</p>`
      + `<p class="selftest-policy">${esc(report.policy || POLICY)}</p>`
      + `<table class="selftest-table"><thead><tr><th>Check</th><th>Result</th><th>Detail</th></tr></thead><tbody>${rows}</tbody></table>`;
  }

  root.VantzControllerSelfTest = { MATRIX, POLICY, STORAGE_KEY, run, getLastReport, submitBeta, renderReportHtml };
})(typeof window !== 'undefined' ? window : globalThis);
