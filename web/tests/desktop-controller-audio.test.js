'use strict';
// The controller sound card router in the headless program: a simulated
// four-channel output named after the fixture controller and a MIDI input of
// that name handed to the page's manager. While a deck plays it asks; played
// through, "audio.json" holds the master on channels 0-1 and the headphones
// on 2-3 of that output, and Undo puts the earlier settings back.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram, readAudioJson } = require('./support/desktop-studio');
const { until } = require('./support/until');

const NAME = 'Vantz Test Two-Deck';

test('the router plays through the controller\'s own sound card', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page } = await openDesktopProgram(t, { env: { VANTZ_SIM_CONTROLLER_OUTPUT: NAME } });
  await openStudio(page, program.origin);
  const audioJson = () => readAudioJson(program);
  const notice = () => page.evaluate(() => {
    const n = document.querySelector('.vantz-ctrl-audio-notice');
    return n ? { title: (n.querySelector('strong') || {}).textContent || '', text: n.querySelector('div').textContent } : null;
  });
  await until('the native audio settings', () => page.evaluate(() => !!(window.VantzDesktopAudio && VantzDesktopAudio.status() && VantzDesktopAudio.status().config)));
  const before = await page.evaluate(() => JSON.parse(JSON.stringify(VantzDesktopAudio.status().config)));

  // The controller appears while deck 1 plays.
  await page.evaluate((name) => {
    const m = window.VantzMidiManager;
    const real = m.getDevices.bind(m);
    m.getDevices = () => ({ ...real(), inputs: [{ id: 'fake-in', name, manufacturer: 'Vantz', state: 'connected', type: 'input' }] });
    const deck = window.__vantzStudio.engine.decks.get('deck1');
    deck.__wasPlaying = deck.playing;
    deck.playing = true;
  }, NAME);
  await until('the router', () => page.evaluate(() => VantzControllerAudio._internal.started()), 30000);
  await page.evaluate(() => VantzControllerAudio.evaluate());
  await until('the question', async () => { const n = await notice(); return n && /Play through it\?/.test(n.text); });
  const asked = await notice();
  assert.strictEqual(asked.title, 'Controller sound card found');
  assert.strictEqual(asked.text, `${NAME} has its own sound card. Play through it? (The output doesn't change while you play: choose when you're ready.)`);
  assert.deepStrictEqual((await page.evaluate(() => JSON.parse(JSON.stringify(VantzDesktopAudio.status().config)))).master, before.master, 'nothing switched');

  // The set is over: play through it.
  await page.evaluate(() => { const deck = window.__vantzStudio.engine.decks.get('deck1'); deck.playing = deck.__wasPlaying; });
  await page.click('.vantz-ctrl-audio-notice [data-ctrl-audio-btn="Play through it"]');
  const routed = await until('audio.json routed to the controller', () => {
    const a = audioJson();
    return a && a.master && a.master.name === NAME && a.cue && a.cue.name === NAME ? a : null;
  });
  assert.deepStrictEqual([routed.master.channels, routed.cue.channels, routed.cue.device, routed.nativeDecks], [[0, 1], [2, 3], routed.master.device, true]);
  // The card is drawn again after the switch lands: wait for its new words.
  const switched = await until('the switched card', async () => { const n = await notice(); return n && n.title === 'Controller sound' ? n : null; });
  assert.match(switched.text, new RegExp(`^Sound now plays through ${NAME}: master on its outputs 1-2, headphones on outputs 3-4\\.`));

  await page.click('.vantz-ctrl-audio-notice [data-ctrl-audio-btn="Undo"]');
  const back = await until('audio.json restored', () => { const a = audioJson(); return a && a.master && a.master.name !== NAME ? a : null; });
  assert.deepStrictEqual([back.master.device, back.master.channels, back.cue || null], [before.master.device, before.master.channels, before.cue || null]);
  const undone = await until('the undone card', async () => { const n = await notice(); return n && /^Sound is back/.test(n.text) ? n : null; });
  assert.match(undone.text, new RegExp(`^Sound is back on your computer's output\\. ${NAME} will ask before switching next time\\.`));
});

// A simulated controller plugged into the program: played through by itself,
// undone, then unplugged and plugged in again in the same session: it is
// asked about, and nothing switches.
test('after Undo, the controller plugged in again is asked about', { skip: unavailable({ headless: true }) }, async (t) => {
  const name = 'Acme Mixpad Two';
  const { program, page } = await openDesktopProgram(t, { env: { VANTZ_SIM_CONTROLLER_OUTPUT: name } });
  await openStudio(page, program.origin);
  const notice = () => page.evaluate(() => {
    const n = document.querySelector('.vantz-ctrl-audio-notice');
    return n ? n.querySelector('div').textContent : '';
  });
  await until('the router', () => page.evaluate(() => VantzControllerAudio._internal.started()), 30000);
  const before = await page.evaluate(() => JSON.parse(JSON.stringify(VantzDesktopAudio.status().config.master)));
  const plug = () => program.midi('plug', { name, input: true, output: true });
  let plugged = await plug();
  await until('the switch', async () => (await notice()).startsWith(`Sound now plays through ${name}:`), 20000);
  await page.click('.vantz-ctrl-audio-notice [data-ctrl-audio-btn="Undo"]');
  await until('the undone card', async () => (await notice()).startsWith('Sound is back on your computer\'s output.'));
  const master = () => page.evaluate(() => JSON.parse(JSON.stringify(VantzDesktopAudio.status().config.master)));
  await until('the earlier output back', async () => (await master()).device === before.device);

  await program.midi('unplug', { ports: [plugged.input, plugged.output] });
  await until('the controller gone', () => page.evaluate((n) => !window.VantzMidiManager.getDevices().inputs.some((p) => p.name === n), name));
  plugged = await plug();
  await until('the question', async () => (await notice()) === `${name} has its own sound card. Play through it?`, 20000);
  assert.strictEqual((await master()).device, before.device, 'nothing switched');
  assert.deepStrictEqual(readAudioJson(program).master.device, before.device);
});
