'use strict';
// The deck effects: the registry's lists, and each effect rendered offline in
// Chromium against a test signal, checked for what it must do to it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadPageScripts } = require('./support/page-script');
const { WEB_ROOT } = require('./support/stub-server');
const { launch } = require('./support/browser');

const FX_FILE = 'online/js/fx-registry.js';
const page = loadPageScripts([FX_FILE]);
const Fx = page.VantzFx;

test('registry: order, entries, deck menu and grouped list', () => {
  assert.deepStrictEqual(Array.from(Fx.ORDER),
    ['filter', 'delay', 'echo', 'pingpong', 'flanger', 'phaser', 'chorus', 'reverb', 'distortion']);
  assert.deepStrictEqual(Array.from(Fx.list(), (e) => e.key), Array.from(Fx.ORDER));
  for (const e of Fx.list()) {
    assert.ok(e.active && e.productionReady && e.advertise && e.deckEnabled && !e.masterEnabled, e.key);
    assert.deepStrictEqual(Array.from(e.browserSupport), ['Chrome', 'Edge', 'Safari', 'Firefox']);
    assert.ok(e.parameters.includes('wetDry') && e.shortDescription.length > 10, e.key);
  }
  assert.strictEqual(Fx.EFFECTS.reverb.cpu, 'medium');
  assert.strictEqual(Fx.EFFECTS.pingpong.displayName, 'Ping-Pong Delay');
  assert.deepStrictEqual({ ...Fx.deckEffects()[0] }, { key: 'filter', name: 'Auto Filter' });
  const groups = Fx.marketingCategories();
  assert.deepStrictEqual(JSON.parse(JSON.stringify(groups.map((g) => [g.id, g.label, g.effects.map((e) => e.key)]))), [
    ['echo', 'Echo & Delay', ['delay', 'echo', 'pingpong']],
    ['modulation', 'Modulation', ['flanger', 'phaser', 'chorus']],
    ['filter', 'Filter', ['filter']],
    ['character', 'Reverb & Character', ['reverb', 'distortion']],
  ]);
  assert.strictEqual(page.DJ_EFFECT_REGISTRY.echo.key, 'echo');
  assert.strictEqual(require(path.join(WEB_ROOT, FX_FILE)).ORDER.length, 9, 'also loads as a module');
});

test('distortion curve: 256 odd-symmetric points rising to about 1', () => {
  const c = Fx.makeDistortionCurve();
  assert.strictEqual(c.length, 256);
  assert.ok(Math.abs(c[0] + 1) < 1e-6, 'x = -1 maps to -1');
  assert.strictEqual(c[128], 0);
  for (let i = 1; i < 256; i++) assert.ok(c[i] > c[i - 1]);
  const k = 40;
  const x = 2 * 200 / 256 - 1;
  assert.ok(Math.abs(c[200] - ((Math.PI + k) * x) / (Math.PI + k * Math.abs(x))) < 1e-6);
});

// Runs in the page: renders a 0.05 s burst of a tone followed by silence
// through one deck chain and returns per-window RMS of both channels.
async function renderInPage(browserPage, jobs) {
  return browserPage.evaluate(async (list) => {
    const RATE = 22050;
    const rms = (data, from, to) => {
      let s = 0; const a = Math.floor(from * RATE); const b = Math.floor(to * RATE);
      for (let i = a; i < b; i++) s += data[i] * data[i];
      return Math.sqrt(s / Math.max(1, b - a));
    };
    // Amplitude of one frequency over a window (Goertzel).
    const tone = (data, from, to, hz) => {
      const a = Math.floor(from * RATE); const b = Math.floor(to * RATE);
      const w = 2 * Math.PI * hz / RATE;
      let re = 0; let im = 0;
      for (let i = a; i < b; i++) { re += data[i] * Math.cos(w * i); im += data[i] * Math.sin(w * i); }
      return 2 * Math.hypot(re, im) / (b - a);
    };
    const out = [];
    for (const job of list) {
      const ctx = new OfflineAudioContext(2, Math.floor(RATE * 1.2), RATE);
      const fx = window.VantzFx.createDeckFx(ctx);
      const buf = ctx.createBuffer(1, Math.floor(RATE * job.burst), RATE);
      const d = buf.getChannelData(0);
      for (let i = 0; i < d.length; i++) d[i] = job.amp * Math.sin(2 * Math.PI * job.hz * i / RATE);
      const src = ctx.createBufferSource();
      src.buffer = buf;
      src.connect(fx.input);
      fx.output.connect(ctx.destination);
      fx.setEffect(job.id, job.wet);
      const gains = { dry: fx.dry.gain.value, wet: fx.wet.gain.value };
      src.start(0);
      const rendered = await ctx.startRendering();
      const L = rendered.getChannelData(0); const R = rendered.getChannelData(1);
      const win = {};
      for (const [name, from, to] of job.windows) win[name] = { l: rms(L, from, to), r: rms(R, from, to) };
      const harmonics = job.harmonic ? { fundamental: tone(L, 0.01, job.burst, job.hz), third: tone(L, 0.01, job.burst, job.hz * 3) } : null;
      out.push({ id: job.id, gains, win, harmonics });
      fx.dispose();
    }
    return out;
  }, jobs);
}

