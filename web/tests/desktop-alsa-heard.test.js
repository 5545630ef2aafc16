'use strict';
// Heard as a Linux desktop plays it: the real program in its GTK window,
// with no simulated outputs, plays a library song on a native deck through
// ALSA's default device, which goes to a PulseAudio server of the test's own
// (ALSA's "pulse" plugin); the server's null sink holds the song's tone.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startWebKitProgram, unavailable } = require('./support/webkit-program');
const pulse = require('./support/pulse-sink');
const { until } = require('./support/until');
const { sineWav } = require('./support/audio-fixtures');

test('a song on a native deck is heard through ALSA', { skip: unavailable() || pulse.unavailable() || false, timeout: 180000 }, async (t) => {
  const sink = await pulse.startPulseSink();
  t.after(() => sink.stop());
  const program = await startWebKitProgram({ env: sink.env, systemAudio: true });
  t.after(() => program.stop());
  const d = program.driver;
  const why = () => '\n' + program.stderr() + '\n' + sink.log();

  const song = path.join(program.home, 'Music', 'Tone.wav');
  fs.mkdirSync(path.dirname(song), { recursive: true });
  fs.writeFileSync(song, sineWav({ seconds: 30, hz: 440, level: 0.5 }));

  // The start page is the program's own: its fetches reach the native
  // routes and its messages the decks.
  await d.waitFor('the start page', () => document.readyState === 'complete' && !!window.chrome && !!window.chrome.webview, 30000);
  const status = await d.run(async () => {
    const { config } = await (await fetch('/__desktop/audio/status')).json();
    const body = JSON.stringify({ ...config, enabled: true, nativeDecks: true });
    return (await fetch('/__desktop/audio/config', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })).json();
  });
  assert.strictEqual(status.state, 'running', JSON.stringify(status) + why());
  assert.ok(status.outputs.some((o) => o.deviceId === 'alsa:default'), JSON.stringify(status.outputs));

  await d.run(() => {
    window.__added = null;
    fetch('/__desktop/library/files/add', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
      .then((r) => r.json()).then((j) => { window.__added = j; });
  });
  await program.answerDialog('Add music files', [{ key: 'ctrl+l' }, { type: song }, { key: 'Return' }], 60000);
  const added = await d.waitFor('the added song', () => window.__added, 30000);
  assert.strictEqual(added.tracks.length, 1, JSON.stringify(added));

  const recording = sink.record();
  t.after(() => recording.stop());
  await d.run((id) => {
    window.__loaded = false;
    window.chrome.webview.addEventListener('message', (e) => {
      const a = e.data && e.data.vantzAudio;
      if (a && a.type === 'deckLoaded') window.__loaded = true;
    });
    window.chrome.webview.postMessage({ vantzDeck: { d: 0, load: { trackId: id, at: 0, gen: 1 } } });
  }, added.tracks[0].id);
  await d.waitFor('the native load', () => window.__loaded, 30000);
  await d.run(() => window.chrome.webview.postMessage({ vantzDeck: { d: 0, c: 'play' } }));

  // A second of the sink's sound, once it is loud.
  const n = 32768;
  const heard = await until('the sink hearing the deck', () => {
    const s = recording.last(n);
    return s && s.reduce((m, v) => Math.max(m, Math.abs(v)), 0) > 0.05 && s.slice(0, 4096).some((v) => Math.abs(v) > 0.05) ? s : null;
  }, 30000, 100).catch((e) => { throw new Error(e.message + why()); });
  const hz = pulse.dominantHz(heard, sink.rate);
  t.diagnostic(`dominant frequency ${hz.toFixed(2)} Hz`);
  assert.ok(Math.abs(hz - 440) < 4.4, `the dominant frequency is ${hz.toFixed(1)} Hz`);
});
