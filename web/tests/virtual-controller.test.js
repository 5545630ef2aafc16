'use strict';
// The on-screen virtual controller in Node: its built-in profile, and its
// controls played through the controller bus, the mapper and the deck
// action API onto a recording stand-in of the decks (what a jog press does
// to a deck is checked on the studio's engine in its page test).
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');

test('the virtual profile: no Shift row, one jog row per deck, the catalogue fields', () => {
  const { page } = controllerPath();
  const P = page.VantzVirtualProfile;
  const profile = plain(P.buildProfile());
  const ids = profile.mappings.map((r) => r.id);
  assert.strictEqual(ids.length, P.CONTROLS.length - 3, 'every control but Shift, the two jog buttons of a deck as one row');
  assert.ok(!ids.includes('shift'));
  assert.deepStrictEqual(profile.mappings.filter((r) => r.action === 'deck.jog'),
    [1, 2].map((n) => ({ id: `d${n}_jog`, action: 'deck.jog', type: 'cc', channel: n - 1, number: 16, deck: n, padIndex: null, control: 'jog',
      relative: true, relativeEncoding: 'offset64', valueMin: 0, valueMax: 127 })));
  assert.deepStrictEqual([profile.profileId, profile.displayName, profile.compatibility, profile.capabilities.ledFeedback],
    ['vantz-virtual-2deck', 'Vantz Tolve Virtual 2-Deck Controller', 'under_testing', false]);
  const keys = new Set(profile.mappings.map((r) => r.type + ':' + r.channel + ':' + r.number));
  assert.strictEqual(keys.size, profile.mappings.length, 'no two rows on one message');
  const byId = Object.fromEntries(profile.mappings.map((r) => [r.id, r]));
  assert.deepStrictEqual([byId.d2_bend_down.delta, byId.d1_pitch.rangeMin, byId.fx_d2_p3.number, byId.fx_d2_p3.paramIndex, byId.padmode_loop.padMode,
    byId.sam_16.number, byId.perf_d2_8.number, byId.mix_hp_mix.number], [-0.2, -8, 39, 3, 'loop', 16, 55, 16]);
});

test('virtual controls drive the decks through the bus and the mapper; a jog button sends one step of 4', () => {
  const { page, deck, engine } = controllerPath();
  const V = page.VantzVirtualController;
  const calls = [];
  const api = page.VantzDeckActions;
  const real = api.invoke;
  api.invoke = (action, params) => { calls.push([action, plain(params)]); return real(action, params); };
  assert.deepStrictEqual(plain(V.activate()), { ok: true });
  assert.strictEqual(V.isActive(), true);
  V.fireById('d1_play');
  assert.strictEqual(deck(1).playing, true);
  V.fireById('d1_jog_cw');
  V.fireById('d2_jog_ccw');
  const jogs = calls.filter(([a]) => a === 'deck.jog').map(([, p]) => [p.deck, p.delta]);
  assert.deepStrictEqual(jogs, [[1, 4], [2, -4]]);
  V.fireById('mix_xf', 127);
  assert.strictEqual(engine.crossfader, 1);
  V.fireById('shift', 127);
  V.fireById('d2_hotcue_3');
  V.fireById('shift', 0);
  const hot = calls.find(([a]) => a === 'pad.hotcue');
  assert.deepStrictEqual([hot[1].deck, hot[1].padIndex, hot[1].shift], [2, 3, true]);
  assert.deepStrictEqual(plain(V.getLog().slice(0, 3)), ['Shift → Shift OFF', 'Hot Cue 3 → note ch2 #22 v=127 [SHIFT]', 'Shift → Shift ON']);
  assert.strictEqual(page.VantzControllerBus.getLast().source, 'selftest');
  assert.deepStrictEqual(plain(V.fireById('nope')), { ok: false, error: 'Unknown control: nope' });
});

test('activation goes through the controller session when it has one; without the bus nothing is sent', () => {
  const activated = [];
  const session = { activateVirtualProfile: () => { activated.push(true); return { ok: true }; } };
  const { page } = controllerPath({ globals: { VantzControllerSession: session } });
  page.VantzVirtualController.activate();
  assert.deepStrictEqual([activated.length, page.VantzMidiMapper.getProfile()], [1, null]);
  const refusing = controllerPath({ globals: { VantzControllerSession: { activateVirtualProfile: () => { throw new Error('no'); } } } });
  assert.deepStrictEqual(plain(refusing.page.VantzVirtualController.activate()), { ok: false, error: 'Could not activate virtual profile' });
  const bare = controllerPath();
  bare.page.VantzControllerBus = undefined;
  assert.deepStrictEqual(plain(bare.page.VantzVirtualController.fireById('d1_play')), { ok: false, error: 'Controller bus missing' });
});