test('each effect changes a test signal as it should (offline render)', async () => {
  const browser = await launch();
  try {
    const p = await browser.newPage();
    await p.goto('about:blank');
    await p.addScriptTag({ content: fs.readFileSync(path.join(WEB_ROOT, FX_FILE), 'utf8') });
    const short = [['burst', 0.005, 0.045], ['t025', 0.255, 0.295], ['t030', 0.305, 0.345], ['t045', 0.455, 0.495],
      ['t060', 0.605, 0.645], ['tail', 0.4, 0.9], ['late', 1.0, 1.2]];
    const jobs = [
      { id: null, wet: 1, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      { id: 'nonsense', wet: 1, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      { id: 'reverb', wet: 0, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      { id: 'delay', wet: 1, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      { id: 'echo', wet: 1, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      { id: 'pingpong', wet: 1, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      { id: 'reverb', wet: 1, hz: 440, amp: 0.5, burst: 0.05, windows: short },
      // A steady tone for the filters and the modulated delays.
      { id: null, wet: 1, hz: 5000, amp: 0.5, burst: 1.0, windows: [['steady', 0.2, 0.9]] },
      { id: 'filter', wet: 1, hz: 5000, amp: 0.5, burst: 1.0, windows: [['steady', 0.2, 0.9]] },
      { id: 'distortion', wet: 1, hz: 220, amp: 0.5, burst: 1.0, harmonic: true, windows: [['steady', 0.2, 0.9]] },
      { id: null, wet: 1, hz: 220, amp: 0.5, burst: 1.0, harmonic: true, windows: [['steady', 0.2, 0.9]] },
    ];
    // Windows of 50 ms across a steady tone, to see the modulation move its level.
    const slices = Array.from({ length: 16 }, (_, i) => [`s${i}`, 0.1 + i * 0.05, 0.15 + i * 0.05]);
    for (const id of [null, 'flanger', 'phaser', 'chorus']) jobs.push({ id, wet: 1, hz: 900, amp: 0.5, burst: 1.0, windows: slices });
    const r = await renderInPage(p, jobs);
    const at = (id, wet, hz) => r[jobs.findIndex((j) => j.id === id && j.wet === wet && (!hz || j.hz === hz))];
    const sineRms = 0.5 / Math.SQRT2;
    const near = (a, b, eps) => Math.abs(a - b) <= eps;

    // No effect and an unknown id pass the signal untouched; wet 0 with an effect is silent on the effect.
    for (const [id, wet] of [[null, 1], ['nonsense', 1], ['reverb', 0]]) {
      const x = at(id, wet, 440);
      assert.deepStrictEqual(x.gains, { dry: 1, wet: 0 }, String(id));
      assert.ok(near(x.win.burst.l, sineRms, 0.01), `${id}: ${x.win.burst.l}`);
      assert.ok(x.win.tail.l < 1e-6 && x.win.late.l < 1e-6, `${id} leaves no tail`);
    }

    // Wet 1 leaves 15 % dry.
    const delay = at('delay', 1);
    assert.ok(near(delay.gains.dry, 0.15, 1e-6) && delay.gains.wet === 1);
    assert.ok(near(delay.win.burst.l, 0.15 * sineRms, 0.01), `dry share ${delay.win.burst.l}`);
    // Delay repeats at 0.25 s; echo at 0.45 s and not at 0.25 s.
    assert.ok(delay.win.t025.l > 0.2, `delay repeat ${delay.win.t025.l}`);
    assert.ok(delay.win.t045.l < 0.01);
    const echo = at('echo', 1);
    assert.ok(echo.win.t025.l < 0.01 && echo.win.t045.l > 0.2, JSON.stringify(echo.win));
    // Ping-pong: the first repeat in the left ear only, the second in the right only.
    const pp = at('pingpong', 1);
    assert.ok(pp.win.t030.l > 0.1 && pp.win.t030.r < 0.01, JSON.stringify(pp.win.t030));
    assert.ok(pp.win.t060.r > 0.1 && pp.win.t060.l < 0.01, JSON.stringify(pp.win.t060));
    // Reverb leaves a tail long after the burst.
    const rev = at('reverb', 1);
    assert.ok(rev.win.tail.l > 0.005 && rev.win.tail.r > 0.005, JSON.stringify(rev.win.tail));

    // The auto filter (a low-pass sweeping up to about 1.25 kHz) takes most of a 5 kHz tone away.
    const dry5k = at(null, 1, 5000).win.steady.l;
    const filtered = at('filter', 1, 5000).win.steady.l;
    assert.ok(filtered < 0.3 * dry5k, `${filtered} of ${dry5k}`);
    assert.ok(filtered > 0.1 * dry5k, 'the dry share stays');
    // Distortion adds a third harmonic the clean tone has none of.
    const clean = at(null, 1, 220).harmonics;
    const dist = at('distortion', 1, 220).harmonics;
    assert.ok(clean.third < 0.001, JSON.stringify(clean));
    assert.ok(dist.third > 0.05, JSON.stringify(dist));
    // The modulated effects make a steady tone's level swell and dip (comb and phase sums) and never silence it.
    const swing = (id) => {
      const levels = Object.values(at(id, 1, 900).win).map((w) => w.l);
      return { min: Math.min(...levels), max: Math.max(...levels) };
    };
    const steady = swing(null);
    assert.ok(steady.max / steady.min < 1.01, JSON.stringify(steady));
    for (const id of ['flanger', 'phaser', 'chorus']) {
      const x = swing(id);
      assert.ok(x.min > 0.02 && x.max / x.min > 1.1, `${id} ${JSON.stringify(x)}`);
    }
  } finally {
    await browser.close();
  }
});

test('echo after delay lengthens the shared line; delay again restores it', async () => {
  const browser = await launch();
  try {
    const p = await browser.newPage();
    await p.goto('about:blank');
    await p.addScriptTag({ content: fs.readFileSync(path.join(WEB_ROOT, FX_FILE), 'utf8') });
    const steps = await p.evaluate(() => {
      const ctx = new OfflineAudioContext(2, 128, 22050);
      const fx = window.VantzFx.createDeckFx(ctx);
      const read = () => ({
        time: Math.round(fx.nodes.delayLine.delayTime.value * 1000) / 1000,
        feedback: Math.round(fx.nodes.delayFeedback.gain.value * 1000) / 1000,
        wet: Math.round(fx.wet.gain.value * 1000) / 1000,
        dry: Math.round(fx.dry.gain.value * 1000) / 1000,
        open: Object.keys(fx.gates).filter((k) => fx.gates[k].gain.value === 1).sort().join(','),
      });
      const out = [];
      fx.setEffect('delay', 0.5); out.push(read());
      fx.setEffect('echo'); out.push(read());
      fx.setEffect('delay', 7); out.push(read());
      fx.setEffect('chorus', -2); out.push(read());
      fx.setEffect('unknown', 1); out.push(read());
      fx.dispose();
      return out;
    });
    assert.deepStrictEqual(steps, [
      { time: 0.25, feedback: 0.28, wet: 0.5, dry: 0.575, open: 'delay,echo' },
      { time: 0.45, feedback: 0.45, wet: 0.35, dry: 0.702, open: 'delay,echo' },
      { time: 0.25, feedback: 0.28, wet: 1, dry: 0.15, open: 'delay,echo' },
      { time: 0.25, feedback: 0.28, wet: 0, dry: 1, open: 'chorus' },
      { time: 0.25, feedback: 0.28, wet: 0, dry: 1, open: '' },
    ]);
  } finally {
    await browser.close();
  }
});
