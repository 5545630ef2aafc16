// The studio's DJ effects: one registry for the deck effect menus, the home
// page's grouped list and each deck's effect chain. A deck builds its chain
// once; choosing an effect only opens one gate and sets the wet and dry gains,
// so switching effects never rebuilds nodes on a playing deck.
(function (root) {
  'use strict';

  const BROWSERS = ['Chrome', 'Edge', 'Safari', 'Firefox'];
  const DEFAULT_WET = 0.35;

  function entry(key, displayName, category, parameters, cpu, shortDescription) {
    return {
      key, displayName, shortDescription, category,
      active: true, productionReady: true, advertise: true, deckEnabled: true, masterEnabled: false,
      parameters, browserSupport: BROWSERS.slice(), cpu,
    };
  }

  const ENTRIES = [
    entry('filter', 'Auto Filter', 'filter', ['baseFrequency', 'resonance', 'lfoRate', 'wetDry'], 'low',
      'An LFO-swept resonant low-pass filter — classic build-ups and rhythmic movement.'),
    entry('delay', 'Delay', 'echo', ['delayTime', 'feedback', 'wetDry'], 'low',
      'Tight feedback delay for echo tails and transitions.'),
    entry('echo', 'Echo', 'echo', ['delayTime', 'feedback', 'wetDry'], 'low',
      'Longer, warmer repeats with more feedback — great for drops.'),
    entry('pingpong', 'Ping-Pong Delay', 'echo', ['delayTime', 'feedback', 'wetDry'], 'low',
      'Stereo delay that bounces the repeats left and right.'),
    entry('flanger', 'Flanger', 'modulation', ['rate', 'depth', 'feedback', 'wetDry'], 'low',
      'Sweeping jet-plane comb filter with real LFO modulation.'),
    entry('phaser', 'Phaser', 'modulation', ['rate', 'depth', 'wetDry'], 'low',
      'Four-stage all-pass phaser for smooth, whooshing movement.'),
    entry('chorus', 'Chorus', 'modulation', ['rate', 'depth', 'wetDry'], 'low',
      'Lush thickening that widens vocals and synths.'),
    entry('reverb', 'Reverb', 'character', ['size', 'wetDry'], 'medium',
      'Convolution hall reverb for space and depth.'),
    entry('distortion', 'Distortion', 'character', ['drive', 'wetDry'], 'low',
      'Waveshaping drive from warm grit to aggressive crunch.'),
  ];

  const ORDER = ENTRIES.map((e) => e.key);
  const EFFECTS = {};
  for (const e of ENTRIES) EFFECTS[e.key] = e;
  const CATEGORY_ORDER = ['echo', 'modulation', 'filter', 'character'];
  const CATEGORY_LABELS = {
    echo: 'Echo & Delay', modulation: 'Modulation', filter: 'Filter', character: 'Reverb & Character',
  };

  // Delay and echo play through one shared delay line with these settings.
  const DELAY_SETTINGS = { delay: { time: 0.25, feedback: 0.28 }, echo: { time: 0.45, feedback: 0.45 } };

  function has(id) { return typeof id === 'string' && Object.prototype.hasOwnProperty.call(EFFECTS, id); }

  function list() { return ORDER.map((k) => EFFECTS[k]); }

  function deckEffects() {
    return list().filter((e) => e.active && e.deckEnabled).map((e) => ({ key: e.key, name: e.displayName }));
  }

  function marketingCategories() {
    const groups = [];
    for (const id of CATEGORY_ORDER) {
      const effects = list()
        .filter((e) => e.category === id && e.active && e.productionReady && e.advertise)
        .map((e) => ({ key: e.key, name: e.displayName, description: e.shortDescription }));
      if (effects.length) groups.push({ id, label: CATEGORY_LABELS[id], effects });
    }
    return groups;
  }

  function makeImpulse(ctx, seconds, decay) {
    const length = Math.max(1, Math.floor(ctx.sampleRate * seconds));
    const buffer = ctx.createBuffer(2, length, ctx.sampleRate);
    for (let c = 0; c < 2; c++) {
      const data = buffer.getChannelData(c);
      for (let i = 0; i < length; i++) data[i] = (Math.random() * 2 - 1) * Math.pow(1 - i / length, decay);
    }
    return buffer;
  }

  function makeDistortionCurve() {
    const n = 256;
    const curve = new Float32Array(n);
    const k = 40;
    for (let i = 0; i < n; i++) {
      const x = (2 * i) / n - 1;
      curve[i] = ((Math.PI + k) * x) / (Math.PI + k * Math.abs(x));
    }
    return curve;
  }

  function clampWet(v) {
    const w = v === undefined || v === null ? DEFAULT_WET : Number(v);
    if (!Number.isFinite(w)) return DEFAULT_WET;
    return Math.min(1, Math.max(0, w));
  }

  function gain(ctx, value) { const g = ctx.createGain(); g.gain.value = value; return g; }

  function createDeckFx(ctx) {
    const input = gain(ctx, 1);
    const output = gain(ctx, 1);
    const dry = gain(ctx, 1);
    const wet = gain(ctx, 0);
    input.connect(dry); dry.connect(output); wet.connect(output);

    const gates = {};
    const oscillators = [];
    const nodes = {};
    function gate(id) { const g = gain(ctx, 0); input.connect(g); gates[id] = g; return g; }
    function lfo(freq, depth, param) {
      const osc = ctx.createOscillator();
      osc.type = 'sine'; osc.frequency.value = freq;
      const d = gain(ctx, depth);
      osc.connect(d); d.connect(param); osc.start();
      oscillators.push(osc);
    }

    {
      const g = gate('filter');
      const lp = ctx.createBiquadFilter();
      lp.type = 'lowpass'; lp.frequency.value = 700; lp.Q.value = 6;
      lfo(0.3, 550, lp.frequency);
      g.connect(lp); lp.connect(wet);
    }
    {
      const g = gate('delay');
      gates.echo = g;
      const line = ctx.createDelay(2);
      const fb = gain(ctx, DELAY_SETTINGS.delay.feedback);
      line.delayTime.value = DELAY_SETTINGS.delay.time;
      g.connect(line); line.connect(fb); fb.connect(line); line.connect(wet);
      nodes.delayLine = line; nodes.delayFeedback = fb;
    }
    {
      const g = gate('pingpong');
      const first = ctx.createDelay(2); first.delayTime.value = 0.3;
      const second = ctx.createDelay(2); second.delayTime.value = 0.3;
      const fb = gain(ctx, 0.5);
      const pan = (v) => {
        if (typeof ctx.createStereoPanner !== 'function') return gain(ctx, 1);
        const p = ctx.createStereoPanner(); p.pan.value = v; return p;
      };
      const left = pan(-1); const right = pan(1);
      g.connect(first);
      first.connect(left); first.connect(second);
      second.connect(right); second.connect(fb); fb.connect(first);
      left.connect(wet); right.connect(wet);
    }
    {
      const g = gate('flanger');
      const line = ctx.createDelay(0.05); line.delayTime.value = 0.005;
      const fb = gain(ctx, 0.6);
      lfo(0.25, 0.002, line.delayTime);
      g.connect(line); line.connect(fb); fb.connect(line); line.connect(wet);
    }
    {
      const g = gate('phaser');
      let prev = g;
      for (const f of [600, 850, 1100, 1350]) {
        const ap = ctx.createBiquadFilter();
        ap.type = 'allpass'; ap.frequency.value = f; ap.Q.value = 0.6;
        lfo(0.4, 500, ap.frequency);
        prev.connect(ap); prev = ap;
      }
      prev.connect(wet);
    }
    {
      const g = gate('chorus');
      const line = ctx.createDelay(0.1); line.delayTime.value = 0.025;
      const fb = gain(ctx, 0.15);
      lfo(1.1, 0.006, line.delayTime);
      g.connect(line); line.connect(fb); fb.connect(line); line.connect(wet);
    }
    {
      const g = gate('reverb');
      const conv = ctx.createConvolver();
      conv.buffer = makeImpulse(ctx, 1.8, 2.8);
      g.connect(conv); conv.connect(wet);
    }
    {
      const g = gate('distortion');
      const shaper = ctx.createWaveShaper();
      shaper.curve = makeDistortionCurve(); shaper.oversample = '2x';
      // The 256-point curve maps silence between two points below zero, a
      // constant offset even while the gate is shut; a 10 Hz high-pass keeps
      // it out of the deck's output.
      const dcBlock = ctx.createBiquadFilter();
      dcBlock.type = 'highpass'; dcBlock.frequency.value = 10; dcBlock.Q.value = 0.7071;
      g.connect(shaper); shaper.connect(dcBlock); dcBlock.connect(wet);
    }

    function setEffect(id, wetAmount) {
      const w = clampWet(wetAmount);
      for (const key of Object.keys(gates)) gates[key].gain.value = 0;
      if (!has(id)) { wet.gain.value = 0; dry.gain.value = 1; return; }
      wet.gain.value = w;
      dry.gain.value = 1 - 0.85 * w;
      gates[id].gain.value = 1;
      const d = DELAY_SETTINGS[id];
      if (d) { nodes.delayLine.delayTime.value = d.time; nodes.delayFeedback.gain.value = d.feedback; }
    }

    function dispose() {
      for (const osc of oscillators) {
        try { osc.stop(); } catch (_) { /* already stopped */ }
        try { osc.disconnect(); } catch (_) { /* already disconnected */ }
      }
      oscillators.length = 0;
      try { input.disconnect(); } catch (_) { /* already disconnected */ }
      try { output.disconnect(); } catch (_) { /* already disconnected */ }
    }

    return { input, output, dry, wet, setEffect, dispose, gates, nodes };
  }

  const registry = {
    ORDER, EFFECTS, CATEGORY_ORDER, CATEGORY_LABELS, DEFAULT_WET,
    list, deckEffects, marketingCategories, createDeckFx, makeImpulse, makeDistortionCurve, has,
  };
  root.VantzFx = registry;
  root.DJ_EFFECT_REGISTRY = EFFECTS;
  if (typeof module !== 'undefined' && module.exports) module.exports = registry;
})(typeof window !== 'undefined' ? window : globalThis);
