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
const { startWebKitProgram, unavailable } = require('./support/webkit-program');
const pulse = require('./support/pulse-sink');
const { until } = require('./support/until');
const { approveSignIn } = require('./support/served-program');
const { sineWav } = require('./support/audio-fixtures');

// The tone's frequency from the last 0.7 s of the sink's sound, once enough
// of its cycles were heard whole there.
async function hear(recording, sink, why) {
  const n = 32768;
  return until('the sink hearing the deck', () => {
    const s = recording.last(n);
    return s && pulse.steadyHz(s, sink.rate);
  }, 30000, 100).catch((e) => { throw new Error(e.message + why()); });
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
  t.diagnostic(`native deck: ${hz.toFixed(2)} Hz`);
  assert.ok(Math.abs(hz - 440) < 4.4, `the tone is ${hz.toFixed(1)} Hz`);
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
  // A 550 Hz tone made in the page, loaded on deck 1 as a chosen file would be.
  const loaded = await d.run(async () => {
    const rate = 48000;
    const n = rate * 20;
    const bytes = new DataView(new ArrayBuffer(44 + n * 4));
    const text = (at, s) => { for (let i = 0; i < s.length; i++) bytes.setUint8(at + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); bytes.setUint32(4, 36 + n * 4, true); text(8, 'WAVEfmt '); bytes.setUint32(16, 16, true);
    bytes.setUint16(20, 1, true); bytes.setUint16(22, 2, true); bytes.setUint32(24, rate, true); bytes.setUint32(28, rate * 4, true);
    bytes.setUint16(32, 4, true); bytes.setUint16(34, 16, true); text(36, 'data'); bytes.setUint32(40, n * 4, true);
    for (let i = 0; i < n; i++) {
      const v = Math.round(0.5 * 32767 * Math.sin(2 * Math.PI * 550 * i / rate));
      bytes.setInt16(44 + i * 4, v, true);
      bytes.setInt16(46 + i * 4, v, true);
    }
    const s = window.__vantzStudio;
    const ok = await s.loadChosenFile(new File([bytes.buffer], 'Page Tone.wav', { type: 'audio/wav' }), 'deck1');
    if (ok) s.engine.deck('deck1').play();
    return { ok, status: s.statusMsg, native: !!(window.VantzDesktopDecks && VantzDesktopDecks.enabled()), ctx: s.engine.ctx && s.engine.ctx.state };
  });
  assert.deepStrictEqual([loaded.ok, loaded.native], [true, false], JSON.stringify(loaded));
  const pageHz = await hear(page, sink, why);
  t.diagnostic(`page deck: ${pageHz.toFixed(2)} Hz`);
  assert.ok(Math.abs(pageHz - 550) < 5.5, `the tone is ${pageHz.toFixed(1)} Hz`);
});
