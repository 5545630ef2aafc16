'use strict';
// The jog trace in Node over a small mapper, deck action API and engine deck:
// what a window records per message, that every hooked function is exactly
// as it was after stop (also under another script's wrapper), and the
// diagnostics with their percentile rule and review flags.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { plain } = require('./support/controller-path');

const T = loadPageScripts(['online/js/controller-core/jog-trace.js']).VantzJogTrace;

// A studio in miniature: the mapper decodes and invokes, the action API moves
// the engine deck, the engine deck hands its packets to the worklet port.
function fixture({ shared = false } = {}) {
  const calls = [];
  class EngineDeck {
    constructor() { this.vinyl = { port: { postMessage: (m) => { calls.push(['post', m.type]); return 'posted'; } } }; this._scratchSab = shared ? {} : null; }
    setScratch(active, rate) { calls.push(['setScratch', active, rate]); if (active) this._post({ type: 'scratchHold' }); this._sabTouch(active ? 1 : 0); return 'set'; }
    scratchMove(deg, rate) {
      calls.push(['scratchMove', deg, rate]);
      if (this._scratchSab) this._sabWrite({ targetSamples: 100, gestureRate: rate });
      else this._post({ type: 'scratchServo', targetSamples: 100, gestureRate: rate });
      return deg * 2;
    }
    scratchJog(deg, rate) { return this.scratchMove(deg, rate); }
    _sabWrite() { calls.push(['sab']); }
    _sabTouch() { calls.push(['touch']); }
    _post(m) { this.vinyl.port.postMessage(m); }
  }
  const decks = { deck1: new EngineDeck(), deck2: new EngineDeck() };
  const engine = { deck: (id) => decks[id] || null };
  const bridged = [];
  const actions = {
    invoke(action, params) {
      const d = decks[`deck${params.deck}`];
      if (action === 'deck.jog') return { ok: true, moved: d.scratchMove(params.delta, params.delta) };
      if (action === 'deck.scratch') return { ok: true, set: d.setScratch(params.active, 0) };
      return { ok: true };
    },
  };
  // Another script (the desktop MIDI bridge) already wrapped invoke.
  const own = actions.invoke;
  actions.invoke = function (action, params) { bridged.push(action); return own.apply(this, arguments); };
  let hook = null;
  const mapper = {
    setTraceHook(fn) { hook = typeof fn === 'function' ? fn : null; },
    handleMessage(env) {
      if (hook) hook('decoded', env.data, env);
      const [deck, action, value] = env.data;
      if (action === 'nest') return { nested: this.handleMessage({ data: [deck, 'deck.jog', value], timeStamp: env.timeStamp }) };
      return actions.invoke(action, action === 'deck.scratch' ? { deck, active: !!value } : { deck, delta: value });
    },
  };
  return { calls, decks, engine, actions, mapper, bridged, hookOf: () => hook };
}

function clock(step = 0.5) {
  let t = 0;
  return () => { t += step; return t; };
}

const snapshot = (obj, names) => names.map((n) => [n, Object.prototype.hasOwnProperty.call(obj, n), obj[n]]);

