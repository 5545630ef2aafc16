// The studio's side of the second screen: while the screen page listens, the
// decks' state goes to it about 30 times a second over a BroadcastChannel,
// and each song's three-band waveform once (built here from the deck's
// decoded song in 6-ms slices, so a load never stalls a scratch). Keys
// pressed on the screen come back as the studio's own. Also the "Second
// monitor" settings group and Ctrl+Shift+D. Served only inside the desktop
// program.
(function (root) {
  'use strict';

  const CHANNEL = 'vantz-second-screen';
  const TICK_MS = 33;
  const LISTEN_MS = 5000;
  const SLICE_MS = 6;
  const PTS_PER_SEC = 100;
  const LOW_HZ = 250;
  const MID_HZ = 2500;
  const POLL_MS = 2000;
  const DECK_IDS = ['deck1', 'deck2', 'deck3', 'deck4'];
  const LETTERS = { deck1: 'A', deck2: 'B', deck3: 'C', deck4: 'D' };
  const COLOURS = { deck1: '#e07070', deck2: '#6eb5ff', deck3: '#f0a040', deck4: '#a8d08d' };

  const esc = VantzHtml.escape;
  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const numOr = (v, d) => (fin(v) ? v : d);
  const wallNow = () => (root.performance && fin(root.performance.timeOrigin) ? root.performance.timeOrigin + root.performance.now() : Date.now());
  const workNow = () => (root.performance ? root.performance.now() : Date.now());

  // ---- the state message -----------------------------------------------------------

  function xfWeight(x, assign) {
    if (assign === 'left') return Math.cos(Math.PI / 2 * x);
    if (assign === 'right') return Math.sin(Math.PI / 2 * x);
    return 1;
  }

  function hotCueSec(slot) {
    if (fin(slot)) return slot;
    if (slot && typeof slot === 'object') return fin(slot.sec) ? slot.sec : (fin(slot.positionSec) ? slot.positionSec : null);
    return null;
  }

  function call(obj, name, fallback) {
    if (obj && typeof obj[name] === 'function') { try { return obj[name](); } catch (_) { return fallback; } }
    return fallback;
  }

  function deckRecord(d, id, x, colour) {
    const t = d && d.transport;
    if (!d) {
      return { id, letter: LETTERS[id], color: colour, loaded: false, trackId: null, title: '', artist: '', duration: 0, pos: 0, rate: 1, playing: false,
        bpm: null, baseBpm: null, firstBeat: 0, pitch: 0, key: null, sync: false, master: false, keyLock: false, loop: null, cue: null,
        hotCues: null, fader: 1, xf: xfWeight(x, null), level: 0 };
    }
    const pos = typeof d.positionSec === 'function' ? call(d, 'positionSec', d.offsetSec) : d.offsetSec;
    const rawRate = typeof d.currentRate === 'function' ? call(d, 'currentRate', d.rate) : (d.rate === undefined ? 1 : d.rate);
    const bpm = t && typeof t.effectiveBpm === 'function' ? call(t, 'effectiveBpm', null) : d.bpm;
    const base = t && fin(t.baseBpm) ? t.baseBpm : d.bpm;
    const firstBeat = t && fin(t.firstBeatSeconds) ? t.firstBeatSeconds : numOr(d.firstBeatSeconds, 0);
    return {
      id, letter: LETTERS[id], color: colour, loaded: !!d.loaded, trackId: d.trackId == null ? null : d.trackId,
      title: d.title || '', artist: d.artist || '', duration: numOr(d.durationSec, 0), pos: numOr(pos, 0), rate: numOr(rawRate, 0),
      playing: !!d.playing, bpm: fin(bpm) ? bpm : null, baseBpm: fin(base) ? base : null, firstBeat: numOr(firstBeat, 0),
      pitch: numOr(d.pitchPercent, 0), key: d.musicalKey || null, sync: !!d.sync, master: !!d.isMaster, keyLock: !!d.keyLock,
      loop: d.loopActive && fin(d.loopInSec) ? { in: d.loopInSec, out: numOr(d.loopOutSec, null) } : null,
      cue: fin(d.cuePointSec) ? d.cuePointSec : null,
      hotCues: Array.isArray(d.hotCues) ? d.hotCues.map(hotCueSec) : null,
      fader: numOr(d.volume, 1), xf: xfWeight(x, d.crossfaderAssign), level: numOr(call(d, 'channelLevel', 0), 0),
    };
  }

  function snapshotOf(studio, colours, t) {
    const engine = studio && studio.engine;
    if (!engine) return null;
    const ids = Array.isArray(studio.visible) && studio.visible.length ? studio.visible : DECK_IDS.slice(0, 2);
    const x = numOr(engine.crossfader, 0.5);
    const deckOf = (id) => (typeof engine.deck === 'function' ? engine.deck(id) : (engine.decks && engine.decks.get ? engine.decks.get(id) : null));
    const lr = call(engine, 'masterPeaksLR', null);
    return {
      type: 'state', t, decks: ids.map((id) => deckRecord(deckOf(id), id, x, colours[id] || COLOURS[id])),
      crossfader: x, master: [numOr(lr && lr.l, 0), numOr(lr && lr.r, 0)], masterVolume: numOr(engine.masterVolume, 1),
    };
  }

  // ---- waveforms -------------------------------------------------------------------------

  // Three bands per point from the first channel: two one-pole low-passes
  // in series at 250 Hz and at 2.5 kHz. The work runs in plain loops over a
  // range of points (`f` carries the filters between ranges).
  function bandPoints(samples, block, from, to, f, out) {
    const { aLow, aMid } = f;
    let { l1, l2, m1, m2 } = f;
    const n = samples.length;
    for (let p = from; p < to; p++) {
      let pl = 0, pm = 0, ph = 0;
      for (let i = p * block, end = Math.min(n, i + block); i < end; i++) {
        const s = samples[i];
        l1 += aLow * (s - l1); l2 += aLow * (l1 - l2);
        m1 += aMid * (s - m1); m2 += aMid * (m1 - m2);
        const lo = Math.abs(l2), mi = Math.abs(m2 - l2), hi = Math.abs(s - m2);
        if (lo > pl) pl = lo;
        if (mi > pm) pm = mi;
        if (hi > ph) ph = hi;
      }
      out.low[p] = Math.min(255, Math.round(pl * 255));
      out.mid[p] = Math.min(255, Math.round(pm * 255));
      out.high[p] = Math.min(255, Math.round(ph * 255));
    }
    f.l1 = l1; f.l2 = l2; f.m1 = m1; f.m2 = m2;
  }

  // Yields after every 6 ms of work and stops (null) once `wanted` says the
  // song is gone.
  async function buildWave(samples, rate, opts) {
    const o = opts || {};
    const clock = o.now || workNow;
    const pause = o.pause || (() => new Promise((r) => root.setTimeout(r, 0)));
    const wanted = o.wanted || (() => true);
    const block = Math.max(1, Math.round(rate / PTS_PER_SEC));
    const points = Math.ceil(samples.length / block);
    const out = { low: new Uint8Array(points), mid: new Uint8Array(points), high: new Uint8Array(points) };
    const f = { aLow: 1 - Math.exp(-2 * Math.PI * LOW_HZ / rate), aMid: 1 - Math.exp(-2 * Math.PI * MID_HZ / rate), l1: 0, l2: 0, m1: 0, m2: 0 };
    const STEP = 64;
    let sliceFrom = clock();
    for (let p = 0; p < points; p += STEP) {
      bandPoints(samples, block, p, Math.min(points, p + STEP), f, out);
      if (p + STEP < points && clock() - sliceFrom >= SLICE_MS) {
        await pause();
        if (!wanted()) return null;
        sliceFrom = clock();
      }
    }
    if (!wanted()) return null;
    return { ptsPerSec: rate / block, low: out.low, mid: out.mid, high: out.high };
  }

  function otherMonitors(st) { return (st && Array.isArray(st.monitors) ? st.monitors : []).filter((m) => m && !m.studio); }

  // ---- settings cards ---------------------------------------------------------------------------

  const NOTE = 'The decks large on another monitor: scrolling waveforms lined up for beatmatching, time left, BPM, key and pitch, or '
    + '<b>Now playing</b> for the room or a stream. Keys pressed on it still work the decks. Shortcut: Ctrl+Shift+D.';

  function screenCardHtml(st, busy, error) {
    if (!st) return '<h3>Second screen</h3><p class="vtd-note">Checking monitors…</p>';
    const dis = busy ? ' disabled' : '';
    const all = Array.isArray(st.monitors) ? st.monitors : [];
    const others = otherMonitors(st);
    const on = all.find((m) => st.open && m.id === st.on);
    const badge = on ? `On monitor ${on.number} (${on.width}×${on.height})` : (st.open ? 'Open in a window' : 'Closed');
    const cfg = st.config || {};
    const chosen = on ? on.id : cfg.monitor;
    const mode = cfg.mode === 'nowplaying' ? 'nowplaying' : 'decks';
    let monitor;
    if (others.length) {
      const opts = others.map((m) => `<option value="${esc(m.id)}"${m.id === chosen ? ' selected' : ''}>Monitor ${esc(m.number)}: ${esc(m.width)}×${esc(m.height)}${m.primary ? ' (main display)' : ''}</option>`).join('');
      monitor = `<label>Monitor <select data-vtd-screen-act="monitor"${dis}>${opts}</select></label>`;
    } else {
      monitor = `<p class="vtd-note">Monitor: ${all.length} connected: the studio is on it. Connect another, or try it in a window.</p>`;
    }
    const modeBtn = (m, label, sub) => `<button type="button" data-vtd-screen-act="mode" data-mode="${m}" aria-pressed="${mode === m}"${dis}>${label} <small>${sub}</small></button>`;
    const buttons = [];
    if (others.length) buttons.push(`<button type="button" data-vtd-screen-act="open"${dis}>${on ? 'Move to this monitor' : 'Open on the second monitor'}</button>`);
    buttons.push(`<button type="button" data-vtd-screen-act="window"${dis}>Open in a window</button>`);
    if (st.open) buttons.push(`<button type="button" data-vtd-screen-act="close"${dis}>Close it</button>`);
    return `<h3>Deck view screen <span class="vtd-badge">${esc(badge)}</span></h3><p class="vtd-note">${NOTE}</p>`
      + (st.unplugged ? '<p class="vtd-warn">The second screen closed because its monitor was disconnected.</p>' : '')
      + (error ? `<p class="vtd-warn">${esc(error)}</p>` : '')
      + monitor
      + `<div class="vtd-row">Show ${modeBtn('decks', 'Deck view', 'for the DJ')} ${modeBtn('nowplaying', 'Now playing', 'for the room or a stream')}</div>`
      + `<label class="settings-switch"><input type="checkbox" data-vtd-screen-act="auto"${cfg.autoOpen ? ' checked' : ''}${dis}><span>Open it automatically when a second monitor is connected</span></label>`
      + `<div class="vtd-row">${buttons.join(' ')}</div>`;
  }

  function libwinCardHtml(undocked) {
    return `<h3>Music library window <span class="vtd-badge">${undocked ? 'Undocked' : 'In the studio'}</span></h3>`
      + '<p class="vtd-note">Put the whole library (folders, crates, playlists, search) in a window of its own and drag it to your other monitor; '
      + 'the decks stay here. Its place is remembered. Shortcut: Ctrl+Shift+L.</p>'
      + `<div class="vtd-row"><button type="button" data-vtd-libwin="toggle">${undocked ? 'Dock Music Library' : 'Undock Music Library'}</button>`
      + (undocked ? ' <button type="button" data-vtd-libwin="show">Show library</button>' : '') + '</div>';
  }

  const rules = { deckRecord, snapshotOf, buildWave, xfWeight, screenCardHtml, TICK_MS, LISTEN_MS };
  if (!root.chrome || !root.chrome.webview || !root.document) { root.VantzDesktopScreen = { rules }; return; }

  const B = root.VantzDesktopBridge;
  const doc = root.document;
  const page = { status: null, busy: false, error: '', lastSeen: -Infinity, waves: {}, building: {}, sent: {} };
  const channel = typeof root.BroadcastChannel === 'function' ? new root.BroadcastChannel(CHANNEL) : null;
  const post = (msg) => { try { if (channel) channel.postMessage(msg); } catch (_) { /* closing */ } };
  const listening = () => wallNow() - page.lastSeen < LISTEN_MS;

  let colours = { ...COLOURS };
  let coloursAt = -Infinity;
  function deckColours() {
    const t = workNow();
    if (t - coloursAt < 1000) return colours;
    coloursAt = t;
    const css = root.getComputedStyle ? root.getComputedStyle(doc.documentElement) : null;
    const next = {};
    for (const id of DECK_IDS) {
      const v = css ? String(css.getPropertyValue('--' + id) || '').trim() : '';
      next[id] = v || COLOURS[id];
    }
    colours = next;
    return colours;
  }

  function snapshot() { return snapshotOf(B.studio(), deckColours(), wallNow()); }

  function engineDeck(id) {
    const s = B.studio();
    const e = s && s.engine;
    return e && typeof e.deck === 'function' ? e.deck(id) : null;
  }

  function ensureWave(id) {
    const d = engineDeck(id);
    const buf = d && d.buffer;
    if (!d || !d.loaded || d.trackId == null || !buf || typeof buf.getChannelData !== 'function') return;
    const trackId = d.trackId;
    if ((page.waves[id] && page.waves[id].trackId === trackId) || page.building[id] === trackId) return;
    page.building[id] = trackId;
    const still = () => { const now = engineDeck(id); return !!now && now.trackId === trackId; };
    buildWave(buf.getChannelData(0), buf.sampleRate, { wanted: still }).then((w) => {
      if (page.building[id] === trackId) delete page.building[id];
      if (!w || !still()) return;
      page.waves[id] = { trackId, ...w };
      sendWave(id);
    }, (e) => {
      if (page.building[id] === trackId) delete page.building[id];
      console.warn('[vantz] second-screen waveform', e);
    });
  }

  function sendWave(id) {
    const w = page.waves[id];
    if (!w || !listening()) return;
    post({ type: 'wave', deck: id, trackId: w.trackId, ptsPerSec: w.ptsPerSec, low: w.low, mid: w.mid, high: w.high });
    page.sent[id] = w.trackId;
  }

  function tick() {
    if (!listening()) return;
    const msg = snapshot();
    if (!msg) return;
    post(msg);
    for (const deck of msg.decks) {
      ensureWave(deck.id);
      const w = page.waves[deck.id];
      if (w && w.trackId === deck.trackId && page.sent[deck.id] !== w.trackId) sendWave(deck.id);
    }
  }

  function replayKey(m) {
    const type = m.event === 'keyup' ? 'keyup' : 'keydown';
    doc.dispatchEvent(new root.KeyboardEvent(type, { key: String(m.key || ''), code: String(m.code || ''), location: numOr(m.location, 0),
      repeat: !!m.repeat, ctrlKey: !!m.ctrlKey, shiftKey: !!m.shiftKey, altKey: !!m.altKey, metaKey: !!m.metaKey, bubbles: true, cancelable: true }));
  }

  function onMessage(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'hello' || m.type === 'alive') {
      const t = wallNow();
      // A fresh screen has none of the waveforms.
      if (m.type === 'hello' || t - page.lastSeen > LISTEN_MS) page.sent = {};
      page.lastSeen = t;
    } else if (m.type === 'key') replayKey(m);
  }

  // ---- native routes -----------------------------------------------------------------------

  const req = (p, body) => B.requestJson('/__desktop/screen' + p, body === undefined ? undefined : { method: 'POST', body },
    (st) => 'HTTP ' + st);

  async function act(p, body) {
    page.busy = true;
    page.error = '';
    renderCards();
    try {
      page.status = await req(p, body);
    } catch (e) {
      page.error = e && e.message ? e.message : String(e);
      page.status = await req('').catch(() => page.status);
    } finally {
      page.busy = false;
      renderCards();
    }
    return page.status;
  }

  const open = (options) => act('/open', options || {});
  const close = () => act('/close', {});
  async function refresh() {
    const st = await req('').catch(() => null);
    if (!st) return false;
    const changed = JSON.stringify(st) !== JSON.stringify(page.status);
    page.status = st;
    return changed;
  }

  const onMonitor = (st) => !!(st && st.open && st.on != null && st.on !== '');

  function toggleScreen() {
    const st = page.status;
    if (st && st.open) return close();
    return otherMonitors(st).length ? open({}) : open({ windowed: true });
  }

  const libUndocked = () => !!(root.VantzDesktopLibraryWindow && root.VantzDesktopLibraryWindow.isUndocked());

  function renderCards() {
    const active = doc.activeElement;
    for (const card of doc.querySelectorAll('[data-vtd-screen]')) {
      if (active && active.tagName === 'SELECT' && card.contains(active)) continue;
      card.innerHTML = screenCardHtml(page.status, page.busy, page.error);
    }
    renderLibwinCards();
  }
  function renderLibwinCards() {
    for (const card of doc.querySelectorAll('[data-vtd-libwin-card]')) card.innerHTML = libwinCardHtml(libUndocked());
  }

  function groupHtml() {
    return '<section class="settings-group" data-group="second-monitor" id="settings-second-monitor"><h2>Second monitor</h2>' + cardsHtml() + '</section>';
  }
  function cardsHtml() {
    return `<section class="settings-card vtd-screen-card" data-vtd-screen>${screenCardHtml(page.status, page.busy, page.error)}</section>`
      + `<section class="settings-card vtd-libwin-card" data-vtd-libwin-card>${libwinCardHtml(libUndocked())}</section>`;
  }

  function onCardClick(e) {
    const el = e.target && e.target.closest ? e.target.closest('[data-vtd-screen-act]') : null;
    if (!el || el.tagName === 'SELECT' || el.type === 'checkbox') return;
    const what = el.getAttribute('data-vtd-screen-act');
    const card = el.closest('[data-vtd-screen]');
    const sel = card && card.querySelector('select[data-vtd-screen-act="monitor"]');
    if (what === 'open') open(sel && sel.value ? { monitor: sel.value } : {});
    else if (what === 'window') open({ windowed: true });
    else if (what === 'close') close();
    else if (what === 'mode') act('/config', { mode: el.getAttribute('data-mode') });
  }
  function onCardChange(e) {
    const el = e.target;
    const what = el && el.getAttribute && el.getAttribute('data-vtd-screen-act');
    if (what === 'auto') act('/config', { autoOpen: !!el.checked });
    else if (what === 'monitor' && onMonitor(page.status)) { el.blur(); open({ monitor: el.value }); }
  }

  const GROUP = { id: 'second-monitor', title: 'Second monitor' };
  function addGroup(s) {
    if (s && Array.isArray(s._settingsExtraGroups) && !s._settingsExtraGroups.some((g) => g && g.id === GROUP.id)) s._settingsExtraGroups.push({ ...GROUP });
  }
  function installSettings() {
    const C = root.VantzStudioController;
    if (!C) return false;
    B.wrapOnce(C.prototype, '_settingsExtraGroupsHtml', (orig) => function () {
      addGroup(this);
      return (orig.call(this) || '') + groupHtml();
    });
    return true;
  }

  function start() {
    if (channel) channel.onmessage = (e) => onMessage(e.data);
    root.setInterval(tick, TICK_MS);
    const waitStudio = root.setInterval(() => {
      if (installSettings() && B.studio()) { addGroup(B.studio()); root.clearInterval(waitStudio); }
    }, 200);
    installSettings();
    doc.addEventListener('click', onCardClick);
    doc.addEventListener('change', onCardChange);
    doc.addEventListener('vtd:libwin-state', renderLibwinCards);
    doc.addEventListener('keydown', (e) => {
      if (e.ctrlKey && e.shiftKey && !e.altKey && String(e.key).toLowerCase() === 'd' && !e.repeat) {
        e.preventDefault();
        e.stopPropagation();
        toggleScreen();
      }
    }, true);
    const mo = new root.MutationObserver((records) => {
      const added = records.some((r) => Array.from(r.addedNodes).some((n) => n.nodeType === 1
        && (n.matches('[data-vtd-screen],[data-vtd-libwin-card]') || n.querySelector('[data-vtd-screen],[data-vtd-libwin-card]'))));
      if (!added) return;
      renderCards();
      refresh().then(renderCards);
    });
    mo.observe(doc.documentElement, { childList: true, subtree: true });
    root.setInterval(() => {
      if (page.busy) return;
      const shown = Array.from(doc.querySelectorAll('[data-vtd-screen]')).some((c) => c.getClientRects().length > 0);
      if (shown) refresh().then((changed) => { if (changed) renderCards(); });
    }, POLL_MS);
    refresh().then(renderCards);
  }

  root.VantzDesktopScreen = { open, close, status: () => page.status, snapshot, listening, rules };
  start();
})(typeof window !== 'undefined' ? window : globalThis);
