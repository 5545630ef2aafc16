'use strict';
// A studio session in Chromium as an administrator with the runtime
// measurement started at boot, over the loopback stub: two web decks load and
// play a generated house song and a steady tone (the song reads its own
// tempo, the tone is never pitched to a tempo it lacks) and the session makes
// a complete runtime baseline; Open Sampler brings up the pads; the first
// mix's demo songs come from the web service and are gone after a reload.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio, waitRestored, stubbedPage, saveSession, ADMIN } = require('./support/studio-stub');
const { wavBytes, sineWav, clickWav } = require('./support/audio-fixtures');
const { drumSong, offbeatHats } = require('./support/beat-fixtures');
const { STATUS_LOG, said } = require('./support/status-line');

test('a measured studio session', { timeout: 480000 }, async (t) => {
  const demo = { 'demo-groove': clickWav({ seconds: 20, bpm: 120 }), 'demo-lift': clickWav({ seconds: 20, bpm: 124 }) };
  const { stub, page, errors } = await stubbedPage(t, {
    'GET /api/online/status': () => ADMIN,
    'GET /api/online/first-mix': () => ({ firstMix: { done: false, tracks: [], completedAt: null, hidden: false } }),
    'POST /api/online/first-mix': () => ({ ok: true }),
    'GET /api/online/demo-audio/demo-groove': () => ({ status: 200, body: demo['demo-groove'], type: 'audio/wav' }),
    'GET /api/online/demo-audio/demo-lift': () => ({ status: 200, body: demo['demo-lift'], type: 'audio/wav' }),
  });
  await page.addInitScript(() => {
    localStorage.setItem('vantz.perf.autoStart', '1');
    window.bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  });
  // The status line as a log: the library's tempo pass over the new songs
  // can speak over what a click just said.
  await page.addInitScript(STATUS_LOG);
  await openStudio(page, stub.origin, '/online/', { plain: true });
  const studio = (fn, arg) => page.evaluate(fn, arg);
  const deckText = (deck, el) => page.textContent(`[data-el="deck"][data-deck="${deck}"] [data-el="${el}"]`);

  await t.test('two decks load and play: the house song reads 124, the tone beside it is never pitched; the session is a complete baseline', async () => {
    const house = drumSong({ bpm: 124, bars: 24, pattern: offbeatHats, changes: true });
    const songs = { deck1: ['House 124.wav', wavBytes([house.getChannelData(0)], house.sampleRate)], deck2: ['Tone.wav', sineWav({ seconds: 30, hz: 1000 })] };
    await studio(() => window.VantzRuntimePerf.beginScenario('Two Decks'));
    for (const [deck, [name, wav]] of Object.entries(songs)) {
      assert.strictEqual(await studio(({ deck, name, b64 }) => window.__vantzStudio.loadChosenFile(new File([window.bytes(b64)], name, { type: 'audio/wav' }), deck),
        { deck, name, b64: wav.toString('base64') }), true, name);
    }
    // Both analyses have landed when each deck has a grid of the current analyzer.
    await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).analysisVersion === window.VantzBpm.ALGORITHM_VERSION),
      null, { timeout: 60000 });
    await page.waitForFunction(() => document.querySelector('[data-deck="deck1"] [data-el="bpm"]').textContent === '124.00', null, { timeout: 30000 });
    assert.strictEqual(await deckText('deck2', 'confidence'), 'Low confidence');
    // Smart Play is on: starting the tone beside the playing song leaves it at its own pitch.
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="toggle-play"]');
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="toggle-play"]');
    await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).playing));
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="sync"]');
    assert.deepStrictEqual(await studio(() => ['deck1', 'deck2'].map((d) => window.__vantzStudio.engine.deck(d).pitchPercent)), [0, 0]);
    await said(page, 'Beat Sync — could not lock DECK 2 (check both decks have a BPM)');

    const r = await studio(() => {
      const perf = window.VantzRuntimePerf;
      const stopped = perf.stopMeasurement();
      const s = perf.session();
      return { stopped, names: [...new Set(s.marks.map((m) => m.name))], measures: Object.keys(s.measures) };
    });
    assert.deepStrictEqual(r.stopped, { ok: true, classification: 'Complete Runtime Baseline' });
    const marks = ['boot.engine_init_start', 'boot.audiocontext_created', 'boot.audioworklet_registered', 'boot.engine_initialized',
      'boot.indexeddb_open_started', 'boot.indexeddb_open_complete', 'boot.feature_config_loaded', 'play.input', 'play.scheduled',
      'track.file_selected', 'track.read_started', 'track.read_complete', 'track.decode_started', 'track.decode_complete',
      'track.waveform_started', 'track.waveform_complete', 'track.ready'];
    assert.deepStrictEqual(marks.filter((m) => !r.names.includes('vt.' + m)), [], 'marks missing');
    for (const m of ['audio_engine_initialize', 'indexeddb_open', 'feature_config_load', 'track_total_ready', 'file_read', 'play_input_to_scheduled']) {
      assert.ok(r.measures.includes(m), m);
    }
    await studio(() => ['deck1', 'deck2'].forEach((d) => window.__vantzStudio.engine.deck(d).pause()));
  });

  await t.test('Open Sampler on a deck\'s Sampler tab brings up the sampler pads', async () => {
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="deck-adv-tab"][data-tab="sampler"]');
    await studio(() => window.scrollTo(0, 0));
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="open-sampler"]');
    await said(page, 'Sampler — assign local samples, then trigger pads');
    const box = await page.locator('[data-el="performance"] [data-el="sampler-panel"]').boundingBox();
    assert.ok(box && box.y >= 0 && box.y < 900, `the pads are in view at ${box && box.y}`);
  });

  await t.test('the first mix\'s demo songs come from the web service and are never stored: a reload leaves nothing to reconnect', async () => {
    const r = await studio(async () => {
      const s = window.__vantzStudio;
      // Only the demo songs: the songs of this session had no saved file either.
      for (const x of s.libraryTracks) await window.VantzLocalDb.deleteTrackFromLibrary(x.id);
      s.libraryTracks = [];
      const loaded = await window.VantzFirstMix.loadDemoSongs(s);
      // A demo song without its file in memory is fetched again.
      const file = await s._resolveLibraryFile({ id: 'vantz-demo-demo-lift', name: 'Demo Lift', source: 'vantz-demo' });
      return { loaded, file: file && file.name, decks: ['deck1', 'deck2'].map((d) => s.engine.deck(d).trackId) };
    });
    assert.deepStrictEqual(r, { loaded: 2, file: 'Demo Lift.wav', decks: ['vantz-demo-demo-groove', 'vantz-demo-demo-lift'] });
    await saveSession(page);
    await page.reload();
    await waitRestored(page);
    const after = await studio(() => {
      const s = window.__vantzStudio;
      const banner = document.querySelector('[data-el="music-restore-banner"]');
      return { decks: ['deck1', 'deck2'].map((d) => s.engine.deck(d).loaded), attention: s._reconnection().decksNeedingAttention().length,
        songs: s.libraryTracks.length, banner: !!banner && !banner.hidden, names: s.libraryTracks.map((x) => x.name + ' (' + x.source + ')') };
    });
    const { names, ...seen } = after;
    assert.deepStrictEqual(seen, { decks: [false, false], attention: 0, songs: 0, banner: false }, names.join(', '));
  });

  assert.deepStrictEqual(errors, []);
});
