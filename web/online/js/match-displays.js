// The beat-matching tools above the decks: a tempo strip (the same 8 s of
// what is heard on two lanes, so matched tempos draw parallel grids), a beat
// strip (each deck's transients over 6 s), their read-outs, and the live
// sync diagnostics. The master and the follower are chosen among the
// visible loaded decks; the read-outs are pure functions of the snapshots.
(function (root) {
  'use strict';

  const GOLD = 'rgba(232,168,56,0.75)';
  const CYAN = 'rgba(90,200,255,0.7)';
  const TEMPO_SPAN_SEC = 8;
  const BEAT_SPAN_SEC = 6;

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const Wave = () => root.VantzDeckWaveform;
  const deckNumber = (id) => String(id || '').replace(/\D/g, '');
  const labelOf = (id) => 'D' + deckNumber(id);

  // The tempo a deck plays at (effective BPM), or its own, or null.
  function tempoOf(s) {
    if (!s) return null;
    if (s.effectiveBpm > 0) return s.effectiveBpm;
    return s.bpm > 0 ? s.bpm : null;
  }

  // {master, follower} deck ids among the visible loaded decks, or null.
  function chooseMatchDecks(visible, decks) {
    const loaded = (visible || []).filter((id) => decks[id] && decks[id].loaded);
    if (loaded.length < 2) return null;
    const master = loaded.find((id) => decks[id].isMaster) || loaded[0];
    const others = loaded.filter((id) => id !== master);
    const follower = others.find((id) => decks[id].sync) || others[0];
    return { master, follower };
  }

  function tempoReadout(m, f) {
    const a = tempoOf(m); const b = tempoOf(f);
    if (!a || !b) return 'Tempo —';
    if (Math.abs(a - b) / Math.max(a, b) < 0.005) return 'Tempo MATCHED · ' + a.toFixed(1);
    return 'Tempo Δ ' + Math.abs(a - b).toFixed(1) + ' BPM';
  }

  // The follower's phase error in milliseconds, signed (late is positive).
  function phaseErrorMs(f) {
    const bpm = tempoOf(f);
    if (!f || !finite(f.syncPhaseError) || !bpm) return null;
    return f.syncPhaseError * 60 / bpm * 1000;
  }

  function beatsReadout(m, f) {
    if (!m || !f) return 'Beats —';
    const ms = phaseErrorMs(f);
    if (ms === null) return f.sync ? 'Beats syncing…' : 'Beats — press Beat Sync';
    if (Math.abs(ms) < 12) return 'Beats LOCKED';
    return 'Beats ' + Math.round(Math.abs(ms)) + 'ms';
  }

  function rolesReadout(pair, f) {
    if (!pair) return 'Master — · — · —';
    return 'Master ' + labelOf(pair.master) + ' · ' + labelOf(pair.follower) + ' · ' + (f ? (f.sync ? 'Sync ON' : 'Sync off') : '—');
  }

  // The sync diagnostics: hidden unless a loaded deck other than the master syncs.
  function syncDiagnostics(snap, ids) {
    const decks = (snap && snap.decks) || {};
    const list = (ids || Object.keys(decks)).filter((id) => decks[id] && decks[id].loaded);
    const master = list.find((id) => decks[id].isMaster) || null;
    const followers = list.filter((id) => id !== master && decks[id].sync);
    if (!followers.length) return { visible: false, heading: '', rows: [] };
    const flux = snap.masterAnalytics && finite(snap.masterAnalytics.flux) ? snap.masterAnalytics.flux.toFixed(2) : '—';
    const rows = followers.map((id) => {
      const s = decks[id];
      const ms = phaseErrorMs(s);
      let phase = 'idle'; let cls = 'idle';
      if (ms !== null) {
        if (Math.abs(ms) < 4) { phase = 'locked'; cls = 'locked'; } else {
          phase = Math.round(Math.abs(ms)) + 'ms ' + (ms > 0 ? 'late' : 'early');
          cls = Math.abs(ms) < 20 ? 'near' : 'off';
        }
      }
      const trim = finite(s.syncPhaseTrim) ? (s.syncPhaseTrim * 100).toFixed(2) : '0.00';
      return { deck: labelOf(id), phase, cls, trim };
    });
    return { visible: true, heading: 'Sync Diagnostics', flux: 'flux ' + flux + (master ? ' · master ' + labelOf(master) : ''), rows };
  }

  // ---- drawing --------------------------------------------------------------

  // The canvas at its CSS size and the device's pixel ratio, cleared; null
  // for a strip that is not shown (its tools collapsed), which is not drawn.
  function sized(canvas, defaults) {
    const dpr = Math.max(1, root.devicePixelRatio || 1);
    const size = Wave().canvasSize(canvas);
    if (canvas.isConnected && !size[0] && !size[1]) return null;
    const w = size[0] || defaults[0];
    const h = size[1] || defaults[1];
    if (canvas.width !== Math.round(w * dpr)) canvas.width = Math.round(w * dpr);
    if (canvas.height !== Math.round(h * dpr)) canvas.height = Math.round(h * dpr);
    const g = canvas.getContext('2d');
    if (!g) return null;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    g.fillStyle = '#080706';
    g.fillRect(0, 0, w, h);
    return { g, w, h };
  }

  // A lane's wave: the deck's peaks between two song times, one bar per `step` px.
  function laneWave(g, s, from, to, x0, width, y0, height, colour, step) {
    const peaks = s.peaks;
    const dur = s.durationSec;
    if (!peaks || !peaks.length || !(dur > 0)) return;
    g.fillStyle = colour;
    const n = peaks.length;
    for (let x = 0; x < width; x += step) {
      const t = from + (to - from) * (x + step / 2) / width;
      if (t < 0 || t > dur) continue;
      const p = Math.min(1, Math.abs(peaks[Math.min(n - 1, Math.floor(t / dur * n))] || 0));
      const a = p * height * 0.45;
      g.fillRect(x0 + x, y0 + height / 2 - a, Math.max(1, step - 0.5), 2 * a);
    }
  }

  // One deck's beat (and, when known, bar) lines across a lane; `heard`
  // maps a song time to a pixel.
  function laneGrid(g, s, from, to, y0, height, heard, colour, width, bars) {
    const W = Wave();
    const known = W.barGrid(s).known;
    W.forEachGridLine(s, Math.max(0, Math.min(from, to)), Math.max(from, to), 512, (t, count, isBar) => {
      const x = heard(t);
      const bar = bars && known && isBar;
      g.fillStyle = bar ? 'rgba(255,214,140,0.95)' : colour;
      const lw = bar ? 3 : width;
      g.fillRect(x - lw / 2, y0, lw, height);
    });
  }

  // Two lanes of the same 8 s heard, centred on each deck's playhead.
  function drawTempoMatch(canvas, m, f) {
    const c = sized(canvas, [600, 72]);
    if (!c || !m || !f) return;
    const { g, w, h } = c;
    const lane = h / 2;
    const rate = (s) => { const r = s.bpm > 0 && s.effectiveBpm > 0 ? s.effectiveBpm / s.bpm : 1; return r > 0 ? r : 1; };
    const rm = rate(m); const rf = rate(f);
    const half = TEMPO_SPAN_SEC / 2;
    const xOfHeard = (tau) => (tau + half) / TEMPO_SPAN_SEC * w;
    const pm = m.positionSec || 0; const pf = f.positionSec || 0;
    laneWave(g, m, pm - half * rm, pm + half * rm, 0, w, 0, lane, GOLD, 2);
    laneGrid(g, m, pm - half * rm, pm + half * rm, 0, lane, (t) => xOfHeard((t - pm) / rm), 'rgba(232,168,56,0.9)', 1.35, true);
    laneWave(g, f, pf - half * rf, pf + half * rf, 0, w, lane, lane, CYAN, 2);
    laneGrid(g, m, pm - half * rm, pm + half * rm, lane, lane, (t) => xOfHeard((t - pm) / rm), 'rgba(232,168,56,0.3)', 1, false);
    laneGrid(g, f, pf - half * rf, pf + half * rf, lane, lane, (t) => xOfHeard((t - pf) / rf), 'rgba(90,200,255,0.95)', 1.35, true);
    g.fillStyle = 'rgba(255,255,255,0.25)';
    g.fillRect(0, lane - 0.5, w, 1);
    g.fillStyle = '#fff6e6';
    g.fillRect(w / 2 - 0.75, 0, 1.5, h);
  }

  // Each deck's transients over 6 s from 3 s before its playhead.
  function drawBeatMatch(canvas, m, f, live) {
    const c = sized(canvas, [600, 56]);
    if (!c || !m || !f) return;
    const { g, w, h } = c;
    const lane = h / 2;
    const W = Wave();
    [[m, live.master, GOLD, '#e8a838', 0], [f, live.follower, CYAN, '#5ac8ff', lane]].forEach(([s, d, wave, bar, y0]) => {
      const pos = s.positionSec || 0;
      const start = Math.max(0, pos - BEAT_SPAN_SEC / 2);
      const xOf = (t) => (t - start) / BEAT_SPAN_SEC * w;
      laneWave(g, s, start, start + BEAT_SPAN_SEC, 0, w, y0, lane, 'rgba(255,255,255,0.12)', 2);
      const tr = (d && Array.isArray(d.transients) && d.transients) || s.transients || [];
      g.fillStyle = bar;
      for (let i = W.firstAtOrAfter(tr, start); i < tr.length && tr[i] <= start + BEAT_SPAN_SEC; i++) g.fillRect(xOf(tr[i]) - 1, y0 + 2, 2, lane - 4);
      g.fillStyle = 'rgba(255,246,230,0.8)';
      g.fillRect(xOf(pos) - 0.5, y0, 1, lane);
    });
    g.fillStyle = 'rgba(255,255,255,0.25)';
    g.fillRect(0, lane - 0.5, w, 1);
  }

  // ---- the studio's beat tools ---------------------------------------------------

  function markup() {
    return `<section class="studio-beat-tools" data-el="beat-tools">
  <div class="beat-tools-head">
    <span data-el="match-roles">Master — · — · —</span>
    <span data-el="match-tempo">Tempo —</span>
    <span data-el="match-beats">Beats —</span>
    <button type="button" data-act="toggle-tempo-match" data-el="toggle-tempo-match">Tempo strip</button>
    <button type="button" data-act="toggle-beat-match" data-el="toggle-beat-match">Beat strip</button>
  </div>
  <canvas class="beat-tools-strip" data-el="tempo-match" width="600" height="72"></canvas>
  <canvas class="beat-tools-strip beat-tools-strip--beats" data-el="beat-match" width="600" height="56"></canvas>
  <div class="sync-diag" data-el="sync-diag" hidden></div>
</section>`;
  }

  const set = (el, text) => { if (el && el.textContent !== text) el.textContent = text; };
  const show = (el, on) => { if (el && el.hidden !== !on) el.hidden = !on; };

  function render(studio, snap) {
    const host = studio.root && studio.root.querySelector('[data-el="beat-tools"]');
    if (!host || !snap) return;
    const q = (sel) => host.querySelector(sel);
    const decks = snap.decks || {};
    const tempoOn = studio.showTempoMatch !== false;
    const beatOn = studio.showBeatMatch !== false;
    const pair = tempoOn || beatOn ? chooseMatchDecks(studio.visible, decks) : null;
    const m = pair ? decks[pair.master] : null;
    const f = pair ? decks[pair.follower] : null;
    set(q('[data-el="match-roles"]'), rolesReadout(pair, f));
    set(q('[data-el="match-tempo"]'), tempoReadout(m, f));
    set(q('[data-el="match-beats"]'), beatsReadout(m, f));
    for (const [sel, on] of [['[data-el="toggle-tempo-match"]', tempoOn], ['[data-el="toggle-beat-match"]', beatOn]]) {
      const b = q(sel);
      if (b && b.classList.contains('is-on') !== on) b.classList.toggle('is-on', on);
    }
    const tempo = q('[data-el="tempo-match"]');
    const beats = q('[data-el="beat-match"]');
    show(tempo, tempoOn);
    show(beats, beatOn);
    const engine = studio.engine;
    const live = (id) => (id && engine && typeof engine.deck === 'function' ? engine.deck(id) : null);
    const liveM = pair ? live(pair.master) : null;
    const liveF = pair ? live(pair.follower) : null;
    // Tempos and transients come from the decks themselves, not the snapshot's thinned copy.
    const withLive = (s, d) => (s && d && d.transport && typeof d.transport.effectiveBpm === 'function' ? { ...s, effectiveBpm: d.transport.effectiveBpm() || s.effectiveBpm } : s);
    if (tempoOn && tempo) drawTempoMatch(tempo, withLive(m, liveM), withLive(f, liveF));
    if (beatOn && beats) drawBeatMatch(beats, m, f, { master: liveM, follower: liveF });
    const diag = syncDiagnostics(snap, studio.visible);
    const panel = q('[data-el="sync-diag"]');
    show(panel, diag.visible);
    if (panel && !diag.visible && panel.__vantzHtml) { panel.__vantzHtml = ''; panel.innerHTML = ''; }
    if (panel && diag.visible) {
      const esc = VantzHtml.escape;
      const html = `<h3>${esc(diag.heading)} <small>${esc(diag.flux)}</small></h3>` + diag.rows.map((r) =>
        `<p class="sync-diag-row is-${r.cls}"><b>${esc(r.deck)}</b> <span>${esc(r.phase)}</span> <span>trim ${esc(r.trim)}%</span></p>`).join('');
      if (panel.__vantzHtml !== html) { panel.__vantzHtml = html; panel.innerHTML = html; }
    }
  }

  // The two display switches; answers whether the action was one of them.
  function run(studio, act) {
    if (act === 'toggle-tempo-match') {
      studio.showTempoMatch = studio.showTempoMatch === false;
      studio.statusMsg = studio.showTempoMatch ? 'Tempo Matching Display on — parallel grids = tempo matched' : 'Tempo Matching Display hidden';
    } else if (act === 'toggle-beat-match') {
      studio.showBeatMatch = studio.showBeatMatch === false;
      studio.statusMsg = studio.showBeatMatch ? 'Beat Matching Display on' : 'Beat Matching Display hidden';
    } else return false;
    if (typeof studio.persistUiSettingsNow === 'function') studio.persistUiSettingsNow();
    return true;
  }

  root.VantzMatchDisplays = Object.freeze({
    chooseMatchDecks, tempoReadout, beatsReadout, rolesReadout, phaseErrorMs, syncDiagnostics, drawTempoMatch, drawBeatMatch, markup, render, run,
  });
})(typeof window !== 'undefined' ? window : globalThis);
