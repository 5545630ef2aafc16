// The on-screen platters: each deck's record can be grabbed with a mouse, a
// finger or a pen and scratched; while the deck plays the record turns.
// Pointer samples become scratch moves for the deck as they arrive (every
// coalesced sample, raw updates preferred), one hold is sent when the hand
// stops, and every scratch is let go when the page loses focus. Also the
// turning of the pictures for controller jog wheels, the "Audio & Scratch"
// settings with their diagnostics, and the optional platter markers with a
// jog calibration read-out. Installed onto the studio controller's class.
(function (root) {
  'use strict';

  const Math2 = () => root.VantzScratchMath;
  const DEFAULTS_VERSION = 2;
  const DEFAULT_PREFS = Object.freeze({
    defaultsVersion: DEFAULTS_VERSION, mode: 'relative', rpm: 100 / 3, keyLockMode: 'natural', scratchSound: 'natural',
    sensitivity: 1, mouseSensitivity: 1, touchSensitivity: 1, penSensitivity: 1, controllerSensitivity: 1, calibration: 1,
    scratchEngine: 'trajectory', velocitySmoothMs: 4, velocityHoldMs: 24, releaseTorque: 3.2, motorStartMs: 40, motorStopMs: 35,
    vinylBrakeMs: 120, backspinThreshold: 2.8, maxScratchSpeed: 16, instantStart: false, instantStop: false, trackingTauMs: 9,
    leadCapMs: 12, leadReleaseMs: 26, leadTravelK: 1.6, cartridgeHz: 6, scratchAntiAlias: false, positionServoGain: 20,
    maxPositionCorrectionRate: 0.35,
  });
  const SEC_PER_TURN = 1.8;
  const MOTOR_DEG_PER_SEC = 200;
  const HOLD_TICK_MS = 8;
  const DIAG_EVERY_MS = 500;
  const KEYS = { markers: 'vantz.showMarkers', readout: 'vantz.jogCalibWin', legacy: 'vantz.jogDiag' };

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const storage = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, v); } catch (_) { /* storage off */ } },
    remove(k) { try { root.localStorage.removeItem(k); } catch (_) { /* storage off */ } },
  };
  const esc = VantzHtml.escape;

  // ---- pure rules -------------------------------------------------------------

  // Stored preferences of an older set of defaults give way to the current ones.
  function scratchPrefsFrom(stored) {
    if (!stored || typeof stored !== 'object' || !(stored.defaultsVersion >= DEFAULTS_VERSION)) return { ...DEFAULT_PREFS };
    const out = { ...DEFAULT_PREFS };
    for (const k of Object.keys(DEFAULT_PREFS)) if (typeof stored[k] === typeof DEFAULT_PREFS[k] && (typeof stored[k] !== 'number' || finite(stored[k]))) out[k] = stored[k];
    return out;
  }

  // The record element turns, so its box grows with the turn; the disc is
  // that box shrunk back, about the same centre.
  function discOf(rect, angleDeg) {
    const a = (finite(angleDeg) ? angleDeg : 0) * Math.PI / 180;
    const grow = Math.abs(Math.cos(a)) + Math.abs(Math.sin(a));
    return { cx: rect.left + rect.width / 2, cy: rect.top + rect.height / 2, radius: Math.min(rect.width, rect.height) / grow / 2 };
  }

  // The angle a pointer sample turned the record by, in degrees: exact on
  // the surface (within ±135°), from the tangential travel near the centre
  // and on the label, where the angle swings.
  function sampleTurn(prevAngle, prevPos, x, y, disc) {
    const M = Math2();
    const angle = M.angleDegFromPointer(x, y, disc.cx, disc.cy);
    let delta = M.normalizeAngleDeltaDeg(angle - prevAngle);
    const dist = Math.hypot(x - disc.cx, y - disc.cy);
    const zone = M.interactionZone(dist, disc.radius);
    if (dist < 0.22 * disc.radius || zone === 'label') {
      const arc = M.tangentialPixels(prevPos, { x, y }, { x: disc.cx, y: disc.cy }) / Math.max(8, 0.35 * disc.radius) * 180 / Math.PI;
      delta = Math.abs(delta) > 40 ? arc : 0.35 * delta + 0.65 * arc;
    } else {
      delta = clamp(delta, -135, 135);
    }
    return { angle, delta, zone };
  }

  // Where the marker rotor points: a turn per 1.8 s of playhead from the reference.
  function rotorAngle(playheadSec, referenceSec) { return (playheadSec - (finite(referenceSec) ? referenceSec : 0)) / SEC_PER_TURN * 360; }

  // The jog calibration read-out's lines.
  function readoutLines(r) {
    const rev = r.rotor / 360;
    const tick = r.ticks ? r.ticks.last + ' (Σ ' + r.ticks.sum + ')' + (r.ticks.source ? ' · ' + r.ticks.source : '') : '—';
    return [
      'Angle ' + r.rotor.toFixed(2) + '°',
      (rev >= 0 ? '+' : '') + rev.toFixed(4) + ' rev',
      'Pointer ' + (finite(r.pointerDeg) ? r.pointerDeg.toFixed(2) + '°' : '—') + ' · ' + (finite(r.sampleDelta) ? Math.round(r.sampleDelta) + ' samples' : '—'),
      'Ticks ' + tick,
      'Moved ' + r.displacementSec.toFixed(4) + ' s · ' + Math.round(r.displacementSec * r.sampleRate) + ' samples',
      'Playhead ' + r.playheadSec.toFixed(4) + ' s' + (r.scratching ? ' · SCRATCH' : ''),
    ];
  }

  // What the platter's tempo is (effective BPM, 120 when unknown).
  function turningBpm(d) {
    const base = d.manualBpmOverride > 1 ? d.manualBpmOverride : d.bpm;
    if (!(base > 0)) return 120;
    return base * clamp(1 + (finite(d.pitchPercent) ? d.pitchPercent : 0) / 100, 0.5, 1.5);
  }

  // ---- the settings card ------------------------------------------------------

  const SELECTS = {
    'set-scratch-rpm': { key: 'rpm', options: [['33', '33⅓ RPM'], ['45', '45 RPM']] },
    'set-scratch-mode': { key: 'mode', options: [['relative', 'Relative (recommended)'], ['vinyl', 'Vinyl'], ['slip', 'Slip'], ['jog', 'Jog / Nudge'], ['absolute', 'Absolute']] },
    'set-scratch-keylock': { key: 'keyLockMode', options: [['natural', 'Natural Vinyl'], ['lock', 'Key Lock'], ['auto', 'Automatic']] },
    'set-scratch-engine': { key: 'scratchEngine', options: [['trajectory', 'Follow the hand (new)'], ['predictive', 'Predictive (previous)']] },
  };
  const RANGES = {
    'set-scratch-sensitivity': { key: 'sensitivity', label: 'Sensitivity', min: 0.15, max: 1.5, step: 0.01 },
    'set-scratch-mouse': { key: 'mouseSensitivity', label: 'Mouse', min: 0.15, max: 1.5, step: 0.01 },
    'set-scratch-touch': { key: 'touchSensitivity', label: 'Touch', min: 0.15, max: 1.5, step: 0.01 },
    'set-scratch-controller': { key: 'controllerSensitivity', label: 'Controller', min: 0.15, max: 1.5, step: 0.01 },
    'set-scratch-smooth': { key: 'velocitySmoothMs', label: 'Smoothing (ms)', min: 1, max: 20, step: 1 },
    'set-scratch-release': { key: 'releaseTorque', label: 'Release torque', min: 1, max: 8, step: 0.1 },
    'set-scratch-brake': { key: 'vinylBrakeMs', label: 'Brake (ms)', min: 20, max: 400, step: 10 },
    'set-scratch-calibration': { key: 'calibration', label: 'Calibration', min: 0.5, max: 1.5, step: 0.01 },
  };

  function settingsHtml(prefs) {
    const p = prefs || DEFAULT_PREFS;
    const value = (key) => (key === 'rpm' ? (p.rpm === 45 ? '45' : '33') : String(p[key]));
    const selects = Object.entries(SELECTS).map(([act, s]) => {
      const label = { rpm: 'Turntable speed', mode: 'Scratch mode', keyLockMode: 'Key while scratching', scratchEngine: 'Scratch engine' }[s.key];
      const opts = s.options.map(([v, text]) => `<option value="${v}"${value(s.key) === v ? ' selected' : ''}>${esc(text)}</option>`).join('');
      return `<label>${esc(label)} <select data-act="${act}">${opts}</select></label>`;
    }).join('');
    const ranges = Object.entries(RANGES).map(([act, r]) =>
      `<label>${esc(r.label)} <input type="range" data-act="${act}" min="${r.min}" max="${r.max}" step="${r.step}" value="${esc(p[r.key])}"></label>`).join('');
    const markers = storage.get(KEYS.markers) === '1';
    const readout = storage.get(KEYS.readout) === '1';
    return `<section class="settings-card vtd-scratch" data-el="scratch-settings">
  <h3>Audio &amp; Scratch</h3>
  <div class="scratch-settings-grid">${selects}${ranges}</div>
  <label><input type="checkbox" data-act="set-platter-markers"${markers ? ' checked' : ''}> Platter markers</label>
  <label><input type="checkbox" data-act="set-jog-readout"${readout ? ' checked' : ''}> Jog calibration read-out</label>
  <button type="button" data-act="scratch-cal-reset">Reset calibration</button>
  <details class="scratch-diag-box"><summary>Scratch engine details</summary><pre class="scratch-diag" data-el="scratch-diag"></pre></details>
</section>`;
  }

  // ---- installed onto the studio --------------------------------------------------

  function install(Studio) {
    const proto = Studio.prototype;

    proto._platterState = function () {
      if (!this._platters) {
        this._platters = { frameTs: null, jog: {}, controller: {}, diag: {}, reference: {}, diagAt: 0, holdTimer: null, listening: false };
      }
      return this._platters;
    };

    proto._scratchPrefsNow = function () {
      if (!this.scratchPrefs || this.scratchPrefs.defaultsVersion !== DEFAULTS_VERSION) this.scratchPrefs = scratchPrefsFrom(this.scratchPrefs);
      return this.scratchPrefs;
    };
    proto._applyScratchPrefs = function () {
      // A remount replaced the record under a hand: that grab is let go.
      if (this.scratch && this.root && !this.root.contains(this.scratch.el)) this._releaseAllScratch();
      const prefs = this._scratchPrefsNow();
      if (this.engine && typeof this.engine.applyScratchPrefs === 'function') this.engine.applyScratchPrefs({ ...prefs });
      this._bindPlatterListeners();
    };

    // Window-wide: a page that is hidden, left or loses focus lets go of every record.
    proto._bindPlatterListeners = function () {
      const st = this._platterState();
      if (st.listening || typeof root.addEventListener !== 'function') return;
      st.listening = true;
      const letGo = () => this._releaseAllScratch();
      root.addEventListener('blur', letGo);
      root.addEventListener('pagehide', letGo);
      if (root.document) root.document.addEventListener('visibilitychange', () => { if (root.document.hidden) letGo(); });
    };

    proto._platterEvent = function (e, deckId, el) {
      switch (e.type) {
        case 'pointerdown': return this._platterDown(e, deckId, el);
        case 'pointermove': case 'pointerrawupdate': return this._platterMove(e);
        case 'pointerup': case 'pointercancel': case 'lostpointercapture': return this._platterUp(e);
        default: return undefined;
      }
    };

    proto._platterDown = function (e, deckId, el) {
      const d = this.engine.deck(deckId);
      if (!d || !d.loaded || this.scratch || (e.pointerType === 'mouse' && e.button !== 0)) return;
      if (typeof e.preventDefault === 'function') e.preventDefault();
      const M = Math2();
      const prefs = this._scratchPrefsNow();
      const disc = discOf(el.getBoundingClientRect(), this.vinylAngles[deckId] || 0);
      const zone = M.interactionZone(Math.hypot(e.clientX - disc.cx, e.clientY - disc.cy), disc.radius);
      const ctx = this.engine.ctx;
      const rate = (d.buffer && d.buffer.sampleRate) || (ctx && ctx.sampleRate) || 44100;
      const t = finite(e.timeStamp) ? e.timeStamp : nowMs();
      const mode = zone === 'edge' ? 'jog' : prefs.mode;
      const sens = e.pointerType === 'touch' ? prefs.touchSensitivity : e.pointerType === 'pen' ? prefs.penSensitivity : prefs.mouseSensitivity;
      const at = d.predictedPositionSec();
      this.scratch = {
        deckId, el, pointerId: e.pointerId, pointerType: e.pointerType || 'mouse', grabZone: zone, zone, mode, disc,
        lastAngle: M.angleDegFromPointer(e.clientX, e.clientY, disc.cx, disc.cy),
        lastTime: t, lastMoveTime: t, lastSampleTime: t, interval: 16, jitter: 2, window: 20, stationary: false, velocity: 0,
        cumulativeAngle: 0, seq: 0, lastPos: { x: e.clientX, y: e.clientY }, rate, sensitivity: finite(sens) && sens > 0 ? sens : 1,
        grabSec: at, target: at * rate, clockOffset: ctx ? ctx.currentTime - nowMs() / 1000 : 0, raw: false, moves: 0, startedAt: t,
      };
      try { el.setPointerCapture(e.pointerId); } catch (_) { /* a synthetic pointer */ }
      d.setScratch(true, 0, { mode, zone });
      const st = this._platterState();
      st.diag[deckId] = { ...(st.diag[deckId] || {}), pointerDeg: 0, sampleDelta: 0 };
      if (st.holdTimer) clearInterval(st.holdTimer);
      st.holdTimer = setInterval(() => this._scratchHoldTick(), HOLD_TICK_MS);
      this.statusMsg = (zone === 'edge' ? 'Jog — ' : 'Scratch — ') + (Studio.DECK_LABELS[deckId] || deckId);
    };

    proto._platterMove = function (e) {
      const g = this.scratch;
      if (!g || e.pointerId !== g.pointerId) return;
      if (e.type === 'pointerrawupdate') g.raw = true;
      else if (g.raw) return; // raw updates already carry these samples
      const list = typeof e.getCoalescedEvents === 'function' ? e.getCoalescedEvents() : null;
      for (const s of list && list.length ? list : [e]) this._platterSample(g, s);
    };

    proto._platterSample = function (g, s) {
      const M = Math2();
      const t = finite(s.timeStamp) ? s.timeStamp : nowMs();
      if (M.isDuplicateSample(t, g.lastSampleTime)) return;
      g.lastSampleTime = t;
      const d = this.engine.deck(g.deckId);
      if (!d || !d.held) return;
      const prefs = this._scratchPrefsNow();
      const turn = sampleTurn(g.lastAngle, g.lastPos, s.clientX, s.clientY, g.disc);
      const dt = g.lastTime !== null ? clamp((t - g.lastTime) / 1000, 0.001, 0.032) : 0.008;
      g.lastAngle = turn.angle;
      g.lastPos = { x: s.clientX, y: s.clientY };
      g.lastTime = t;
      g.zone = g.grabZone === 'edge' ? 'edge' : turn.zone === 'edge' ? 'surface' : turn.zone;
      const delta = turn.delta;
      if (delta === 0) {
        if (!g.stationary) { g.stationary = true; this._scratchHold(g); }
        return;
      }
      const sampleMs = t - g.lastMoveTime;
      g.jitter = M.estimateEventJitter(g.jitter, g.interval, sampleMs);
      g.interval = M.estimateEventInterval(g.interval, sampleMs);
      g.window = M.predictionWindowFromInterval(g.interval, M.jitterAllowanceFromEstimate(g.jitter));
      g.lastMoveTime = t;
      g.stationary = false;
      g.moves++;
      const rpm = prefs.rpm > 0 ? prefs.rpm : 100 / 3;
      const cal = prefs.calibration > 0 ? prefs.calibration : 1;
      const samples = delta / 360 * (60 / rpm) * g.rate * g.sensitivity * cal;
      this.vinylAngles[g.deckId] = (this.vinylAngles[g.deckId] || 0) + delta;
      const st = this._platterState();
      st.diag[g.deckId] = { ...(st.diag[g.deckId] || {}), pointerDeg: delta, sampleDelta: samples };
      const max = Math.abs(prefs.maxScratchSpeed) || 16;
      const smooth = (finite(prefs.velocitySmoothMs) && prefs.velocitySmoothMs > 0 ? prefs.velocitySmoothMs : 4) / 1000;
      g.velocity = clamp(M.filterVelocity(g.velocity, samples / g.rate / dt, dt, { tau: smooth, attackTau: 0.002 }), -max, max);
      g.target += samples;
      g.cumulativeAngle += delta;
      if (g.zone === 'edge') {
        d.scratchJog(delta, M.angularVelocityToRate(delta / dt, rpm, g.sensitivity, cal));
      } else if (g.mode === 'absolute') {
        d.scratchAbsolute(g.grabSec + M.rotationToAudioSeconds(g.cumulativeAngle, rpm, g.sensitivity * cal), g.velocity);
      } else {
        d.scratchMove(delta, g.velocity, {
          mode: g.mode, zone: g.zone, inputSource: 'pointer', sampleDelta: samples, targetSamples: g.target, gestureRate: g.velocity,
          seq: ++g.seq, dtSec: dt, timestamp: t, pointerTs: t / 1000, clockOffset: g.clockOffset, holdMs: g.window, cumulativeAngle: g.cumulativeAngle,
        });
      }
    };

    proto._scratchHold = function (g) {
      const d = this.engine.deck(g.deckId);
      if (d && d.held) d.setScratch(true, 0, { silent: true, holdMs: g.window });
    };

    // Every 8 ms: a hand that has not moved within the prediction window is still.
    proto._scratchHoldTick = function () {
      const g = this.scratch;
      if (!g) { const st = this._platterState(); clearInterval(st.holdTimer); st.holdTimer = null; return; }
      const window = g.window || this._scratchPrefsNow().velocityHoldMs || 24;
      if (!g.stationary && nowMs() - g.lastMoveTime > window) { g.stationary = true; this._scratchHold(g); }
    };

    proto._forgetGrab = function () {
      const g = this.scratch;
      this.scratch = null;
      const st = this._platterState();
      if (st.holdTimer) { clearInterval(st.holdTimer); st.holdTimer = null; }
      if (g && g.el) { try { g.el.releasePointerCapture(g.pointerId); } catch (_) { /* already released */ } }
      return g;
    };

    proto._platterUp = function (e) {
      const g = this.scratch;
      if (!g || e.pointerId !== g.pointerId) return;
      this._forgetGrab();
      const d = this.engine.deck(g.deckId);
      if (d) d.setScratch(false, 0);
    };

    proto._releaseAllScratch = function () {
      this._forgetGrab();
      if (this.engine && typeof this.engine.forceReleaseAllScratch === 'function') this.engine.forceReleaseAllScratch();
    };

    // ---- controller jog wheels (called by the controller layer) ----

    proto.setControllerScratchVisual = function (deck, active) {
      const id = this._ctrlDeckId(deck);
      const st = this._platterState();
      st.controller[id] = !!active;
      delete st.jog[id];
    };

    proto.nudgeVinylVisual = function (deck, ticks, source) {
      const id = this._ctrlDeckId(deck);
      const n = Number(ticks) || 0;
      const st = this._platterState();
      const d = this.engine.deck(id);
      const diag = st.diag[id] = { ...(st.diag[id] || {}) };
      diag.ticks = { last: n, sum: ((diag.ticks && diag.ticks.sum) || 0) + n, source: source || 'controller' };
      if (d && d.held) { this.vinylAngles[id] = this._audioAngle(d); return; }
      const now = nowMs();
      const prev = st.jog[id];
      const interval = clamp(prev ? now - prev.lastAt : 40, 2, 40);
      this.vinylAngles[id] = (this.vinylAngles[id] || 0) + 2.4 * n;
      st.jog[id] = { rate: clamp(2.4 * n / (interval / 1000) / MOTOR_DEG_PER_SEC, -8, 8), until: now + 45, lastAt: now };
    };

    proto._audioAngle = function (d) {
      const turn = Math2().secPerRev(d.scratchRpm || 100 / 3);
      return ((d.predictedPositionSec() / turn) * 360) % 360;
    };

    proto.jogDiagZero = function (deck) {
      const id = this._ctrlDeckId(deck);
      const d = this.engine.deck(id);
      if (!d) return;
      this._platterState().reference[id] = d.predictedPositionSec();
      this.statusMsg = 'Platter marker zeroed at 12 o\'clock — ' + (Studio.DECK_LABELS[id] || id);
    };

    // ---- every frame ----

    proto._turnPlatters = function (ts) {
      const st = this._platterState();
      const now = finite(ts) ? ts : nowMs();
      const dt = st.frameTs === null ? 0 : clamp((now - st.frameTs) / 1000, 0, 0.05);
      st.frameTs = now;
      const clock = nowMs();
      for (const id of this.visible) {
        const d = this.engine.deck(id);
        if (!d) continue;
        let a = this.vinylAngles[id] || 0;
        const jog = st.jog[id];
        if (this.scratch && this.scratch.deckId === id) {
          // The pointer alone turns the record under the hand.
        } else if (st.controller[id] && d.held) {
          a = this._audioAngle(d);
        } else if (jog && clock - jog.lastAt < 100) {
          if (clock < jog.until && clock - jog.lastAt > 6 && Math.abs(jog.rate) > 0.001) {
            a += MOTOR_DEG_PER_SEC * jog.rate * dt;
            jog.rate *= Math.exp(-22 * dt);
          }
        } else if (d.held) {
          a += MOTOR_DEG_PER_SEC * (d.scratchRate || 0) * dt;
        } else if (d.playing) {
          a += MOTOR_DEG_PER_SEC * turningBpm(d) / 120 * dt;
        }
        a = ((a % 360) + 360) % 360;
        this.vinylAngles[id] = a;
        this._drawPlatter(id, d, a);
      }
      if (clock - st.diagAt >= DIAG_EVERY_MS) { st.diagAt = clock; this._renderScratchDiagnostics(); }
    };

    proto._drawPlatter = function (id, d, angle) {
      const el = this.root && this._el(`[data-el="deck"][data-deck="${id}"]`);
      if (!el) return;
      const vinyl = el.querySelector('[data-el="vinyl"]');
      const turn = 'rotate(' + angle.toFixed(2) + 'deg)';
      if (vinyl && vinyl.style.transform !== turn) vinyl.style.transform = turn;
      const st = this._platterState();
      const platter = el.querySelector('[data-el="platter"]');
      const ctl = !!st.controller[id];
      if (platter && platter.classList.contains('is-ctl-scratching') !== ctl) platter.classList.toggle('is-ctl-scratching', ctl);
      const badge = el.querySelector('[data-el="scratch-badge"]');
      if (badge && badge.hidden !== !(ctl || d.held)) badge.hidden = !(ctl || d.held);
      const markers = this._markersOn;
      const rotor = el.querySelector('[data-el="platter-rotor"]');
      const playhead = markers || this._readoutOn ? d.predictedPositionSec() : 0;
      const rotorDeg = rotorAngle(playhead, st.reference[id]);
      if (markers && rotor) {
        const r = 'rotate(' + rotorDeg.toFixed(2) + 'deg)';
        if (rotor.style.transform !== r) rotor.style.transform = r;
      }
      const panel = el.querySelector('[data-el="jog-readout-text"]');
      if (this._readoutOn && panel) {
        const diag = st.diag[id] || {};
        const text = readoutLines({ rotor: rotorDeg, pointerDeg: diag.pointerDeg, sampleDelta: diag.sampleDelta, ticks: diag.ticks,
          displacementSec: playhead - (st.reference[id] || 0), sampleRate: (d.buffer && d.buffer.sampleRate) || 44100, playheadSec: playhead,
          scratching: !!d.held }).join('\n');
        if (panel.textContent !== text) panel.textContent = text;
      }
    };

    // The markers and the read-out follow their two switches; a stored
    // legacy switch turns the markers on once.
    proto._applyJogDiagnosticOverlay = function () {
      if (storage.get(KEYS.legacy) === '1') { storage.set(KEYS.markers, '1'); storage.remove(KEYS.legacy); }
      this._markersOn = storage.get(KEYS.markers) === '1';
      this._readoutOn = storage.get(KEYS.readout) === '1';
      if (!this.root) return;
      for (const sel of ['[data-el="platter-index"]', '[data-el="platter-rotor"]']) {
        for (const el of this.root.querySelectorAll(sel)) el.hidden = !this._markersOn;
      }
      for (const el of this.root.querySelectorAll('[data-el="jog-readout"]')) el.hidden = !this._readoutOn;
    };

    // ---- "Audio & Scratch" ----

    proto._audioScratchSettingsHtml = function () { return settingsHtml(this._scratchPrefsNow()); };

    proto._scratchDiagnosticsText = function () {
      const e = this.engine;
      const diag = e && typeof e.scratchDiagnostics === 'function' ? e.scratchDiagnostics() : null;
      if (!diag) return '';
      const prefs = this._scratchPrefsNow();
      const ms = (v) => (finite(v) ? (v * 1000).toFixed(1) + ' ms' : '—');
      const lines = [
        'Worklet ' + (diag.workletReady ? 'ready' : 'unavailable (compat)'),
        'Context ' + diag.state + ' · ' + diag.sampleRate + ' Hz · base ' + ms(diag.baseLatency) + ' · output ' + ms(diag.outputLatency),
        'Shared memory ' + (diag.sharedBufferAvailable && diag.crossOriginIsolated ? 'available' : 'unavailable (port messages)'),
        'Mode ' + prefs.mode + ' · ' + (prefs.rpm === 45 ? '45' : '33⅓') + ' RPM · key ' + prefs.keyLockMode,
      ];
      for (const id of this.visible) {
        const s = diag.decks[id];
        if (!s) continue;
        let line = id + ': rate ' + s.currentRate.toFixed(3) + ' · render ' + s.renderRate.toFixed(3) + ' · error ' + Math.round(s.positionError) + ' frames · ' + s.touchState;
        const g = this.scratch && this.scratch.deckId === id ? this.scratch : null;
        if (g) {
          const secs = Math.max(0.001, (nowMs() - g.startedAt) / 1000);
          line += ' · interval ' + g.interval.toFixed(1) + ' ms · jitter ' + g.jitter.toFixed(1) + ' ms · window ' + g.window.toFixed(1) + ' ms · ' + Math.round(g.moves / secs) + ' events/s';
          const warn = [];
          if (!g.stationary && g.interval > g.window) warn.push('FEED-FORWARD-GAP');
          if (Math.abs(s.correctionRate) > 0.05 && Math.abs(s.correctionRate) > Math.abs(s.gestureRate)) warn.push('CORRECTION-DOMINANT');
          if (s.touchState === 'HELD' && !g.stationary) warn.push('HELD-WHILE-MOVING');
          if (warn.length) line += ' · ' + warn.join(' ');
        }
        lines.push(line);
      }
      return lines.join('\n');
    };

    proto._renderScratchDiagnostics = function () {
      const el = this.root && this.root.querySelector('[data-el="scratch-diag"]');
      if (!el || el.offsetParent === null) return;
      const text = this._scratchDiagnosticsText();
      if (el.textContent !== text) el.textContent = text;
    };

    // The card's controls and the read-out's zero button; answers whether
    // the action was one of them.
    proto._onPlatterControl = function (act, deckId, value, el) {
      if (act === 'jog-diag-zero') { if (deckId) this.jogDiagZero(deckId); return true; }
      const prefs = this._scratchPrefsNow();
      if (SELECTS[act]) {
        const s = SELECTS[act];
        const v = String(value);
        if (!s.options.some(([o]) => o === v)) return true;
        prefs[s.key] = s.key === 'rpm' ? (v === '45' ? 45 : 100 / 3) : v;
        this.statusMsg = 'Scratch: ' + s.options.find(([o]) => o === v)[1];
      } else if (RANGES[act]) {
        const r = RANGES[act];
        const n = Number(value);
        prefs[r.key] = finite(n) ? clamp(n, r.min, r.max) : DEFAULT_PREFS[r.key];
        this.statusMsg = 'Scratch: ' + r.label + ' ' + prefs[r.key];
      } else if (act === 'scratch-cal-reset') {
        prefs.calibration = DEFAULT_PREFS.calibration;
        this.statusMsg = 'Scratch calibration reset';
      } else if (act === 'set-platter-markers' || act === 'set-jog-readout') {
        const on = el && typeof el.checked === 'boolean' ? el.checked : !(act === 'set-platter-markers' ? this._markersOn : this._readoutOn);
        storage.set(act === 'set-platter-markers' ? KEYS.markers : KEYS.readout, on ? '1' : '0');
        this._applyJogDiagnosticOverlay();
        this.statusMsg = (act === 'set-platter-markers' ? 'Platter markers ' : 'Jog calibration read-out ') + (on ? 'on' : 'off');
        return true;
      } else {
        return false;
      }
      this._applyScratchPrefs();
      this.persistUiSettingsNow();
      this._platterState().diagAt = 0;
      if (this.root) {
        for (const range of this.root.querySelectorAll('[data-el="scratch-settings"] [data-act="set-scratch-calibration"]')) {
          if (range !== root.document.activeElement) range.value = String(prefs.calibration);
        }
      }
      return true;
    };
  }

  root.VantzPlatters = Object.freeze({ DEFAULT_PREFS, DEFAULTS_VERSION, scratchPrefsFrom, discOf, sampleTurn, rotorAngle, readoutLines, turningBpm, settingsHtml, install });
})(typeof window !== 'undefined' ? window : globalThis);
