'use strict';
// Heard as a Linux desktop plays it: the real program in its GTK window,
// with no simulated outputs and a PulseAudio server of the test's own. A
// library song on a native deck goes through ALSA's default device (ALSA's
// "pulse" plugin); with the native engine off again, a tone on a page deck
// goes through the web view's own audio (WebKitGTK's GStreamer sink). The
// server's null sink holds each tone.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startWebKitProgram, playPageTone, unavailable } = require('./support/webkit-program');
const pulse = require('./support/pulse-sink');
const { until } = require('./support/until');
const { approveSignIn } = require('./support/served-program');
const { sineWav } = require('./support/audio-fixtures');

// A second of the sink's sound once it is loud, and its dominant frequency.
async function hear(recording, sink, why) {
  const n = 32768;
  const heard = await until('the sink hearing the deck', () => {
    const s = recording.last(n);
    return s && s.reduce((m, v) => Math.max(m, Math.abs(v)), 0) > 0.05 && s.slice(0, 4096).some((v) => Math.abs(v) > 0.05) ? s : null;
  }, 30000, 100).catch((e) => { throw new Error(e.message + why()); });
  return pulse.dominantHz(heard, sink.rate);
}

test('a song on a native deck and a tone on a page deck are heard on the desktop\'s sound server', { skip: unavailable() || pulse.unavailable(), timeout: 240000 }, async (t) => {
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
  const keys = [{ key: 'ctrl+l' }, { type: song }, { key: 'Return' }];
  await program.answerDialog('Add music files', keys, 60000);
  let added = await d.waitFor('the added song', () => window.__added, 20000).catch(() => null);
  // On a loaded machine GTK can miss the typed location while its entry
  // opens; a dialog still open is answered again.
  for (let i = 0; !added && i < 2; i++) {
    if (await program.findWindow('Add music files', 1000)) await program.answerDialog('Add music files', keys, 5000);
    added = await d.waitFor('the added song', () => window.__added, 30000).catch(() => null);
  }
  assert.ok(added, 'no song was added' + why());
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

  const hz = await hear(recording, sink, why);
  t.diagnostic(`native deck: dominant frequency ${hz.toFixed(2)} Hz`);
  assert.ok(Math.abs(hz - 440) < 4.4, `the dominant frequency is ${hz.toFixed(1)} Hz`);
  recording.stop();

  // The native engine off again (the default): the studio's decks are the page's own.
  const off = await d.run(async () => {
    window.chrome.webview.postMessage({ vantzDeck: { d: 0, c: 'pause' } });
    const { config } = await (await fetch('/__desktop/audio/status')).json();
    const body = JSON.stringify({ ...config, enabled: false, nativeDecks: false });
    return (await fetch('/__desktop/audio/config', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })).json();
  });
  assert.strictEqual(off.config.enabled, false, JSON.stringify(off));
  await d.clickText('Sign in with your browser');
  const approveUrl = await until('the system browser', () => program.opened().find((u) => u.includes('/desktop/approve')));
  await approveSignIn(approveUrl);
  await d.waitFor('the studio', () => !!(window.__vantzStudio && window.__vantzStudio._mountGen > 0), 30000);

  const page = sink.record();
  t.after(() => page.stop());
  const loaded = await d.run(playPageTone, 20);
  assert.deepStrictEqual([loaded.ok, loaded.native], [true, false], JSON.stringify(loaded));
  const pageHz = await hear(page, sink, why);
  t.diagnostic(`page deck: dominant frequency ${pageHz.toFixed(2)} Hz`);
  assert.ok(Math.abs(pageHz - 550) < 5.5, `the dominant frequency is ${pageHz.toFixed(1)} Hz`);
});
