// The DJ Controllers panel: one modal in seven tabs over the controller
// session, the live runtime, MIDI learn and the controller tools, and the
// compact entry in the studio's settings. Every name, port, profile and
// server text reaches the page through `esc` or as text. Tools that are not
// in this build have no buttons here.
(function (root) {
  'use strict';

  const TABS = Object.freeze([
    ['connection', 'Connection'], ['virtual', 'Virtual Controller'], ['learn', 'MIDI Learn'], ['beta', 'Community Beta'],
    ['community', 'Community Mappings'], ['compat', 'Compatibility'], ['diagnostics', 'Diagnostics'],
  ]);
  const SUBTITLE = 'Connect your controller in a few steps — Allow MIDI → Select → Map → Test.';
  const STEP_NAMES = ['Allow MIDI', 'Select controller', 'Map controls', 'Test'];
  const BUS_REPAINT_MS = 160;
  const BANNER_MS = 5 * 60 * 1000;
  const TRIM_MIN = -12;
  const TRIM_MAX = 30;
  const CAPTURE_MAX = 3000;
  const CAPTURE_SHOWN = 250;

  const d12 = (deck) => [
    ['Play/Pause', 'deck.play_toggle'], ['Cue', 'deck.cue'], ['Sync', 'deck.sync_toggle'], ['Pitch', 'deck.pitch', { control: 'fader', range: [-8, 8] }],
    ['Jog (spin wheel)', 'deck.jog', { control: 'jog', relative: true }], ['Jog Touch (scratch)', 'deck.scratch', { control: 'scratch_touch' }],
    ['Vinyl Mode', 'deck.vinyl_toggle'], ['Pitch Bend − (hold)', 'deck.pitch_bend', { padIndex: 1, delta: -4, momentary: true }],
    ['Pitch Bend + (hold)', 'deck.pitch_bend', { padIndex: 2, delta: 4, momentary: true }], ['Volume', 'mixer.channel_fader'],
    ['EQ High', 'deck.eq_hi'], ['EQ Mid', 'deck.eq_mid'], ['EQ Low', 'deck.eq_low'], ['Filter', 'deck.filter'],
  ].map(([label, action, more]) => ({ category: 'Deck ' + deck, label, action, deck, ...(more || {}) }));
  const LEARN_ACTIONS = Object.freeze(d12(1).concat(d12(2), [
    { category: 'Mixer', label: 'Crossfader', action: 'mixer.crossfader' },
    { category: 'Mixer', label: 'Master Volume', action: 'mixer.master_volume' },
    { category: 'Mixer', label: 'Headphone Mix', action: 'mixer.headphone_mix' },
    { category: 'Mixer', label: 'Sync All', action: 'transport.sync_all' },
    { category: 'Browser', label: 'Browse Up', action: 'library.browse_up' },
    { category: 'Browser', label: 'Browse Down', action: 'library.browse_down' },
    { category: 'Browser', label: 'Load Deck 1', action: 'library.load_deck', deck: 1 },
    { category: 'Browser', label: 'Load Deck 2', action: 'library.load_deck', deck: 2 },
    { category: 'Performance', label: 'Hot Cue 1', action: 'pad.hotcue', deck: 1, padIndex: 1 },
    { category: 'Performance', label: 'Hot Cue 2', action: 'pad.hotcue', deck: 1, padIndex: 2 },
    { category: 'Performance', label: 'Loop Toggle', action: 'deck.loop_toggle', deck: 1 },
    { category: 'Performance', label: 'Sampler 1', action: 'sampler.trigger', padIndex: 1 },
    { category: 'Performance', label: 'FX Wet Deck 1', action: 'fx.wet', deck: 1 },
    { category: 'Performance', label: 'Shift', action: 'modifier.shift', unsupported: true },
  ]).map((a, i) => Object.freeze({ ...a, key: 'l' + i })));
  const ITEM_LABELS = { unmapped: 'Unmapped', waiting: 'Waiting for Input', mapped: 'Mapped', conflict: 'Conflict', unsupported: 'Unsupported' };

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const fnOf = (obj, name) => (obj && typeof obj[name] === 'function' ? obj[name].bind(obj) : null);
  const safe = (f, fallback) => { try { return f(); } catch (_) { return fallback; } };
  // The one escaping function of the panel.
  const esc = VantzHtml.escape;
  const cut = (v, n) => { const s = String(v === undefined || v === null ? '' : v); return s.length > n ? s.slice(0, n) + '…' : s; };
  const btn = (act, label, extra) => `<button type="button" data-act="${esc(act)}"${extra || ''}>${esc(label)}</button>`;

  const session = () => root.VantzControllerSession || null;
  const store = () => root.VantzControllerStore || null;
  const live = () => root.VantzControllerLive || null;
  const mapper = () => root.VantzMidiMapper || null;
  const learn = () => root.VantzMidiLearn || null;
  const workflows = () => root.VantzMappingWorkflows || null;

  const ui = {
    openDetails: new Set(), el: null, tab: 'connection', offs: [], busTimer: null, liveShown: false, opts: {}, studio: null,
    probe: null, profiles: [], learnTarget: null, inspector: null, jogNotice: null, heard: null, banner: null,
    note: '', trim: 0, capture: { on: false, frames: [], undo: null, timer: null },
  };

  // ---- the words of the status -----------------------------------------------------------------

  function browserWord(probe) {
    if (!isObject(probe)) return 'Unsupported';
    if (probe.secureContext === false) return 'Secure Connection Required';
    const label = String(probe.capabilityLabel || '');
    if (/permission/i.test(label)) return 'Permission Required';
    if (/unsupported/i.test(label)) return 'Unsupported';
    return probe.webMidiApi ? 'Available' : 'Unsupported';
  }
  function controllerWord(status, devices, profile) {
    const code = isObject(status) ? status.code : 'none';
    const rows = profile && Array.isArray(profile.mappings) ? profile.mappings.length : 0;
    if (code === 'error') return 'Connection Error';
    if (code === 'permission') return 'Permission Required';
    if (!devices.length && ['none', 'disconnected', 'unsupported'].includes(code)) return 'No Controller Connected';
    if (code === 'mapped') return 'Connected and Ready';
    if (code === 'partial') return 'Mapping Required';
    if (code === 'connected') return rows ? 'Profile Matched' : 'Mapping Required';
    return devices.length ? 'Controller Detected' : 'No Controller Connected';
  }
  function profileWord(p) {
    if (!isObject(p)) return 'None';
    const name = String(p.displayName || p.name || '');
    if (/USB HID/.test(name)) return 'Desktop HID Controller (future)';
    return name || String(p.profileId || p.id || 'None');
  }
  // The self-test report counts its rows as passCount, failCount and skipCount.
  function selfTestCounts(report) {
    if (!isObject(report)) return null;
    const n = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);
    return { passed: n(report.passCount), failed: n(report.failCount), skipped: n(report.skipCount), at: report.finishedAt || report.startedAt || '' };
  }
  function selfTestWord(report) {
    const s = selfTestCounts(report);
    if (!s) return 'Not Run';
    if (s.failed > 0) return 'Failed';
    if (s.skipped > 0) return 'Passed with Skips';
    return 'Passed';
  }

  // ---- context of a paint ----------------------------------------------------------------------

  const idOf = (p) => (isObject(p) ? String(p.profileId || p.id || '') : '');
  function devicesSnapshot() {
    const m = root.VantzMidiManager;
    const snap = m && typeof m.getDevices === 'function' ? safe(() => m.getDevices(), null) : null;
    return {
      devices: snap && Array.isArray(snap.devices) ? snap.devices : [],
      inputs: snap && Array.isArray(snap.inputs) ? snap.inputs : [],
      outputs: snap && Array.isArray(snap.outputs) ? snap.outputs : [],
    };
  }
  function selfTestReport() {
    const t = root.VantzControllerSelfTest;
    const f = fnOf(t, 'getLastReport');
    return f ? safe(f, null) : null;
  }
  function context() {
    const s = session();
    const status = s && typeof s.getStatus === 'function' ? safe(() => s.getStatus(), {}) : {};
    const snap = devicesSnapshot();
    const m = mapper();
    const running = m && typeof m.getProfile === 'function' ? safe(() => m.getProfile(), null) : null;
    const profile = running || ui.profiles.find((p) => idOf(p) === status.profileId) || null;
    const device = s && typeof s.getActiveDevice === 'function' ? safe(() => s.getActiveDevice(), null) : null;
    const st = store();
    const trim = device && st && typeof st.getJogTimingTrim === 'function' ? safe(() => st.getJogTimingTrim(device), 0) : 0;
    const rt = live();
    const active = rt && typeof rt.getActive === 'function' ? safe(() => rt.getActive(), null) : null;
    const l = learn();
    return {
      status: status || {}, probe: ui.probe, ...snap, profiles: ui.profiles, directory: s && typeof s.getDirectory === 'function' ? safe(() => s.getDirectory(), null) : null,
      learned: l ? safe(() => l.getLearnedMappings(), []) : [], profile, device, trim, selfTest: selfTestReport(),
      active: active && active.packageId ? active : null, firstUse: !!(ui.opts && ui.opts.mode === 'first-use'),
    };
  }
  const webUsable = (p) => isObject(p) && p.transport !== 'hid' && !/USB HID/.test(String(p.displayName || '')) && !(Array.isArray(p.platforms) && p.platforms.length && !p.platforms.includes('web'));

  async function refreshData() {
    const cap = root.VantzMidiCapability;
    if (cap && typeof cap.probe === 'function') ui.probe = await Promise.resolve(safe(() => cap.probe(), null)).catch(() => null);
    const s = session();
    if (s && typeof s.allProfiles === 'function') {
      const list = await Promise.resolve(safe(() => s.allProfiles(), [])).catch(() => []);
      ui.profiles = (Array.isArray(list) ? list : []).filter(webUsable);
    }
  }

  // ---- announcements, alerts and the banner ----------------------------------------------------

  function announce(text) {
    const region = ui.el && ui.el.querySelector('[data-el="ctrl-live"]');
    if (!region) return;
    region.textContent = '';
    setTimeout(() => { region.textContent = String(text); }, 20);
  }
  function alertText(text) { if (typeof root.alert === 'function') safe(() => root.alert(String(text))); }
  const failed = (r, fixed) => alertText((r && (r.error || r.message)) || fixed);
  function setNote(text) { ui.note = String(text || ''); repaint(); announce(ui.note); }
  // A diagnostic tool's result, shown in its own section and announced.
  function toolResult(key, text) { ui[key] = String(text); repaint(); announce(ui[key]); }
  function askUser(text) { return typeof root.confirm === 'function' ? !!safe(() => root.confirm(text), false) : true; }

  // ---- the modal -------------------------------------------------------------------------------

  function open(opts, studio) {
    const doc = root.document;
    if (!doc || !doc.body) return null;
    // The session's first-use opening never takes the panel from a DJ already in it.
    if (ui.el && isObject(opts) && opts.mode === 'first-use') return ui.el;
    ui.opts = isObject(opts) ? { ...opts } : {};
    ui.studio = studio || ui.studio || root.__vantzStudio || null;
    if (ui.el) closeNow();
    const el = doc.createElement('div');
    el.id = 'vantz-controllers-modal';
    el.className = 'vantz-controllers-modal';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-modal', 'true');
    el.setAttribute('aria-labelledby', 'ctrl-modal-title');
    const tabs = TABS.map(([id, label]) => `<button type="button" role="tab" data-act="ctrl-tab" data-tab="${id}" id="ctrl-tab-${id}">${esc(label)}</button>`).join('');
    const options = TABS.map(([id, label]) => `<option value="${id}">${esc(label)}</option>`).join('');
    el.innerHTML = '<div class="ctrl-modal__box"><header class="ctrl-modal__head"><div><h2 id="ctrl-modal-title">DJ Controllers</h2>'
      + `<p class="ctrl-modal__sub">${esc(SUBTITLE)}</p></div><div class="ctrl-modal__tools">`
      + '<button type="button" class="ctrl-modal__close" data-act="ctrl-close" aria-label="Close">✕</button></div></header>'
      + `<nav class="ctrl-tabs" role="tablist" aria-label="DJ Controllers">${tabs}</nav>`
      + `<select class="ctrl-tabs__narrow" data-el="ctrl-tab-select" aria-label="DJ Controllers section">${options}</select>`
      + '<div class="ctrl-banner" data-el="ctrl-banner" hidden></div><section class="ctrl-body" data-el="ctrl-body" role="tabpanel"></section>'
      + '<div class="ctrl-sr" data-el="ctrl-live" aria-live="polite"></div></div>';
    doc.body.appendChild(el);
    ui.el = el;
    ui.tab = 'connection';
    ui.note = '';
    el.addEventListener('click', onClick);
    el.addEventListener('change', onChange);
    el.addEventListener('input', onInput);
    el.addEventListener('keydown', onTabKey);
    ui.openDetails = new Set();
    el.addEventListener('toggle', (e) => {
      const d = e.target;
      if (!d || d.tagName !== 'DETAILS' || !d.getAttribute('data-key')) return;
      const key = ui.tab + ':' + d.getAttribute('data-key');
      if (d.open) ui.openDetails.add(key); else ui.openDetails.delete(key);
    }, true);
    // Escape belongs to a dialog opened over the panel while it has the focus.
    const onKey = (e) => {
      if (e.key !== 'Escape' || !ui.el || root.document.querySelector('.vantz-jogcal')) return;
      const t = e.target;
      if (t && t !== root.document.body && t !== root.document.documentElement && !ui.el.contains(t)) return;
      close();
    };
    doc.addEventListener('keydown', onKey);
    ui.offs.push(() => doc.removeEventListener('keydown', onKey));
    listen();
    const appState = root.VantzAppState;
    if (appState && typeof appState.patch === 'function') safe(() => appState.patch({ controllersPanelOpen: true }));
    repaint();
    refreshData().then(() => { if (ui.el === el) repaint(); });
    return el;
  }

  function listen() {
    const s = session();
    if (s && typeof s.onChange === 'function') {
      let last = (safe(() => s.getStatus(), {}) || {}).code;
      ui.offs.push(s.onChange((st) => {
        const code = st && st.code;
        if (code !== last) {
          if (['mapped', 'connected', 'partial'].includes(code) && !['mapped', 'connected', 'partial'].includes(last)) announce(st.deviceName ? st.deviceName + ' connected' : 'Controller connected');
          else if (code === 'disconnected') announce('Controller disconnected');
        }
        last = code;
        paintIf('connection');
        // The catalogue may have come in since the panel opened.
        if (!ui.refreshing) {
          ui.refreshing = true;
          refreshData().then(() => { ui.refreshing = false; paintIf('connection'); }, () => { ui.refreshing = false; });
        }
      }));
    }
    const rt = live();
    if (rt && typeof rt.onChange === 'function') ui.offs.push(rt.onChange(() => { ui.savedMappings = null; paintIf('connection'); }));
    const bus = root.VantzControllerBus;
    if (bus && typeof bus.onMessage === 'function') {
      ui.offs.push(bus.onMessage((msg) => {
        if (msg && msg.source === 'midi') ui.heard = msg;
        if (ui.busTimer) clearTimeout(ui.busTimer);
        ui.busTimer = setTimeout(() => { ui.busTimer = null; if (!ui.liveShown) paintIf('connection'); }, BUS_REPAINT_MS);
      }));
    }
  }

  function closeNow() {
    for (const off of ui.offs.splice(0)) safe(off);
    if (ui.busTimer) clearTimeout(ui.busTimer);
    ui.busTimer = null;
    stopCapture();
    const l = learn();
    if (l && ui.learnTarget) safe(() => l.cancel());
    ui.learnTarget = null;
    if (ui.el) ui.el.remove();
    ui.el = null;
    ui.liveShown = false;
    const appState = root.VantzAppState;
    if (appState && typeof appState.patch === 'function') safe(() => appState.patch({ controllersPanelOpen: false }));
  }
  function close() {
    const l = learn();
    const unsaved = l && typeof l.hasLearnedChanges === 'function' && safe(() => l.hasLearnedChanges(), false) && !isPackageMode();
    if (unsaved && !askUser('You have unsaved MIDI Learn mappings. Close anyway?')) return false;
    closeNow();
    return true;
  }

  function paintIf(tab) { if (ui.el && ui.tab === tab) repaint(); }
  function repaint() {
    if (!ui.el) return;
    for (const b of ui.el.querySelectorAll('[data-act="ctrl-tab"]')) {
      const on = b.getAttribute('data-tab') === ui.tab;
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
      b.classList.toggle('is-on', on);
    }
    const select = ui.el.querySelector('[data-el="ctrl-tab-select"]');
    if (select && select.value !== ui.tab) select.value = ui.tab;
    const body = ui.el.querySelector('[data-el="ctrl-body"]');
    const active = root.document.activeElement;
    // A control the user is working stays as it is.
    if (active && body.contains(active) && /^(INPUT|SELECT|TEXTAREA)$/.test(active.tagName) && active.type !== 'button') return;
    let html = '';
    const cx = context();
    try { html = tabHtml(ui.tab, cx); } catch (e) { html = `<p class="ctrl-error">${esc((e && e.message) || e)}</p>`; }
    // What the user opened or typed survives a repaint of the same tab.
    const same = body.getAttribute('data-tab') === ui.tab;
    // The raw capture repaints its tab ten times a second: a tab whose
    // markup did not change is left as it is, so a click on it (Stop) is not
    // lost to a repaint landing between the press and the release.
    const painted = mountKey(cx) + '\n' + html;
    if (same && body.__vantzPainted === painted) {
      paintBanner();
      return;
    }
    if (same) for (const d of body.querySelectorAll('details[data-key]')) ui.openDetails[d.open ? 'add' : 'delete'](ui.tab + ':' + d.getAttribute('data-key'));
    const typed = same ? Array.from(body.querySelectorAll('input[data-el]:not([type="range"]):not([type="file"]), select[data-el], textarea[data-el]'), (f) => [f.getAttribute('data-el'), f.value]) : [];
    // A tool already mounted in its host for the same controller package
    // keeps its own state and answers across a repaint of the same tab,
    // rather than loading again.
    const mounted = same ? Array.from(body.querySelectorAll('[data-ctrl-mounted]'))
      .filter((h) => h.getAttribute('data-ctrl-mounted') === mountKey(cx)) : [];
    body.setAttribute('aria-labelledby', 'ctrl-tab-' + ui.tab);
    body.setAttribute('data-tab', ui.tab);
    body.innerHTML = html;
    body.__vantzPainted = painted;
    for (const kept of mounted) {
      const fresh = body.querySelector(`[data-el="${kept.getAttribute('data-el')}"]`);
      if (fresh) fresh.replaceWith(kept);
    }
    // Opened sections are remembered apart from the page: a step painted in
    // between (a device re-resolving) has none of them.
    for (const d of body.querySelectorAll('details[data-key]')) if (ui.openDetails.has(ui.tab + ':' + d.getAttribute('data-key'))) d.open = true;
    for (const [name, value] of typed) {
      const f = body.querySelector(`[data-el="${name}"]`);
      if (f && f.value !== value && (f.tagName !== 'SELECT' || Array.from(f.options).some((o) => o.value === value))) f.value = value;
    }
    paintBanner();
    mountTools(mountKey(cx));
  }
  function mountKey(c) { return String((c && c.active && c.active.packageId) || ''); }
  function paintBanner() {
    const el = ui.el && ui.el.querySelector('[data-el="ctrl-banner"]');
    if (!el) return;
    const b = ui.banner;
    if (!b || Date.now() - b.at > BANNER_MS) { ui.banner = null; el.hidden = true; el.textContent = ''; return; }
    el.hidden = false;
    el.innerHTML = `<strong>Saved</strong> <span>${esc(b.text)}</span> ${btn('ctrl-banner-dismiss', 'Dismiss')}`;
  }
  function showTab(id) {
    if (!TABS.some(([t]) => t === id)) return;
    ui.tab = id;
    ui.note = '';
    repaint();
  }
  function onTabKey(e) {
    const t = e.target;
    if (!t || t.getAttribute('data-act') !== 'ctrl-tab' || (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight')) return;
    const i = TABS.findIndex(([id]) => id === ui.tab);
    const next = TABS[(i + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length][0];
    e.preventDefault();
    showTab(next);
    const b = ui.el.querySelector(`[data-act="ctrl-tab"][data-tab="${next}"]`);
    if (b) b.focus();
  }

  function tabHtml(tab, c) {
    const note = ui.note ? `<p class="ctrl-note" data-el="ctrl-note">${esc(ui.note)}</p>` : '';
    switch (tab) {
      case 'connection': return note + connectionHtml(c);
      case 'virtual': return note + virtualHtml(c);
      case 'learn': return note + learnHtml(c);
      case 'beta': return note + betaHtml(c);
      case 'community': return note + communityHtml();
      case 'compat': return note + compatHtml(c);
      case 'diagnostics': return note + diagnosticsHtml(c);
      default: return '';
    }
  }

  // ---- Connection: the wizard ------------------------------------------------------------------

  const VIRTUAL_ID = () => (root.VantzVirtualProfile && root.VantzVirtualProfile.PROFILE_ID) || 'vantz-virtual-2deck';
  const rowsOf = (p) => (isObject(p) && Array.isArray(p.mappings) ? p.mappings : []);

  function wizardState(c) {
    const st = c.status;
    const midiReady = browserWord(c.probe) === 'Available' && !['permission', 'unsupported', 'error'].includes(st.code);
    const devices = c.devices.filter((d) => Array.isArray(d.inputIds) ? d.inputIds.length > 0 : d.inputs === undefined || d.inputs > 0);
    const selected = devices.find((d) => d.name === st.deviceName) || (devices.length === 1 ? devices[0] : null);
    const usable = c.profile && rowsOf(c.profile).length > 0 && idOf(c.profile) !== VIRTUAL_ID();
    const confirming = !!(selected && st.needsConfirm && st.pendingProfileId);
    const mappingNeeded = !!(st.needsChoice || !c.profile || idOf(c.profile) === VIRTUAL_ID() || !rowsOf(c.profile).length);
    return { midiReady, devices, selected, usable, confirming, mappingNeeded };
  }

  function stepsHtml(done) {
    const items = STEP_NAMES.map((name, i) => {
      const cls = i < done ? 'is-done' : i === done ? 'is-active' : 'is-todo';
      return `<li class="${cls}"${i === done ? ' aria-current="step"' : ''}><span class="ctrl-steps__n">${i + 1}</span> ${esc(name)}</li>`;
    }).join('');
    return `<ol class="ctrl-steps">${items}</ol>`;
  }

  function connectionHtml(c) {
    if (c.active) { ui.liveShown = true; return stepsHtml(4) + liveHtml(c); }
    ui.liveShown = false;
    const w = wizardState(c);
    let step;
    let body;
    if (!w.midiReady) {
      step = 0;
      body = `<h3>1 · Allow MIDI in this browser</h3><p>Chrome or Edge on a computer works best. When prompted, click Allow.</p>`
        + `<p>Browser MIDI: <strong data-el="ctrl-browser-status">${esc(browserWord(c.probe))}</strong></p>`
        + btn('ctrl-allow-midi', 'Allow MIDI Access') + ' ' + btn('ctrl-open-virtual', 'No hardware? Use Virtual Controller');
    } else if (!w.selected) {
      step = 1;
      const list = w.devices.map((d, i) => `<li>${btn('ctrl-pick-device', d.name || 'MIDI device', ` data-index="${i}"`)} <small>${esc(d.manufacturer || 'Unknown manufacturer')}</small></li>`).join('');
      body = '<h3>2 · Select your controller</h3>'
        + (list ? `<ul class="ctrl-devices">${list}</ul>` : '<p><strong>No controller found yet</strong></p><p>Plug in your USB MIDI controller (power it on), then click Refresh.</p>')
        + btn('ctrl-refresh', 'Refresh list') + ' ' + btn('ctrl-allow-midi', 'Re-request MIDI');
    } else if (w.confirming) {
      step = 2;
      const pending = ui.profiles.find((p) => idOf(p) === c.status.pendingProfileId);
      const n = rowsOf(pending).length;
      body = '<h3>3 · Confirm detected profile</h3>'
        + `<p>${esc(w.selected.name)} matches ${esc(c.status.pendingProfileName || profileWord(pending))} (${n} controls · ${esc((pending && pending.reviewStatus) || 'reviewed')}).</p>`
        + '<p>Confirm to validate and load this Vantz Tolve mapping. Nothing is remembered until you confirm.</p>'
        + btn('ctrl-confirm', 'Use this profile') + ' ' + btn('ctrl-decline', 'Not my controller')
        + '<p><small>You can still switch to MIDI Learn or another profile after declining.</small></p>';
    } else if (w.mappingNeeded) {
      step = 2;
      body = draftHtml(c, w) || mapNeededHtml(c, w);
    } else {
      step = 3;
      const heard = ui.heard && ui.heard.data ? heardText(ui.heard) : 'Waiting for a control…';
      const tools = [btn('ctrl-done', 'Done'), testAvailable() ? btn('ctrl-test', 'Test My Controller') : '', btn('ctrl-edit-mappings', 'Edit mappings'),
        btn('ctrl-supported', 'Supported controllers'), btn('ctrl-detect', 'Detect Again'), btn('ctrl-remove', 'Remove Controller')].filter(Boolean).join(' ');
      body = '<h3>4 · Test essentials</h3>'
        + `<p>${esc(w.selected.name)} · ${esc(profileWord(c.profile))}</p><p>${rowsOf(c.profile).length} controls mapped. Verify Play, Cue, and a volume fader.</p>`
        + `<div class="ctrl-listen" data-el="ctrl-heard"><strong>Listening for MIDI</strong> <span>${esc(heard)}</span></div>${tools}`;
    }
    return stepsHtml(step) + `<div class="ctrl-step">${body}</div>`
      + `<footer class="ctrl-prefer"><p>Prefer on-screen controls?</p>${btn('ctrl-open-virtual', 'Open Virtual Controller')} ${btn('ctrl-clear-cache', 'Reset saved mappings')}</footer>`;
  }

  function heardText(msg) {
    const d = msg.data || [];
    const status = d[0] & 0xf0;
    const type = status === 0xb0 ? 'cc' : status === 0x90 ? (d[2] ? 'note-on' : 'note-off') : status === 0x80 ? 'note-off' : 'other';
    return `Heard: ${type} ch${(d[0] & 0x0f) + 1} #${d[1]}`;
  }

  function draftHtml(c, w) {
    const cand = (c.status.candidates || [])[0];
    const p = cand && ui.profiles.find((x) => idOf(x) === (cand.id || cand.profileId));
    if (!p || String(p.verificationStatus || p.reviewStatus || '') !== 'draft' || rowsOf(p).length < 8) return '';
    const jog = rowsOf(p).some((r) => r.action === 'deck.jog');
    return `<h3>3 · ${esc(w.selected.name)} detected</h3><p>${esc(profileWord(p))} · ${esc(p.verificationLabel || 'Hardware verification required')}</p>`
      + `<p>A detailed Vantz Tolve draft of ${rowsOf(p).length} controls, built from the manufacturer's documentation and public hardware measurements, is ready but untested on this hardware.</p>`
      + btn('ctrl-use-draft', 'Use Profile', ` data-id="${esc(idOf(p))}"`) + ' '
      + btn('ctrl-use-draft', 'Run Controller Test', ` data-id="${esc(idOf(p))}" data-test="1"`) + ' '
      + (jog ? btn('ctrl-use-draft', 'Calibrate Platters', ` data-id="${esc(idOf(p))}" data-calibrate="1"`) + ' ' : '')
      + btn('ctrl-tab-learn', 'Customize Mapping') + ' ' + btn('ctrl-tab-beta', 'Community Beta');
  }

  function mapNeededHtml(c, w) {
    const name = w.selected.name || 'MIDI device';
    const hardware = ui.profiles.filter((p) => idOf(p) !== VIRTUAL_ID() && rowsOf(p).length);
    const options = hardware.map((p) => `<option value="${esc(idOf(p))}">${esc(profileWord(p))} (${rowsOf(p).length} controls)</option>`).join('');
    return `<h3>3 · Map ${esc(name)}</h3><p>No reviewed Vantz Tolve map is ready for ${esc(name)} yet. Use MIDI Learn, pick a profile manually, request support, or submit a community mapping.</p>`
      + btn('ctrl-tab-learn', 'Start MIDI Learn') + ' ' + btn('ctrl-tab-beta', 'Submit community profile')
      + `<details class="ctrl-card" data-key="manual"><summary>Manual profile selection</summary><select data-el="ctrl-manual-profile" aria-label="Profile">${options}</select> ${btn('ctrl-use-selected', 'Use selected profile')}</details>`
      + '<details class="ctrl-card" data-key="support"><summary>Request controller support</summary>'
      + `<label>Manufacturer <input data-el="ctrl-sup-maker" value="${esc(w.selected.manufacturer || '')}"></label>`
      + `<label>Model <input data-el="ctrl-sup-model" value="${esc(name)}"></label><label>Notes <textarea data-el="ctrl-sup-notes"></textarea></label>`
      + `${btn('ctrl-support', 'Send support request')}</details>${btn('ctrl-refresh', 'Refresh devices')}`;
  }

  // ---- Connection: the live controller screen --------------------------------------------------

  function selectionWord(a) {
    const w = workflows();
    if (w && typeof w.selectionLabel === 'function') { const t = safe(() => w.selectionLabel(a.selection, a), ''); if (t) return t; }
    const sel = isObject(a.selection) ? a.selection : { kind: 'factory' };
    if (sel.kind === 'community') return sel.name || 'Community Mapping';
    if (sel.kind === 'personal') return sel.name || 'My Mapping';
    return 'Vantz Tolve Factory Mapping';
  }
  function statusWord(a) {
    const w = workflows();
    if (w && typeof w.statusLabel === 'function') { const t = safe(() => w.statusLabel(a), ''); if (t) return t; }
    const f = String(a.factoryStatus || '');
    if (/verified/.test(f) && !/unverified|required/.test(f)) return 'Vantz Tolve Verified';
    if (/tested/.test(f)) return 'Hardware Tested';
    return 'Hardware Verification Required';
  }
  const testAvailable = () => !!(root.VantzTestMyController && typeof root.VantzTestMyController.open === 'function');
  // Through the mapping workflows when they can, else straight to the dialog with the package's parts.
  async function openTestFor(packageId) {
    const w = workflows();
    if (w && typeof w.openTest === 'function') return w.openTest({ packageId });
    const rt = live();
    const pkg = rt && typeof rt.getPackage === 'function' ? await Promise.resolve(rt.getPackage(packageId)).catch(() => null) : null;
    if (!isObject(pkg) || !isObject(pkg.definition)) return { ok: false, error: 'Test My Controller needs this controller\'s definition (check your internet connection).' };
    root.VantzTestMyController.open({ definition: pkg.definition, packageId, versions: isObject(pkg.package) ? pkg.package.versions : undefined,
      mapping: pkg.mapping, output: pkg.output, audio: pkg.audio, studio: ui.studio || root.__vantzStudio });
    return { ok: true };
  }
  const runningJogRows = () => rowsOf(safe(() => mapper().getProfile(), null)).filter((r) => r.action === 'deck.jog' || r.control === 'jog');

  function liveHtml(c) {
    const a = c.active;
    const factory = !a.selection || a.selection.kind === 'factory';
    const actions = [
      testAvailable() ? btn('ctrl-test', 'Test Controller') : '',
      root.VantzMyMapping ? btn('ctrl-customize', 'Customize Mapping') : '',
      btn('ctrl-tab-community', 'Community Mappings'),
      root.VantzAudioSetup && typeof root.VantzAudioSetup.open === 'function' ? btn('ctrl-audio-setup', 'Audio Setup') : '',
      runningJogRows().length && root.VantzJogCalibrationUI ? btn('ctrl-calibrate', 'Calibrate Jog') : '',
      root.VantzIssueReport && typeof root.VantzIssueReport.open === 'function' ? btn('ctrl-report', 'Report Issue') : '',
      btn('ctrl-restore-factory', 'Restore Factory Mapping', factory ? ' disabled title="Already using the Vantz Tolve Factory Mapping"' : ''),
    ].filter(Boolean).join(' ');
    const v = isObject(a.versions) ? a.versions : {};
    const sel = isObject(a.selection) ? a.selection : { kind: 'factory' };
    const rt = live();
    const fallbacks = rt && typeof rt.fallbacks === 'function' ? safe(() => rt.fallbacks(), []) : [];
    const lastFallback = (Array.isArray(fallbacks) ? fallbacks : []).filter((f) => f && f.controller === a.packageId).pop();
    const advanced = [
      ['Package', a.packageId], ['Versions', ['definition', 'mapping', 'output', 'audio'].map((k) => k + ' ' + (v[k] === undefined || v[k] === null ? '—' : v[k])).join(' · ')],
      ['Cache key', a.cacheKey || '—'], ['Selection', [sel.kind, sel.id, sel.version].filter((x) => x !== undefined && x !== null).join(' · ')],
      ['Device key', a.deviceKey || '—'], ['Match confidence', a.matchConfidence === undefined || a.matchConfidence === null ? '—' : a.matchConfidence],
      ['Loaded from', lastFallback ? 'Legacy profile (fallback) · ' + cut(lastFallback.reason || '', 160) : 'Controller package'],
      ['List tier', a.listTier || '—'], ['Factory status', a.factoryStatus || '—'],
    ].map(([k, val]) => `<dt>${esc(k)}</dt><dd>${esc(val)}</dd>`).join('');
    return '<div class="ctrl-live" data-el="ctrl-live-screen">'
      + `<h3 data-el="ctrl-live-title">${esc(a.displayName || a.packageId)} · Connected · Mapping: ${esc(selectionWord(a))} · Status: ${esc(statusWord(a))}</h3>`
      + `<div class="ctrl-actions">${actions}</div>${shareOfferHtml(a)}${savedMappingsHtml(a)}${verifyNoteHtml(a)}${calibrationNoteHtml(a)}`
      + `<details class="ctrl-card" data-key="advanced"><summary>Advanced</summary><dl class="ctrl-dl">${advanced}</dl></details>`
      + `<div class="ctrl-actions">${btn('ctrl-done', 'Done')} ${btn('ctrl-detect', 'Detect Again')} ${btn('ctrl-remove', 'Remove Controller')}</div>`
      + updatesHtml(a) + '</div>';
  }

  // ---- share offers once a saved mapping was tested --------------------------------------------

  const SHARE_OFFER = 'Your mapping is saved and tested. Share it with the Vantz Tolve Community?';
  // The DJ's saved mapping of this package that a test came after: the one
  // this panel saved, else the personal mapping in use. Nothing is offered
  // once the DJ said "Not now" for the package.
  function shareCandidate(a) {
    const w = workflows();
    const dialog = root.VantzSaveMappingDialog;
    if (!a || !a.packageId || !w || !isObject(w.session) || typeof w.session.readyToShare !== 'function' || !dialog || typeof dialog.open !== 'function') return null;
    if (ui.shareDeclined === a.packageId || !safe(() => w.session.readyToShare(a.packageId), false)) return null;
    if (ui.lastSaved && ui.lastSaved.packageId === a.packageId) return ui.lastSaved;
    const sel = isObject(a.selection) ? a.selection : {};
    const list = sel.kind === 'personal' && ui.savedMappings && ui.savedMappings.packageId === a.packageId ? ui.savedMappings.items : [];
    const item = list.find((it) => String(it.id) === String(sel.id) && isObject(it.overlay));
    return item ? { packageId: a.packageId, id: item.id, name: item.name || sel.name || '', overlay: item.overlay } : null;
  }
  function shareOfferHtml(a) {
    return shareCandidate(a) ? `<div class="ctrl-card" data-el="ctrl-share-offer"><p>${esc(SHARE_OFFER)}</p>${btn('ctrl-share', 'Share…')} ${btn('ctrl-share-later', 'Not now')}</div>` : '';
  }
  function offerShareAfterTest(a) {
    const w = workflows();
    if (!shareCandidate(a)) return;
    if (w.ui && typeof w.ui.toast === 'function') {
      safe(() => w.ui.toast(SHARE_OFFER, { className: 'vt-mapping-toast ctrl-share-toast', actions: [{ label: 'Share…', onClick: () => shareSaved(a) },
        { label: 'Not now', onClick: () => { ui.shareDeclined = a.packageId; repaint(); } }] }));
    }
    announce(SHARE_OFFER);
  }
  // Sharing goes through the save dialog: the saved mapping is saved again
  // first, so nothing is shared that is not the DJ's saved mapping.
  async function shareSaved(a) {
    const m = shareCandidate(a);
    if (!m) return;
    const out = await Promise.resolve(root.VantzSaveMappingDialog.open({ packageId: m.packageId, overlay: m.overlay, definition: m.definition, existingId: m.id,
      existingName: m.name, defaultName: m.name, shareOnly: true, allowShare: true, sourceType: 'midi_learn', controllerName: a.displayName || a.packageId })).catch(() => null);
    if (out && out.shared) {
      if (ui.lastSaved === m) ui.lastSaved = null;
      setNote('Submitted to the Vantz Tolve Community.');
    }
    else repaint();
  }

  // Packages still waiting for hardware verification ask their owners to test.
  function verifyNoteHtml(a) {
    const v = root.VantzVerifyPrompt;
    if (!v || !Array.isArray(v.ELIGIBLE_STATUSES) || !v.ELIGIBLE_STATUSES.includes(a.factoryStatus)) return '';
    return `<div class="ctrl-card" data-el="ctrl-verify-note"><h4>${esc(v.TITLE || 'Help Verify This Controller')}</h4><p>${esc(v.TEXT || '')}</p>`
      + (testAvailable() ? btn('ctrl-test', 'Test My Controller') : '') + '</div>';
  }

  // The running calibration as the live runtime reports it.
  function calibrationNoteHtml(a) {
    const cal = a.calibration;
    if (!isObject(cal) || !cal.source) return '';
    const applied = Array.isArray(cal.applied) ? cal.applied : [];
    const skipped = Array.isArray(cal.skipped) ? cal.skipped : [];
    let text;
    if (!applied.length && skipped.some((x) => x && x.reason === 'incompatible_definition')) {
      text = 'Your calibration was measured for an earlier Vantz Tolve definition of this controller, so it is not used. Calibrate again.';
    } else {
      const tprs = runningJogRows().map((r) => r.ticksPerRevolution).filter((x) => Number(x) > 0);
      const tpr = applied.length === 1 && tprs.length ? ` (${tprs[0]} ticks per turn)` : '';
      text = `Your personal calibration is in use for ${applied.length} jog control(s)${tpr}.`;
    }
    return `<div class="ctrl-card" data-el="ctrl-calibration-note"><p>${esc(text)}</p><p>Calibration measures the wheel — it does not make the controller Fully Supported.</p>`
      + `${btn('ctrl-remove-calibration', 'Remove Jog Calibration')}</div>`;
  }

  // The DJ's saved mappings for this package, from the service, kept 30 s.
  function savedMappingsHtml(a) {
    const w = workflows();
    if (!w || typeof w.defaultApi !== 'function') return '';
    const cache = ui.savedMappings;
    if (!cache || cache.packageId !== a.packageId || Date.now() - cache.at > 30000) {
      if (!ui.savedLoading) {
        ui.savedLoading = true;
        const api = w.defaultApi();
        Promise.resolve(api.listMine(a.packageId)).then((r) => {
          const items = r && r.ok && isObject(r.json) && Array.isArray(r.json.items) ? r.json.items.filter(isObject) : [];
          ui.savedMappings = { packageId: a.packageId, at: Date.now(), items };
        }, () => { ui.savedMappings = { packageId: a.packageId, at: Date.now(), items: [] }; })
          .then(() => { ui.savedLoading = false; paintIf('connection'); });
      }
      if (!cache || cache.packageId !== a.packageId) return '';
    }
    if (!cache.items.length) return '';
    const sel = isObject(a.selection) ? a.selection : {};
    const rows = cache.items.map((it) => {
      const inUse = sel.kind === 'personal' && String(sel.id) === String(it.id);
      return `<li>${esc(it.name || it.id)} ${inUse ? '<span>In use</span>' : btn('ctrl-use-personal', 'Use', ` data-id="${esc(it.id)}"`)}</li>`;
    }).join('');
    return `<section class="ctrl-card"><h4>My saved mappings</h4><ul class="ctrl-saved">${rows}</ul></section>`;
  }

  function updatesHtml(a) {
    const rt = live();
    const info = rt && typeof rt.catalogInfo === 'function' ? safe(() => rt.catalogInfo(), null) : null;
    let facts;
    if (isObject(info) && info.catalogVersion) {
      const when = (t, date) => { const d = t ? new Date(t) : null; return d && !Number.isNaN(d.getTime()) ? (date ? d.toLocaleDateString() : d.toLocaleString()) : null; };
      facts = '<dl class="ctrl-dl">' + [['Controller catalog', info.catalogVersion], ['Published', when(info.generatedAt, true) || '—'],
        ['Controllers', Number.isFinite(info.packages) ? info.packages : '—'], ['Last checked', when(info.lastCheckedAt) || 'Not yet']]
        .map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('') + '</dl>';
    } else facts = '<p>Vantz Tolve checks for controller updates automatically (about every 30 minutes) and applies them when your decks are stopped.</p>';
    const pending = isObject(info) && Array.isArray(info.pending) ? info.pending : [];
    const lines = pending.slice(0, 12).map((u) => `<li>${esc(u.displayName || u.packageId)} · ${esc(u.from || '—')} → ${esc(u.to || '—')}${a && u.packageId !== a.packageId ? ' · applies the next time it connects' : ''}</li>`).join('');
    const list = pending.length ? `<p>${pending.length} controller update(s) ready.</p><ul>${lines}</ul>` : '<p>No controller updates are waiting.</p>';
    const performing = rt && typeof rt.isPerforming === 'function' && safe(() => rt.isPerforming(), false);
    const now = a && a.pendingUpdate ? btn('ctrl-update-now', 'Update Now', performing ? ' disabled' : '')
      + (performing ? '<p><small>Your decks are playing or recording. Vantz Tolve never swaps a controller mapping during a performance — stop the decks, then press Update Now (or it updates by itself the next time the controller connects).</small></p>' : '') : '';
    return `<section class="ctrl-card ctrl-updates"><h4>Controller Updates</h4>${facts}${list}${btn('ctrl-check-updates', 'Check for Controller Updates')} ${now}</section>`;
  }

  // ---- Virtual Controller ----------------------------------------------------------------------

  function virtualHtml(c) {
    const features = ['Deck transport', 'Jog and scratch', 'Mixer and EQ', 'Browser controls', 'Performance pads', 'Sampler', 'Effects', 'Shift layers'];
    const t = c.selfTest;
    const s = selfTestCounts(t);
    const last = s ? `<p data-el="ctrl-selftest-last">Latest self-test: ${esc(selfTestWord(t))} · ${esc(s.at)} · passed ${s.passed}, failed ${s.failed}, skipped ${s.skipped}</p>` : '';
    const selfTest = root.VantzControllerSelfTest && typeof root.VantzControllerSelfTest.run === 'function' ? ' ' + btn('ctrl-selftest', 'Run Virtual Self-Test') : '';
    return '<h3>Virtual 2-Deck Controller <small>Software tool</small></h3><p>Test the complete Vantz Tolve controller path without physical hardware.</p>'
      + '<p class="ctrl-path">Virtual Control → Controller Bus → Profile → VantzDeckActions → Deck Engine</p>'
      + `<ul class="ctrl-features">${features.map((f) => `<li>${esc(f)}</li>`).join('')}</ul>`
      + (root.VantzVirtualController ? btn('ctrl-open-virtual', 'Launch Virtual Controller') : '') + selfTest + last
      + '<p><small>Virtual testing verifies the software path only — not a physical controller\'s messages, jog resolution, lamp protocol, latency or behaviour — and never promotes a controller to Fully Supported.</small></p>';
  }

  // ---- MIDI Learn -------------------------------------------------------------------------------

  function isPackageMode() {
    const rt = live();
    const a = rt && typeof rt.getActive === 'function' ? safe(() => rt.getActive(), null) : null;
    return !!(a && a.packageId && learn() && workflows());
  }
  const learnTargetOf = (a) => ({ action: a.action, deck: a.deck || null, padIndex: a.padIndex || null, label: a.category + ' ' + a.label,
    ...(a.control ? { control: a.control } : {}), ...(a.relative ? { relative: true } : {}), ...(a.delta !== undefined ? { delta: a.delta } : {}),
    ...(a.momentary ? { momentary: true } : {}), ...(a.range ? { range: a.range.slice() } : {}) });

  const learnPrompt = (target) => (target && target.action === 'deck.jog' ? 'Spin the jog wheel (not just touch the top) for'
    : target && target.action === 'deck.scratch' ? 'Press/touch the jog platter for' : 'Move the desired knob, fader, jog wheel, pad, or button for');
  function learnHtml(c) {
    const l = learn();
    if (!l) return '<p>MIDI Learn is not available in this build.</p>' + trimHtml(c) + exportsHtml(c, false);
    const pkg = isPackageMode();
    const items = LEARN_ACTIONS.map((a) => {
      const state = a.unsupported ? 'unsupported' : safe(() => l.stateForAction(learnTargetOf(a)), 'unmapped');
      return `<li class="ctrl-learn__item is-${state}">${btn('ctrl-learn-item', a.category + ' ' + a.label, ` data-key="${a.key}"${a.unsupported ? ' disabled' : ''}`)} <span>${esc(ITEM_LABELS[state] || state)}</span></li>`;
    }).join('');
    const target = ui.learnTarget;
    const verb = learnPrompt(target);
    const waiting = target ? `<div class="ctrl-waiting" data-el="ctrl-waiting"><strong>Waiting for MIDI input…</strong> ${esc(verb)} ${esc(target.label)}</div>`
      : '<div class="ctrl-waiting" data-el="ctrl-waiting">Select a control below to begin MIDI Learn.</div>';
    const i = ui.inspector;
    const inspector = i ? `<h4 class="ctrl-inspector-head">MIDI Inspector</h4><dl class="ctrl-dl ctrl-inspector">${[['Type', i.type], ['Channel', i.channel], ['Note/CC', i.number], ['Value', i.value], ['Device', i.device], ['Time', i.time]]
      .map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('')}</dl>` : '';
    const jog = ui.jogNotice ? `<div class="ctrl-card" data-el="ctrl-jog-notice"><p>That looks like a jog wheel.</p>${btn('ctrl-jog-setup', 'Set Up Jog Wheel', ` data-deck="${esc(ui.jogNotice.deck || 1)}"`)} ${btn('ctrl-jog-dismiss', 'Dismiss')}</div>` : '';
    const banner = pkg ? `<p class="ctrl-card" data-el="ctrl-learn-banner">Each control you learn goes into your own mapping, on top of ${esc(learnBaseName(c.active))}. The Vantz Tolve Factory Mapping never changes, and nothing is used until you save.</p>` : '';
    const learned = pkg ? safe(() => l.getPackageLearned(), []).map((e) => `<li>${esc(e.label || e.action)} → ${esc(e.control)}</li>`).join('')
      : c.learned.map((r) => `<li>${esc(r.label || r.action)} → ${esc(r.type || '')} ch${esc((r.channel || 0) + 1)} #${esc(r.number)}</li>`).join('');
    return `<h3>${c.learned.length} controls mapped</h3>${pkg ? '' : learnedJogHtml(c.learned)}<p>Select an action, then move the hardware control. Proprietary encrypted mappings are rejected.</p>`
      + banner + savedNoteHtml(c) + waiting + inspector + jog + `<ul class="ctrl-learn">${items}</ul>` + (learned ? `<ul class="ctrl-learned">${learned}</ul>` : '')
      + trimHtml(c) + exportsHtml(c, pkg);
  }
  // The mapping saved from this tab: test it first, then it may be shared.
  function savedNoteHtml(c) {
    const saved = ui.lastSaved;
    if (!saved || !c.active || c.active.packageId !== saved.packageId) return '';
    const ready = !!shareCandidate(c.active);
    return `<div class="ctrl-card" data-el="ctrl-saved-note"><p>Saved “${esc(saved.name)}”.</p><p>${ready
      ? 'You tested it on your controller — you can share it with the Vantz Tolve Community now.'
      : 'Run Test My Controller to check it on your hardware. After that you can share it with the Vantz Tolve Community.'}</p>${ready ? btn('ctrl-share', 'Share with the Community…')
      : testAvailable() ? btn('ctrl-test', 'Test My Controller') : ''}</div>`;
  }

  // The wheel of legacy learned rows: measured, or still velocity-only.
  function learnedJogHtml(rows) {
    const jogs = rows.filter((r) => r.action === 'deck.jog' && !r.twin);
    if (!jogs.length) return '';
    const deck = jogs[0].deck || 1;
    if (jogs.every((r) => Number(r.ticksPerRevolution) > 0)) {
      return `<div class="ctrl-card" data-el="ctrl-learned-jog"><p><strong>Jog wheel calibrated.</strong> Jog Mode: Position-Authoritative (${esc(jogs[0].ticksPerRevolution)} ticks/revolution).</p>`
        + `${btn('ctrl-jog-setup', 'Recalibrate Jog Wheel', ` data-deck="${esc(deck)}"`)} ${btn('ctrl-learned-jog-remove', 'Remove Jog Calibration', ` data-deck="${esc(deck)}"`)}</div>`;
    }
    return '<div class="ctrl-card" data-el="ctrl-learned-jog"><p><strong>Jog wheel detected.</strong> Rotation mapping has been learned, but wheel resolution has not been calibrated. '
      + 'Current mode: Velocity-Only. For position-accurate scratching, measure the wheel.</p>' + btn('ctrl-jog-setup', 'Calibrate Jog Wheel', ` data-deck="${esc(deck)}"`) + '</div>';
  }

  function trimText(v) { const n = Math.round(Number(v) || 0); return n > 0 ? '+' + n + ' ms' : n + ' ms'; }
  function trimHtml(c) {
    const v = Math.max(TRIM_MIN, Math.min(TRIM_MAX, Math.round(Number(ui.trimPreview !== undefined ? ui.trimPreview : c.trim) || 0)));
    const off = c.device ? '' : ' disabled';
    return '<section class="ctrl-card ctrl-trim"><h4>Jog Timing Trim</h4>'
      + `<input type="range" data-el="ctrl-trim" min="${TRIM_MIN}" max="${TRIM_MAX}" step="1" value="${v}" aria-label="Jog timing trim"${off}> <output data-el="ctrl-trim-value">${esc(trimText(v))}</output>`
      + `<p>${btn('ctrl-trim-save', 'Save for this controller', off)} ${btn('ctrl-trim-reset', 'Reset to Auto', off)}</p>`
      + '<p><small>Negative values stop and release the platter sooner; positive values smooth wider MIDI gaps but can feel later. "0 ms (Auto)" is recommended. The trim cannot remove delay that occurs before MIDI reaches the browser.</small></p></section>';
  }

  function exportsHtml(c, pkg) {
    const save = pkg ? btn('ctrl-save-mapping', 'Save My Mapping…') : btn('ctrl-save-profile', 'Save Profile');
    return `<div class="ctrl-actions">${save} ${btn('ctrl-export-json', 'Export JSON')} ${btn('ctrl-export-xml', 'Export XML')} `
      + `<label class="ctrl-import">Import Mapping <input type="file" accept="application/json,.json" data-el="ctrl-import"></label> ${btn('ctrl-learn-cancel', 'Cancel Learn')}</div>`;
  }

  // The mapping package mode learns on top of, as the banner names it.
  function learnBaseName(a) {
    const sel = isObject(a) && isObject(a.selection) ? a.selection : { kind: 'factory' };
    if (sel.kind === 'community') return '“' + selectionWord(a) + '”';
    if (sel.kind === 'personal') return 'your mapping “' + selectionWord(a) + '”';
    return 'the Vantz Tolve Factory Mapping';
  }

  // Package mode learns into the DJ's own overlay over the running selection.
  async function loadPackageContext() {
    const l = learn();
    if (l.getPackageContext()) return true;
    const rt = live();
    const w = workflows();
    const a = rt.getActive();
    try {
      const pkg = await rt.getPackage(a.packageId);
      const base = await w.resolveSelectionBase(a.packageId, w.defaultApi(), rt);
      return !!(pkg && l.setPackageContext({ packageId: a.packageId, definition: pkg.definition, mapping: pkg.mapping, baseOverlay: (base && base.overlay) || null, audio: pkg.audio }));
    } catch (_) { return false; }
  }

  async function startLearn(key) {
    const l = learn();
    const a = LEARN_ACTIONS.find((x) => x.key === key);
    if (!l || !a || a.unsupported) return;
    const pkg = isPackageMode();
    if (pkg && !(await loadPackageContext())) {
      setNote('This controller\'s mapping couldn\'t be loaded, so MIDI Learn can\'t add to it right now. Check your connection and try again.');
      return;
    }
    const target = learnTargetOf(a);
    ui.learnTarget = target;
    ui.jogNotice = null;
    const onCapture = (row, msg, info) => {
      ui.learnTarget = null;
      if (msg && isObject(msg)) {
        ui.inspector = { type: msg.type || '', channel: (Number(msg.channel) || 0) + 1, number: msg.number, value: msg.value,
          device: msg.portName || '', time: new Date().toLocaleTimeString() };
      }
      if (row) pushLearnedRows();
      else if (pkg && isObject(info) && !info.jogLike) {
        if (info.ok && info.unchanged) ui.note = target.label + ': your controller already does that.';
        else if (info.ok) ui.note = `Learned ${target.label} on ${info.control}${info.added ? ' (a control added to your mapping)' : ''}. Save My Mapping to use it.`;
        else ui.note = String(info.error || '');
        announce(ui.note);
      }
      repaint();
    };
    const ok = safe(() => l.start(target, onCapture, { onJogDetected: (info) => {
      ui.learnTarget = null; ui.jogNotice = { deck: (info && info.deck) || target.deck || 1 }; repaint(); announce('That looks like a jog wheel.');
    } }), false);
    if (!ok) ui.learnTarget = null;
    repaint();
    if (ok) announce('Waiting for MIDI input… ' + learnPrompt(target) + ' ' + target.label);
  }
  // Legacy rows run at once; the draft is saved shortly after.
  function pushLearnedRows() {
    const l = learn();
    const m = mapper();
    if (!l || !m || typeof m.setProfile !== 'function') return null;
    const s = session();
    const device = s && safe(() => s.getActiveDevice(), null);
    const profile = safe(() => l.buildProfile({ profileId: 'user-learn-draft', manufacturer: device && device.manufacturer, model: device && device.name,
      displayName: device && device.name ? device.name + ' (Learned)' : 'User MIDI Profile' }), null);
    if (profile) safe(() => m.setProfile(profile));
    const st = store();
    if (st && typeof st.schedulePersist === 'function') st.schedulePersist(350);
    return profile;
  }

  async function savePackageMapping() {
    const l = learn();
    const w = workflows();
    const dialog = root.VantzSaveMappingDialog;
    const a = context().active;
    if (!l || !w || !a || !safe(() => l.getPackageLearned(), []).length) { alertText('Learn at least one control before saving.'); return; }
    if (!dialog || typeof dialog.open !== 'function') { alertText('Saving mappings isn\'t available in this build.'); return; }
    const pc = l.getPackageContext() || {};
    const controller = a.displayName || a.packageId;
    const overlay = l.getPackageOverlay({ kind: 'personal' });
    const out = await dialog.open({ packageId: a.packageId, overlay, definition: pc.definition, sourceType: 'midi_learn', defaultName: controller + ' - My Mapping',
      allowShare: false, shareLockedReason: 'You can share after you save and run Test My Controller.', controllerName: controller });
    if (!out || !out.saved) return;
    const sel = await w.selectPersonal(a.packageId, { ...(out.item || {}), name: out.name, overlay }, controller).catch(() => ({ ok: false }));
    l.clearPackageContext();
    ui.savedMappings = null;
    ui.lastSaved = { packageId: a.packageId, id: out.item && out.item.id, name: out.name, overlay, definition: pc.definition };
    const when = sel && sel.deferred ? ' — it switches on when your decks stop' : sel && sel.ok ? ' and in use now' : '';
    const text = `“${out.name}” saved for ${controller}${when}. Run Test My Controller to check it on your hardware. After that you can share it with the Vantz Tolve Community.`;
    ui.banner = { text, at: Date.now() };
    setNote(text);
  }

  async function saveProfile() {
    const l = learn();
    const rows = l ? safe(() => l.getLearnedMappings(), []) : [];
    if (!rows.length) { alertText('Map at least one control before saving.'); return; }
    const s = session();
    const st = store();
    const device = s && safe(() => s.getActiveDevice(), null);
    // The personal draft goes to the DJ's account first (or stays on this device by choice).
    const w = workflows();
    const dialog = root.VantzSaveMappingDialog;
    if (w && typeof w.buildUserDraft === 'function' && dialog && typeof dialog.open === 'function') {
      const draft = w.buildUserDraft({ device: device || {}, rows });
      const out = await dialog.open({ packageId: draft.packageId, overlay: draft.overlay, definition: draft.definition, sourceType: 'midi_learn',
        defaultName: device && device.name ? device.name + ' - My Mapping' : 'My Controller Mapping', allowLocalOnly: true, allowShare: false,
        shareLockedReason: 'You can share after you save and run Test My Controller.', controllerName: device && device.name });
      if (!out || (!out.saved && !out.localOnly)) return;
    }
    try {
      const id = 'user-' + Date.now().toString(36);
      const profile = l.buildProfile({ profileId: id, manufacturer: device && device.manufacturer, model: device && device.name,
        displayName: device && device.name ? device.name + ' (Learned)' : 'User MIDI Profile', aliases: [device && device.name, device && device.manufacturer].filter(Boolean) });
      await st.saveUserProfile(profile);
      if (device && s && typeof s.applyProfile === 'function') await s.applyProfile(profile, device, { matchedBy: 'user', remember: true });
      st.savePrefs({ learnDraftProfileId: id, lastProfileId: id, userSelectedProfileId: id });
      st.persistAllNow();
      const text = `Profile saved for ${(device && device.name) || 'your controller'}: ${rows.length} control(s) mapped. It’s active now — you can close this panel and mix.`;
      ui.banner = { text, at: Date.now() };
      setNote(text);
    } catch (e) { failed(e, 'Save failed'); }
  }

  // ---- exports ---------------------------------------------------------------------------------

  const xmlAttr = (v) => String(v === undefined || v === null ? '' : v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' }[c]))
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/g, '');
  function profileXml(p) {
    const id = idOf(p);
    const el = (name, v) => `  <${name}>${xmlAttr(v)}</${name}>\n`;
    const rows = rowsOf(p).map((r) => `    <mapping action="${xmlAttr(r.action)}" type="${xmlAttr(r.type)}" channel="${xmlAttr(r.channel)}" number="${xmlAttr(r.number)}" deck="${xmlAttr(r.deck)}"/>\n`).join('');
    return '<?xml version="1.0" encoding="UTF-8"?>\n'
      + `<vantzControllerProfile schemaVersion="1" profileId="${xmlAttr(id)}">\n`
      + el('manufacturer', p.manufacturer) + el('model', p.model) + el('displayName', p.displayName) + el('transport', 'midi')
      + `  <mappings>\n${rows}  </mappings>\n</vantzControllerProfile>\n`;
  }
  function activeProfile() {
    const m = mapper();
    const running = m && typeof m.getProfile === 'function' ? safe(() => m.getProfile(), null) : null;
    if (running) return running;
    const l = learn();
    return l && safe(() => l.getLearnedMappings(), []).length ? safe(() => l.buildProfile({}), null) : null;
  }
  function exportProfile(kind) {
    const p = activeProfile();
    const st = store();
    if (!p || !st) { alertText('Connect a controller or learn a control before exporting.'); return; }
    if (kind === 'json') st.downloadJson(p);
    else st.downloadText(profileXml(p), (idOf(p) || 'controller') + '.xml', 'application/xml');
  }

  // ---- Community Beta, Community Mappings, Compatibility ---------------------------------------

  const BETA_TYPES = ['Mapping Only', 'Physical Test Report', 'Mapping and Physical Test Report'];
  function guessBrowser(ua) {
    const u = String(ua || '');
    if (/Edg\//.test(u)) return 'Edge';
    if (/Firefox\//.test(u)) return 'Firefox';
    if (/Chrome\/|Chromium\//.test(u)) return 'Chrome';
    if (/Safari\//.test(u)) return 'Safari';
    return 'Other';
  }
  function guessSystem(platform) {
    const p = String(platform || '');
    if (/win/i.test(p)) return 'Windows';
    if (/mac/i.test(p)) return 'macOS';
    if (/linux/i.test(p)) return 'Linux';
    return p;
  }
  // The form's checks, in the order the DJ reads them.
  function betaProblems(f, rowCount) {
    const out = [];
    if (!String(f.manufacturer || '').trim()) out.push('Manufacturer is required.');
    if (!String(f.model || '').trim()) out.push('Controller model is required.');
    const physical = f.type !== 'Mapping Only';
    if (physical && !f.tested) out.push('Confirm physical hardware testing for this submission type.');
    if (physical && String(f.notes || '').trim().length < 8) out.push('Add meaningful test notes for Community Tested eligibility.');
    if (f.type !== 'Physical Test Report' && !(rowCount > 0)) out.push('A mapping/profile with at least one control is required.');
    return out;
  }
  function betaHtml(c) {
    const t = root.VantzControllerSelfTest;
    if (!t || typeof t.submitBeta !== 'function') return '<h3>Community Beta</h3><p>Community Beta submissions are not available in this build.</p>';
    const nav = root.navigator || {};
    const d = c.device || {};
    const profiles = ui.profiles.filter((p) => rowsOf(p).length);
    const field = (name, label, value) => `<label>${esc(label)} <input data-el="ctrl-beta-${name}" value="${esc(value || '')}"></label>`;
    return '<h3>Community Beta</h3><form data-el="ctrl-beta" onsubmit="return false">'
      + field('manufacturer', 'Manufacturer', d.manufacturer) + field('model', 'Controller Model', d.name)
      + `<label>Mapping / Profile <select data-el="ctrl-beta-profile"><option value="">Current / learned profile</option>${profiles.map((p) => `<option value="${esc(idOf(p))}">${esc(profileWord(p))}</option>`).join('')}</select></label>`
      + `<label>Submission Type <select data-el="ctrl-beta-type">${BETA_TYPES.map((x) => `<option>${esc(x)}</option>`).join('')}</select></label>`
      + '<label><input type="checkbox" data-el="ctrl-beta-tested"> I personally tested this mapping using the physical controller.</label>'
      + '<label>Known Limitations <textarea data-el="ctrl-beta-limits"></textarea></label><label>Test Notes <textarea data-el="ctrl-beta-notes"></textarea></label>'
      + field('browser', 'Browser Tested', guessBrowser(nav.userAgent)) + field('system', 'Operating System', guessSystem(nav.platform))
      + `${btn('ctrl-beta-submit', 'Submit')}</form>` + (ui.betaStatus ? `<p data-el="ctrl-beta-status">${esc(ui.betaStatus)}</p>` : '');
  }
  async function submitBeta() {
    const val = (n) => { const x = ui.el.querySelector(`[data-el="ctrl-beta-${n}"]`); return x ? (x.type === 'checkbox' ? x.checked : x.value) : ''; };
    const f = { manufacturer: val('manufacturer'), model: val('model'), profileId: val('profile'), type: val('type'), tested: !!val('tested'),
      limitations: val('limits'), notes: val('notes'), browser: val('browser'), system: val('system') };
    const cx = context();
    const chosen = f.profileId ? ui.profiles.find((p) => idOf(p) === f.profileId) : null;
    const problems = betaProblems(f, rowsOf(chosen).length || cx.learned.length || rowsOf(cx.profile).length);
    const show = (text) => { ui.betaStatus = text; repaint(); announce(text); };
    if (problems.length) { show(problems.join(' ')); return; }
    const t = root.VantzControllerSelfTest;
    try {
      if (typeof t.getLastReport === 'function' && !t.getLastReport() && typeof t.run === 'function') await t.run({ source: 'virtual' });
      const physical = f.type !== 'Mapping Only';
      const answer = await t.submitBeta({ manufacturer: f.manufacturer.trim(), model: f.model.trim(), profileId: f.profileId || undefined, profile: chosen || undefined,
        physicalHardwareUsed: true, physicalTestDocumented: f.tested && physical, knownLimitations: f.limitations, notes: f.notes,
        browsersTested: [f.browser], operatingSystemsTested: [f.system] });
      const sub = isObject(answer) && isObject(answer.submission) ? answer.submission : answer || {};
      show(`Submitted (${sub.id}) — ${sub.status}. Proposed: ${sub.proposedCompatibility}`);
    } catch (e) { show((e && e.message) || 'Submit failed'); }
  }
  function communityHtml() {
    return root.VantzCommunity && typeof root.VantzCommunity.mountTab === 'function'
      ? '<div data-el="ctrl-community-host"></div>' : '<p>Community Mappings are not available in this build.</p>';
  }
  const VERIFICATION = ['Fully Supported', 'Staff Tested', 'Community Tested', 'Under Testing', 'Mapping Only', 'Mapping Required', 'Software Path Verified', 'Unknown'];
  const MAPPING = ['Built-in Mapping', 'Built-in Virtual Profile', 'Community Mapping', 'MIDI Learn Starter', 'No Mapping Available'];

  // The older directory's entries in the table's words.
  function compatRows(directory) {
    const d = directory;
    const items = Array.isArray(d) ? d : isObject(d) && Array.isArray(d.controllers) ? d.controllers : isObject(d) && Array.isArray(d.items) ? d.items : [];
    return items.filter(isObject).map((it) => {
      const id = String(it.profileId || it.id || '');
      const virtual = id === VIRTUAL_ID();
      const mapped = it.hasBuiltinProfile === true || it.mappingStatus === 'mapped';
      const comp = String(it.compatibility || '');
      const verification = it.verificationLevel || (virtual ? 'Software Path Verified'
        : it.passedTestMatrix === true && it.staffVerified === true ? 'Fully Supported'
          : it.staffVerified === true ? 'Staff Tested'
            : /community_tested/.test(comp) ? 'Community Tested'
              : /under_testing/.test(comp) ? 'Under Testing'
                : mapped ? 'Mapping Only' : /midi_learn|required/.test(comp) ? 'Mapping Required' : 'Unknown');
      const mapping = it.mappingAvailability || (virtual ? 'Built-in Virtual Profile' : mapped ? 'Built-in Mapping'
        : it.listTier === 'community' ? 'Community Mapping' : it.listTier === 'midi_learn' ? 'MIDI Learn Starter' : 'No Mapping Available');
      const connection = it.connectionMethod === 'hid' || it.transport === 'hid' ? 'HID' : it.connectionMethod === 'web-midi' || it.connectionType === 'midi' ? 'MIDI' : String(it.connectionMethod || '');
      const caps = isObject(it.capabilities) ? it.capabilities : {};
      return { id, virtual, name: String(it.displayName || it.model || id), manufacturer: String(it.manufacturer || ''), model: String(it.model || ''), verification, mapping, connection,
        browser: String(it.browserSupport || ''), limitations: String(it.knownLimitations || it.limitations || ''), decks: it.supportedDecks || caps.decks || '',
        features: [caps.jogWheels ? 'Jog' : '', caps.performancePads ? 'Pads' : '', caps.lampFeedback ? 'LED' : ''].filter(Boolean).join(' / ') || '—',
        mappingVersion: it.mappingVersion || '', lastVerified: it.lastVerified || '' };
    });
  }
  function compatFilter(rows, f) {
    const q = String(f.q || '').trim().toLowerCase();
    const b = String(f.browser || '').trim().toLowerCase();
    return rows.filter((r) => (!q || [r.name, r.manufacturer, r.model].some((v) => v.toLowerCase().includes(q)))
      && (!f.verification || r.verification === f.verification) && (!f.mapping || r.mapping === f.mapping) && (!b || r.browser.toLowerCase().includes(b)));
  }
  function compatBodyHtml(c) {
    const rows = compatFilter(compatRows(c.directory), ui.compat || {});
    return rows.map((r) => `<tr><td>${esc(r.name)}${r.virtual ? ' <small>Virtual Test Tool</small>' : ''}</td><td>${esc(r.manufacturer)}</td><td>${esc(r.mapping)}</td>`
      + `<td>${esc(r.verification)}</td><td>${esc(r.connection)}</td><td>${esc(r.browser)}</td><td>${esc(cut(r.limitations, 120))}</td>`
      + `<td><details><summary>View Details</summary><dl class="ctrl-dl">${[['Verification', r.verification], ['Mapping', r.mapping], ['Connection', r.connection], ['Decks', r.decks],
        ['Jog / Pads / LED', r.features], ['Limitations', r.limitations || '—'], ['Mapping version', r.mappingVersion || '—'], ['Last verified', r.lastVerified || '—']]
        .map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('')}</dl></details></td></tr>`).join('') || '<tr><td colspan="8">No controllers match.</td></tr>';
  }
  function compatHtml(c) {
    if (root.VantzControllerDirectory && typeof root.VantzControllerDirectory.render === 'function' && !ui.directoryFailed) return '<div data-el="ctrl-directory-host"></div>';
    const f = ui.compat || {};
    const select = (name, label, list) => `<label>${esc(label)} <select data-el="ctrl-compat-${name}"><option value="">All</option>`
      + list.map((v) => `<option${f[name] === v ? ' selected' : ''}>${esc(v)}</option>`).join('') + '</select></label>';
    return '<h3>Compatibility</h3><div class="ctrl-filters">'
      + `<input type="search" data-el="ctrl-compat-q" placeholder="Search controllers" aria-label="Search controllers" value="${esc(f.q || '')}">`
      + select('verification', 'Verification', VERIFICATION) + select('mapping', 'Mapping', MAPPING)
      + `<label>Browser <input data-el="ctrl-compat-browser" value="${esc(f.browser || '')}"></label></div>`
      + '<table class="ctrl-table"><thead><tr><th>Controller</th><th>Manufacturer</th><th>Mapping Availability</th><th>Verification Level</th><th>Connection Method</th><th>Browser Support</th><th>Known Limitations</th><th>Actions</th></tr></thead>'
      + `<tbody data-el="ctrl-compat-rows">${compatBodyHtml(c)}</tbody></table>`;
  }
  // Tools of their own mount into their hosts after the paint.
  function mountTools(key) {
    if (!ui.el) return;
    // Only hosts not mounted yet: a kept one already holds its tool.
    const host = (name) => {
      const h = ui.el.querySelector(`[data-el="${name}"]:not([data-ctrl-mounted])`);
      if (h) h.setAttribute('data-ctrl-mounted', key);
      return h;
    };
    const community = host('ctrl-community-host');
    if (community) safe(() => root.VantzCommunity.mountTab(community));
    const directory = host('ctrl-directory-host');
    if (directory) {
      // A directory that cannot load (neither the system directory nor the
      // older one behind it) gives way to the panel's older list; the view
      // says so through its load error once it is ready.
      const fallBack = () => { ui.directoryFailed = true; paintIf('compat'); };
      try {
        const view = root.VantzControllerDirectory.render(directory, { title: 'Compatibility' });
        const failed = () => !!(view && typeof view.error === 'function' && safe(() => view.error(), null));
        if (view && view.ready && typeof view.ready.then === 'function') view.ready.then(() => { if (failed()) fallBack(); }, fallBack);
      } catch (_) { fallBack(); }
    }
  }

  // ---- Diagnostics ------------------------------------------------------------------------------

  function diagnosticsFacts(c) {
    const bus = root.VantzControllerBus;
    const lastBus = bus && typeof bus.getLast === 'function' ? safe(() => bus.getLast(), null) : null;
    const m = mapper();
    const lastMap = m && typeof m.getLastActivity === 'function' ? safe(() => m.getLastActivity(), null) : null;
    const last = lastBus || lastMap;
    const lastText = last ? cut(safe(() => JSON.stringify(last, (k, v) => (v instanceof Uint8Array ? Array.from(v) : v)), ''), 120) : '—';
    const p = c.probe || {};
    const t = c.selfTest;
    const s = selfTestCounts(t);
    const script = root.document && root.document.querySelector('script[src*="/online/js/studio.js"]');
    return [
      ['Browser', isObject(p.browser) ? p.browser.name || '' : p.browser || ''],
      ['Web MIDI', p.webMidiApi ? 'Available' : 'Unavailable'],
      ['Secure context', p.secureContext === false ? 'No' : 'Yes'],
      ['Permission / MIDI support', p.capabilityLabel || browserWord(p)],
      ['MIDI inputs', c.inputs.length], ['MIDI outputs', c.outputs.length],
      ['Last MIDI message', lastText],
      ['Selected device', c.device ? c.device.name : 'None'],
      ['Selected profile', profileWord(c.profile)],
      ['Mapping count', rowsOf(c.profile).length],
      ['Controller bus', bus ? 'Ready' : 'Missing'],
      ['Deck actions', root.VantzDeckActions ? 'Bound' : 'Missing'],
      ['Last Self-Test', s ? `${selfTestWord(t)} (${s.passed}/${s.failed}/${s.skipped})` : 'Not Run'],
      ['App / build', script ? script.getAttribute('src') : '—'],
    ];
  }
  function diagnosticsHtml(c) {
    const facts = diagnosticsFacts(c).map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(v)}</dd>`).join('');
    const test = testAvailable() ? btn('ctrl-test', 'Test My Controller') + ' ' : '';
    return `<h3>Diagnostics</h3><dl class="ctrl-dl">${facts}</dl><div class="ctrl-actions">${test}${btn('ctrl-copy-diag', 'Copy Diagnostics')} `
      + `${btn('ctrl-download-diag', 'Download Diagnostic Report')} ${btn('ctrl-refresh', 'Refresh MIDI State')} ${btn('ctrl-clear-cache', 'Clear Controller Cache')}</div>`
      + (live() ? updatesHtml(c.active) : '') + captureHtml();
  }
  function diagnosticReport(c) {
    return { at: new Date().toISOString(), browser: c.probe || null, status: c.status, devices: c.devices, profileId: idOf(c.profile) || null,
      mappingCount: rowsOf(c.profile).length, selfTest: c.selfTest || null };
  }

  async function clearCache() {
    if (!askUser('Clear local controller preferences and learned cache keys?')) return;
    const st = store();
    const r = st && typeof st.clearControllerCache === 'function' ? await st.clearControllerCache().catch(() => ({ ok: false })) : { ok: false };
    if (r && r.ok) setNote('Controller cache cleared. Your own profiles are kept.');
    else alertText('Could not clear the controller cache.');
  }

  // ---- raw jog capture ---------------------------------------------------------------------------

  // The active profile's jog rows as the runtime will run them, and the
  // mistakes that make one hand movement count twice or skip the vinyl/bend split.
  function jogBindings(profile) {
    const rows = rowsOf(profile);
    const jogs = rows.filter((r) => r.action === 'deck.jog' || r.control === 'jog');
    const modeOf = (r) => {
      if (r.role && r.role !== 'platterVinyl') return r.role + ' (bend)';
      if (Number(r.ticksPerRevolution) > 0) return (r.role ? r.role + ' · ' : '') + 'POSITION_AUTH';
      return 'VELOCITY_ONLY';
    };
    const list = jogs.map((r) => ({ id: r.id, deck: r.deck || 1, type: r.type, channel: (Number(r.channel) || 0) + 1, number: r.number,
      encoding: r.encoding || (r.relative ? 'relative' : 'absolute'), sensitivity: r.sensitivity === undefined ? '' : r.sensitivity,
      ticks: Number(r.ticksPerRevolution) > 0 ? r.ticksPerRevolution : 'none', mode: modeOf(r) }));
    const conflicts = [];
    const seen = new Map();
    for (const r of jogs) { const k = (r.deck || 1) + ':' + r.number; seen.set(k, (seen.get(k) || 0) + 1); }
    const dup = new Set();
    for (const r of jogs) if (seen.get((r.deck || 1) + ':' + r.number) > 1 && !dup.has(r.number)) {
      dup.add(r.number);
      conflicts.push(`DUPLICATE jog mappings for CC ${r.number} — each copy adds its own displacement, so one hand movement is counted twice.`);
    }
    const roleless = jogs.filter((r) => !r.role);
    if (roleless.length && roleless.length < jogs.length) {
      conflicts.push(`${roleless.length} jog mapping(s) have NO role (CC ${[...new Set(roleless.map((r) => r.number))].join(', ')}) and therefore bypass the vinyl/bend split entirely.`);
    }
    const touch = rows.filter((r) => r.action === 'deck.scratch' || r.control === 'scratch_touch')
      .map((r) => `deck ${r.deck || 1} · ${r.type} ch${(Number(r.channel) || 0) + 1} #${r.number}`);
    return { rows: list, conflicts, touch };
  }

  // Every jog row of the profile becomes relative with the given resolution.
  function applyTicks(profile, ticks) {
    const tpr = Math.round(Number(ticks));
    if (!(tpr > 0)) return { ok: false, error: 'Enter a positive ticks/rev value first.' };
    const isJog = (r) => r.action === 'deck.jog' || r.control === 'jog';
    const rows = rowsOf(profile).map((r) => (isJog(r) ? { ...r, relative: true, encoding: r.encoding || 'offset64', ticksPerRevolution: tpr } : { ...r }));
    const jogs = rows.filter(isJog);
    if (!jogs.length) return { ok: false, error: 'The live profile has no jog mappings.' };
    return { ok: true, profile: { ...profile, mappings: rows }, count: jogs.length, ccs: [...new Set(jogs.map((r) => r.number))], ticks: tpr };
  }

  // The catalogue profile whose name best holds the device's: the whole
  // name scores its length, else the longest prefix of 12 down to 4.
  function bestProfileMatch(deviceName, summaries) {
    const norm = (v) => String(v || '').toLowerCase().replace(/[^a-z0-9]/g, '');
    const dev = norm(deviceName);
    let best = null;
    if (!dev) return null;
    for (const p of Array.isArray(summaries) ? summaries : []) {
      if (!isObject(p)) continue;
      const hay = [p.model, p.displayName, p.id, p.profileId].map(norm).filter(Boolean);
      let score = 0;
      if (hay.some((h) => h.includes(dev))) score = dev.length;
      else {
        for (let n = Math.min(12, dev.length); n >= 4 && !score; n--) if (hay.some((h) => h.includes(dev.slice(0, n)))) score = n;
      }
      if (score && (!best || score > best.score)) best = { profile: p, score };
    }
    return best ? best.profile : null;
  }

  // A catalogue profile copied as the user's calibrated draft: the ticks
  // go on the position jogs only and leave the bend roles.
  function calibratedCopy(profile, ticks) {
    const tpr = Math.round(Number(ticks));
    const rows = rowsOf(profile).map((r) => ({ ...r }));
    const jogs = rows.filter((r) => r.action === 'deck.jog' || r.control === 'jog');
    const roled = jogs.some((r) => r.role);
    const got = [];
    for (const r of jogs) {
      if (!roled || r.role === 'platterVinyl') { r.ticksPerRevolution = tpr; r.relative = true; if (!r.encoding) r.encoding = 'offset64'; got.push(r.id || 'cc ' + r.number); }
      else delete r.ticksPerRevolution;
    }
    const id = idOf(profile);
    const { id: _old, ...rest } = profile;
    return { profile: { ...rest, profileId: id + '-calibrated', source: 'user', listTier: 'midi_learn', reviewStatus: 'draft',
      displayName: String(profile.displayName || id) + ' (calibrated)', mappings: rows }, got, jogCcs: [...new Set(jogs.map((r) => r.number))],
      touch: rows.filter((r) => r.action === 'deck.scratch' || r.control === 'scratch_touch').map((r) => `note ${r.number}`) };
  }

  // Local storage entries holding profiles: one, a list, or {profiles}.
  function storedProfiles() {
    const out = [];
    let st = null;
    try { st = root.localStorage || null; } catch (_) { st = null; }
    if (!st) return out;
    for (let i = 0; i < st.length; i++) {
      const key = st.key(i);
      let v;
      try { v = JSON.parse(st.getItem(key)); } catch (_) { continue; }
      const list = Array.isArray(v) ? v : isObject(v) && Array.isArray(v.profiles) ? v.profiles : isObject(v) && Array.isArray(v.mappings) ? [v] : [];
      for (const p of list.filter((x) => isObject(x) && Array.isArray(x.mappings))) {
        const jogs = p.mappings.filter((r) => isObject(r) && (r.action === 'deck.jog' || r.control === 'jog'));
        out.push({ key, id: idOf(p), rows: p.mappings.length, jogCcs: jogs.map((r) => r.number), ticks: [...new Set(jogs.map((r) => r.ticksPerRevolution).filter((x) => Number(x) > 0))] });
      }
    }
    return out;
  }

  function bindingsHtml(profile) {
    const b = jogBindings(profile);
    const stored = storedProfiles();
    const aside = (ui.asideRows || []).filter((x) => x.profileId === idOf(profile)).map((x) => x.row);
    const cells = (r) => [r.deck, r.type, r.channel, r.number, r.encoding, r.sensitivity, r.ticks, r.mode].map((v) => `<td>${esc(v)}</td>`).join('');
    const rows = b.rows.map((r, i) => `<tr>${cells(r)}<td>${btn('ctrl-jog-off', 'Switch off', ` data-index="${i}"`)}</td></tr>`).join('')
      + jogBindings({ mappings: aside }).rows.map((r, i) => `<tr class="is-off">${cells(r)}<td>${btn('ctrl-jog-on', 'Switch on', ` data-index="${i}"`)}</td></tr>`).join('');
    return '<h5>Live jog binding</h5>'
      + (rows ? '<table class="ctrl-table"><thead><tr><th>deck</th><th>type</th><th>ch</th><th>num</th><th>encoding</th><th>sensitivity</th><th>ticks/rev</th><th>mode</th><th></th></tr></thead>'
        + `<tbody>${rows}</tbody></table>` : '<p>No jog mappings in the active profile.</p>')
      + b.conflicts.map((c) => `<p class="ctrl-error">${esc(c)}</p>`).join('')
      + `<p>Touch: ${esc(b.touch.length ? b.touch.join('; ') : 'none — the runtime cannot know platter touch state')}</p>`
      + `<p><label>Ticks/rev <input type="number" min="1" data-el="ctrl-apply-ticks" value="720"></label> ${btn('ctrl-apply-ticks', 'Apply to active profile')} ${btn('ctrl-load-builtin', 'Load built-in profile + apply ticks/rev')}</p>`
      + (ui.applyResult ? `<p data-el="ctrl-apply-result">${esc(ui.applyResult)}</p>` : '')
      + '<h5>Stored profiles</h5>' + (stored.length ? `<ul>${stored.map((x) => `<li>${esc(x.key)} · ${esc(x.id)} · ${x.rows} rows · jog CC ${esc(x.jogCcs.join(', ') || 'none')} · ticks/rev ${esc(x.ticks.join(', ') || 'none')}</li>`).join('')}</ul>` : '<p>None.</p>');
  }

  function captureHtml() {
    const cap = ui.capture;
    const shown = cap.frames.slice(-CAPTURE_SHOWN);
    const head = ['t', 'dt', 'status', 'kind', 'ch', 'num', 'raw', 'dev', 'act', 'delta', 'tpr', 'deg', 'sd', 'rate', 'mode', 'scratch', 'head', 'ang'];
    const fixed = (v, n) => (typeof v === 'number' ? v.toFixed(n) : v === undefined ? '' : v);
    const rows = shown.map((f) => `<tr>${[f.t.toFixed(2), f.dt.toFixed(2), f.status, f.kind, f.ch, f.num, f.raw, f.dev, f.act || '', f.delta === undefined ? '' : f.delta,
      f.tpr || '', fixed(f.deg, 4), fixed(f.sd, 2), f.rate === undefined ? '' : f.rate, f.mode || '', f.scratch || '', fixed(f.head, 1), fixed(f.ang, 2)]
      .map((v) => `<td>${esc(v)}</td>`).join('')}</tr>`).join('');
    return '<section class="ctrl-card ctrl-capture"><h4>Capture Raw Jog Input</h4>' + bindingsHtml(activeProfile())
      + `<p data-el="ctrl-capture-count">${cap.frames.length} frame(s)${cap.on ? ' · CAPTURING' : ''}</p>`
      + `${btn(cap.on ? 'ctrl-capture-stop' : 'ctrl-capture-start', cap.on ? 'Stop' : 'Start')} ${btn('ctrl-capture-clear', 'Clear')} ${btn('ctrl-capture-copy', 'Copy as JSON')}`
      + `<p><label>Deck <select data-el="ctrl-bind-deck">${[1, 2, 3, 4].map((d) => `<option value="${d}">${d}</option>`).join('')}</select></label> `
      + `<label>Ticks/rev <input type="number" min="1" data-el="ctrl-bind-ticks" value=""></label> ${btn('ctrl-capture-bind', 'Bind captured jog + touch to deck')}</p>`
      + (ui.bindResult ? `<p data-el="ctrl-bind-result">${esc(ui.bindResult)}</p>` : '')
      + (rows ? `<table class="ctrl-table"><thead><tr>${head.map((h) => `<th>${h}</th>`).join('')}</tr></thead><tbody>${rows}</tbody></table>`
        : '<p>No MIDI frames captured yet. Press Start, then move the jog wheel.</p>') + '</section>';
  }
  function captureFrame(msg, clockNow) {
    const cap = ui.capture;
    const d = msg && msg.data ? Array.from(msg.data) : [];
    const at = Number.isFinite(msg && msg.timeStamp) ? msg.timeStamp : clockNow;
    if (cap.t0 === undefined) cap.t0 = at;
    const prev = cap.frames[cap.frames.length - 1];
    const hi = d[0] & 0xf0;
    const kind = hi === 0xb0 ? 'cc' : hi === 0x90 ? (d[2] ? 'note-on' : 'note-off') : hi === 0x80 ? 'note-off' : 'other';
    const frame = { t: at - cap.t0, dt: prev ? at - cap.t0 - prev.t : 0, status: '0x' + (d[0] || 0).toString(16).padStart(2, '0'), kind,
      ch: (d[0] & 0x0f) + 1, num: d[1], raw: d[2], dev: (msg && msg.portName) || '', act: '' };
    cap.frames.push(frame);
    if (cap.frames.length > CAPTURE_MAX) cap.frames.splice(0, cap.frames.length - CAPTURE_MAX);
    return frame;
  }
  function startCapture() {
    const cap = ui.capture;
    // The bus hands each message to its listeners before the mapper: a
    // frame is there before the runtime's verdict comes in.
    const bus = root.VantzControllerBus;
    const m = bus && typeof bus.onMessage === 'function' ? bus : root.VantzMidiManager;
    if (cap.on || !m || typeof m.onMessage !== 'function') return;
    cap.on = true;
    const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
    const offMsg = m.onMessage((msg) => { cap.last = captureFrame(msg, now()); });
    const api = root.VantzDeckActions;
    const invoke = api && api.invoke;
    const studio = ui.studio || root.__vantzStudio || null;
    const undoDecks = wrapScratchMoves(studio && studio.engine, cap);
    cap.decks = {};
    if (typeof invoke === 'function') {
      api.invoke = function (action, params) {
        const f = cap.last && !cap.last.act ? cap.last : null;
        if (f) f.act = action === 'deck.scratch' ? `deck.scratch(touch ${params && (params.active === false || params.touch === false) ? 'OFF' : 'ON'})` : action;
        const outer = cap.jogFrame;
        cap.jogFrame = f && action === 'deck.jog' ? f : null;
        let out;
        try { out = invoke.apply(this, arguments); } finally { cap.jogFrame = outer; }
        if (f && action === 'deck.jog') {
          const p = isObject(params) ? params : {};
          const r = isObject(out) ? out : {};
          f.delta = Number.isFinite(r.movement) ? r.movement : p.delta;
          f.tpr = Number(p.ticksPerRevolution) > 0 ? p.ticksPerRevolution : 'none';
          if (Number.isFinite(r.rate)) f.rate = Math.round(r.rate * 1000) / 1000;
          f.mode = f.sd !== undefined ? (f.sd === 'MISSING' ? 'VELOCITY_ONLY' : 'POSITION_AUTH') : r.positional ? 'POSITION_AUTH' : 'VELOCITY_ONLY';
          safe(() => deckVerdict(f, p.deck, studio, cap.decks));
        }
        return out;
      };
    }
    cap.undo = () => { safe(offMsg); if (typeof invoke === 'function') api.invoke = invoke; safe(undoDecks); };
    cap.timer = setInterval(() => paintIf('diagnostics'), 100);
    repaint();
  }
  // Each engine deck's scratch move, wrapped for the capture: the angle and
  // sample delta a jog frame handed the deck. Stop puts each method back as
  // it was (an own property restored, a borrowed one deleted again) unless
  // another script wrapped over ours meanwhile; ours then only passes through.
  function wrapScratchMoves(engine, cap) {
    const undo = [];
    const seen = new Set();
    for (let n = 1; n <= 4; n++) {
      const d = engine && typeof engine.deck === 'function' ? safe(() => engine.deck('deck' + n), null) : null;
      if (!d || seen.has(d) || typeof d.scratchMove !== 'function') continue;
      seen.add(d);
      const own = Object.prototype.hasOwnProperty.call(d, 'scratchMove');
      const before = own ? Object.getOwnPropertyDescriptor(d, 'scratchMove') : null;
      const orig = d.scratchMove;
      const wrapper = function (deltaDeg, rate, opts) {
        const f = cap.on ? cap.jogFrame : null;
        if (f && f.deg === undefined) {
          f.deg = Number.isFinite(deltaDeg) ? Math.round(deltaDeg * 10000) / 10000 : 0;
          f.sd = isObject(opts) && Number.isFinite(opts.sampleDelta) ? Math.round(opts.sampleDelta * 100) / 100 : 'MISSING';
        }
        return orig.apply(this, arguments);
      };
      if (!safe(() => { d.scratchMove = wrapper; return d.scratchMove === wrapper; }, false)) continue;
      undo.push(() => {
        if (d.scratchMove !== wrapper) return;
        if (own) Object.defineProperty(d, 'scratchMove', before);
        else delete d.scratchMove;
      });
    }
    return () => { for (const u of undo.reverse()) safe(u); };
  }
  // What the jog frame did to its deck: scratching or not, the play head's
  // move since that deck's previous jog frame (in samples at 48000 Hz) and
  // the on-screen platter's turn since then.
  function deckVerdict(f, deckParam, studio, decks) {
    const n = typeof deckParam === 'number' ? deckParam : Number(String(deckParam || '1').replace(/^deck/i, '')) || 1;
    const engine = studio && studio.engine;
    const d = engine && typeof engine.deck === 'function' ? safe(() => engine.deck('deck' + n), null) : null;
    if (!d) return;
    f.scratch = d.scratchActive === true || d.held === true ? 'active' : 'idle';
    const pos = typeof d.predictedPositionSec === 'function' ? d.predictedPositionSec() : typeof d.positionSec === 'function' ? d.positionSec() : NaN;
    const angles = studio && isObject(studio.vinylAngles) ? studio.vinylAngles : null;
    const angle = angles && Number.isFinite(angles['deck' + n]) ? angles['deck' + n] : NaN;
    const prev = decks[n];
    f.head = prev && Number.isFinite(pos) && Number.isFinite(prev.pos) ? Math.round((pos - prev.pos) * 48000 * 10) / 10 : '—';
    if (prev && Number.isFinite(angle) && Number.isFinite(prev.angle)) {
      // The platter's angle wraps at a full turn.
      const turn = ((angle - prev.angle) % 360 + 540) % 360 - 180;
      f.ang = Math.round(turn * 100) / 100;
    } else f.ang = '—';
    decks[n] = { pos, angle };
  }
  function stopCapture() {
    const cap = ui.capture;
    if (!cap.on) return;
    cap.on = false;
    if (cap.undo) safe(cap.undo);
    cap.undo = null;
    if (cap.timer) clearInterval(cap.timer);
    cap.timer = null;
  }

  // Turns a capture into jog and touch rows for one deck. A CC is jog-like
  // when seen twice or more, always within 48-80 and not only 64; a note is
  // touch-like when it reached 100. CCs the profile maps with a role stay
  // as the profile has them.
  function bindCapture(frames, profile, deck, ticks) {
    const ccs = new Map();
    const notes = new Map();
    for (const f of Array.isArray(frames) ? frames : []) {
      if (f.kind === 'cc') { if (!ccs.has(f.num)) ccs.set(f.num, []); ccs.get(f.num).push(Number(f.raw)); }
      else if (f.kind === 'note-on' || f.kind === 'note-off') { if (!notes.has(f.num)) notes.set(f.num, []); notes.get(f.num).push(Number(f.raw)); }
    }
    const jogCcs = [...ccs].filter(([, v]) => v.length >= 2 && v.every((x) => x >= 48 && x <= 80) && v.some((x) => x !== 64)).map(([n]) => n);
    const touchNotes = [...notes].filter(([, v]) => v.some((x) => x >= 100)).map(([n]) => n);
    const rows = rowsOf(profile).map((r) => ({ ...r }));
    const tpr = Number(ticks) > 0 ? Math.round(Number(ticks)) : null;
    const isJog = (r) => r.action === 'deck.jog' || r.control === 'jog';
    const added = [];
    const kept = [];
    for (const n of jogCcs) {
      const mapped = rows.find((r) => isJog(r) && r.type === 'cc' && r.number === n && (r.deck || 1) === deck);
      if (mapped && mapped.role) { kept.push(`cc ${n} (role-defined)`); continue; }
      if (mapped) { kept.push(`cc ${n}`); continue; }
      const row = { id: `d${deck}-jog-cc${n}-captured`, action: 'deck.jog', type: 'cc', channel: 0, number: n, deck, control: 'jog', relative: true, encoding: 'offset64' };
      if (tpr) row.ticksPerRevolution = tpr;
      rows.push(row);
      added.push(row.id);
    }
    for (const n of touchNotes) {
      if (rows.some((r) => r.action === 'deck.scratch' && r.type === 'note' && r.number === n && (r.deck || 1) === deck)) { kept.push(`note ${n}`); continue; }
      const row = { id: `d${deck}-jog-touch-note${n}-captured`, action: 'deck.scratch', type: 'note', channel: 0, number: n, deck, control: 'scratch_touch' };
      rows.push(row);
      added.push(row.id);
    }
    if (tpr) {
      const mine = rows.filter((r) => isJog(r) && (r.deck || 1) === deck);
      const roled = mine.some((r) => r.role);
      for (const r of mine) {
        if (!roled || r.role === 'platterVinyl') { r.ticksPerRevolution = tpr; r.relative = true; if (!r.encoding) r.encoding = 'offset64'; }
        else if (r.role) delete r.ticksPerRevolution;
      }
    }
    return { profile: { ...profile, mappings: rows }, jogCcs, touchNotes, added, kept, ticks: tpr };
  }

  async function copyText(text) {
    const clip = root.navigator && root.navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') { try { await clip.writeText(text); return true; } catch (_) { /* below */ } }
    return false;
  }

  // ---- actions ---------------------------------------------------------------------------------

  async function run(act, el) {
    const s = session();
    const c = () => context();
    switch (act) {
      case 'ctrl-close': case 'ctrl-done': close(); return;
      case 'ctrl-tab': showTab(el.getAttribute('data-tab')); return;
      case 'ctrl-tab-learn': showTab('learn'); return;
      case 'ctrl-tab-beta': showTab('beta'); return;
      case 'ctrl-tab-community': showTab('community'); return;
      case 'ctrl-banner-dismiss': ui.banner = null; paintBanner(); return;
      case 'ctrl-allow-midi': {
        const studio = ui.studio || root.__vantzStudio;
        try {
          const r = await s.start(studio, studio && studio.engine);
          if (r && r.code === 'error') throw new Error(r.detail || 'MIDI enable failed');
          await refreshData();
          setNote('MIDI access ready — select your controller');
        } catch (e) { failed(e, 'MIDI enable failed'); }
        return;
      }
      case 'ctrl-open-virtual': openVirtual(); return;
      case 'ctrl-refresh': await refreshData(); repaint(); return;
      case 'ctrl-pick-device': {
        const w = wizardState(c());
        const d = w.devices[Number(el.getAttribute('data-index'))];
        const r = d ? await s.selectDevice(d).catch((e) => ({ ok: false, error: e && e.message })) : { ok: false };
        await refreshData();
        if (r && r.ok !== false) setNote('Selected ' + (d.name || 'MIDI device')); else failed(r, 'Could not select device');
        return;
      }
      case 'ctrl-confirm': {
        const r = await s.confirmPendingProfile().catch((e) => ({ ok: false, error: e && e.message }));
        if (!r || !r.ok) { failed(r, 'Could not confirm profile'); return; }
        const st = c().status;
        setNote(`Profile loaded for ${st.deviceName || 'your controller'}: ${rowsOf(safe(() => mapper().getProfile(), null)).length} controls. Test essentials next.`);
        return;
      }
      case 'ctrl-decline': {
        const r = safe(() => s.declinePendingProfile(), { ok: false });
        if (r && r.ok) setNote('Choose MIDI Learn or another profile'); else failed(r, 'Could not decline profile');
        return;
      }
      case 'ctrl-use-selected': {
        const sel = ui.el.querySelector('[data-el="ctrl-manual-profile"]');
        const id = sel && sel.value;
        const r = id ? await s.chooseProfile(id).catch((e) => ({ ok: false, error: e && e.message })) : { ok: false };
        if (r && r.ok) setNote('Profile activated: ' + profileWord(ui.profiles.find((p) => idOf(p) === id))); else failed(r, 'Could not activate profile');
        return;
      }
      case 'ctrl-use-draft': {
        const id = el.getAttribute('data-id');
        const r = await s.chooseProfile(id).catch((e) => ({ ok: false, error: e && e.message }));
        if (!r || !r.ok) { failed(r, 'Could not load the draft profile'); return; }
        if (el.getAttribute('data-test')) setNote('Draft profile loaded: press Play, Cue, a fader and each pad to test it');
        else repaint();
        if (el.getAttribute('data-calibrate')) openCalibration(1);
        return;
      }
      case 'ctrl-support': {
        const val = (n) => { const x = ui.el.querySelector(`[data-el="${n}"]`); return x ? x.value : ''; };
        const d = c().device;
        const r = await s.submitSupportRequest({ manufacturer: val('ctrl-sup-maker'), model: val('ctrl-sup-model'), notes: val('ctrl-sup-notes'), deviceName: d && d.name })
          .catch((e) => ({ ok: false, error: e && e.message }));
        if (r && r.ok) setNote('Controller support request submitted. Thank you.'); else failed(r, 'Support request failed');
        return;
      }
      case 'ctrl-supported': openHelp('supported-dj-controllers'); return;
      case 'ctrl-edit-mappings': showTab('learn'); return;
      case 'ctrl-detect': {
        setNote('Detecting controller…');
        const r = await s.redetectDevice().catch((e) => ({ ok: false, error: e && e.message }));
        setNote(r && r.ok === false ? (r.error || 'Detection failed') : 'Detection finished');
        return;
      }
      case 'ctrl-remove': {
        const d = c().device;
        const name = (d && d.name) || 'this controller';
        if (!askUser(`Remove ${name}? The saved profile for this device is cleared and the mapping unloaded. Learned profiles are kept. Reconnecting or Detect Again identifies it from scratch.`)) return;
        safe(() => s.forgetDevice(d));
        repaint();
        return;
      }
      case 'ctrl-test': {
        const cx = c();
        const packageId = (cx.active && cx.active.packageId) || (cx.profile && cx.profile.packageId) || null;
        if (!packageId && !cx.profile) { alertText('Connect a controller and pick its mapping first.'); return; }
        if (!packageId) { alertText('Test My Controller isn\'t available for this mapping yet (it needs a built-in controller definition and an internet connection).'); return; }
        const v = root.VantzVerifyPrompt;
        if (v && typeof v.markHandled === 'function') safe(() => v.markHandled(packageId));
        const r = await Promise.resolve().then(() => openTestFor(packageId)).catch((e) => ({ ok: false, error: e && e.message }));
        if (r && r.ok === false && r.error) alertText(r.error);
        if (r && r.tested && cx.active) offerShareAfterTest(cx.active);
        repaint();
        return;
      }
      case 'ctrl-customize': {
        const a = c().active;
        if (root.VantzMyMapping) Promise.resolve(safe(() => root.VantzMyMapping.open({ packageId: a && a.packageId }), null)).catch(() => null);
        return;
      }
      case 'ctrl-audio-setup': {
        const a = c().active;
        if (root.VantzAudioSetup) Promise.resolve(safe(() => root.VantzAudioSetup.open({ packageId: a && a.packageId }), null)).catch(() => null);
        return;
      }
      case 'ctrl-calibrate': openCalibration(null); return;
      case 'ctrl-jog-setup': { const deck = Number(el.getAttribute('data-deck')) || 1; ui.jogNotice = null; openCalibration(deck); return; }
      case 'ctrl-learned-jog-remove': {
        const l = learn();
        const cal = root.VantzJogCalibration;
        if (!l || !cal || typeof cal.removeCalibration !== 'function') return;
        if (!askUser('Remove jog calibration? The wheel returns to velocity-only scratching. Other mappings are kept.')) return;
        const stripped = cal.removeCalibration({ mappings: l.getLearnedMappings() }, Number(el.getAttribute('data-deck')) || 1);
        l.setBaseMappings(stripped.mappings);
        const profile = pushLearnedRows();
        const st = store();
        if (st && profile) {
          const id = (st.getPrefs() || {}).learnDraftProfileId;
          try { await st.saveUserProfile(id ? { ...profile, profileId: id } : profile); } catch (e) { failed(e, 'Save failed'); }
        }
        repaint();
        return;
      }
      case 'ctrl-jog-dismiss': ui.jogNotice = null; repaint(); return;
      case 'ctrl-share': { const a = c().active; if (a) await shareSaved(a); return; }
      case 'ctrl-share-later': { const a = c().active; ui.shareDeclined = a && a.packageId; repaint(); return; }
      case 'ctrl-report': { const a = c().active; safe(() => root.VantzIssueReport.open({ packageId: a && a.packageId })); return; }
      case 'ctrl-use-personal': {
        const a = c().active;
        const w = workflows();
        const item = ui.savedMappings && ui.savedMappings.items.find((it) => String(it.id) === el.getAttribute('data-id'));
        if (!a || !w || !item) return;
        const r = await w.selectPersonal(a.packageId, item, a.displayName).catch((e) => ({ ok: false, message: e && e.message }));
        if (r && r.ok) setNote(r.message || `Using “${item.name}” on ${a.displayName}.`);
        else alertText((r && r.message) || 'Could not switch to that mapping right now.');
        return;
      }
      case 'ctrl-remove-calibration': {
        const a = c().active;
        const cal = root.VantzJogCalibration;
        if (!a || !cal || typeof cal.removeOverride !== 'function') return;
        if (!askUser('Remove your jog calibration for this controller? The Vantz Tolve Factory values are used again. Your mappings are kept.')) return;
        const r = await cal.removeOverride(a.packageId).catch(() => null);
        if (!r || !r.ok) { alertText('Could not remove the jog calibration.'); return; }
        const rt = live();
        if (rt && typeof rt.reloadCalibration === 'function') await Promise.resolve(rt.reloadCalibration(a.packageId, { userInitiated: true })).catch(() => null);
        setNote(r.account ? 'Jog calibration removed from your account and this device. The Factory values are used again.'
          : 'Jog calibration removed from this device. The Factory values are used again.');
        return;
      }
      case 'ctrl-restore-factory': {
        const a = c().active;
        if (!a || !askUser('Use the Vantz Tolve Factory Mapping again?\nYour saved mappings are kept — you can switch back to any of them from this screen.')) return;
        const w = workflows();
        const r = await Promise.resolve(w && typeof w.restoreFactory === 'function' ? w.restoreFactory(a.packageId) : live().restoreFactory(a.packageId)).catch((e) => ({ ok: false, reason: e && e.message }));
        if (r && r.applied) setNote('Using the Vantz Tolve Factory Mapping again. Your saved mappings are kept below.');
        else if (r && r.deferred) setNote('The Vantz Tolve Factory Mapping will be used when your decks stop. Your saved mappings are kept.');
        else alertText((r && (r.reason || r.error)) || 'Could not restore the Factory Mapping right now.');
        return;
      }
      case 'ctrl-check-updates': {
        const rt = live();
        setNote('Checking for controller updates…');
        try {
          const info = await rt.checkForUpdates();
          const pending = isObject(info) && Array.isArray(info.pending) ? info.pending : [];
          const a = c().active;
          const mine = a && pending.some((u) => u.packageId === a.packageId);
          const performing = typeof rt.isPerforming === 'function' && safe(() => rt.isPerforming(), false);
          const tail = !mine ? ' Updates apply the next time that controller connects.' : performing ? ' It is applied when your decks stop.' : ' Press Update Now to use it.';
          setNote(pending.length ? `${pending.length} controller update(s) ready.${tail}` : 'You have the latest Vantz Tolve controller mappings.');
        } catch (e) { setNote(`Could not check for controller updates right now (${cut((e && e.message) || e, 120)}). Your current mappings keep working.`); }
        return;
      }
      case 'ctrl-update-now': {
        const rt = live();
        const a = c().active;
        if (typeof rt.isPerforming === 'function' && safe(() => rt.isPerforming(), false)) {
          setNote('Your decks are playing or recording — the update waits until they stop. Vantz Tolve never swaps a mapping mid-performance.');
          return;
        }
        const r = await Promise.resolve(rt.updateNow(a && a.packageId)).catch((e) => ({ ok: false, reason: e && e.message }));
        const code = r && r.reason;
        if (r && r.applied) setNote('Updated. Your controller now uses the latest Vantz Tolve mapping.');
        else if (code === 'performing') setNote('Your decks are playing or recording — the update waits until they stop.');
        else if (code === 'no_update') setNote('There is no update waiting for this controller.');
        else if (code === 'not_active') setNote('Connect the controller first; the update is applied when it connects.');
        else setNote(`The update could not be applied (${(r && (r.error || r.reason)) || 'unknown'}). Your current mapping keeps working.`);
        return;
      }
      case 'ctrl-beta-submit': await submitBeta(); return;
      case 'ctrl-selftest': {
        const t = root.VantzControllerSelfTest;
        if (!t || typeof t.run !== 'function') return;
        setNote('Running Self-Test…');
        try {
          if (s && typeof s.activateVirtualProfile === 'function') s.activateVirtualProfile();
          const report = await t.run({ source: 'virtual' });
          const sum = selfTestCounts(report) || { passed: 0, failed: 0 };
          setNote(`Self-Test finished: ${sum.passed} passed, ${sum.failed} failed`);
        } catch (e) { failed(e, 'Self-Test failed'); }
        return;
      }
      case 'ctrl-learn-item': startLearn(el.getAttribute('data-key')); return;
      case 'ctrl-learn-cancel': { const l = learn(); if (l) safe(() => l.cancel()); ui.learnTarget = null; repaint(); return; }
      case 'ctrl-save-profile': await saveProfile(); return;
      case 'ctrl-save-mapping': await savePackageMapping(); return;
      case 'ctrl-export-json': exportProfile('json'); return;
      case 'ctrl-export-xml': exportProfile('xml'); return;
      case 'ctrl-trim-save': {
        const d = c().device;
        const st = store();
        const v = ui.trimPreview !== undefined ? ui.trimPreview : c().trim;
        const r = d && st ? safe(() => st.saveJogTimingTrim(d, v), null) : null;
        if (r && r.ok) { ui.trimPreview = undefined; setNote(`Jog Timing Trim saved for ${d.name}: ${trimText(r.trimMs)}.`); } else failed(r, 'Could not save jog timing');
        return;
      }
      case 'ctrl-trim-reset': {
        const d = c().device;
        const st = store();
        const r = d && st ? safe(() => st.saveJogTimingTrim(d, 0), null) : null;
        if (!r || !r.ok) { failed(r, 'Could not reset jog timing'); return; }
        ui.trimPreview = undefined;
        pushTrim(0);
        repaint();
        return;
      }
      case 'ctrl-copy-diag': {
        const text = diagnosticsFacts(c()).map(([k, v]) => k + ': ' + v).join('\n');
        if (!(await copyText(text))) alertText(text);
        return;
      }
      case 'ctrl-download-diag': { const st = store(); if (st) st.downloadJson(diagnosticReport(c()), 'vantz-controller-diagnostics.json'); return; }
      case 'ctrl-clear-cache': await clearCache(); return;
      case 'ctrl-capture-start': startCapture(); return;
      case 'ctrl-capture-stop': stopCapture(); repaint(); return;
      case 'ctrl-capture-clear': ui.capture.frames = []; ui.capture.t0 = undefined; repaint(); return;
      case 'ctrl-capture-bind': {
        const cx = c();
        if (!ui.capture.frames.length) { toolResult('bindResult', 'Nothing captured yet. Press Start Capture, work the jog wheel, then Stop.'); return; }
        if (!cx.profile) { toolResult('bindResult', 'No live profile. Connect the controller first.'); return; }
        const val = (n) => { const x = ui.el.querySelector(`[data-el="${n}"]`); return x ? x.value : ''; };
        const deck = Math.min(4, Math.max(1, Number(val('ctrl-bind-deck')) || 1));
        const r = bindCapture(ui.capture.frames, cx.profile, deck, val('ctrl-bind-ticks'));
        const saved = await runAndSave(r.profile);
        toolResult('bindResult', `Captured CCs: ${r.jogCcs.join(', ') || 'none'} · notes: ${r.touchNotes.join(', ') || 'none'} · added: ${r.added.join(', ') || 'nothing'}`
          + ` · already mapped: ${r.kept.join(', ') || 'none'} · ticks/rev: ${r.ticks || 'none'} · profile: ${idOf(r.profile)}${saved ? ' (saved)' : ''}`);
        return;
      }
      // Switched off for this session only: the row is put aside, never saved.
      case 'ctrl-jog-off': case 'ctrl-jog-on': {
        const m = mapper();
        const p = m && typeof m.getProfile === 'function' ? m.getProfile() : null;
        if (!p) return;
        const i = Number(el.getAttribute('data-index'));
        ui.asideRows = ui.asideRows || [];
        let rows = rowsOf(p).slice();
        if (act === 'ctrl-jog-off') {
          const jogs = rows.filter((r) => r.action === 'deck.jog' || r.control === 'jog');
          const row = jogs[i];
          if (!row) return;
          rows = rows.filter((r) => r !== row);
          ui.asideRows.push({ profileId: idOf(p), row });
        } else {
          const mine = ui.asideRows.filter((x) => x.profileId === idOf(p));
          const entry = mine[i];
          if (!entry) return;
          ui.asideRows = ui.asideRows.filter((x) => x !== entry);
          rows.push(entry.row);
        }
        safe(() => m.setProfile({ ...p, mappings: rows }));
        repaint();
        return;
      }
      case 'ctrl-apply-ticks': {
        const cx = c();
        const input = ui.el.querySelector('[data-el="ctrl-apply-ticks"]');
        if (!cx.profile) { toolResult('applyResult', 'No live profile. Connect the controller first.'); return; }
        const r = applyTicks(cx.profile, input ? input.value : '');
        if (!r.ok) { toolResult('applyResult', r.error); return; }
        const saved = await runAndSave(r.profile);
        toolResult('applyResult', `${r.ticks} ticks/rev applied to ${r.count} jog row(s) of ${idOf(r.profile)} (CC ${r.ccs.join(', ')})${saved ? ', saved as a user profile' : ''}.`);
        return;
      }
      case 'ctrl-load-builtin': {
        const input = ui.el.querySelector('[data-el="ctrl-apply-ticks"]');
        const ticks = Math.round(Number(input ? input.value : ''));
        const done = (text) => toolResult('applyResult', text);
        if (!(ticks > 0)) { done('Enter a positive ticks/rev value first.'); return; }
        const cx = c();
        const deviceName = cx.device ? cx.device.name : '';
        try {
          const list = await root.fetch('/api/controllers/profiles', { credentials: 'same-origin', headers: { Accept: 'application/json' } }).then((r) => r.json());
          const summaries = isObject(list) && Array.isArray(list.profiles) ? list.profiles : [];
          if (!summaries.length) { done('No built-in profiles returned by the server.'); return; }
          const hit = bestProfileMatch(deviceName, summaries);
          if (!hit) { done(`No built-in profile matches "${deviceName}".`); return; }
          const hitId = hit.id || hit.profileId;
          const body = await root.fetch('/api/controllers/profiles/' + encodeURIComponent(hitId), { credentials: 'same-origin', headers: { Accept: 'application/json' } }).then((r) => r.json());
          const full = isObject(body) && isObject(body.profile) ? body.profile : body;
          if (!rowsOf(full).length) { done(`Built-in profile "${hitId}" has no mappings.`); return; }
          const copy = calibratedCopy({ ...full, profileId: idOf(full) || hitId }, ticks);
          const saved = await runAndSave(copy.profile);
          done(`Matched ${hitId} · ${rowsOf(copy.profile).length} rows · jog CC ${copy.jogCcs.join(', ') || 'none'} · touch ${copy.touch.join(', ') || 'none'}`
            + ` · ticks on ${copy.got.join(', ') || 'none'} · active ${copy.profile.profileId}${saved ? ' (saved)' : ' (not saved)'}. Now touch the platter TOP and move it slowly.`);
        } catch (e) { done('Failed: ' + ((e && e.message) || e)); }
        return;
      }
      case 'ctrl-capture-copy': {
        const cx = c();
        const jogMappings = rowsOf(cx.profile).filter((r) => r.action === 'deck.jog' || r.action === 'deck.scratch');
        const doc = { capturedAt: new Date().toISOString(), device: cx.device ? cx.device.name : null, profileId: idOf(cx.profile) || null, jogMappings, frames: ui.capture.frames };
        const text = JSON.stringify(doc, null, 2);
        if (await copyText(text)) setNote(`${ui.capture.frames.length} frames · copied`);
        else { const st = store(); if (st) st.downloadText(text, 'vantz-jog-capture.json', 'application/json'); }
        return;
      }
      default:
    }
  }

  function pushTrim(v) {
    const api = root.VantzDeckActions;
    if (api && typeof api.setJogTimingTrimMs === 'function') safe(() => api.setJogTimingTrimMs(v));
  }
  function openVirtual() {
    const v = root.VantzVirtualController;
    if (v && typeof v.open === 'function') safe(() => v.open());
  }
  function openHelp(article) {
    const h = root.VantzHelpCenter;
    if (h && typeof h.open === 'function') safe(() => h.open(ui.studio || root.__vantzStudio, { article }));
  }
  function openCalibration(deck) {
    const cal = root.VantzJogCalibrationUI;
    if (!cal || typeof cal.open !== 'function') { setNote('Jog calibration is unavailable in this build.'); return; }
    const cx = context();
    const jog = runningJogRows()[0];
    const o = { deck: deck || (jog && jog.deck) || 1, deviceName: cx.device ? cx.device.name : null, profile: cx.profile };
    const rt = live();
    if (cx.active && rt && typeof rt.getPackage === 'function') {
      Promise.resolve(rt.getPackage(cx.active.packageId)).then((pkg) => {
        const def = pkg && pkg.definition;
        const usable = isObject(def) && Array.isArray(def.controls) ? def.controls.length > 0 : isObject(def) && isObject(def.controls) && Object.keys(def.controls).length > 0;
        const pkgId = cx.active.packageId;
        const onSaveOverride = async () => {
          const r = await Promise.resolve(rt.reloadCalibration(pkgId, { userInitiated: true })).catch(() => null);
          announce(r && r.applied ? 'Jog calibration saved and in use' : 'Jog calibration saved, but it does not match the active mapping');
          paintIf('connection');
        };
        safe(() => cal.open(usable ? { ...o, packageId: pkgId, definition: def, versions: cx.active.versions, onSaveOverride } : { ...o, onSave: saveCalibratedProfile }));
      }, () => safe(() => cal.open(o)));
      return;
    }
    try { cal.open({ ...o, onSave: saveCalibratedProfile }); } catch (e) { setNote((e && e.message) || 'Jog calibration is unavailable in this build.'); }
  }
  // Without a package the calibrated copy becomes a user profile and runs at once.
  async function saveCalibratedProfile(profile) {
    if (isObject(profile)) await runAndSave(profile);
    repaint();
  }
  // A changed profile runs at once, with the jog state started afresh, and
  // is kept as the user's; true when the save took. MIDI learn takes its rows
  // as its base, so a control learned later builds on this profile (its
  // calibration, the rows the tools added) instead of the rows from before.
  async function runAndSave(profile) {
    const m = mapper();
    if (m && typeof m.setProfile === 'function') safe(() => m.setProfile(profile));
    const api = root.VantzDeckActions;
    if (api && typeof api.resetJogState === 'function') safe(() => api.resetJogState());
    const l = learn();
    if (l && typeof l.setBaseMappings === 'function') safe(() => l.setBaseMappings(rowsOf(profile)));
    const st = store();
    if (!st) return false;
    try { await st.saveUserProfile(profile); return true; } catch (_) { return false; }
  }

  function onClick(e) {
    const el = e.target && e.target.closest ? e.target.closest('[data-act]') : null;
    if (!el || !ui.el || !ui.el.contains(el) || el.disabled) return;
    const act = el.getAttribute('data-act');
    if (!act.startsWith('ctrl-')) return;
    e.preventDefault();
    Promise.resolve().then(() => run(act, el)).catch((err) => alertText((err && err.message) || String(err)));
  }
  function onInput(e) {
    const t = e.target;
    if (!t || !t.getAttribute) return;
    if (t.getAttribute('data-el') === 'ctrl-trim') {
      const v = Math.round(Number(t.value) || 0);
      ui.trimPreview = v;
      pushTrim(v);
      const out = ui.el.querySelector('[data-el="ctrl-trim-value"]');
      if (out) out.textContent = trimText(v);
    } else if (/^ctrl-compat-/.test(t.getAttribute('data-el') || '')) compatChanged(t);
  }
  // Filters apply 180 ms after the last change, to the rows only.
  function compatChanged(t) {
    ui.compat = { ...(ui.compat || {}), [t.getAttribute('data-el').slice('ctrl-compat-'.length)]: t.value };
    if (ui.compatTimer) clearTimeout(ui.compatTimer);
    ui.compatTimer = setTimeout(() => {
      ui.compatTimer = null;
      const body = ui.el && ui.el.querySelector('[data-el="ctrl-compat-rows"]');
      if (body) body.innerHTML = compatBodyHtml(context());
    }, 180);
  }
  function onChange(e) {
    const t = e.target;
    if (!t || !t.getAttribute) return;
    const name = t.getAttribute('data-el');
    if (name === 'ctrl-tab-select') showTab(t.value);
    else if (name === 'ctrl-import') {
      const file = t.files && t.files[0];
      const st = store();
      if (!file || !st) return;
      st.importJsonFile(file).then(async (profile) => {
        const s = session();
        const d = s && safe(() => s.getActiveDevice(), null);
        if (d && typeof s.applyProfile === 'function') await s.applyProfile(profile, d, { matchedBy: 'user', remember: true });
        setNote('Imported ' + profileWord(profile));
      }, (err) => failed(err, 'Import failed'));
    }
  }

  // ---- the settings entry ------------------------------------------------------------------------

  function renderControllersPanel(host, opts) {
    if (!host || typeof host.querySelector !== 'function') return;
    const settings = host.getAttribute('data-el') === 'controllers-settings' || (host.classList && host.classList.contains('controllers-settings'));
    if (settings) {
      const s = session();
      const chip = s && typeof s.statusChipText === 'function' ? safe(() => s.statusChipText(), '') : '';
      const st = s && typeof s.getStatus === 'function' ? safe(() => s.getStatus(), {}) : {};
      host.innerHTML = '<p>Manage MIDI controllers, Virtual Controller, MIDI Learn, and Community Beta.</p>'
        + '<button type="button" data-act="open-controllers">Open DJ Controllers</button> '
        + `<span class="studio-ctrl-status" data-el="controller-status">${esc(chip || (st && st.label) || 'No Controller')}</span>`;
      return;
    }
    const tab = isObject(opts) && opts.tab ? opts.tab : ui.tab;
    try { host.innerHTML = tabHtml(tab, context()); } catch (_) { host.textContent = ''; }
  }
  function refreshControllersSettings() {
    const doc = root.document;
    if (!doc) return;
    for (const host of doc.querySelectorAll('[data-el="controllers-settings"], .controllers-settings')) renderControllersPanel(host);
  }

  // The studio's own method opens the panel, so what the desktop bridges
  // add to it is there however it opens.
  function openControllerPanel(opts) {
    const studio = root.__vantzStudio;
    if (studio && typeof studio.openControllerPanel === 'function') return studio.openControllerPanel(opts);
    return open(opts, null);
  }

  root.VantzControllersPanel = {
    TABS, LEARN_ACTIONS, open, close, isOpen: () => !!ui.el, showTab,
    browserWord, controllerWord, profileWord, selfTestWord, trimText, profileXml, captureFrame, startCapture, stopCapture, captureFrames: () => ui.capture.frames.slice(), bindCapture, jogBindings, applyTicks, bestProfileMatch, calibratedCopy, compatRows, compatFilter, betaProblems, guessBrowser, guessSystem, esc,
  };
  root.openControllerPanel = openControllerPanel;
  root.closeControllerPanel = close;
  root.renderControllersPanel = renderControllersPanel;
  root.refreshControllersSettings = refreshControllersSettings;
  root.openVirtualController = openVirtual;
})(typeof window !== 'undefined' ? window : globalThis);
