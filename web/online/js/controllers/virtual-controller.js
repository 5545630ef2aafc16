// The on-screen two-deck controller: its controls send what a hardware
// controller would, through the same controller bus, profile mapper and deck
// action API, so the whole controller path can be tried without hardware.
(function (root) {
  'use strict';

  const TITLE = 'Virtual MIDI Controller';
  const SUBTITLE = 'Software 2-deck controller. Events use the same path as hardware MIDI profiles.';
  const PATH = 'Virtual control → bus → profile → VantzDeckActions → engine';
  const POLICY = 'Virtual tests never mark a physical controller Fully Supported.';
  const READY = 'Ready — press controls to send normalized MIDI through the active profile';
  const SECTIONS = ['Deck 1', 'Deck 2', 'Mixer', 'Browser', 'Performance Pads', 'Sampler', 'Effects', 'Shift'];
  const LOG_LINES = 40;
  const PORT = { portName: 'Vantz Virtual Controller', manufacturer: 'Vantz Tolve' };
  // Enough to use the panel over the studio; the Controllers panel brings its own look.
  const CSS = '.vantz-virtual-controller-host{position:fixed;inset:4% 6%;z-index:9400;overflow:auto;background:#141414;color:#ddd;'
    + 'border:1px solid #333;border-radius:8px;padding:12px;font:12px/1.4 "DM Sans",sans-serif}'
    + '.vantz-virtual-controller .vc-section{margin:8px 0}.vantz-virtual-controller .vc-controls{display:flex;flex-wrap:wrap;gap:4px}'
    + '.vantz-virtual-controller .vc-log{max-height:12em;overflow:auto;background:#0c0c0c;padding:6px}';

  const state = { host: null, panel: null, log: [], status: '', active: false, shiftDown: false };
  const esc = VantzHtml.escape;
  const profileApi = () => root.VantzVirtualProfile;
  const controls = () => (profileApi() ? profileApi().CONTROLS : []);
  const byId = (id) => controls().find((c) => c.id === id) || null;

  function mark(name, detail) {
    const perf = root.VantzRuntimePerf;
    if (perf && perf.enabled && typeof perf.mark === 'function') { try { perf.mark(name, detail); } catch (_) { /* marks are optional */ } }
  }

  function setStatus(text) {
    state.status = text;
    const el = state.host && state.host.querySelector('[data-el="vc-status"]');
    if (el) el.textContent = text;
  }
  function addLog(line) {
    state.log.unshift(line);
    if (state.log.length > LOG_LINES) state.log.length = LOG_LINES;
    const el = state.host && state.host.querySelector('[data-el="vc-log"]');
    if (el) el.textContent = state.log.join('\n');
  }

  function activate() {
    const session = root.VantzControllerSession;
    try {
      if (session && typeof session.activateVirtualProfile === 'function') {
        const r = session.activateVirtualProfile();
        if (r && r.ok === false) throw new Error(r.error || 'refused');
      } else {
        const mapper = root.VantzMidiMapper;
        if (!mapper || typeof mapper.setProfile !== 'function' || !profileApi()) throw new Error('no mapper');
        mapper.setProfile(profileApi().buildProfile());
      }
      state.active = true;
      setStatus(READY);
      return { ok: true };
    } catch (_) {
      state.active = false;
      setStatus('Could not activate virtual profile');
      return { ok: false, error: 'Could not activate virtual profile' };
    }
  }

  // The value a control sends: the jog buttons step the wheel by their delta.
  function valueFor(c, value) {
    if (c.action !== 'deck.jog') return value;
    const step = Math.max(1, Math.abs(Number(c.jogDelta) || 4));
    return c.jogDelta < 0 ? 64 - step : 64 + step;
  }

  function emit(c, value, source) {
    const bus = root.VantzControllerBus;
    if (!bus || typeof bus.emit !== 'function') { setStatus('Controller bus missing'); return { ok: false, error: 'Controller bus missing' }; }
    mark('controller.virtual_input', { control: c.id });
    if (c.action === 'modifier.shift') {
      const on = value > 0;
      bus.setShift(on);
      setStatus(on ? 'Shift ON' : 'Shift OFF');
      addLog(c.label + ' → ' + (on ? 'Shift ON' : 'Shift OFF'));
      return { ok: true, shift: on };
    }
    const v = valueFor(c, Math.max(0, Math.min(127, Math.round(Number(value)))));
    const msg = { type: c.type, channel: c.channel, number: c.number, value: v, source, controlId: c.id, ...PORT };
    mark('controller.normalized', { control: c.id, type: c.type, value: v });
    const r = bus.emit(msg);
    mark('controller.mapping_resolved', { control: c.id, handled: !!(r && r.handled) });
    mark('controller.action_called', { control: c.id, action: c.action });
    addLog(c.label + ' → ' + c.type + ' ch' + (c.channel + 1) + ' #' + c.number + ' v=' + v + (bus.isShift() ? ' [SHIFT]' : ''));
    mark('controller.state_changed', { control: c.id });
    return { ok: true, handled: !!(r && r.handled), value: v };
  }

  function fireById(id, value) {
    const c = byId(id);
    if (!c) return { ok: false, error: 'Unknown control: ' + id };
    return emit(c, value === undefined ? 127 : value, 'selftest');
  }

  // ---- the panel --------------------------------------------------------------------

  function controlHtml(c) {
    if (c.ui === 'slider') {
      return `<label class="vc-slider">${esc(c.label)}<input type="range" min="0" max="127" value="64" data-vc="${esc(c.id)}"></label>`;
    }
    return `<button type="button" class="vc-${esc(c.ui)}" data-vc="${esc(c.id)}">${esc(c.label)}</button>`;
  }
  function panelHtml() {
    const selfTest = root.VantzControllerSelfTest && typeof root.VantzControllerSelfTest.run === 'function'
      ? '<button type="button" data-vc-act="selftest">Run Self-Test</button>' : '';
    const sections = SECTIONS.map((name) => {
      const items = controls().filter((c) => c.section === name).map(controlHtml).join('');
      return `<section class="vc-section"><h4>${esc(name)}</h4><div class="vc-controls">${items}</div></section>`;
    }).join('');
    return `<div class="vantz-virtual-controller" role="dialog" aria-label="${esc(TITLE)}">
<header><h3>${esc(TITLE)}</h3><p>${esc(SUBTITLE)}</p>
<button type="button" data-vc-act="activate">Activate virtual profile</button>${selfTest}<button type="button" data-vc-act="close">Close</button></header>
<p class="vc-path">${esc(PATH)}</p><p class="vc-policy">${esc(POLICY)}</p>
<p class="vc-status" data-el="vc-status" role="status">${esc(state.status)}</p>
${sections}
<pre class="vc-log" data-el="vc-log">${esc(state.log.join('\n'))}</pre></div>`;
  }

  function onClick(e) {
    const act = e.target.closest('[data-vc-act]');
    if (act) {
      const what = act.getAttribute('data-vc-act');
      if (what === 'activate') activate();
      else if (what === 'close') close();
      else if (what === 'selftest') {
        Promise.resolve().then(() => root.VantzControllerSelfTest.run({ source: 'virtual' })).catch(() => null);
      }
      return;
    }
    const el = e.target.closest('button[data-vc]');
    const c = el && byId(el.getAttribute('data-vc'));
    if (c && c.action !== 'modifier.shift') emit(c, 127, 'virtual');
  }
  function onInput(e) {
    const el = e.target.closest('input[data-vc]');
    const c = el && byId(el.getAttribute('data-vc'));
    if (c) emit(c, Number(el.value), 'virtual');
  }
  // Shift is held: on while pressed, off on release or when the pointer leaves.
  function onShift(e) {
    const el = e.target.closest('button[data-vc="shift"]');
    if (!el) return;
    const down = e.type === 'pointerdown';
    if (!down && !state.shiftDown) return;
    state.shiftDown = down;
    emit(byId('shift'), down ? 127 : 0, 'virtual');
  }

  function renderInto(host) {
    if (!host) return false;
    state.host = host;
    host.innerHTML = panelHtml();
    if (!host.__vantzVc) {
      host.__vantzVc = true;
      host.addEventListener('click', onClick);
      host.addEventListener('input', onInput);
      for (const type of ['pointerdown', 'pointerup', 'pointerleave', 'pointercancel']) host.addEventListener(type, onShift, true);
    }
    return true;
  }

  function open(options) {
    const o = options || {};
    const doc = root.document;
    if (!doc || !doc.body) return { ok: false, error: 'No page' };
    if (doc.head && !doc.getElementById('vantz-virtual-controller-css')) {
      const css = doc.createElement('style');
      css.id = 'vantz-virtual-controller-css';
      css.textContent = CSS;
      doc.head.appendChild(css);
    }
    if (!state.panel) {
      state.panel = doc.createElement('div');
      state.panel.className = 'vantz-virtual-controller-host';
      doc.body.appendChild(state.panel);
    }
    renderInto(state.panel);
    if (!root.VantzControllerBus) { setStatus('Controller bus missing'); return { ok: false, error: 'Controller bus missing' }; }
    if (o.autoActivate !== false) return activate();
    return { ok: true };
  }

  function close() {
    if (state.shiftDown && root.VantzControllerBus) root.VantzControllerBus.setShift(false);
    state.shiftDown = false;
    if (state.panel && state.panel.parentNode) state.panel.parentNode.removeChild(state.panel);
    if (state.host === state.panel) state.host = null;
    state.panel = null;
    return { ok: true };
  }

  root.VantzVirtualController = {
    open,
    close,
    renderInto,
    activate,
    fireById,
    // The mapper runs the virtual profile (whoever set it last).
    isActive() {
      const mapper = root.VantzMidiMapper;
      const profile = mapper && typeof mapper.getProfile === 'function' ? mapper.getProfile() : null;
      return !!(state.active && profile && profileApi() && profile.profileId === profileApi().PROFILE_ID);
    },
    getLog: () => state.log.slice(),
  };
})(typeof window !== 'undefined' ? window : globalThis);
