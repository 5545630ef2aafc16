'use strict';
// The "Help Verify This Controller" card in Node with a virtual clock: the
// idle wait before it appears, once per tab session, "Not Now" for 30 days,
// never during a set or an open test, and the live runtime's faults.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');
const { virtualTime } = require('./support/controller-path');

const FILE = 'online/js/controller-tools/verify-prompt.js';
const P = loadPageScripts([FILE]).VantzVerifyPrompt;
const DAY = 24 * 60 * 60 * 1000;

// Just enough of a page for the card: elements keep attributes, children and
// one click listener.
function fakeDocument() {
  const el = (tag) => ({
    tag, attrs: {}, children: [], style: {}, hidden: false, parentNode: null, innerHTML: '', listeners: [],
    setAttribute(k, v) { this.attrs[k] = String(v); }, getAttribute(k) { return this.attrs[k] ?? null; },
    appendChild(c) { c.parentNode = this; this.children.push(c); return c; },
    removeChild(c) { this.children = this.children.filter((x) => x !== c); c.parentNode = null; return c; },
    addEventListener(type, fn) { this.listeners.push(fn); },
  });
  return { body: el('body'), createElement: el };
}
// A live runtime whose active controller, performing flag and listeners the test sets.
function fakeLive(active) {
  const listeners = new Set();
  const live = {
    active, performing: false,
    getActive: () => live.active, isPerforming: () => live.performing,
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    set(next) { Object.assign(live, next); for (const fn of listeners) fn(live.active); },
    listeners,
  };
  return live;
}
const T7 = { packageId: 'hercules-djcontrol-inpulse-t7', displayName: 'Hercules <DJControl> Inpulse T7', factoryStatus: 'hardware_verification_required' };
const SB3 = { packageId: 'pioneer-ddj-sb3', displayName: 'DDJ-SB3', factoryStatus: 'hardware_verification_required' };

function rig({ active = T7, storage = memoryStorage(), session = memoryStorage(), testing = false } = {}) {
  const clock = virtualTime(1_000_000);
  const live = fakeLive(active);
  const document = fakeDocument();
  const state = { testing };
  const prompt = P.create({ live, storage, session, document, now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
    isTestOpen: () => state.testing, openTest: () => 'opened' });
  return { clock, live, document, prompt, storage, session, state, shown: () => prompt.isVisible() };
}

test('the decision, in its order', () => {
  const rows = [
    // [input, decision, reason]
    [{ active: null }, 'no', 'not_eligible'],
    [{ active: { ...T7, factoryStatus: 'verified' } }, 'no', 'not_eligible'],
    [{ active: { ...T7, packageId: 'Bad Id' } }, 'no', 'not_eligible'],
    [{ active: { ...T7, factoryStatus: 'documentation_built' } }, 'show', 'eligible'],
    [{ active: T7, sessionShown: true, performing: true }, 'no', 'session'],
    [{ active: T7, snoozed: true, performing: true }, 'no', 'snoozed'],
    [{ active: T7, performing: true, testing: true }, 'wait', 'performing'],
    [{ active: T7, testing: true }, 'wait', 'testing'],
  ];
  for (const [input, decision, reason] of rows) {
    const d = P.decide(input);
    assert.deepStrictEqual([d.decision, d.reason], [decision, reason], JSON.stringify(input));
  }
});

test('an eligible idle controller is prompted after 4 s, once per tab session', () => {
  const r = rig();
  r.prompt.start();
  r.clock.advance(3999);
  assert.strictEqual(r.shown(), false, 'a DJ who just connected may be about to play');
  r.clock.advance(1);
  assert.strictEqual(r.shown(), true);
  const card = r.prompt.cardElement();
  assert.match(card.innerHTML, /Help Verify This Controller/);
  assert.match(card.innerHTML, /Hercules &lt;DJControl&gt; Inpulse T7/, 'the name shows as text');
  assert.deepStrictEqual([card.attrs.role, r.session.getItem(P.SESSION_KEY)], ['complementary', '1']);

  r.prompt.dismiss();
  assert.deepStrictEqual([r.shown(), r.document.body.children.length], [false, 0]);
  r.live.set({ active: SB3 });
  r.clock.advance(60000);
  assert.strictEqual(r.shown(), false, 'another controller in the same session is not prompted');

  // A reload keeps the tab's session: a new prompt on it stays quiet.
  const again = rig({ session: r.session });
  again.prompt.start();
  again.clock.advance(10000);
  assert.strictEqual(again.shown(), false);
});

