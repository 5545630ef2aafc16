// The mixer on screen: a channel strip per visible deck, the crossfader, the
// master section with its knob, the Phones and Talkback sections and the
// meters. The curve, smoothing and chip texts are the mixer panel's rules
// (mixer-panel.js); this file draws them and turns the controls into engine
// calls, with one status sentence per action.
(function (root) {
  'use strict';

  const Level = () => root.VantzMasterLevel;
  const Panel = () => root.VantzMixerPanel;
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, String(value)); } catch (_) { /* storage off: keep going */ } },
  };
  const storedNumber = (key, fallback, lo, hi) => {
    const raw = storage.get(key);
    const v = raw === null || raw === '' ? NaN : Number(raw);
    return Number.isFinite(v) ? clamp(v, lo, hi) : fallback;
  };
  const say = (studio, text) => { studio.statusMsg = text; };
  // Without an output choice in the web view: in the Linux program a
  // separate headphone output exists through its own audio engine.
  const noOutputChoice = (withCable) => {
    const app = root.VantzDesktopApp;
    if (app && app.platform === 'linux') {
      const audio = root.VantzDesktopAudio;
      const why = audio && typeof audio.headphoneOutNote === 'function' ? audio.headphoneOutNote() : '';
      return why || 'Turn on the program\'s own audio engine in Audio Output to use a separate headphone output, or use Split Cue';
    }
    return withCable ? 'Headphone Out needs Chrome or Edge — use Split Cue with a splitter cable instead' : 'Headphone Out needs Chrome or Edge — use Split Cue instead';
  };
  // Decks the desktop program plays natively are not in the page's mix, so
  // Split Cue cannot put them in an ear; its bridge says so.
  const nativeDecks = () => root.VantzDesktopDecks || null;
  const splitCueNote = (id) => {
    const D = nativeDecks();
    return D && typeof D.splitCueNote === 'function' ? D.splitCueNote(id) : '';
  };
  const cueHeardInSplit = (id) => {
    const D = nativeDecks();
    return !D || typeof D.cueHeardInSplit !== 'function' || D.cueHeardInSplit(id);
  };
  const KNOB_SWEEP_DEG = 270;

  const setText = (el, text) => root.VantzDeckView.setText(el, text);
  const setControl = (el, value) => root.VantzDeckView.setControl(el, value);
  const toggle = (el, cls, on) => root.VantzDeckView.toggle(el, cls, on);
  function show(el, on) { if (el && el.hidden === !!on) el.hidden = !on; }

  // ---- markup ---------------------------------------------------------------

  function channelMarkup(id, idle) {
    const n = id.slice(4);
    const side = n === '1' || n === '3' ? 'A' : 'B';
    const range = (act, min, max, step, value, label, cls) => `<input type="range" min="${min}" max="${max}" step="${step}" value="${value}" class="${cls || 'ch-knob'}" data-act="${act}" data-deck="${id}" data-el="${act}" aria-label="${label} ${n}">`;
    return `
<div class="mixer-channel${idle ? ' is-idle' : ''}" data-el="channel" data-deck="${id}"${idle ? ' data-idle="1" hidden' : ''} style="--deck-colour: var(--${id}, ${root.VantzDeckView.DECK_COLOURS[id]})">
  <div class="ch-head"><span class="ch-num">${n}</span><span class="ch-side" data-el="ch-side">${side}</span></div>
  <label class="ch-row"><span>Gain</span>${range('gain', 0, 2, 0.01, 1, 'Gain')}</label>
  <label class="ch-row"><span>High</span>${range('eq-high', -1, 1, 0.01, 0, 'High')}</label>
  <label class="ch-row"><span>Mid</span>${range('eq-mid', -1, 1, 0.01, 0, 'Mid')}</label>
  <label class="ch-row"><span>Low</span>${range('eq-low', -1, 1, 0.01, 0, 'Low')}</label>
  <label class="ch-row"><span>Filter</span>${range('filter', -1, 1, 0.01, 0, 'Filter')}</label>
  <div class="ch-fader-row">
    <div class="ch-meter" data-el="meter"><span data-el="meter-fill"></span></div>
    <input type="range" min="0" max="1" step="0.01" value="0.8" class="ch-fader" data-act="ch-vol" data-deck="${id}" data-el="ch-vol" aria-label="Channel ${n} volume">
  </div>
  <span class="ch-readout" data-el="ch-vol-readout">80%</span>
  <button type="button" class="ch-cue" data-act="hp-cue" data-deck="${id}" data-el="hp-cue" title="Cue in the headphones">🎧</button>
  <select class="ch-assign" data-act="xf-assign" data-deck="${id}" data-el="xf-assign" aria-label="Crossfader side ${n}">
    <option value="left">A</option><option value="right">B</option><option value="bypass">Thru</option>
  </select>
</div>`;
  }

  // The four channel strips, those of hidden decks marked idle; the
  // crossfader's sides name the decks they carry.
  function mixerMarkup(visible) {
    const four = visible.length === 4;
    const strips = ['deck1', 'deck2', 'deck3', 'deck4'].map((id) => channelMarkup(id, !visible.includes(id))).join('');
    return `
<div class="mixer-channels">${strips}</div>
<div class="mixer-xf" data-el="xf-section">
  <span data-el="xf-side-a">${four ? 'A · 1+3' : 'A · 1'}</span>
  <input type="range" min="0" max="1" step="0.01" value="0.5" class="mixer-xf-fader" data-act="xf" data-el="crossfader" aria-label="Crossfader">
  <span data-el="xf-side-b">${four ? 'B · 2+4' : 'B · 2'}</span>
  <span class="mixer-xf-centre" data-el="crossfader-centre" title="Centre"></span>
</div>
<div class="mixer-master" data-el="master-section">
  <div class="mixer-master-meters">
    <div class="ch-meter" data-el="master-meter-l"><span data-el="meter-fill"></span></div>
    <div class="ch-meter" data-el="master-meter-r"><span data-el="meter-fill"></span></div>
  </div>
  <div class="mixer-knob" data-act="master-knob" data-el="master-knob" role="presentation"><span class="mixer-knob-mark" data-el="master-knob-mark"></span></div>
  <input type="range" min="0" max="1" step="0.001" value="0.5" class="mixer-master-level" data-act="master-level" data-el="master-level" aria-label="Master level">
  <span class="mixer-master-db" data-el="master-db">Master 0.0 dB</span>
  <span class="mixer-boost" data-el="master-boost" hidden>BOOST</span>
  <span class="mixer-peaks"><span data-el="master-peak-l">L 0%</span> <span data-el="master-peak-r">R 0%</span></span>
  <span class="mixer-clip" data-el="master-clip" hidden></span>
  <span class="mixer-analytics" data-el="master-analytics">—</span>
</div>
<div class="mixer-phones" data-el="phones">
  <button type="button" class="mixer-section-head" data-act="hp-toggle" data-el="hp-toggle"><span data-el="hp-arrow">▸</span> Phones <span class="mixer-chip" data-el="hp-chip">Off</span></button>
  <div class="mixer-section-body" data-el="hp-body" hidden>
    <div class="mixer-modes">
      <button type="button" data-act="hp-mode-off" data-el="hp-mode-off">Off</button>
      <button type="button" data-act="hp-mode-split" data-el="hp-mode-split">Split Cue</button>
      <button type="button" data-act="hp-mode-device" data-el="hp-mode-device">Headphone Out</button>
    </div>
    <label class="mixer-row" data-el="hp-device-row" hidden>Output <select data-act="hp-device" data-el="hp-device"></select></label>
    <label class="mixer-row"><span data-el="hp-mix-text">Cue·Mix 50%</span><input type="range" min="0" max="1" step="0.01" value="0.5" data-act="hp-mix" data-el="hp-mix"></label>
    <label class="mixer-row"><span data-el="hp-vol-text">Phones 100%</span><input type="range" min="0" max="1" step="0.01" value="1" data-act="hp-vol" data-el="hp-vol"></label>
  </div>
</div>
<div class="mixer-talkback" data-el="talkback">
  <div class="mixer-section-head">Talkback <span class="mixer-chip" data-el="tb-chip">Off</span></div>
  <div class="mixer-modes">
    <button type="button" data-act="tb-enable" data-el="tb-enable">Enable Mic</button>
    <button type="button" data-act="tb-auto" data-el="tb-auto">Auto</button>
    <button type="button" class="mixer-ptt" data-act="tb-ptt" data-el="tb-ptt">Hold to Talk</button>
  </div>
  <label class="mixer-row"><span data-el="tb-duck-text">Duck 22%</span><input type="range" min="0" max="1" step="0.01" value="0.22" data-act="tb-duck" data-el="tb-duck"></label>
  <label class="mixer-row"><span data-el="tb-mic-text">Mic 90%</span><input type="range" min="0" max="1" step="0.01" value="0.9" data-act="tb-mic" data-el="tb-mic"></label>
  <div class="mixer-mic-bar"><span data-el="tb-mic-level"></span></div>
</div>`;
  }

  // ---- render ---------------------------------------------------------------

  function meters(studio) {
    if (!studio._meterLevels) studio._meterLevels = {};
    return studio._meterLevels;
  }
  // Meters paint only while the mixer is on screen.
  function mixerVisible(studio) {
    const panel = studio.activePanel;
    return panel !== 'settings' && panel !== 'effects' && panel !== 'library';
  }
  // The studio's lookup of its elements for every frame's render (kept
  // until its tree changes).
  function finder(studio) {
    return (sel) => studio._el(sel);
  }

  function paintMeter(el, level) {
    const fill = el && el.querySelector('[data-el="meter-fill"]');
    if (!fill) return;
    const h = Panel().meterHeight(level);
    if (fill.style.height !== h) fill.style.height = h;
  }

  function render(studio, snap) {
    const rootEl = studio.root;
    if (!rootEl || !snap) return;
    const q = finder(studio);
    const P = Panel();
    const L = Level();
    // A screen with a crossfader of its own keeps the mixer's hidden one
    // too: every copy shows the crossfader the engine holds.
    for (const xf of rootEl.querySelectorAll('[data-el="crossfader"]')) {
      setControl(xf, snap.crossfader);
      toggle(xf, 'is-centre', P.crossfaderCentred(snap.crossfader));
    }
    toggle(q('[data-el="crossfader-centre"]'), 'is-centre', P.crossfaderCentred(snap.crossfader));
    renderMaster(studio, snap);
    setText(q('[data-el="master-peak-l"]'), 'L ' + P.percent(snap.masterPeakL) + '%');
    setText(q('[data-el="master-peak-r"]'), 'R ' + P.percent(snap.masterPeakR) + '%');
    const clip = q('[data-el="master-clip"]');
    const clipText = snap.masterClip ? 'CLIP' : snap.masterHot ? 'HOT' : '';
    setText(clip, clipText);
    show(clip, !!clipText);
    const a = snap.masterAnalytics;
    setText(q('[data-el="master-analytics"]'), a && Number.isFinite(a.loudness)
      ? 'Loud ' + a.loudness.toFixed(1) + ' · Bright ' + Math.round(a.brightness || 0) : '—');
    for (const id of studio.visible) {
      const s = snap.decks[id];
      const el = q(`[data-el="channel"][data-deck="${id}"]`);
      if (!s || !el) continue;
      const c = (sel) => el.querySelector(sel);
      setControl(c('[data-el="gain"]'), s.gain);
      setControl(c('[data-el="eq-high"]'), s.eq.high);
      setControl(c('[data-el="eq-mid"]'), s.eq.mid);
      setControl(c('[data-el="eq-low"]'), s.eq.low);
      setControl(c('[data-el="filter"]'), s.filter);
      setControl(c('[data-el="ch-vol"]'), s.volume);
      setText(c('[data-el="ch-vol-readout"]'), P.percent(s.volume) + '%');
      setText(c('[data-el="ch-side"]'), P.channelSide(s.crossfaderAssign));
      setControl(c('[data-el="xf-assign"]'), s.crossfaderAssign === 'left' || s.crossfaderAssign === 'right' ? s.crossfaderAssign : 'bypass');
      toggle(c('[data-el="hp-cue"]'), 'is-on', !!s.headphoneCue);
    }
    renderPhones(studio, snap);
    renderTalkback(studio, snap);
    if (mixerVisible(studio)) paintMeters(studio, snap);
  }

  // The master display is redrawn only when the level changed.
  function renderMaster(studio, snap) {
    const q = finder(studio);
    const L = Level();
    const gain = snap.masterVolume;
    const slider = q('[data-el="master-level"]');
    const key = gain + '|' + (slider ? slider.value : '');
    if (studio._masterDrawn === key) return;
    studio._masterDrawn = key;
    const pos = L.gainToPosition(gain);
    if (slider && Math.abs(L.positionToGain(Number(slider.value)) - gain) > 1e-6) setControl(slider, pos);
    if (slider) {
      const aria = L.ariaText(gain);
      if (slider.getAttribute('aria-valuetext') !== aria) slider.setAttribute('aria-valuetext', aria);
    }
    const mark = q('[data-el="master-knob-mark"]');
    if (mark) mark.style.transform = 'rotate(' + ((pos - 0.5) * KNOB_SWEEP_DEG).toFixed(1) + 'deg)';
    setText(q('[data-el="master-db"]'), 'Master ' + L.formatDb(gain));
    show(q('[data-el="master-boost"]'), gain > 1 + 1e-9);
  }

  function paintMeters(studio, snap) {
    const P = Panel();
    const levels = meters(studio);
    const q = finder(studio);
    for (const id of studio.visible) {
      const d = studio.engine.deck(id);
      const s = snap.decks[id];
      const target = d && typeof d.channelLevel === 'function' ? d.channelLevel() : s ? s.channelLevel : 0;
      levels[id] = P.smoothLevel(levels[id], target);
      paintMeter(q(`[data-el="channel"][data-deck="${id}"] [data-el="meter"]`), levels[id]);
    }
    levels.masterL = P.smoothLevel(levels.masterL, snap.masterPeakL);
    levels.masterR = P.smoothLevel(levels.masterR, snap.masterPeakR);
    paintMeter(q('[data-el="master-meter-l"]'), levels.masterL);
    paintMeter(q('[data-el="master-meter-r"]'), levels.masterR);
    const section = q('[data-el="master-section"]');
    toggle(section, 'is-clip', !!snap.masterClip);
    toggle(section, 'is-hot', !snap.masterClip && !!snap.masterHot);
  }

  function renderPhones(studio, snap) {
    const hp = snap.headphone || {};
    const anyCued = studio.visible.some((id) => snap.decks[id] && snap.decks[id].headphoneCue && (hp.mode !== 'split' || cueHeardInSplit(id)));
    const q = finder(studio);
    const chip = q('[data-el="hp-chip"]');
    setText(chip, Panel().phonesChip(hp.mode, anyCued));
    toggle(chip, 'is-live', hp.mode !== 'off' && anyCued);
    setText(q('[data-el="hp-arrow"]'), studio.hpOpen ? '▾' : '▸');
    show(q('[data-el="hp-body"]'), !!studio.hpOpen);
    for (const m of ['off', 'split', 'device']) toggle(q(`[data-el="hp-mode-${m}"]`), 'is-on', hp.mode === m);
    show(q('[data-el="hp-device-row"]'), hp.mode === 'device');
    setControl(q('[data-el="hp-mix"]'), hp.mix);
    setControl(q('[data-el="hp-vol"]'), hp.volume);
    setText(q('[data-el="hp-mix-text"]'), 'Cue·Mix ' + Panel().percent(hp.mix) + '%');
    setText(q('[data-el="hp-vol-text"]'), 'Phones ' + Panel().percent(hp.volume) + '%');
  }

  function renderTalkback(studio, snap) {
    const tb = snap.talkback || {};
    const q = finder(studio);
    const chip = q('[data-el="tb-chip"]');
    setText(chip, Panel().talkbackChip(tb));
    toggle(chip, 'is-live', !!(tb.enabled && tb.talking));
    setText(q('[data-el="tb-enable"]'), tb.enabled ? 'Mic On' : 'Enable Mic');
    toggle(q('[data-el="tb-enable"]'), 'is-on', !!tb.enabled);
    toggle(q('[data-el="tb-auto"]'), 'is-on', !!tb.auto);
    toggle(q('[data-el="tb-ptt"]'), 'is-on', !!(tb.enabled && tb.talking));
    setControl(q('[data-el="tb-duck"]'), tb.duck);
    setControl(q('[data-el="tb-mic"]'), tb.micLevel);
    setText(q('[data-el="tb-duck-text"]'), 'Duck ' + Panel().percent(tb.duck) + '%');
    setText(q('[data-el="tb-mic-text"]'), 'Mic ' + Panel().percent(tb.micLevel) + '%');
    const bar = q('[data-el="tb-mic-level"]');
    const w = Panel().meterHeight(clamp(Number(tb.micPeak) || 0, 0, 1));
    if (bar && bar.style.width !== w) bar.style.width = w;
  }

  // ---- phones -----------------------------------------------------------------

  async function fillOutputs(studio) {
    const select = studio.root.querySelector('[data-el="hp-device"]');
    const media = root.navigator && root.navigator.mediaDevices;
    let outputs = [];
    if (media && typeof media.enumerateDevices === 'function') {
      try { outputs = (await media.enumerateDevices()).filter((d) => d.kind === 'audiooutput' && d.deviceId !== 'default'); } catch (_) { outputs = []; }
    }
    const options = [{ id: 'default', label: 'System default output' }]
      .concat(outputs.map((d, i) => ({ id: d.deviceId, label: d.label || 'Output ' + (i + 1) })));
    if (select) {
      const shown = select.value;
      select.innerHTML = '';
      for (const o of options) {
        const opt = root.document.createElement('option');
        opt.value = o.id;
        opt.textContent = o.label;
        select.appendChild(opt);
      }
      const saved = storage.get('vantz.hpDevice');
      const want = [saved, shown, 'default'].find((v) => v && options.some((o) => o.id === v));
      select.value = want || 'default';
    }
    return options;
  }

  async function chooseDevice(studio, id) {
    const engine = studio.engine;
    const select = studio.root.querySelector('[data-el="hp-device"]');
    const opt = select ? Array.from(select.options).find((o) => o.value === id) : null;
    const label = opt ? opt.textContent : 'System default output';
    const r = await engine.setHeadphoneDevice(id);
    if (r && r.ok) {
      storage.set('vantz.hpMode', 'device');
      storage.set('vantz.hpDevice', id || 'default');
      say(studio, 'Headphone cue → ' + label + ' — press 🎧 on a channel to preview it');
    } else if (r && r.error === 'unsupported') {
      say(studio, noOutputChoice(false));
    } else {
      say(studio, 'Couldn\'t open that audio output — check the device and try again');
    }
    engine.emit();
    return r;
  }

  async function deviceMode(studio) {
    const engine = studio.engine;
    if (!engine.headphoneDeviceSupported()) {
      say(studio, noOutputChoice(true));
      return { ok: false, error: 'unsupported' };
    }
    await fillOutputs(studio);
    const select = studio.root.querySelector('[data-el="hp-device"]');
    return chooseDevice(studio, select ? select.value : 'default');
  }

  // Saved phones and talkback settings at start-up; a saved output waits for
  // the first press, since the browser opens outputs only after a gesture.
  function applyStored(studio) {
    const engine = studio.engine;
    studio.hpOpen = storage.get('vantz.hpOpen') === '1';
    engine.setHeadphoneMix(storedNumber('vantz.hpMix', 0.5, 0, 1));
    engine.setHeadphoneVolume(storedNumber('vantz.hpVolume', 1, 0, 1));
    engine.setTalkbackDuck(storedNumber('vantz.tbDuck', 0.22, 0, 1));
    engine.setTalkbackMicLevel(storedNumber('vantz.tbMic', 0.9, 0, 1));
    const mode = storage.get('vantz.hpMode');
    if (mode === 'split') engine.setHeadphoneMode('split');
    if (mode === 'device' && typeof root.addEventListener === 'function') {
      const once = () => {
        root.removeEventListener('pointerdown', once, true);
        deviceMode(studio).catch(() => null);
      };
      root.addEventListener('pointerdown', once, true);
    }
  }

  // ---- talkback -----------------------------------------------------------------

  // The desktop program asks itself, once a run; a browser keeps the answer in its address bar.
  function micBlockedText() {
    if (root.chrome && root.chrome.webview) return 'Microphone blocked — press Enable Mic and choose Allow when Vantz Tolve DJ asks (after Block it asks again once restarted)';
    return 'Microphone blocked — click the lock icon in the address bar → allow Microphone, then Enable Mic again';
  }

  async function enableMic(studio) {
    const engine = studio.engine;
    if (engine.talkbackEnabled) { engine.disableTalkback(); say(studio, 'Talkback off'); return; }
    say(studio, 'Requesting microphone…');
    engine.emit();
    try {
      await engine.resume();
      await engine.enableTalkback();
      say(studio, 'Talkback ready — hold Hold to Talk (or T); music ducks while you speak');
    } catch (e) {
      const name = e && e.name;
      if (name === 'NotAllowedError' || name === 'SecurityError') say(studio, micBlockedText());
      else if (name === 'NotFoundError' || name === 'OverconstrainedError') say(studio, 'No microphone found — plug in a mic and try Enable Mic again');
      else say(studio, (e && e.message) || 'Could not enable Talkback');
    }
    engine.emit();
  }

  function pushToTalk(studio, down) {
    const engine = studio.engine;
    if (!engine.talkbackEnabled) { if (down) say(studio, 'Enable Talkback mic first'); return; }
    if (down) {
      if (engine._pttOverride) return;
      engine._pttOverride = true;
      engine.setTalking(true);
      say(studio, 'Talkback LIVE — music ducked');
      return;
    }
    if (!engine._pttOverride) return;
    engine._pttOverride = false;
    // Auto keeps the music ducked while it still hears speech.
    engine.setTalking(!!(engine.talkbackAuto && engine._vadActive));
    say(studio, engine.talkbackAuto ? 'Talkback Auto — waiting for speech' : 'Talkback ready — hold Hold to Talk (or T)');
  }

  // ---- actions ------------------------------------------------------------------

  function run(studio, act) {
    const engine = studio.engine;
    switch (act) {
      case 'hp-toggle':
        studio.hpOpen = !studio.hpOpen;
        storage.set('vantz.hpOpen', studio.hpOpen ? '1' : '0');
        say(studio, studio.hpOpen ? 'Phones section open' : 'Phones section closed');
        return true;
      case 'hp-mode-off':
        engine.setHeadphoneMode('off');
        storage.set('vantz.hpMode', 'off');
        say(studio, 'Headphone monitoring off');
        return true;
      case 'hp-mode-split':
        engine.setHeadphoneMode('split');
        storage.set('vantz.hpMode', 'split');
        say(studio, splitCueNote() || 'Split Cue on — cued decks in the LEFT ear, master mix in the RIGHT');
        return true;
      case 'hp-mode-device': deviceMode(studio).catch(() => null); return true;
      case 'tb-enable': enableMic(studio).catch(() => null); return true;
      case 'tb-auto':
        if (!engine.talkbackEnabled) { say(studio, 'Enable Talkback mic first, then turn on Auto'); return true; }
        engine.setTalkbackAuto(!engine.talkbackAuto);
        say(studio, engine.talkbackAuto ? 'Talkback Auto on — music ducks when the mic hears speech (Hold to Talk still works)'
          : 'Talkback Auto off — use Hold to Talk or T');
        return true;
      case 'tb-ptt': return true; // press and release, below
      default: return false;
    }
  }

  function control(studio, act, id, value) {
    const engine = studio.engine;
    const d = id ? engine.deck(id) : null;
    switch (act) {
      case 'xf': case 'crossfader': engine.setCrossfader(value); return true;
      case 'master-level': setMasterPosition(studio, value); return true;
      case 'ch-vol': case 'volume': if (d) d.setVolume(value); return true;
      case 'gain': if (d) d.setGain(value); return true;
      case 'eq-high': case 'eq-mid': case 'eq-low': if (d) d.setEq(act.slice(3), value); return true;
      case 'filter': if (d) d.setFilter(value); return true;
      case 'xf-assign': if (d) d.setCrossfaderAssign(value); return true;
      case 'hp-device': chooseDevice(studio, String(value)).catch(() => null); return true;
      case 'hp-mix': engine.setHeadphoneMix(value); storage.set('vantz.hpMix', engine.hpMix); return true;
      case 'hp-vol': engine.setHeadphoneVolume(value); storage.set('vantz.hpVolume', engine.hpVolume); return true;
      case 'tb-duck': engine.setTalkbackDuck(value); storage.set('vantz.tbDuck', engine.talkbackDuck); return true;
      case 'tb-mic': engine.setTalkbackMicLevel(value); storage.set('vantz.tbMic', engine.talkbackMicLevel); return true;
      default: return false;
    }
  }

  function setMasterPosition(studio, position) {
    studio.engine.setMasterVolume(Level().positionToGain(position));
    studio.engine.emit();
  }

  // ---- the knob and hold-to-talk: presses and releases -----------------------

  function pointerDown(studio, act, el, e) {
    if (act === 'tb-ptt') { pushToTalk(studio, true); studio.engine.emit(); return true; }
    if (act === 'master-knob' && e) {
      const slider = studio.root.querySelector('[data-el="master-level"]');
      studio._knobDrag = { y: e.clientY, start: Level().gainToPosition(studio.engine.masterVolume) };
      // The range input keeps the focus, so arrow keys carry on from the drag.
      if (slider && typeof slider.focus === 'function') slider.focus();
      if (e.preventDefault) e.preventDefault();
      return true;
    }
    return false;
  }
  function doubleClick(studio, act) {
    if (act !== 'master-knob' && act !== 'master-level') return false;
    studio.engine.setMasterVolume(Level().DEFAULT_GAIN);
    studio.engine.emit();
    say(studio, 'Master 0.0 dB');
    return true;
  }

  function bindWindow(studio) {
    if (studio.__mixerBound || typeof root.addEventListener !== 'function') return;
    studio.__mixerBound = true;
    root.addEventListener('pointermove', (e) => {
      const drag = studio._knobDrag;
      if (!drag) return;
      const pos = Level().dragPosition(drag.start, drag.y - e.clientY, !!e.shiftKey);
      setMasterPosition(studio, pos);
    });
    const release = () => {
      studio._knobDrag = null;
      if (studio.engine && studio.engine._pttOverride) { pushToTalk(studio, false); studio.engine.emit(); }
    };
    for (const type of ['pointerup', 'pointercancel', 'blur']) root.addEventListener(type, release);
    const typing = (e) => e.target && /^(INPUT|TEXTAREA|SELECT)$/.test(e.target.tagName) && e.target.type !== 'range';
    root.addEventListener('keydown', (e) => {
      if ((e.key === 't' || e.key === 'T') && !e.repeat && !typing(e) && !e.ctrlKey && !e.metaKey && !e.altKey) { pushToTalk(studio, true); studio.engine.emit(); }
    });
    root.addEventListener('keyup', (e) => {
      if (e.key === 't' || e.key === 'T') { pushToTalk(studio, false); studio.engine.emit(); }
    });
  }

  // With "vantz.debugMeters" at "1", a page function reports what the meters
  // are fed and whether they are being painted.
  function installDiagnostics(studio) {
    if (storage.get('vantz.debugMeters') !== '1') return;
    root.__vantzMeterDiagnostics = () => {
      const levels = meters(studio);
      return {
        engine: typeof studio.engine.meterDiagnostics === 'function' ? studio.engine.meterDiagnostics() : null,
        frameLoop: studio.poll !== null && studio.poll !== undefined,
        painting: mixerVisible(studio),
        generation: studio._mountGen,
        targets: studio.root ? studio.root.querySelectorAll('[data-el="meter-fill"]').length : 0,
        smoothed: { ...levels },
      };
    };
  }

  const VantzMixerView = Object.freeze({
    channelMarkup, mixerMarkup, render, run, control, pointerDown, doubleClick, bindWindow, applyStored,
    pushToTalk, fillOutputs, chooseDevice, mixerVisible, installDiagnostics,
  });

  root.VantzMixerView = VantzMixerView;
  if (typeof module !== 'undefined' && module.exports) module.exports = VantzMixerView;
})(typeof window !== 'undefined' ? window : globalThis);