test('a window over mapper, action API and engine deck; stop puts every function back as it was', () => {
  const f = fixture();
  const deck = f.decks.deck1;
  const deckNames = ['setScratch', 'scratchMove', 'scratchJog', '_sabWrite', '_sabTouch'];
  const before = [snapshot(f.mapper, ['handleMessage', 'setTraceHook']), snapshot(f.actions, ['invoke']), snapshot(deck, deckNames),
    snapshot(deck.vinyl.port, ['postMessage'])];
  const trace = T.create({ now: clock(), mapper: f.mapper, actions: f.actions, engine: f.engine });

  const available = trace.start({ deck: 1 });
  assert.deepStrictEqual(plain(available), { receive: true, decoder: true, dispatch: true, jogEngine: true, audioHandoff: true });
  assert.strictEqual(trace.active(), true);
  // Results and arguments pass through untouched.
  assert.deepStrictEqual(plain(f.mapper.handleMessage({ data: [1, 'deck.jog', 3], timeStamp: 0.25 })), { ok: true, moved: 6 });
  f.mapper.handleMessage({ data: [1, 'deck.scratch', 1], timeStamp: 1 });
  f.mapper.handleMessage({ data: [2, 'deck.jog', 3] }); // another deck: not kept
  f.mapper.handleMessage({ data: [1, 'nest', 2] }); // the inner message keeps its own stages
  deck.scratchMove(4, 1); // outside any message
  const win = trace.stop();

  
  assert.strictEqual(f.bridged.length, 4, 'the other script\'s wrapper ran for every invocation');
  assert.deepStrictEqual(plain(win.events).map((e) => [e.action, e.moving, e.handoff]),
    [['deck.jog', true, 'message_port'], ['deck.scratch', false, 'message_port'], ['deck.jog', true, 'message_port']]);
  for (const e of win.events) {
    assert.ok(e.t0 < e.t1 && e.t1 < e.t2 && e.t2 < e.t3 && e.t3 < e.t4, JSON.stringify(e));
  }
  assert.strictEqual(win.events[0].hw, 0.25);
  assert.deepStrictEqual(plain(win.outside).map((x) => [x.kind, x.moving]), [['scratchMove', true], ['handoff:message_port', true]]);

  const after = [snapshot(f.mapper, ['handleMessage', 'setTraceHook']), snapshot(f.actions, ['invoke']), snapshot(deck, deckNames),
    snapshot(deck.vinyl.port, ['postMessage'])];
  assert.deepStrictEqual(after, before, 'own properties restored, borrowed ones deleted');
  assert.strictEqual(f.hookOf(), null);
  assert.strictEqual(trace.stop(), null);

  const d = T.diagnostics([win]);
  assert.strictEqual(d.sampleCount, 3);
  assert.deepStrictEqual(plain([d.missingStages, d.audioHandoff]), [[], ['message_port']]);
  assert.strictEqual(d.stages.totalMeasuredSoftwarePath.count, 3);
  assert.ok(d.stages.midiEventToHandler && d.stages.midiEventToHandler.count === 2);
});

test('a wrapper put over ours while tracing stays; ours passes through once stopped; shared memory is a hand-off only where it exists', () => {
  for (const shared of [false, true]) {
    const f = fixture({ shared });
    const trace = T.create({ now: clock(), mapper: f.mapper, actions: f.actions, engine: f.engine });
    trace.start({ deck: 1 });
    const ours = f.actions.invoke;
    const later = [];
    f.actions.invoke = function (a) { later.push(a); return ours.apply(this, arguments); };
    const outer = f.actions.invoke;
    f.mapper.handleMessage({ data: [1, 'deck.scratch', 1] });
    f.mapper.handleMessage({ data: [1, 'deck.jog', 2] });
    const win = trace.stop();
    assert.strictEqual(f.actions.invoke, outer);
    assert.deepStrictEqual(plain(f.actions.invoke.call(f.actions, 'deck.jog', { deck: 1, delta: 1 })), { ok: true, moved: 2 });
    assert.strictEqual(later.length, 3);
    // The scratch hold on the port ends the touch message in both set-ups;
    // the set-point goes through the shared block only when there is one.
    assert.deepStrictEqual(plain(win.events).map((e) => e.handoff), ['message_port', shared ? 'shared_memory' : 'message_port'], `shared ${shared}`);
  }
});