test('"Not Now" at T silences this package until T + 30 days, even in a new session', () => {
  const storage = memoryStorage();
  const r = rig({ storage });
  r.prompt.start();
  r.clock.advance(4000);
  const T = r.clock.now();
  r.prompt.notNow();
  assert.strictEqual(r.shown(), false);
  assert.deepStrictEqual(JSON.parse(storage.getItem(P.KEY_PREFIX + T7.packageId)), { until: T + 30 * DAY, at: T });
  assert.deepStrictEqual([P.isSnoozed(storage, T7.packageId, T + 30 * DAY - 1), P.isSnoozed(storage, T7.packageId, T + 30 * DAY)], [true, false]);

  // A bare number is a snooze too; garbage is none.
  const bare = memoryStorage({ [P.KEY_PREFIX + 'a']: String(T + 5), [P.KEY_PREFIX + 'b']: '{"until":"soon"}' });
  assert.deepStrictEqual([P.snoozedUntil(bare, 'a'), P.snoozedUntil(bare, 'b'), P.snoozedUntil(bare, 'c')], [T + 5, null, null]);

  const later = rig({ storage });
  later.prompt.start();
  later.clock.advance(10000);
  assert.strictEqual(later.shown(), false, 'snoozed in a fresh session');
  const sb3 = rig({ storage, active: SB3 });
  sb3.prompt.start();
  sb3.clock.advance(4000);
  assert.strictEqual(sb3.shown(), true, 'only that package is snoozed');
});

test('never while performing or testing: it waits, restarts the idle time, and a shown card hides during a set', () => {
  const r = rig();
  r.live.performing = true;
  r.prompt.start();
  r.clock.advance(30000);
  assert.strictEqual(r.shown(), false);
  r.live.performing = false;
  r.state.testing = true;
  r.clock.advance(30000);
  assert.strictEqual(r.shown(), false, 'Test My Controller is open');
  r.state.testing = false;
  // The next recheck sees it idle; it must then stay idle for 4 s more.
  r.clock.advance(5000);
  assert.strictEqual(r.shown(), false);
  r.clock.advance(4000);
  assert.strictEqual(r.shown(), true);

  r.live.set({ performing: true });
  assert.strictEqual(r.shown(), false, 'hidden at once when a set starts');
  r.clock.advance(4999);
  r.live.performing = false;
  r.clock.advance(1);
  assert.strictEqual(r.shown(), true, 'back on the recheck once idle');

  r.live.set({ active: { ...T7, factoryStatus: 'verified' } });
  assert.deepStrictEqual([r.shown(), r.document.body.children.length], [false, 0], 'no longer eligible');

  // Idle time broken by a set starts again.
  const b = rig();
  b.prompt.start();
  b.clock.advance(3000);
  b.live.set({ performing: true });
  b.live.set({ performing: false });
  b.clock.advance(3999);
  assert.strictEqual(b.shown(), false);
  b.clock.advance(1);
  assert.strictEqual(b.shown(), true);
});

