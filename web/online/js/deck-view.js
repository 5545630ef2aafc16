// What a deck panel shows: its markup (one plain arrangement until the skins
// bring their own screens) and the render that brings it up to date from the
// engine's snapshot of that deck. The texts and numbers a deck shows are
// worked out by small pure functions, so they can be checked without a page.
(function (root) {
  'use strict';

  const DECK_LABELS = { deck1: 'DECK 1', deck2: 'DECK 2', deck3: 'DECK 3', deck4: 'DECK 4' };
  const DECK_COLOURS = { deck1: '#c4a35a', deck2: '#7eb8da', deck3: '#d4785a', deck4: '#8bc49a' };
  const LOOP_LADDER = [0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32];
  const DEFAULT_LOOP_BEATS = 4;
  const STUTTER_LENGTHS = [1, 0.5, 0.25, 0.125, 0.0625];
  const STUTTER_LABELS = { 1: '1', 0.5: '½', 0.25: '¼', 0.125: '⅛', 0.0625: '1/16' };
  const DEFAULT_STUTTER_BEATS = 0.25;
  const HOT_CUES = 8;

  const esc = VantzHtml.escape;
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  function loopLabel(beats) {
    const names = { 0.125: '⅛ BEAT', 0.25: '¼ BEAT', 0.5: '½ BEAT', 1: '1 BEAT' };
    return names[beats] || beats + ' BEATS';
  }

  // One step along the loop ladder; a length not on it counts as 4 beats.
  function loopStep(beats, direction) {
    let at = LOOP_LADDER.indexOf(Number(beats));
    if (at < 0) at = LOOP_LADDER.indexOf(DEFAULT_LOOP_BEATS);
    return LOOP_LADDER[clamp(at + Math.sign(direction), 0, LOOP_LADDER.length - 1)];
  }

  function stutterLabel(beats) { return STUTTER_LABELS[beats] || String(beats); }
  function nextStutter(beats) {
    const at = STUTTER_LENGTHS.indexOf(Number(beats));
    return STUTTER_LENGTHS[(at + 1) % STUTTER_LENGTHS.length];
  }
  // Seconds of one stutter segment; 120 BPM stands in for a deck without one.
  function stutterSeconds(beats, bpm) { return Number(beats) * 60 / (bpm > 0 ? bpm : 120); }

  // "m:ss" of whole seconds; NaN and negatives show 0:00.
  function clock(sec) {
    const s = Math.max(0, Math.floor(finite(sec) ? sec : 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }
  function timeText(positionSec, durationSec) {
    const remaining = Math.max(0, (finite(durationSec) ? durationSec : 0) - (finite(positionSec) ? positionSec : 0));
    return clock(positionSec) + ' / -' + clock(remaining);
  }
  function progressPercent(positionSec, durationSec) {
    if (!(durationSec > 0) || !finite(positionSec)) return 0;
    return clamp(positionSec / durationSec * 100, 0, 100);
  }

  // The tempo the deck plays at: a manual override above 1 BPM wins over the
  // detected tempo, scaled by the pitch fader and held within half to 1.5 times.
  function effectiveBpm(s) {
    const base = s && s.manualBpmOverride > 1 ? s.manualBpmOverride : s && s.bpm;
    if (!(base > 0)) return null;
    const pitch = finite(s.pitchPercent) ? s.pitchPercent : 0;
    return base * clamp(1 + pitch / 100, 0.5, 1.5);
  }
  function bpmText(s) { const b = effectiveBpm(s); return b ? b.toFixed(2) : '—'; }
  function pitchText(s) {
    const pitch = finite(s && s.pitchPercent) ? s.pitchPercent : 0;
    const b = effectiveBpm(s);
    return 'Pitch ' + pitch.toFixed(1) + '%' + (b ? ' · ' + b.toFixed(2) + ' BPM' : '');
  }
  function confidenceText(s) {
    if (s && s.manualBpmOverride > 1) return 'Manual';
    const c = s && finite(s.bpmConfidence) ? s.bpmConfidence : 0;
    if (c >= 0.85) return 'High confidence';
    if (c >= 0.55) return 'Medium confidence';
    return 'Low confidence';
  }
  function platterText(s) {
    const flags = [];
    if (s && s.manualBpmOverride > 1) flags.push('MANUAL');
    if (s && s.sync) flags.push('SYNC');
    if (s && s.isMaster) flags.push('PRIMARY');
    const bpm = s && s.bpm > 0 ? s.bpm.toFixed(2) : '—';
    return flags.length ? bpm + ' · ' + flags.join(' · ') : bpm;
  }
  function hotCueTitle(p, set) {
    return 'Hot Cue ' + p + (set ? ' — click jump · Shift+click clear' : ' — click to set');
  }
  function lamp(on) { return on ? 'ON' : 'OFF'; }

  // A window [start, end] of `span` seconds around `centre`, pushed back
  // inside the track when it would pass either end.
  function fitWindow(centre, span, durationSec) {
    const dur = durationSec > 0 ? durationSec : 0;
    if (span >= dur) return { start: 0, end: dur };
    let start = centre - span / 2;
    start = clamp(start, 0, dur - span);
    return { start, end: start + span };
  }
  // The waveform's zoom: 8 beats around a hot cue just set or jumped to
  // (± 2 s without a BPM) while that zoom lasts, else none.
  function zoomWindow(zoom, s, nowMs) {
    if (!zoom || !(nowMs < zoom.until) || !s || !(s.durationSec > 0)) return null;
    const span = s.bpm > 0 ? 8 * 60 / s.bpm : 4;
    return fitWindow(zoom.center, span, s.durationSec);
  }
  // With beat zoom on: the 16 beats around the playhead (± 4 s without a BPM).
  function beatZoomWindow(s) {
    if (!s || !s.loaded || !(s.durationSec > 0)) return null;
    return fitWindow(finite(s.positionSec) ? s.positionSec : 0, s.bpm > 0 ? 16 * 60 / s.bpm : 8, s.durationSec);
  }
  // The window the waveform shows and the badge it carries: a hot cue's
  // zoom first, then beat zoom, else the whole song (null).
  function waveWindow(zoom, s, nowMs, beatZoom) {
    const cue = zoomWindow(zoom, s, nowMs);
    if (cue) return { ...cue, badge: 'ZOOM' };
    const beats = beatZoom ? beatZoomWindow(s) : null;
    return beats ? { ...beats, badge: 'BEATS' } : null;
  }

  // ---- markup ---------------------------------------------------------------

  function button(act, id, text, extra) {
    return `<button type="button" data-act="${act}" data-deck="${id}"${extra || ''}>${text}</button>`;
  }

  // The deck's tool tabs (FX, Stems, Loops, Sampler) come with the stems panel.
  function toolsMarkup(id, fxHtml) {
    const panel = root.VantzDeckStemsPanel;
    return panel ? panel.toolTabsMarkup(id, fxHtml) : fxHtml;
  }

  // The pitch fader with its nudges (held, they bend: pitch-bend.js) and its
  // read-out, and the tempo tools (tap, ÷2 / ×2, analyse, manual BPM): every
  // deck layout draws these same controls, so one render and one set of
  // actions serve them all.
  function pitchMarkup(id) {
    const label = DECK_LABELS[id];
    return `<div class="deck-pitch">
      <input type="range" min="-50" max="50" step="0.1" value="0" class="deck-pitch-fader" data-act="pitch" data-deck="${id}" data-el="pitch" aria-label="${label} pitch">
      <div class="deck-nudges">
        ${button('pitch-nudge', id, '−1', ' data-delta="-1"')}${button('pitch-nudge', id, '−0.1', ' data-delta="-0.1"')}
        ${button('pitch-nudge', id, '+0.1', ' data-delta="0.1"')}${button('pitch-nudge', id, '+1', ' data-delta="1"')}
        ${button('pitch-reset', id, '0%')}
      </div>
      <p class="deck-pitch-label" data-el="pitch-label">Pitch 0.0%</p>
    </div>`;
  }
  function bpmToolsMarkup(id, extra) {
    return `<div class="deck-bpm-tools">
    ${button('bpm-tap', id, 'TAP')}${button('bpm-tap-apply', id, 'Use tap')}
    ${button('bpm-half', id, '÷2')}${button('bpm-double', id, '×2')}
    ${button('bpm-analyze', id, 'Analyze')}${button('bpm-clear-override', id, 'Auto BPM')}
    <input type="number" min="30" max="300" step="0.01" placeholder="BPM" class="deck-bpm-field" data-el="bpm-manual" data-deck="${id}" aria-label="${DECK_LABELS[id]} manual BPM">
    ${button('bpm-manual-apply', id, 'Set')}${extra || ''}
  </div>`;
  }

  function deckMarkup(id, effects) {
    const label = DECK_LABELS[id];
    const pads = Array.from({ length: HOT_CUES }, (_, i) => button('hot-cue', id, String(i + 1),
      ` data-pad="${i + 1}" data-el="pad" class="deck-pad" title="${esc(hotCueTitle(i + 1, false))}"`)).join('');
    const fx = (effects || []).map((e) => button('deck-fx-toggle', id, esc(e.name), ` data-fx="${esc(e.key)}" data-el="fx" class="deck-fx"`)).join('');
    return `
<section class="studio-deck deck" data-el="deck" data-deck="${id}" style="--deck-colour: var(--${id}, ${DECK_COLOURS[id]})">
  <header class="deck-head">
    <h2 class="deck-label">${label}</h2>
    ${button('set-load-target', id, 'Target', ' data-el="load-target" class="deck-chip"')}
    <select class="deck-song-menu" data-act="deck-song" data-deck="${id}" data-el="song-menu" aria-label="${label} song"></select>
    ${button('empty-load', id, 'Load', ' data-el="load" class="deck-load"')}
    <input type="file" accept="audio/*,.mp3,.wav,.flac,.aif,.aiff,.m4a,.mp4,.aac,.ogg,.oga,.opus,.wma" hidden data-el="file" data-act="file-chosen" data-deck="${id}">
    ${button('eject', id, 'Eject', ' class="deck-chip"')}
  </header>
  <p class="deck-empty" data-el="empty-hint">Empty deck — press Load to choose a song</p>
  <div class="deck-info">
    <div class="deck-song">
      <p class="deck-title" data-el="title">Track</p>
      <p class="deck-artist" data-el="artist">Unknown Artist</p>
      <p class="deck-album" data-el="album">—</p>
    </div>
    <div class="deck-tempo">
      <p class="deck-bpm"><span data-el="bpm">—</span> <small>BPM</small></p>
      <p class="deck-badge" data-el="confidence">Low confidence</p>
      <p class="deck-key">Key <span data-el="key">—</span></p>
    </div>
  </div>
  <p class="deck-time" data-el="time">0:00 / -0:00</p>
  <div class="deck-progress"><span data-el="progress"></span></div>
  <div class="deck-wave" data-el="wave-box">
    <canvas class="deck-wave-canvas" data-act="wave-seek" data-deck="${id}" data-el="wave" width="600" height="64"></canvas>
    <span class="deck-wave-badge" data-el="wave-badge" hidden>BEATS</span>
  </div>
  <div class="deck-middle">
    <div class="deck-platter" data-el="platter" data-deck="${id}">
      <div class="deck-vinyl" data-el="vinyl" data-act="platter" data-deck="${id}"><span class="deck-vinyl-label"></span></div>
      <span class="deck-platter-index" data-el="platter-index" hidden></span>
      <span class="deck-platter-rotor" data-el="platter-rotor" hidden></span>
      <span class="deck-scratch-badge" data-el="scratch-badge" hidden>SCRATCH</span>
      <p class="deck-platter-bpm" data-el="platter-bpm">—</p>
    </div>
    ${pitchMarkup(id)}
  </div>
  <div class="deck-jog-readout" data-el="jog-readout" hidden>
    <pre data-el="jog-readout-text"></pre>
    ${button('jog-diag-zero', id, 'Zero at 12 o\'clock')}
  </div>
  <div class="deck-transport">
    ${button('shift', id, 'SHIFT', ' data-el="shift" class="deck-shift-btn"')}
    ${button('cue', id, 'CUE', ' data-el="cue" class="deck-cue" data-needs-track')}
    ${button('toggle-play', id, 'PLAY', ' data-el="play" class="deck-play" data-needs-track')}
    ${button('sync', id, 'SYNC', ' data-el="sync" data-needs-track')}
    ${button('master', id, 'MASTER', ' data-el="master" data-needs-track')}
    ${button('restart', id, '|◀', ' title="Back to the start" data-needs-track')}
    ${button('restart-play', id, '|▶', ' title="Restart from the beginning" data-needs-track')}
    ${button('stems-panel-toggle', id, 'STEMS', ' data-el="stems-btn" class="deck-stems-btn"')}
  </div>
  <div class="deck-pads" data-el="pads">${pads}</div>
  <div class="deck-loops">
    ${button('loop-half', id, '½', ' title="Halve the loop"')}
    ${button('loop-len', id, loopLabel(DEFAULT_LOOP_BEATS), ' data-el="loop" class="deck-loop" data-needs-track')}
    ${button('loop-double', id, '×2', ' title="Double the loop"')}
    ${button('stutter', id, 'STUTTER', ' data-el="stutter" data-needs-track')}
    ${button('stutter-rate', id, stutterLabel(DEFAULT_STUTTER_BEATS), ' data-el="stutter-rate" title="Stutter length"')}
  </div>
  <div class="deck-lamps">
    ${button('quantize', id, 'Quantize <b data-el="quantize-lamp">OFF</b>', ' data-el="quantize"')}
    ${button('slip', id, 'Slip <b data-el="slip-lamp">OFF</b>', ' data-el="slip"')}
    ${button('keylock', id, 'Key Lock <b data-el="keylock-lamp">OFF</b>', ' data-el="keylock"')}
    ${button('auto-fader', id, 'Auto Fader <b data-el="auto-fader-lamp">OFF</b>', ' data-el="auto-fader"')}
    ${button('hp-cue', id, '🎧 Cue', ' data-el="deck-hp-cue"')}
  </div>
  ${bpmToolsMarkup(id, button('set-beat1', id, 'BEAT 1', ' data-el="beat1"'))}
  ${toolsMarkup(id, `<div class="deck-fx-row">
    <div class="deck-fx-list" data-el="deck-fx-list">${fx}</div>
    <label class="deck-fx-wet">Wet <input type="range" min="0" max="1" step="0.01" value="0.35" data-act="deck-fx-wet" data-deck="${id}" data-el="fx-wet"></label>
  </div>`)}
</section>`;
  }

  // The standard deck controls the skin screens keep out of sight beside
  // their own: the shared deck rendering and the keyboard find them there.
  function standardCopyMarkup(id, effects) {
    const fx = (effects || []).map((e) => button('deck-fx-toggle', id, esc(e.name), ` data-fx="${esc(e.key)}" data-el="fx" class="deck-fx"`)).join('');
    return `<div class="deck-std-copy" data-el="deck-std-copy" hidden>
  ${button('toggle-play', id, 'PLAY', ' data-el="play" data-needs-track')}${button('cue', id, 'CUE', ' data-el="cue" data-needs-track')}
  ${button('restart', id, '|◀', ' data-needs-track')}${button('sync', id, 'SYNC', ' data-el="sync" data-needs-track')}
  ${button('master', id, 'MASTER', ' data-el="master" data-needs-track')}${button('eject', id, 'Eject')}
  <input type="range" min="-50" max="50" step="0.1" value="0" data-act="pitch" data-deck="${id}" data-el="pitch" aria-label="${DECK_LABELS[id]} pitch">
  <p data-el="pitch-label">Pitch 0.0%</p>
  <div data-el="deck-fx-list">${fx}</div>
  <input type="range" min="0" max="1" step="0.01" value="0.35" data-act="deck-fx-wet" data-deck="${id}" data-el="fx-wet" aria-label="${DECK_LABELS[id]} effect wet">
</div>`;
  }

  // The effects panel: a chip per visible deck and a card per effect with an
  // assign button per visible deck and the card's wet slider. Built once per
  // set of decks; renderEffectsPanel keeps it current in place.
  function effectsPanelMarkup(visible, effects) {
    const chips = visible.map((id) => `<span class="fx-chip" data-el="fx-chip" data-deck="${id}">${DECK_LABELS[id]} ` +
      `<b data-el="fx-chip-name">Off</b>${button('fx-clear', id, 'Clear', ' data-el="fx-chip-clear" hidden')}</span>`).join('');
    const cards = (effects || []).map((e) => {
      const assign = visible.map((id) => button('fx-set', id, 'D' + id.slice(4),
        ` data-fx="${esc(e.key)}" data-el="fx-assign" aria-pressed="false" class="fx-assign"`)).join('');
      return `<div class="fx-card" data-fx="${esc(e.key)}"><h3>${esc(e.name)}</h3><div class="fx-assigns">${assign}</div>` +
        `<label>Wet <input type="range" min="0" max="1" step="0.01" value="0.35" data-act="fx-wet" data-fx="${esc(e.key)}" data-el="fx-card-wet"></label></div>`;
    }).join('');
    return `<div class="fx-chips">${chips}</div><div class="fx-cards">${cards}</div>`;
  }

  function renderEffectsPanel(host, visible, decks, effects) {
    const name = (key) => { const e = (effects || []).find((x) => x.key === key); return e ? e.name : null; };
    for (const chip of host.querySelectorAll('[data-el="fx-chip"]')) {
      const s = decks[chip.getAttribute('data-deck')] || {};
      const shown = name(s.effectId);
      toggle(chip, 'is-on', !!shown);
      setText(chip.querySelector('[data-el="fx-chip-name"]'), shown || 'Off');
      const clear = chip.querySelector('[data-el="fx-chip-clear"]');
      if (clear && clear.hidden !== !shown) clear.hidden = !shown;
    }
    for (const card of host.querySelectorAll('.fx-card')) {
      const key = card.getAttribute('data-fx');
      for (const b of card.querySelectorAll('[data-el="fx-assign"]')) {
        const on = !!(decks[b.getAttribute('data-deck')] && decks[b.getAttribute('data-deck')].effectId === key);
        toggle(b, 'is-on', on);
        if (b.getAttribute('aria-pressed') !== String(on)) b.setAttribute('aria-pressed', String(on));
      }
      const holder = visible.find((id) => decks[id] && decks[id].effectId === key);
      setControl(card.querySelector('[data-el="fx-card-wet"]'), holder && finite(decks[holder].effectWet) ? decks[holder].effectWet : 0.35);
    }
  }

  // ---- render ---------------------------------------------------------------

  // The three writes every render uses: text, a control's value (never while
  // the user is on it) and a class, each only when it changes.
  function setText(el, text) { if (el && el.textContent !== text) el.textContent = text; }
  function setControl(el, value) {
    if (!el || el === root.document.activeElement) return;
    const text = String(value);
    if (el.value !== text) el.value = text;
  }
  function toggle(el, cls, on) { if (el && el.classList.contains(cls) !== !!on) el.classList.toggle(cls, !!on); }

  // view: {shifted, flashPad, zoom, now, syncRole, beat1User, beatZoom}
  function renderDeck(el, s, view) {
    if (!el || !s) return;
    const v = view || {};
    const q = (sel) => el.querySelector(sel);
    const loaded = !!s.loaded;
    toggle(el, 'is-loaded', loaded);
    toggle(el, 'is-empty', !loaded);
    toggle(el, 'is-playing', !!s.playing);
    toggle(el, 'is-shifted', !!v.shifted);
    toggle(el, 'is-target', !!v.target);
    const hint = q('[data-el="empty-hint"]');
    if (hint && hint.hidden !== loaded) hint.hidden = loaded;
    for (const b of el.querySelectorAll('[data-needs-track], [data-el="pad"]')) if (b.disabled === loaded) b.disabled = !loaded;
    setText(q('[data-el="title"]'), loaded ? s.title || 'Track' : 'Track');
    setText(q('[data-el="artist"]'), loaded && s.artist ? s.artist : 'Unknown Artist');
    setText(q('[data-el="album"]'), loaded && (s.album || s.relativePath) ? s.album || s.relativePath : '—');
    setText(q('[data-el="time"]'), timeText(s.positionSec, s.durationSec));
    const bar = q('[data-el="progress"]');
    const width = progressPercent(s.positionSec, s.durationSec).toFixed(1) + '%';
    if (bar && bar.style.width !== width) bar.style.width = width;
    setText(q('[data-el="bpm"]'), bpmText(s));
    setText(q('[data-el="confidence"]'), confidenceText(s));
    setText(q('[data-el="key"]'), s.key || '—');
    setText(q('[data-el="pitch-label"]'), pitchText(s));
    setText(q('[data-el="platter-bpm"]'), platterText(s));
    setControl(q('[data-el="pitch"]'), finite(s.pitchPercent) ? s.pitchPercent : 0);
    setText(q('[data-el="play"]'), s.playing ? 'PAUSE' : 'PLAY');
    toggle(q('[data-el="play"]'), 'is-on', !!s.playing);
    toggle(q('[data-el="cue"]'), 'is-on', !!s.atCuePoint);
    const sync = q('[data-el="sync"]');
    toggle(sync, 'is-on', !!s.sync);
    toggle(sync, 'is-source', v.syncRole === 'source');
    toggle(sync, 'is-locked', v.syncRole === 'locked');
    toggle(q('[data-el="master"]'), 'is-on', !!s.isMaster);
    for (const [name, on] of [['quantize', s.quantize], ['slip', s.slip], ['keylock', s.keyLock], ['auto-fader', s.autoFaderEnabled]]) {
      toggle(q(`[data-el="${name}"]`), 'is-on', !!on);
      setText(q(`[data-el="${name}-lamp"]`), lamp(on));
    }
    toggle(q('[data-el="stutter"]'), 'is-on', !!s.stutter);
    toggle(q('[data-el="deck-hp-cue"]'), 'is-on', !!s.headphoneCue);
    const loop = q('[data-el="loop"]');
    setText(loop, loopLabel(s.loopBeats));
    toggle(loop, 'is-on', !!s.loopEnabled);
    setText(q('[data-el="stutter-rate"]'), stutterLabel(v.stutterBeats || DEFAULT_STUTTER_BEATS));
    toggle(q('[data-el="beat1"]'), 'is-on', !!v.beat1User);
    const cues = Array.isArray(s.hotCues) ? s.hotCues : [];
    el.querySelectorAll('[data-el="pad"]').forEach((pad, i) => {
      const set = finite(cues[i]);
      toggle(pad, 'is-set', set);
      toggle(pad, 'is-flash', v.flashPad === i + 1);
      const title = hotCueTitle(i + 1, set);
      if (pad.title !== title) pad.title = title;
    });
    for (const b of el.querySelectorAll('[data-el="fx"]')) toggle(b, 'is-on', b.getAttribute('data-fx') === s.effectId);
    setControl(q('[data-el="fx-wet"]'), finite(s.effectWet) ? s.effectWet : 0.35);
    const vinyl = q('[data-el="vinyl"]');
    if (vinyl && vinyl.hidden !== !loaded) vinyl.hidden = !loaded;
    const platter = q('[data-el="platter"]');
    toggle(platter, 'is-playing', !!s.playing);
    toggle(platter, 'is-synced', !!s.sync);
    toggle(platter, 'is-scratching', !!s.scratchActive);
    const zoom = waveWindow(v.zoom, s, v.now, v.beatZoom);
    const badge = q('[data-el="wave-badge"]');
    const beats = !!zoom && zoom.badge === 'BEATS';
    if (badge && badge.hidden !== !beats) badge.hidden = !beats;
    drawWave(q('[data-el="wave"]'), s, zoom);
  }

  // The deck's waveform (deck-waveform.js), drawn again only when what it
  // shows changed; a desktop song's stored waveform arrives as the peaks.
  // The whole song's view moves its playhead and played shade by a quarter
  // of a device pixel at the finest: a four-minute song across 600 pixels
  // is drawn about 10 times a second, not at every frame.
  function drawWave(canvas, s, zoom) {
    const wave = root.VantzDeckWaveform;
    if (!canvas || !wave || typeof canvas.getContext !== 'function') return;
    canvas.__vantzLast = { s, zoom };
    if (!canvas.__vantzResized) canvas.__vantzResized = () => drawWave(canvas, canvas.__vantzLast.s, canvas.__vantzLast.zoom);
    const size = wave.canvasSize(canvas);
    const vertical = size[1] > size[0];
    const dpr = root.devicePixelRatio;
    const pos = s.positionSec || 0;
    const at = !zoom && s.durationSec > 0 ? Math.round(clamp(pos / s.durationSec, 0, 1) * size[vertical ? 1 : 0] * Math.max(1, dpr || 1) * 4) : Math.round(pos * 1000);
    const key = [s.trackId, s.title, s.loaded, s.peaks && s.peaks.length, at, zoom ? zoom.start.toFixed(3) + zoom.badge : '',
      (s.hotCues || []).join(), s.bpm, s.firstBeatSeconds, s.downbeatSeconds, s.downbeatSource, s.downbeatConfidence, s.barGridBeats,
      s.transientCount, size[0], size[1], dpr].join('|');
    if (canvas.__vantzWaveKey === key) return;
    canvas.__vantzWaveKey = key;
    wave.draw(canvas, s, { zoom, badge: zoom && zoom.badge === 'ZOOM' ? 'ZOOM' : null, vertical, size });
  }

  // The track time a click on the waveform points at.
  function waveSeekTarget(fraction, s, zoom) {
    const f = clamp(Number(fraction) || 0, 0, 1);
    const dur = s && s.durationSec > 0 ? s.durationSec : 0;
    if (zoom) return zoom.start + (zoom.end - zoom.start) * f;
    return dur * f;
  }

  const VantzDeckView = Object.freeze({
    DECK_LABELS, DECK_COLOURS, LOOP_LADDER, DEFAULT_LOOP_BEATS, STUTTER_LENGTHS, DEFAULT_STUTTER_BEATS, HOT_CUES,
    loopLabel, loopStep, stutterLabel, nextStutter, stutterSeconds, clock, timeText, progressPercent,
    effectiveBpm, bpmText, pitchText, confidenceText, platterText, hotCueTitle, lamp, fitWindow, zoomWindow, beatZoomWindow, waveWindow, waveSeekTarget,
    pitchMarkup, bpmToolsMarkup, deckMarkup, standardCopyMarkup, effectsPanelMarkup, renderEffectsPanel, renderDeck, setText, setControl, toggle,
  });

  root.VantzDeckView = VantzDeckView;
  if (typeof module !== 'undefined' && module.exports) module.exports = VantzDeckView;
})(typeof window !== 'undefined' ? window : globalThis);