test('diagnostics: an empty window flags every required stage; the review flags; the percentile rule', () => {
  const empty = T.diagnostics([{ deck: 1, events: [], outside: [] }]);
  assert.deepStrictEqual(plain(empty.missingStages), plain(T.REQUIRED_STAGES));
  assert.deepStrictEqual(plain(empty.flags), [...plain(T.REQUIRED_STAGES).map((s) => `missing_stage:${s}`), 'no_samples']);
  assert.strictEqual(empty.sampleCount, 0);

  // Quick messages, two delayed, a movement 120 ms after the last input,
  // and a handler 60 ms behind the hardware stamps.
  const ev = (hw, t0, total) => ({ hw, t0, t1: t0 + 0.1, t2: t0 + 0.2, t3: t0 + 0.3, t4: t0 + total, action: 'deck.jog', moving: true, handoff: 'shared_memory' });
  const win = { deck: 2, events: [ev(0, 1, 1), ev(9, 10, 1), ev(11, 20, 1), ev(-20000, 70, 30)], outside: [{ t: 190, kind: 'handoff:shared_memory', moving: true },
    { t: 50, kind: 'scratchMove', moving: true }, { t: 200, kind: 'setScratch', moving: false }] };
  const d = T.diagnostics([win]);
  assert.deepStrictEqual(plain(d.flags), ['processing_after_stop', 'event_backlog', 'delayed_events']);
  assert.deepStrictEqual(plain(d.backlogAfterStop), { movementHandoffs: 1, lastMovementAfterInputMs: 120, handlerLagAfterLastEventMs: 59 });
  assert.strictEqual(d.stages.midiEventToHandler.count, 3, 'a stamp on another clock is no measurement');
  assert.strictEqual(d.delayedEvents, 2, 'the 9 ms handler lag and the 30 ms path, against medians of 1 ms');

  const rows = [
    [[], null],
    [[5], { count: 1, minMs: 5, medianMs: 5, p95Ms: 5, maxMs: 5 }],
    [[4, 1, 3, 2], { count: 4, minMs: 1, medianMs: 2, p95Ms: 4, maxMs: 4 }],
    [Array.from({ length: 20 }, (_, i) => i + 1), { count: 20, minMs: 1, medianMs: 10, p95Ms: 19, maxMs: 20 }],
    [[1.23456, 'x', NaN], { count: 1, minMs: 1.235, medianMs: 1.235, p95Ms: 1.235, maxMs: 1.235 }],
  ];
  for (const [values, want] of rows) assert.deepStrictEqual(plain(T.summarize(values)) || null, want, JSON.stringify(values));
});

test('in the desktop program the trace wraps over the native MIDI bridge\'s invoke and puts that wrapper back', () => {
  const { desktopPage } = require('./support/desktop-page');
  const invoked = [];
  const mapper = {
    getProfile: () => ({ mappings: [] }), setLearnHandler() {}, parseMidi: (d) => ({ type: 'cc', channel: d[0] & 15, number: d[1], value: d[2] }),
    handleMessage(env) { return page.ctx.VantzDeckActions.invoke('deck.jog', { deck: 1, delta: env.data[2] }); },
  };
  const page = desktopPage(['online/desktop/platform.js', 'online/desktop/native-midi.js', 'online/js/controller-core/jog-trace.js'], {
    globals: { performance: { now: clock() }, navigator: { userAgent: 'test' }, TypeError, __vantzStudio: { statusMsg: '', engine: { emit() {} } },
      VantzDeckActions: { invoke(a, p) { invoked.push([a, p.delta]); return { ok: true }; } }, VantzMidiMapper: mapper },
  });
  page.ctx.VantzDesktopMidi._internal.patchStudio();
  const bridged = page.ctx.VantzDeckActions.invoke;
  assert.strictEqual(bridged.__vtdWrapped, true, 'the bridge wrapped invoke');
  const trace = page.ctx.VantzJogTrace.create({ now: clock(), mapper, actions: page.ctx.VantzDeckActions });
  assert.strictEqual(trace.start({ deck: 1 }).dispatch, true);
  assert.notStrictEqual(page.ctx.VantzDeckActions.invoke, bridged);
  mapper.handleMessage({ data: [0xB0, 33, 3] });
  const win = trace.stop();
  assert.strictEqual(page.ctx.VantzDeckActions.invoke, bridged);
  assert.ok(Object.prototype.hasOwnProperty.call(page.ctx.VantzDeckActions, 'invoke'));
  assert.deepStrictEqual(invoked, [['deck.jog', 3]]);
  assert.deepStrictEqual(plain(win.events).map((e) => e.action), ['deck.jog']);
});