test('markHandled, opening the test, a throwing runtime, a failing storage and no page', async () => {
  const r = rig();
  r.prompt.start();
  r.clock.advance(4000);
  r.prompt.markHandled('pioneer-ddj-sb3');
  assert.strictEqual(r.shown(), true, 'another package leaves the card');
  r.prompt.markHandled(T7.packageId);
  assert.strictEqual(r.shown(), false);

  const t = rig();
  t.prompt.start();
  t.clock.advance(4000);
  assert.strictEqual(await t.prompt.testNow(), 'opened');
  assert.deepStrictEqual([t.shown(), t.session.getItem(P.SESSION_KEY)], [false, '1']);

  // Without a way to open the test, the DJ is told.
  const said = [];
  const bare = loadPageScripts([FILE], { alert: (m) => said.push(m) }).VantzVerifyPrompt;
  const clock = virtualTime();
  const live = fakeLive(T7);
  const p = bare.create({ live, storage: memoryStorage(), session: memoryStorage(), document: fakeDocument(), now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  p.start();
  clock.advance(4000);
  await p.testNow();
  assert.deepStrictEqual(said, ["Test My Controller isn't available in this build."]);

  const broken = { getItem() { throw new Error('blocked'); }, setItem() { throw new Error('blocked'); } };
  const throwing = { getActive() { throw new Error('x'); }, isPerforming() { throw new Error('x'); }, onChange() { throw new Error('x'); } };
  const c2 = virtualTime();
  const q = P.create({ live: throwing, storage: broken, session: broken, document: fakeDocument(), now: c2.now, setTimeout: c2.setTimeout, clearTimeout: c2.clearTimeout });
  q.start();
  assert.strictEqual(q.evaluate().reason, 'not_eligible');
  const s = rig({ storage: broken, session: broken });
  s.prompt.start();
  s.clock.advance(4000);
  assert.strictEqual(s.shown(), true, 'blocked site data reads as empty');

  const c3 = virtualTime();
  const pageless = P.create({ live: fakeLive(T7), document: null, session: memoryStorage(), storage: memoryStorage(), now: c3.now, setTimeout: c3.setTimeout, clearTimeout: c3.clearTimeout, idleDelayMs: 0 });
  pageless.start();
  assert.strictEqual(pageless.evaluate().reason, 'no_document');
});

test('on a page it starts by itself once the live runtime exists, unless the page drives it', () => {
  const start = (globals) => {
    const clock = virtualTime();
    const ctx = loadPageScripts([FILE], { document: fakeDocument(), setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
      localStorage: memoryStorage(), sessionStorage: memoryStorage(), ...globals });
    return { clock, ctx };
  };
  const { clock, ctx } = start({});
  clock.advance(10000);
  assert.strictEqual(ctx.VantzVerifyPrompt.instance, null);
  const live = fakeLive(T7);
  ctx.VantzControllerLive = live;
  clock.advance(2000);
  assert.ok(ctx.VantzVerifyPrompt.instance);
  assert.strictEqual(live.listeners.size, 1, 'it follows the runtime\'s changes');

  const manual = start({ __VANTZ_VERIFY_PROMPT_MANUAL__: true, VantzControllerLive: fakeLive(T7) });
  manual.clock.advance(10000);
  assert.strictEqual(manual.ctx.VantzVerifyPrompt.instance, null);

  // It gives up after 90 tries, two seconds apart.
  const never = start({});
  never.clock.advance(88 * 2000);
  assert.strictEqual(never.clock.pending(), 1);
  never.clock.advance(2000);
  assert.strictEqual(never.clock.pending(), 0);
});

test('through the page: the workflows open the test for the card\'s package and their refusal is said; an open test dialog makes it wait', async () => {
  const said = [];
  const asked = [];
  let answer = { ok: false, tested: false, results: [], error: 'Test My Controller needs this controller\'s definition (check your internet connection).' };
  const V = loadPageScripts([FILE], { alert: (m) => said.push(m),
    VantzMappingWorkflows: { openTest: async (o) => { asked.push(o); return answer; } } }).VantzVerifyPrompt;
  const clock = virtualTime();
  const document = fakeDocument();
  let dialog = null;
  document.querySelector = (sel) => (sel === '[data-tmc="dialog"]' ? dialog : null);
  const make = () => V.create({ live: fakeLive(T7), storage: memoryStorage(), session: memoryStorage(), document, now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  const p = make();
  p.start();
  clock.advance(4000);
  assert.strictEqual(await p.testNow(), null);
  assert.deepStrictEqual(JSON.parse(JSON.stringify([asked, said])), [[{ packageId: T7.packageId }], [answer.error]]);

  answer = { ok: true, tested: true, results: [] };
  dialog = document.createElement('div');
  const q = make();
  q.start();
  assert.deepStrictEqual({ ...q.evaluate() }, { decision: 'wait', reason: 'testing' });
  dialog = null;
  assert.strictEqual(q.evaluate().reason, 'idle', 'the idle wait starts again');
});
