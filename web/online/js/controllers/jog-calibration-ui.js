// The jog calibration wizard: walks a tester through finding the platter's
// message, its encoding, several measured revolutions and the touch sensor,
// then saves the result. While it is open it holds the profile mapper's
// learn handler, so turning the platter feeds the calibration and never
// scratches a deck; closing hands the handler back.
(function (root) {
  'use strict';

  const STEPS = ['intro', 'detect', 'encoding', 'revolutions', 'touch', 'review', 'saved'];
  const NUMBERED = { detect: 1, encoding: 2, revolutions: 3, touch: 4, review: 5 };
  const TURN_CHOICES = [1, 3, 5, 10];
  const MAX_READINGS = 200;
  const SHOWN_READINGS = 40;
  const PROMPTS = {
    rest: 'Leave the jog wheel untouched',
    slowFwd: 'Rotate the platter SLOWLY FORWARD',
    fastFwd: 'Now spin it FASTER FORWARD',
    slowBack: 'Rotate the platter SLOWLY BACKWARD',
    fastBack: 'Now spin it FASTER BACKWARD',
    stop: 'Stop the platter and let go',
  };
  const NOT_A_JOG = 'That message is not one of this controller\'s jog wheels in the Vantz Tolve definition. Turn the jog wheel itself (Try Again), or use MIDI Learn → Set Up Jog Wheel.';
  const REMOVE_QUESTION = 'Remove your jog calibration for this controller? The Vantz Tolve Factory values are used again.';

  const esc = VantzHtml.escape;
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const engine = () => root.VantzJogCalibration || null;

  let ui = null;

  function button(act, text, extra) { return `<button type="button" data-jc="${act}"${extra || ''}>${esc(text)}</button>`; }

  function newSession(o) {
    const p = isObject(o.profile) ? o.profile : {};
    // Through the module object, so the desktop bridge's wrap applies.
    return engine().createSession({ deck: o.deck || 1, profileId: p.id || p.profileId || null, profileSource: p.source || null });
  }

  function open(options) {
    if (!engine() || typeof engine().createSession !== 'function') throw new Error('Calibration engine unavailable');
    if (ui) close();
    const o = isObject(options) ? { ...options } : {};
    o.deck = Number.isInteger(o.deck) && o.deck > 0 ? o.deck : 1;
    const doc = root.document;
    const el = doc.createElement('div');
    el.className = 'vantz-jogcal';
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-label', 'Jog calibration');
    doc.body.appendChild(el);
    ui = { o, el, session: newSession(o), step: 'intro', readings: [], note: '', error: '', phaseIndex: 0, verdict: null, turns: 5,
      measuring: null, lastRevolution: null, suggested: null, touchProbing: false, touchNote: '', stored: null, saveMessage: '', renderQueued: false };
    const cal = engine();
    ui.packageMode = !!(o.packageId && isObject(o.definition));
    if (ui.packageMode) ui.stored = cal.getStoredOverride(o.packageId);
    el.addEventListener('click', onClick);
    el.addEventListener('change', onChange);
    const mapper = root.VantzMidiMapper;
    if (mapper && typeof mapper.setLearnHandler === 'function') mapper.setLearnHandler(onMessage);
    render();
    return { ok: true, close, element: el };
  }

  function close() {
    if (!ui) return;
    const mapper = root.VantzMidiMapper;
    if (mapper && typeof mapper.setLearnHandler === 'function') mapper.setLearnHandler(null);
    const s = ui.session;
    if (s && s.state && s.state.phase) s.endAutoPhase();
    ui.el.removeEventListener('click', onClick);
    ui.el.removeEventListener('change', onChange);
    if (ui.el.parentNode) ui.el.parentNode.removeChild(ui.el);
    ui = null;
  }

  // ---- messages -----------------------------------------------------------------------------

  function onMessage(parsed) {
    if (!ui || !isObject(parsed)) return;
    const r = ui.session.observe(parsed);
    ui.readings.push({ t: Number.isFinite(parsed.ts) ? parsed.ts : now(), type: parsed.type, channel: parsed.channel, number: parsed.number,
      value: parsed.value, decoded: r && Number.isFinite(r.decoded) ? r.decoded : null });
    if (ui.readings.length > MAX_READINGS) ui.readings.splice(0, ui.readings.length - MAX_READINGS);
    scheduleRender();
  }
  // A spinning wheel sends hundreds of messages a second: paint at most
  // every 60 ms.
  function scheduleRender() {
    if (!ui || ui.renderQueued) return;
    ui.renderQueued = true;
    root.setTimeout(() => { if (ui) { ui.renderQueued = false; render(); } }, 60);
  }

  // ---- actions ---------------------------------------------------------------------------------

  function go(step) { ui.step = step; ui.error = ''; ui.note = ''; render(); }

  function startPhase() {
    const phase = engine().AUTO_PHASES[ui.phaseIndex];
    ui.session.beginAutoPhase(phase);
  }

  async function act(name, el) {
    const s = ui.session;
    const cal = engine();
    switch (name) {
      case 'cancel': case 'close': case 'keep-velocity': close(); return;
      case 'start':
      case 'retry': ui.session = newSession(ui.o); ui.readings = []; go('detect'); return;
      case 'use-input': {
        const best = s.identifyCandidates()[0];
        if (!best) { ui.error = 'Listening for MIDI…'; render(); return; }
        if (ui.packageMode && !cal.findDefinitionControl(ui.o.definition, best, ui.o.deck)) { ui.error = NOT_A_JOG; render(); return; }
        s.confirmRotation(best);
        ui.phaseIndex = 0;
        ui.verdict = null;
        go('encoding');
        startPhase();
        return;
      }
      case 'phase-next': {
        const r = s.endAutoPhase();
        if (!r.ok) { ui.error = r.error; startPhase(); render(); return; }
        ui.error = '';
        ui.phaseIndex++;
        if (ui.phaseIndex < cal.AUTO_PHASES.length) { startPhase(); render(); return; }
        ui.verdict = s.autoResult();
        render();
        return;
      }
      case 'phase-repeat': ui.phaseIndex = 0; ui.verdict = null; ui.error = ''; startPhase(); render(); return;
      case 'use-auto': {
        const r = s.applyAutoResult();
        if (!r.ok) { ui.error = r.error; render(); return; }
        go('revolutions');
        return;
      }
      case 'use-encoding': {
        const sel = ui.el.querySelector('[data-jc-field="encoding"]');
        if (s.state.phase) s.endAutoPhase();
        const r = s.confirmEncoding(sel ? sel.value : 'offset64');
        if (!r.ok) { ui.error = r.error; render(); return; }
        go('revolutions');
        return;
      }
      case 'measure-cw': case 'measure-ccw': {
        const dir = name === 'measure-cw' ? 'cw' : 'ccw';
        const r = s.beginRevolution(dir, ui.turns);
        if (!r.ok) { ui.error = r.error; render(); return; }
        ui.measuring = dir;
        ui.lastRevolution = null;
        ui.error = '';
        render();
        return;
      }
      case 'measure-stop': {
        const r = s.endRevolution();
        ui.measuring = null;
        ui.lastRevolution = r;
        ui.suggested = r.decodingProblem ? r.suggestedEncoding || cal.supportedEncodings().find((e) => e !== s.state.encoding) : null;
        ui.error = r.ok ? '' : [r.error, r.advice].filter(Boolean).join(' ');
        render();
        return;
      }
      case 'change-encoding': {
        if (ui.suggested) s.confirmEncoding(ui.suggested);
        ui.suggested = null;
        ui.error = '';
        render();
        return;
      }
      case 'continue-touch': go('touch'); return;
      case 'touch-yes': s.beginTouchProbe(); ui.touchProbing = true; ui.touchNote = ''; render(); return;
      case 'touch-done': {
        const r = s.endTouchProbe();
        ui.touchProbing = false;
        ui.touchNote = r.ok ? 'Touch verified.' : r.error;
        render();
        return;
      }
      case 'touch-no': case 'to-review': go('review'); return;
      case 'recalibrate': s.clearSamples(); ui.lastRevolution = null; go('revolutions'); return;
      case 'save': await save(); return;
      case 'remove': await removeStored(); return;
      default:
    }
    void el;
  }

  async function save() {
    const cal = engine();
    const o = ui.o;
    const s = ui.session;
    if (ui.packageMode) {
      const built = cal.buildOverride({ session: s, packageId: o.packageId, definition: o.definition, versions: o.versions, firmware: o.firmware });
      if (!built.ok) { ui.error = built.error; render(); return; }
      const existing = await cal.fetchOverride(o.packageId, { fetch: o.fetch });
      const merged = cal.mergeOverride(existing, built.override) || built.override;
      const saved = await cal.saveOverride(merged, { fetch: o.fetch, label: built.label });
      if (!ui) return;
      if (!saved.ok) { ui.error = saved.error; render(); return; }
      ui.saveMessage = saved.message;
      if (typeof o.onSaveOverride === 'function') { try { await o.onSaveOverride(saved.override, { result: s.result(), control: built.controlName }); } catch (_) { /* the saved copy stays */ } }
      if (ui) go('saved');
      return;
    }
    const patch = s.toMappingPatch();
    const target = cal.saveTargetFor(o.profile);
    if (!patch || !target) { ui.error = 'The calibration is not reliable enough to save.'; render(); return; }
    const profile = cal.applyCalibration(target.profile, patch);
    ui.saveMessage = target.message;
    if (typeof o.onSave === 'function') { try { await o.onSave(profile, { patch, copied: target.copied, message: target.message }); } catch (e) { ui.error = (e && e.message) || String(e); render(); return; } }
    if (ui) go('saved');
  }

  async function removeStored() {
    const o = ui.o;
    const confirmFn = typeof root.confirm === 'function' ? root.confirm : () => true;
    if (!confirmFn(REMOVE_QUESTION)) return;
    const r = await engine().removeOverride(o.packageId, { fetch: o.fetch });
    if (!ui) return;
    ui.stored = null;
    ui.saveMessage = r.message;
    if (typeof o.onRemoveOverride === 'function') { try { await o.onRemoveOverride(o.packageId); } catch (_) { /* removed all the same */ } }
    if (ui) go('saved');
  }

  function onClick(e) {
    const t = e.target && typeof e.target.closest === 'function' ? e.target.closest('[data-jc]') : null;
    if (!t || !ui) return;
    Promise.resolve(act(t.getAttribute('data-jc'), t)).catch((err) => { if (ui) { ui.error = (err && err.message) || String(err); render(); } });
  }
  function onChange(e) {
    const t = e.target;
    if (!ui || !t || t.getAttribute('data-jc-field') !== 'turns') return;
    const n = Number(t.value);
    if (TURN_CHOICES.includes(n)) ui.turns = n;
    render();
  }

  // ---- painting ------------------------------------------------------------------------------------

  function deviceName() {
    const session = root.VantzControllerSession;
    const d = session && typeof session.getActiveDevice === 'function' ? session.getActiveDevice() : null;
    return (d && d.name) || 'No controller';
  }
  const profileName = (p) => (isObject(p) ? p.displayName || p.name || p.id || p.profileId : '') || '—';

  function introHtml() {
    const o = ui.o;
    return '<p>You will be asked to rotate the jog wheel clockwise, then counter-clockwise, then make several full turns in one continuous sweep a few times, and optionally touch the platter.</p>'
      + `<dl><dt>Device</dt><dd>${esc(deviceName())}</dd><dt>Profile</dt><dd>${esc(profileName(o.profile))}</dd><dt>Deck</dt><dd>${esc(o.deck)}</dd></dl>`
      + (ui.packageMode ? '<p>The result is saved as your personal calibration (on your account and this device); the factory definition is never changed.</p>' : '')
      + '<p>Nothing is saved until you review and confirm the results.</p>'
      + '<footer>' + button('start', 'Start Calibration') + (ui.packageMode && ui.stored ? button('remove', 'Remove Calibration') : '') + button('cancel', 'Cancel') + '</footer>';
  }

  function detectHtml() {
    const best = ui.session.identifyCandidates()[0];
    const info = best
      ? `<dl data-jc-candidate><dt>Message</dt><dd>${esc(best.type)}</dd><dt>Channel</dt><dd>${esc(best.channel + 1)}</dd><dt>Control number</dt><dd>${esc(best.number)}</dd>`
        + `<dt>Frames seen</dt><dd>${esc(best.count)}</dd><dt>Observed values</dt><dd>${esc(best.values.slice(-12).join(', '))}</dd>`
        + `<dt>Candidate encoding</dt><dd>${esc(best.proposal.encoding)} (${esc(best.proposal.confidence)})</dd></dl>`
      : '<p data-jc-listening>Listening for MIDI…</p>';
    return '<p><strong>Rotate the jog wheel slowly CLOCKWISE.</strong></p>' + info
      + '<footer>' + button('use-input', 'Use This Input', best ? '' : ' disabled') + button('retry', 'Try Again') + button('cancel', 'Cancel') + '</footer>';
  }

  function encodingHtml() {
    const cal = engine();
    const v = ui.verdict;
    let body;
    if (!v) {
      const phase = cal.AUTO_PHASES[ui.phaseIndex];
      body = '<p>Follow six short prompts — it takes about ten seconds in total.</p>'
        + `<p class="vantz-jogcal-prompt" data-jc-phase="${esc(phase)}"><strong>${esc(PROMPTS[phase])}</strong> <small>${ui.phaseIndex + 1} / ${cal.AUTO_PHASES.length}</small></p>`
        + '<footer>' + button('phase-next', 'Done — Next') + '</footer>';
    } else if (v.accepted) {
      const what = v.model === 'absolute' ? 'absolute position (range ' + v.positionRange + ')' : v.encoding;
      body = `<p data-jc-verdict="ok"><strong>Jog wheel detected successfully</strong></p><p>${esc(what)} · confidence ${esc(Math.round(v.confidence * 100))}%</p>`
        + '<footer>' + button('use-auto', 'Use Calibration') + '</footer>';
    } else {
      body = `<p data-jc-verdict="uncertain"><strong>Calibration uncertain — please repeat the platter movement.</strong></p><p>${esc(v.message)}</p>`
        + '<footer>' + button('phase-repeat', 'Repeat') + '</footer>';
    }
    const options = cal.supportedEncodings().map((e) => `<option value="${esc(e)}">${esc(e)}</option>`).join('');
    return body + `<details><summary>Advanced</summary><label>Encoding <select data-jc-field="encoding">${options}</select></label>${button('use-encoding', 'Use This Encoding')}</details>`;
  }

  function revolutionsHtml() {
    const st = ui.session.state;
    const cw = st.samples.filter((x) => x.direction === 'cw').length;
    const ccw = st.samples.filter((x) => x.direction === 'ccw').length;
    const dir = ui.measuring || (cw >= 2 && ccw < 1 ? 'ccw' : 'cw');
    const words = dir === 'cw' ? 'CLOCKWISE' : 'COUNTER-CLOCKWISE';
    const turns = TURN_CHOICES.map((n) => `<option value="${n}"${n === ui.turns ? ' selected' : ''}>${n}</option>`).join('');
    const samples = st.samples.map((x) => `<li>${esc(x.direction.toUpperCase())}: ${esc(Math.round(x.ticksPerTurn * 10) / 10)} per revolution</li>`).join('');
    const last = ui.lastRevolution;
    let result = '';
    if (last && last.ok) result = `<p data-jc-result>Counted ${esc(Math.abs(last.rawTicks))} ticks over ${esc(last.turns)} turns — ${esc(Math.round(last.ticksPerTurn * 10) / 10)} per revolution.</p>`;
    else if (last && last.rawTicks) result = `<p data-jc-result>Counted ${esc(Math.abs(last.rawTicks))} ticks.</p>`;
    const controls = ui.measuring
      ? button('measure-stop', 'Stop — ' + ui.turns + ' Turns Complete')
      : button(ccw < 1 && cw >= 2 ? 'measure-ccw' : 'measure-cw', 'Start Measurement (' + (ccw < 1 && cw >= 2 ? 'CCW' : 'CW') + ')')
        + button('measure-ccw', 'Measure Counter-clockwise')
        + (ui.suggested ? button('change-encoding', 'Change Encoding (try ' + ui.suggested + ')') : '')
        + (cw >= 2 && ccw >= 1 ? button('continue-touch', 'Continue') : '');
    return `<p>Place the wheel at a reference point. Rotate it ${esc(ui.turns)} full turns ${words} without stopping, and finish back at that same point.</p>`
      + `<label>Turns per measurement <select data-jc-field="turns"${ui.measuring ? ' disabled' : ''}>${turns}</select></label>`
      + `<ul data-jc-samples>${samples}</ul>${result}<footer>${controls}</footer>`;
  }

  function touchHtml() {
    if (ui.touchProbing) {
      return '<p>Touch and hold the top platter without rotating it, then release it, then press Done.</p><footer>' + button('touch-done', 'Done') + '</footer>';
    }
    if (ui.touchNote) return `<p data-jc-touch>${esc(ui.touchNote)}</p><footer>${button('touch-yes', 'Try Again')}${button('to-review', 'Continue')}</footer>`;
    return '<p>Does this jog wheel have a touch-sensitive top platter?</p><footer>' + button('touch-yes', 'Yes — Detect Touch') + button('touch-no', 'No / Not Sure') + '</footer>';
  }

  function reviewHtml() {
    const r = ui.session.result();
    if (!r.ok) {
      return '<p data-jc-review="unreliable"><strong>Calibration could not be verified reliably.</strong></p>'
        + `<p>${esc(r.message)}</p><p>Position-authoritative scratching will not be enabled; the controller stays velocity-only.</p>`
        + '<footer>' + button('recalibrate', 'Recalibrate') + button('keep-velocity', 'Keep Velocity-Only') + '</footer>';
    }
    const fr = r.forwardReverse;
    const st = ui.session.state;
    // The save target's own sentence names where ("Saved to <profile>.").
    const where = ui.packageMode ? 'Saved to your personal calibration for this controller (your account and this device).'
      : (engine().saveTargetFor(ui.o.profile) || {}).message || '';
    return '<p data-jc-review="ok"><strong>' + esc(r.message) + '</strong></p>'
      + `<dl><dt>Ticks per revolution</dt><dd data-jc-ticks>${esc(r.ticksPerRevolution)}</dd><dt>Encoding</dt><dd>${esc(st.encoding)}</dd>`
      + `<dt>Direction</dt><dd>${st.inverted ? 'reversed' : 'normal'}</dd><dt>Spread</dt><dd>${esc(r.spreadPct)}%</dd>`
      + `<dt>Forward</dt><dd>${esc(fr.forward)} per turn (spread ${esc(fr.forwardSpreadPct)}%)</dd><dt>Reverse</dt><dd>${esc(fr.reverse)} per turn (spread ${esc(fr.reverseSpreadPct)}%)</dd>`
      + `<dt>Direction difference</dt><dd>${esc(fr.deltaPct)}%${fr.hardwareReview ? ' — Hardware Review Required' : ''}</dd>`
      + `<dt>Touch</dt><dd>${st.touch ? 'note ' + esc(st.touch.number) : 'none'}</dd></dl><p data-jc-where>${esc(where)}</p>`
      + '<footer>' + button('save', 'Save Calibration') + button('recalibrate', 'Recalibrate') + button('cancel', 'Cancel') + '</footer>';
  }

  function savedHtml() { return `<p data-jc-saved>${esc(ui.saveMessage)}</p><footer>${button('close', 'Close')}</footer>`; }

  function diagnosticsHtml() {
    const st = ui.session.state;
    const rows = ui.readings.slice(-SHOWN_READINGS).reverse().map((r) => `<tr><td>${esc(Math.round(r.t))}</td><td>${esc(r.type)}</td><td>${esc((r.channel || 0) + 1)}</td>`
      + `<td>${esc(r.number)}</td><td>${esc(r.value)}</td><td>${esc(r.decoded === null ? '—' : r.decoded)}</td></tr>`).join('');
    const ticks = st.measuring ? st.measuring.ticks : st.samples.reduce((n, x) => n + Math.abs(x.rawTicks), 0);
    return `<details class="vantz-jogcal-diag"><summary>Raw diagnostics</summary><p>Accumulated ticks: ${esc(ticks)} · encoding ${esc(st.encoding || '—')}</p>`
      + `<table><tr><th>Time</th><th>Type</th><th>Ch</th><th>No.</th><th>Value</th><th>Step</th></tr>${rows}</table></details>`;
  }

  function render() {
    if (!ui) return;
    const body = { intro: introHtml, detect: detectHtml, encoding: encodingHtml, revolutions: revolutionsHtml, touch: touchHtml, review: reviewHtml, saved: savedHtml }[ui.step]();
    const n = NUMBERED[ui.step];
    const next = ui.el.ownerDocument.createElement('div');
    next.innerHTML = '<div class="vantz-jogcal-box"><header><h3>Jog Wheel Calibration</h3>'
      + (n ? `<small data-jc-step>Step ${n} of 5</small>` : '') + '</header>'
      + `<section data-jc-screen="${esc(ui.step)}">${body}</section>`
      + (ui.error ? `<p class="vantz-jogcal-error" role="alert" data-jc-error>${esc(ui.error)}</p>` : '')
      + (ui.step !== 'intro' && ui.step !== 'saved' ? diagnosticsHtml() : '') + '</div>';
    patchChildren(ui.el, next);
  }

  // The wizard repaints while the platter sends; a button replaced between
  // the press and the release of a click loses the click, so what did not
  // change is kept and only what did is written. A section the user opened
  // stays open (the markup never opens one itself).
  function patchChildren(cur, next) {
    const have = Array.from(cur.childNodes);
    const want = Array.from(next.childNodes);
    want.forEach((w, i) => {
      const h = have[i];
      if (!h) cur.appendChild(w);
      else if (h.nodeType !== w.nodeType || h.nodeName !== w.nodeName || (h.nodeType !== 1 && h.nodeType !== 3)) cur.replaceChild(w, h);
      else if (h.nodeType === 3) { if (h.nodeValue !== w.nodeValue) h.nodeValue = w.nodeValue; }
      else {
        for (const a of Array.from(h.attributes)) if (!w.hasAttribute(a.name) && !(a.name === 'open' && h.nodeName === 'DETAILS')) h.removeAttribute(a.name);
        for (const a of Array.from(w.attributes)) if (h.getAttribute(a.name) !== a.value) h.setAttribute(a.name, a.value);
        patchChildren(h, w);
      }
    });
    for (let i = have.length - 1; i >= want.length; i--) cur.removeChild(have[i]);
  }

  root.VantzJogCalibrationUI = { open, close, isOpen: () => !!ui, STEPS };
})(typeof window !== 'undefined' ? window : globalThis);
