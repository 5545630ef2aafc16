'use strict';
// The controller input path in the studio page in Chromium, over the
// loopback stub, with a made-up Web MIDI controller (the stub serves no
// catalogue, so the test hands the mapper its profile itself): a
// note plays deck 1 and its lamp reaches the controller, the virtual
// controller plays it too, and the on-screen SYNC and a long press on
// pitch + still work through the deck action API.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

// A controller with one input and one output, and a software synthesizer.
const FAKE_MIDI = `(() => {
  const port = (id, name, type) => ({ id, name, manufacturer: 'Vantz', version: '1', type, state: 'connected', connection: 'open', onmidimessage: null,
    send(bytes) { window.__midiOut.push([id, Array.from(bytes)]); } });
  const inputs = new Map([['in-1', port('in-1', 'Test Two-Deck MIDI 1', 'input')]]);
  const outputs = new Map([['out-1', port('out-1', 'Test Two-Deck MIDI 1', 'output')], ['out-gs', port('out-gs', 'Microsoft GS Wavetable Synth', 'output')]]);
  window.__midiOut = [];
  window.__midiIn = (bytes) => inputs.get('in-1').onmidimessage({ data: Uint8Array.from(bytes), timeStamp: performance.now() });
  Object.defineProperty(navigator, 'requestMIDIAccess', { configurable: true, value: async () => ({ inputs, outputs, sysexEnabled: false, onstatechange: null }) });
})();`;

const PROFILE = { profileId: 'test-two-deck', manufacturer: 'Vantz', displayName: 'Test Two-Deck', mappings: [
  { id: 'd1-play', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11, deck: 1, control: 'button', feedback: { type: 'note', channel: 0, number: 11 } },
] };

test('the controller input path in the studio page', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-controller-'));
  t.after(async () => { await browser.close(); await stub.close(); fs.rmSync(songs, { recursive: true, force: true }); });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(FAKE_MIDI);
  // This DJ has passed the Controllers panel's first-use screen before, so
  // the unknown controller opens nothing over the decks.
  await page.addInitScript(() => localStorage.setItem('vantz.controller-prefs', JSON.stringify({ hideFirstUsePrompt: true })));
  await openStudio(page, stub.origin, '/online/', { plain: true });
  const status = () => page.evaluate(() => window.__vantzStudio.statusMsg);
  const deck = (id) => page.evaluate((d) => { const x = window.__vantzStudio.engine.deck(d); return { playing: x.playing, pitch: Math.round(x.pitchPercent * 100) / 100, sync: x.sync }; }, id);

  for (const [id, bpm] of [['deck1', 120], ['deck2', 124]]) {
    const file = path.join(songs, `click-${bpm}bpm.wav`);
    fs.writeFileSync(file, clickWav({ seconds: 12, bpm }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${id}"] [data-act="empty-load"]`)]);
    await chooser.setFiles(file);
  }
  await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).bpm > 0), null, { timeout: 30000 });
  // The controller session binds the deck actions and starts the manager.
  await page.waitForFunction(() => window.VantzDeckActions.isBound() && window.VantzMidiManager.isStarted(), null, { timeout: 10000 });
  await page.evaluate((profile) => {
    window.VantzControllerBus.attachMidiManager(window.VantzMidiManager);
    window.VantzMidiMapper.setProfile(profile);
    window.VantzDeckActions.subscribe((s) => window.VantzMidiMapper.syncFeedbackFromState(s));
  }, PROFILE);

  await t.test('a note-on plays deck 1 and its lamp reaches the controller, not the synthesizer', async () => {
    await page.evaluate(() => window.__midiIn([0x90, 11, 127]));
    assert.strictEqual((await deck('deck1')).playing, true);
    await page.waitForFunction(() => window.__midiOut.length > 0);
    const out = await page.evaluate(() => window.__midiOut.splice(0));
    assert.ok(out.length >= 1 && out.every(([id, b]) => id === 'out-1' && b.join() === '144,11,127'), JSON.stringify(out));
    await page.evaluate(() => window.__midiIn([0x90, 11, 0]));
    assert.strictEqual((await deck('deck1')).playing, true, 'the release does nothing');
  });

  await t.test('the virtual controller plays the deck through the same path', async () => {
    const r = await page.evaluate(() => {
      const V = window.VantzVirtualController;
      const opened = V.open();
      V.fireById('d1_play');
      return { opened, playing: window.__vantzStudio.engine.deck('deck1').playing, active: V.isActive() };
    });
    assert.deepStrictEqual(r, { opened: { ok: true }, playing: false, active: true });
    await page.click('.vantz-virtual-controller [data-vc="d1_play"]');
    assert.strictEqual((await deck('deck1')).playing, true);
    await page.click('.vantz-virtual-controller [data-vc-act="close"]');
    assert.strictEqual(await page.locator('.vantz-virtual-controller').count(), 0);
  });

  await t.test('the on-screen SYNC goes through the sync group', async () => {
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="sync"]');
    assert.strictEqual(await status(), 'Sync reference — DECK 1. Press SYNC on any other deck to join it.');
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="sync"]');
    assert.strictEqual(await status(), 'Beat Sync — DECK 2 BPM and beats locked');
    const locked = await page.evaluate(() => {
      const e = window.__vantzStudio.engine;
      return { sync: e.deck('deck2').sync, pitch: e.deck('deck2').pitchPercent, want: (e.deck('deck1').bpm / e.deck('deck2').bpm - 1) * 100 };
    });
    assert.ok(locked.sync && Math.abs(locked.pitch - locked.want) < 0.05 && locked.want < -2, JSON.stringify(locked));
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="sync"]');
    assert.strictEqual(await status(), 'Beat Sync off — all linked decks');
  });

  await t.test('a long press on pitch + bends deck 1 until it is let go', async () => {
    const plus = page.locator('[data-el="deck"][data-deck="deck1"] [data-act="pitch-nudge"][data-delta="0.1"]');
    await plus.scrollIntoViewIfNeeded();
    const box = await plus.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').pitchPercent > 3.9, null, { timeout: 5000 });
    assert.strictEqual(await status(), 'DECK 1: bend up');
    await page.mouse.up();
    await page.waitForFunction(() => window.__vantzStudio.statusMsg === 'DECK 1: bend released', null, { timeout: 5000 });
    assert.strictEqual((await deck('deck1')).pitch, 0, 'the click after a bend is swallowed');
  });

  assert.deepStrictEqual(errors, []);
});
