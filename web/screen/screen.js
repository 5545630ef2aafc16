// The second screen: the decks in large type on another monitor, fed by the
// studio over a BroadcastChannel. It controls nothing; keys pressed here go
// back to the studio, which replays them as its own.
(function (root) {
  'use strict';

  const CHANNEL = 'vantz-second-screen';
  const FRESH_MS = 3000;
  const ALIVE_MS = 1000;
  const IDLE_MS = 2500;
  // How far a playing deck is carried forward from an old state.
  const MAX_AHEAD_S = 0.25;
  const VIEW_S = 8;
  const BG = '#0b0a09';
  const PANEL = '#14130f';

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const pad2 = (n) => (n < 10 ? '0' : '') + n;

  // "--:--" for anything not a number; "3:07", or "3:07.4" with tenths.
  function fmtTime(sec, tenths) {
    if (!fin(sec)) return '--:--';
    const s = Math.max(0, sec);
    if (tenths) {
      const t = Math.floor(s * 10 + 1e-6);
      const m = Math.floor(t / 600);
      const r = t - m * 600;
      return m + ':' + pad2(Math.floor(r / 10)) + '.' + (r % 10);
    }
    const whole = Math.floor(s + 1e-6);
    return Math.floor(whole / 60) + ':' + pad2(whole % 60);
  }

  // Where the deck is now: carried forward at most a quarter second.
  function livePos(deck, stateT, now) {
    if (!deck || !deck.loaded) return 0;
    let p = fin(deck.pos) ? deck.pos : 0;
    if (deck.playing && fin(stateT)) {
      const age = Math.max(0, (now - stateT) / 1000);
      p += Math.min(age, MAX_AHEAD_S) * (fin(deck.rate) ? deck.rate : 0);
    }
    const dur = fin(deck.duration) ? deck.duration : 0;
    return Math.max(0, dur > 0 ? Math.min(p, dur) : p);
  }

  function timeLeft(deck, live) {
    if (!(fin(deck.duration) && deck.duration > 0)) return null;
    const r = fin(deck.rate) ? Math.abs(deck.rate) : 0;
    return (deck.duration - live) / Math.max(0.05, r === 0 ? 1 : r);
  }

  function loopBeats(deck) {
    if (!deck.loop || !fin(deck.loop.in) || !fin(deck.loop.out)) return 0;
    return fin(deck.baseBpm) && deck.baseBpm > 0 ? Math.round((deck.loop.out - deck.loop.in) * deck.baseBpm / 60) : 0;
  }

  // Everything one row shows, as plain values (its JSON is the row's text key).
  function rowText(deck, live) {
    const loaded = !!deck.loaded;
    const out = { letter: deck.letter || '', title: loaded ? (deck.title || 'Untitled') : 'No song loaded', artist: loaded ? (deck.artist || '') : '',
      left: '', ending: false, blink: false, bpm: '', sub: '', badges: [], empty: !loaded };
    if (!loaded) return out;
    const left = timeLeft(deck, live);
    out.left = left === null ? '--:--' : '-' + fmtTime(left, true);
    if (left !== null && deck.playing && left <= 30) { out.ending = true; out.blink = left <= 10; }
    out.bpm = fin(deck.bpm) ? deck.bpm.toFixed(1) : '--';
    const sub = [];
    const pitch = fin(deck.pitch) ? deck.pitch : 0;
    sub.push((pitch >= 0 ? '+' : '') + pitch.toFixed(1) + '%');
    if (deck.key) sub.push('Key ' + deck.key);
    sub.push(fmtTime(live) + ' / ' + fmtTime(deck.duration));
    out.sub = sub.join(' · ');
    out.badges = [[deck.playing ? 'PLAY' : 'PAUSED', !!deck.playing, 'play'], ['SYNC', !!deck.sync], ['MASTER', !!deck.master], ['KEY LOCK', !!deck.keyLock]];
    if (deck.loop) {
      const beats = loopBeats(deck);
      out.badges.push([beats ? 'LOOP ' + beats : 'LOOP', true, 'loop']);
    }
    return out;
  }

  // Audible decks by fader × crossfader weight, then level; the live deck is
  // the first of them, else the remembered one while still loaded.
  function nowPlaying(decks, rememberedId) {
    const list = decks || [];
    const weight = (d) => (fin(d.fader) ? d.fader : 1) * (fin(d.xf) ? d.xf : 1);
    const audible = list.filter((d) => d.loaded && d.playing)
      .sort((a, b) => (weight(b) - weight(a)) || ((b.level || 0) - (a.level || 0)));
    let live = audible[0] || null;
    if (!live && rememberedId) live = list.find((d) => d.id === rememberedId && d.loaded) || null;
    const next = list.find((d) => d.loaded && d !== live && !(d.playing && weight(d) > 0.2)) || null;
    return { live, next, remember: audible[0] ? audible[0].id : rememberedId };
  }

  function nowText(live, next, pos) {
    const out = { title: live ? (live.title || 'Untitled') : 'Vantz Tolve DJ', artist: live ? live.artist || '' : '', bar: 0, meta: '', next: '' };
    if (live) {
      out.bar = live.duration > 0 ? Math.max(0, Math.min(1, pos / live.duration)) : 0;
      const meta = [];
      if (fin(live.bpm)) meta.push(Math.round(live.bpm) + ' BPM');
      if (live.key) meta.push('Key ' + live.key);
      meta.push(fmtTime(pos) + ' / ' + fmtTime(live.duration));
      out.meta = meta.filter(Boolean).join('  ·  ');
    }
    if (next) out.next = 'Up next: ' + (next.title || 'Untitled') + (next.artist ? ' — ' + next.artist : '');
    return out;
  }

  // One pixel column's colour from its three bands.
  function bandColour(low, mid, high) {
    const m = Math.max(low, mid, high, 1e-6);
    const c = (v) => Math.round(255 * Math.pow(Math.min(1, v / m), 0.85));
    return 'rgb(' + c(low) + ',' + c(mid) + ',' + c(high) + ')';
  }

  // The overview strip's column heights, once per width.
  function overviewColumns(wave, width) {
    const n = wave.low.length;
    const cols = new Float32Array(Math.max(0, width));
    for (let x = 0; x < width; x++) {
      let peak = 0;
      for (let i = Math.floor(x * n / width), end = Math.floor((x + 1) * n / width); i < end; i++) {
        peak = Math.max(peak, wave.low[i], wave.mid[i], wave.high[i]);
      }
      cols[x] = peak / wave.max;
    }
    return cols;
  }

  function beatLines(deck, t0, span) {
    const bpm = deck.baseBpm;
    if (!(fin(bpm) && bpm > 30)) return [];
    const beat = 60 / bpm;
    const first = fin(deck.firstBeat) ? deck.firstBeat : 0;
    const out = [];
    for (let k = Math.ceil((t0 - first) / beat); first + k * beat <= t0 + span; k++) out.push({ t: first + k * beat, bar: ((k % 4) + 4) % 4 === 0 });
    return out;
  }

  const rules = { fmtTime, livePos, timeLeft, rowText, nowPlaying, nowText, bandColour, overviewColumns, beatLines, FRESH_MS };

  const doc = root.document;
  if (!doc || !doc.body) { root.VantzScreen = { rules }; return; }

  const el = (name, scope) => (scope || doc).querySelector('[data-el="' + name + '"]');
  const wallNow = () => (root.performance && fin(root.performance.timeOrigin) ? root.performance.timeOrigin + root.performance.now() : Date.now());

  const page = { mode: 'decks', state: null, receivedAt: 0, waves: {}, rows: {}, overview: {}, energy: 0, liveDeckId: null, deckIds: '' };
  const channel = typeof root.BroadcastChannel === 'function' ? new root.BroadcastChannel(CHANNEL) : null;
  const post = (msg) => { try { if (channel) channel.postMessage(msg); } catch (_) { /* closing */ } };

  function setMode(mode) {
    page.mode = mode === 'nowplaying' ? 'nowplaying' : 'decks';
    doc.body.setAttribute('data-mode', page.mode);
    el('now').hidden = page.mode !== 'nowplaying';
    for (const b of doc.querySelectorAll('[data-el="tools"] [data-mode]')) b.classList.toggle('is-on', b.getAttribute('data-mode') === page.mode);
  }

  function onMessage(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (msg.type === 'state') {
      page.state = msg;
      page.receivedAt = wallNow();
    } else if (msg.type === 'wave' && typeof msg.deck === 'string' && msg.low && msg.mid && msg.high) {
      let max = 1;
      for (const band of [msg.low, msg.mid, msg.high]) for (let i = 0; i < band.length; i++) if (band[i] > max) max = band[i];
      page.waves[msg.deck] = { trackId: msg.trackId, ptsPerSec: msg.ptsPerSec, low: msg.low, mid: msg.mid, high: msg.high, max };
      delete page.overview[msg.deck];
    }
  }

  // ---- deck rows -------------------------------------------------------------------

  function makeRow(deck) {
    const art = doc.createElement('article');
    art.className = 'scr-deck';
    art.innerHTML = '<div class="scr-info"><div class="scr-head"><span class="scr-letter"></span><span class="scr-title"></span></div>'
      + '<div class="scr-artist"></div><div class="scr-nums"><span class="scr-left"></span><span class="scr-bpm"></span></div>'
      + '<div class="scr-sub"></div><div class="scr-badges"></div></div>'
      + '<div class="scr-wave"><canvas class="scr-zoom" data-el="zoom"></canvas><canvas class="scr-over" data-el="over"></canvas>'
      + '<div class="scr-level"><i></i></div></div>';
    const q = (s) => art.querySelector(s);
    return { art, id: deck.id, letter: q('.scr-letter'), title: q('.scr-title'), artist: q('.scr-artist'), left: q('.scr-left'), bpm: q('.scr-bpm'),
      sub: q('.scr-sub'), badges: q('.scr-badges'), zoom: q('.scr-zoom'), over: q('.scr-over'), level: q('.scr-level i'), key: '' };
  }

  function layoutRows(decks) {
    const ids = decks.map((d) => d.id).join(',');
    if (ids === page.deckIds) return;
    page.deckIds = ids;
    const view = el('decks');
    view.style.gridTemplateRows = 'repeat(' + Math.max(1, decks.length) + ', 1fr)';
    const keep = {};
    for (const d of decks) keep[d.id] = page.rows[d.id] || makeRow(d);
    page.rows = keep;
    view.replaceChildren(...decks.map((d) => keep[d.id].art));
  }

  function writeRow(row, deck, text) {
    const key = JSON.stringify([text, deck.color]);
    if (key === row.key) return;
    row.key = key;
    row.art.style.setProperty('--deck', deck.color || '');
    row.art.classList.toggle('is-empty', text.empty);
    row.letter.textContent = text.letter;
    row.title.textContent = text.title;
    row.artist.textContent = text.artist;
    row.left.innerHTML = '';
    row.bpm.innerHTML = '';
    if (!text.empty) {
      row.left.textContent = text.left;
      const small = doc.createElement('small');
      small.textContent = 'left';
      row.left.appendChild(small);
      row.bpm.textContent = text.bpm;
      const unit = doc.createElement('small');
      unit.textContent = 'BPM';
      row.bpm.appendChild(unit);
    }
    row.left.classList.toggle('is-ending', text.ending);
    row.left.classList.toggle('is-blink', text.blink);
    row.sub.textContent = text.sub;
    row.badges.replaceChildren(...text.badges.map(([label, on, kind]) => {
      const b = doc.createElement('span');
      b.className = 'scr-badge' + (on ? ' is-on' : '') + (kind ? ' is-' + kind : '');
      b.textContent = label;
      return b;
    }));
  }

  function sizeCanvas(c) {
    const d = root.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * d));
    const h = Math.max(1, Math.round(c.clientHeight * d));
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
    return { w, h, d };
  }

  function drawZoom(row, deck, live) {
    const c = row.zoom;
    const g = c.getContext && c.getContext('2d');
    if (!g) return;
    const { w, h, d } = sizeCanvas(c);
    g.globalAlpha = 1;
    g.fillStyle = BG;
    g.fillRect(0, 0, w, h);
    if (!deck.loaded) return;
    const pps = w / VIEW_S;
    const mid = w / 2;
    const t0 = live - mid / pps;
    const xOf = (t) => (t - t0) * pps;
    if (deck.loop && fin(deck.loop.in) && fin(deck.loop.out)) {
      g.fillStyle = 'rgba(226,181,74,0.16)';
      g.fillRect(xOf(deck.loop.in), 0, (deck.loop.out - deck.loop.in) * pps, h);
    }
    const wave = page.waves[deck.id];
    if (wave && wave.trackId === deck.trackId) {
      const half = h / 2;
      const scale = (half - 4 * d) / wave.max;
      for (let x = 0; x < w; x++) {
        const i = Math.floor((t0 + x / pps) * wave.ptsPerSec);
        if (i < 0 || i >= wave.low.length) continue;
        const lo = wave.low[i], mi = wave.mid[i], hi = wave.high[i];
        const y = Math.max(lo, mi, hi) * scale;
        if (y < 0.5) continue;
        g.globalAlpha = x < mid ? 0.5 : 1;
        g.fillStyle = bandColour(lo, mi, hi);
        g.fillRect(x, half - y, 1, y * 2);
      }
      g.globalAlpha = 1;
    } else {
      g.fillStyle = 'rgba(255,255,255,0.18)';
      g.fillRect(0, h / 2 - d, w, 2 * d);
      g.fillStyle = '#9b9487';
      g.font = (14 * d) + 'px "DM Sans", sans-serif';
      g.fillText('Drawing the waveform…', 16 * d, 24 * d);
    }
    for (const b of beatLines(deck, t0, VIEW_S)) {
      const x = xOf(b.t);
      if (b.bar) { g.fillStyle = 'rgba(255,255,255,0.55)'; g.fillRect(x - d, 0, 2 * d, h); } else {
        g.fillStyle = 'rgba(255,255,255,0.2)';
        g.fillRect(x - d / 2, 0, d, h * 0.12);
        g.fillRect(x - d / 2, h - h * 0.12, d, h * 0.12);
      }
    }
    const marks = [];
    if (fin(deck.cue)) marks.push([deck.cue, '#ff9d2e', 'C']);
    (deck.hotCues || []).forEach((sec, i) => { if (fin(sec)) marks.push([sec, '#4fc3f7', String(i + 1)]); });
    for (const [sec, colour, label] of marks) {
      const x = xOf(sec);
      if (x < -20 || x > w + 20) continue;
      g.fillStyle = colour;
      g.fillRect(x - d, 0, 2 * d, h);
      g.fillRect(x + d, 0, 16 * d, 16 * d);
      g.fillStyle = '#111';
      g.font = 'bold ' + (12 * d) + 'px "DM Sans", sans-serif';
      g.fillText(label, x + 5 * d, 12 * d);
    }
    g.globalAlpha = 0.35;
    g.fillStyle = deck.color || '#e2b54a';
    g.fillRect(mid - 4 * d, 0, 8 * d, h);
    g.globalAlpha = 1;
    g.fillStyle = '#fff';
    g.fillRect(mid - d, 0, 2 * d, h);
  }

  function drawOverview(row, deck, live) {
    const c = row.over;
    const g = c.getContext && c.getContext('2d');
    if (!g) return;
    const { w, h } = sizeCanvas(c);
    g.fillStyle = PANEL;
    g.fillRect(0, 0, w, h);
    if (!deck.loaded || !(deck.duration > 0)) return;
    const played = live / deck.duration * w;
    const wave = page.waves[deck.id];
    if (wave && wave.trackId === deck.trackId) {
      let cache = page.overview[deck.id];
      if (!cache || cache.width !== w || cache.trackId !== wave.trackId) {
        cache = { width: w, trackId: wave.trackId, cols: overviewColumns(wave, w) };
        page.overview[deck.id] = cache;
      }
      for (let x = 0; x < w; x++) {
        const colH = Math.max(1, (h - 2) * cache.cols[x]);
        g.fillStyle = x < played ? 'rgba(255,255,255,0.28)' : (deck.color || '#e2b54a');
        g.fillRect(x, (h - colH) / 2, 1, colH);
      }
    }
    g.fillStyle = '#fff';
    g.fillRect(played - 1, 0, 2, h);
  }

  function drawNow(decks, now) {
    const pick = nowPlaying(decks, page.liveDeckId);
    page.liveDeckId = pick.remember;
    const live = pick.live;
    const text = nowText(live, pick.next, live ? livePos(live, page.state.t, now) : 0);
    el('now-title').textContent = text.title;
    el('now-artist').textContent = text.artist;
    el('now-bar').style.width = (text.bar * 100) + '%';
    el('now-meta').textContent = text.meta;
    el('now-next').textContent = text.next;
    const view = el('now');
    view.style.setProperty('--glow', (live && live.color) || '#e2b54a');
    view.style.setProperty('--energy', page.energy.toFixed(3));
  }

  function frame() {
    const now = wallNow();
    const fresh = !!page.state && now - page.receivedAt < FRESH_MS;
    el('wait').hidden = fresh;
    const clock = new Date(now);
    el('clock').textContent = pad2(clock.getHours()) + ':' + pad2(clock.getMinutes());
    if (!fresh) return;
    const s = page.state;
    const master = Array.isArray(s.master) ? s.master : [0, 0];
    const level = Math.max(fin(master[0]) ? master[0] : 0, fin(master[1]) ? master[1] : 0);
    page.energy += (Math.min(1, level) - page.energy) * 0.15;
    el('ml').style.width = Math.min(100, (master[0] || 0) * 100) + '%';
    el('mr').style.width = Math.min(100, (master[1] || 0) * 100) + '%';
    el('xf').style.left = ((fin(s.crossfader) ? s.crossfader : 0.5) * 100) + '%';
    const decks = Array.isArray(s.decks) ? s.decks : [];
    if (page.mode === 'nowplaying') { drawNow(decks, now); return; }
    layoutRows(decks);
    for (const deck of decks) {
      const row = page.rows[deck.id];
      if (!row) continue;
      const live = livePos(deck, s.t, now);
      writeRow(row, deck, rowText(deck, live));
      drawZoom(row, deck, live);
      drawOverview(row, deck, live);
      row.level.style.height = Math.min(100, (fin(deck.level) ? deck.level : 0) * 100) + '%';
    }
  }

  function loop() {
    try { frame(); } catch (e) { console.warn('[vantz] second screen frame', e); }
    root.requestAnimationFrame(loop);
  }

  function postJson(url, body) {
    return root.fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).catch(() => null);
  }

  function start() {
    if (channel) channel.onmessage = (e) => onMessage(e.data);
    post({ type: 'hello' });
    const forward = (e) => {
      post({ type: 'key', event: e.type, key: e.key, code: e.code, location: e.location, repeat: e.repeat,
        ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey });
      if (e.key === ' ' || String(e.key).startsWith('Arrow')) e.preventDefault();
    };
    doc.addEventListener('keydown', forward);
    doc.addEventListener('keyup', forward);
    root.setInterval(() => post({ type: 'alive' }), ALIVE_MS);
    setMode('decks');
    root.requestAnimationFrame(loop);
    root.fetch('/__desktop/screen').then((r) => (r.ok ? r.json() : null)).then((st) => {
      setMode(st && st.config && st.config.mode);
    }, () => setMode('decks'));
    el('tools').addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.getAttribute('data-act') === 'close') { postJson('/__desktop/screen/close', {}); return; }
      const mode = b.getAttribute('data-mode');
      if (mode) { setMode(mode); postJson('/__desktop/screen/config', { mode: page.mode }); }
    });
    let idle = null;
    const wake = () => {
      doc.body.classList.remove('is-idle');
      root.clearTimeout(idle);
      idle = root.setTimeout(() => doc.body.classList.add('is-idle'), IDLE_MS);
    };
    doc.addEventListener('mousemove', wake);
    wake();
  }

  root.VantzScreen = { setMode, state: () => page, rules };
  start();
})(typeof window !== 'undefined' ? window : globalThis);
