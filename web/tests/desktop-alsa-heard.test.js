'use strict';
// test-group: alone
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
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, loadPageSong, unavailable, signInToStudio } = require('./support/webkit-program');
const pulse = require('./support/pulse-sink');
const { overloaded, loadText } = require('./support/load');
const { until } = require('./support/until');
const { approveSignIn } = require('./support/served-program');
const { sineWav } = require('./support/audio-fixtures');

// The tone's frequency from the last 0.7 s of the sink's sound, once enough
// of its cycles were heard whole there. A busy machine can take its time to
// start a stream: the tones last longer than the wait.
async function hear(recording, sink, why, d) {
  const n = 32768;
  let peak = null;
  return until('the sink hearing the deck', () => {
    const s = recording.last(n);
    if (s) peak = s.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
    return s && pulse.steadyHz(s, sink.rate);
  }, 60000, 100).catch(async (e) => {
    // What the engine said of its output then, and what the sink held.
    const said = await d.run(async () => {
      const s = window.__vantzStudio;
      const ctx = s && s.engine && s.engine.ctx;
      const deck = ctx && s.engine.deck('deck1');
      return JSON.stringify({ outputs: (await (await fetch('/__desktop/audio/status')).json()).outputs,
        page: ctx ? { ctx: ctx.state, time: ctx.currentTime, playing: deck.playing, at: deck.positionSec() } : null });
    }).catch((x) => x.message);
    throw new Error(`${e.message}; last peak ${peak}; ${said}; ${loadText()}${why()}`);
  });
}

// The CPU time (clock ticks) of the program's "audio-render" thread and its
// scheduling policy (0 normal, 1 FIFO), from /proc.
const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
function renderThread(pid) {
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() !== 'audio-render') continue;
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return { ticks: Number(f[11]) + Number(f[12]), policy: Number(f[38]) };
    } catch (_) { /* a thread that ended meanwhile */ }
  }
  return null;
}

// The stretches of `samples` where the sound stops: 5 ms windows whose level
// is under a tenth of the recording's median window.
function silences(samples, rate) {
  const w = Math.round(rate / 200);
  const rms = [];
  for (let i = 0; i + w <= samples.length; i += w) {
    let e = 0;
    for (let k = i; k < i + w; k++) e += samples[k] * samples[k];
    rms.push(Math.sqrt(e / w));
  }
  const floor = [...rms].sort((a, b) => a - b)[rms.length >> 1] / 10;
  let count = 0;
  let run = 0;
  let longest = 0;
  for (const v of rms) {
    if (v < floor) { if (run++ === 0) count += 1; longest = Math.max(longest, run); } else run = 0;
  }
  return { count, longestMs: longest * 5 };
}

// The threads of the web processes that render the page's audio and carry it
// on to the sound server (the worklet's, GStreamer's for the web audio
// source, the PulseAudio client's loop) with their scheduling policy (0
// normal, 2 round-robin).
function webAudioThreads(pids) {
  const out = [];
  for (const pid of pids) {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        if (!/^(webaudioSrc:src|webaudioSrcTask|threaded-ml|e: AudioWorklet)$/.test(name)) continue;
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        out.push({ name, policy: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[38]) });
      } catch (_) { /* a thread that ended meanwhile */ }
    }
  }
  return out;
}

// Whether this machine grants real-time scheduling to the program's user.
function realtimeGranted() {
  try { execFileSync('chrt', ['-f', '10', 'true'], { stdio: 'ignore' }); return true; } catch (_) { return false; }
}

// The amplitude of one frequency in `samples` (Goertzel, Hann window).
function toneLevel(samples, rate, hz) {
  const n = samples.length;
  const w = 2 * Math.cos(2 * Math.PI * hz / rate);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < n; i++) {
    const s = samples[i] * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / (n - 1))) + w * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - w * s1 * s2)) * 4 / n;
}

// The real program in its window on a sound server of the test's own, the
// server's null sink its system default.
async function onSoundServer(t) {
  const sink = await pulse.startPulseSink();
  t.after(() => sink.stop());
  const program = await startWebKitProgram({ env: sink.env, systemAudio: true });
  t.after(() => program.stop());
  return { sink, program, d: program.driver, why: () => '\nstreams: ' + sink.inputs() + '\n' + program.stderr() + '\n' + sink.log() };
}

test('a song on a native deck and a tone on a page deck are heard on the desktop\'s sound server', { skip: unavailable() || pulse.unavailable(), timeout: 240000 }, async (t) => {
  const { sink, program, d, why } = await onSoundServer(t);

  const song = path.join(program.home, 'Music', 'Tone.wav');
  fs.mkdirSync(path.dirname(song), { recursive: true });
  fs.writeFileSync(song, sineWav({ seconds: 90, hz: 440, level: 0.5, rate: 22050 }));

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

  const hz = await hear(recording, sink, why, d);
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
  const loaded = await d.run(loadPageSong, 'deck1', 'Page Tone', { seconds: 75, tone: 550, play: true });
  assert.deepStrictEqual([loaded.ok, loaded.native], [true, false], JSON.stringify(loaded));
  const pageHz = await hear(page, sink, why, d);
  t.diagnostic(`page deck: ${pageHz.toFixed(2)} Hz`);
  assert.ok(Math.abs(pageHz - 550) < 5.5, `the tone is ${pageHz.toFixed(1)} Hz`);
  // The web view's threads between the page's worklet and the sound server
  // wait for no other work where the system grants real-time scheduling: on a
  // busy machine they would leave the server's buffer for the page to run dry.
  if (realtimeGranted()) {
    let seen = [];
    await until('the web view\'s audio threads on real-time scheduling', () => {
      seen = webAudioThreads(program.webProcesses());
      return ['webaudioSrc:src', 'threaded-ml', 'e: AudioWorklet'].every((n) => seen.some((x) => x.name === n)) && seen.every((x) => x.policy === 2);
    }, 20000, 200).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(seen)}`); });
  }
});

// The latency measurement and the output check on ALSA's default, recorded
// back from the sound server's monitor of its default sink (the null sink):
// the clicks come back a plausible time after they were asked for, and the
// check's tone on the side it was played on.
test('the latency measurement and the output check run on the desktop\'s sound server', { skip: unavailable() || pulse.unavailable(), timeout: 240000 }, async (t) => {
  const { d, why } = await onSoundServer(t);
  await d.waitFor('the start page', () => document.readyState === 'complete' && !!window.chrome && !!window.chrome.webview, 30000);
  const post = (route, body) => d.run(async (r, b) => {
    const res = await fetch('/__desktop/audio/' + r, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, route, body);
  const on = await d.run(async () => {
    const { config } = await (await fetch('/__desktop/audio/status')).json();
    const body = JSON.stringify({ ...config, enabled: true });
    return (await fetch('/__desktop/audio/config', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body })).json();
  });
  assert.strictEqual(on.state, 'running', JSON.stringify(on) + why());
  assert.strictEqual(on.outputs[0].deviceId, 'alsa:default', JSON.stringify(on.outputs));
  // The server's stream starts with a backlog that drains in its first
  // seconds: a DJ measures an output that has been playing.
  await until('the output playing', async () => (await d.run(async () => (await (await fetch('/__desktop/audio/status')).json()).outputs[0].stats.uptimeS)) >= 3, 60000, 500);

  // A starved sound server (more work than processors) loses clicks on its
  // way: then the measurement only has to find some of them, and one that
  // found none is made again, as its message asks the DJ to.
  let latency = null;
  let busy = false;
  for (let attempt = 0; attempt < 3; attempt++) {
    latency = await post('latency', { count: 10 });
    busy = busy || overloaded();
    if (latency.status !== 409 || !busy) break;
  }
  assert.strictEqual(latency.status, 200, JSON.stringify(latency) + ' ' + loadText() + why());
  t.diagnostic(`latency of alsa:default: median ${latency.body.medianMs} ms, ${latency.body.matched} of ${latency.body.requests} clicks`);
  assert.ok(latency.body.matched >= (busy ? 1 : 5), JSON.stringify(latency.body) + ' ' + loadText());
  assert.ok(latency.body.minMs > 0 && latency.body.medianMs < 1000, JSON.stringify(latency.body));

  // A dropout under a busy machine's load spoils the tone: the check is
  // then made again.
  let check = null;
  for (let attempt = 0; attempt < 3; attempt++) {
    const before = await d.run(async () => (await (await fetch('/__desktop/audio/status')).json()).outputs[0].stats.dropouts);
    check = await post('verify', { bus: 'master' });
    assert.strictEqual(check.status, 200, JSON.stringify(check) + why());
    if (check.body.ok) break;
    const after = await d.run(async () => (await (await fetch('/__desktop/audio/status')).json()).outputs[0].stats.dropouts);
    // A starved sound server also holds back what it records, which no dropout count sees.
    if (!(busy || overloaded())) assert.notStrictEqual(after, before, JSON.stringify(check.body));
  }
  assert.strictEqual(check.body.ok, true, JSON.stringify(check.body));
  assert.strictEqual(check.body.deviceId, 'alsa:default');
});

// A minute of a set as a new user plays it on a desktop with a sound server,
// the machine busy with other work: two native decks, a cued deck with the
// phones on Split Cue, and a library preview. The audio thread sleeps between
// periods (the sound server's plugin wakes it), so it keeps real-time
// priority where the system grants it; nothing drops out and the decks keep
// time; what the page says of the cue and the preview is what the sink
// hears: one mix on both channels, the preview in it.
test('a minute of two native decks, Split Cue and a preview on the sound server', { skip: unavailable() || pulse.unavailable(), timeout: 420000 }, async (t) => {
  const SPLIT_NEEDS = 'Split Cue needs the Web Audio decks or a separate headphone output: native decks cue only to a headphone output of their own (Settings → Audio Output)';
  const NO_PHONES = 'The headphones are set to “Same as master output” in Audio Output: choose a headphone output there for Headphone Out, or use Split Cue';
  const PREVIEW_ON_MASTER = 'The preview plays on the master output: choose a headphone output in Settings → Audio Output.';
  const { sink, program, d, why } = await onSoundServer(t);
  const folder = path.join(program.home, 'Music', 'Set');
  fs.mkdirSync(folder, { recursive: true });
  // Low rates keep the files small; the engine plays them at the sink's rate.
  fs.writeFileSync(path.join(folder, 'Alpha Tone.wav'), sineWav({ seconds: 100, hz: 440, level: 0.4, rate: 22050 }));
  fs.writeFileSync(path.join(folder, 'Beta Tone.wav'), sineWav({ seconds: 100, hz: 660, level: 0.4, rate: 22050 }));
  fs.writeFileSync(path.join(folder, 'Gamma Tone.wav'), sineWav({ seconds: 40, hz: 880, level: 0.4, rate: 22050 }));

  await signInToStudio(program);
  await d.run(() => VantzDesktopAudio.setConfig({ enabled: true, nativeDecks: true }));
  await d.waitFor('native decks', () => VantzDesktopDecks.enabled(), 30000);
  const output = () => d.run(async () => (await (await fetch('/__desktop/audio/status')).json()).outputs[0]);
  assert.strictEqual((await output()).deviceId, 'alsa:default');

  // The render thread's share of a core over `seconds` of the output's own clock.
  const renderCpu = async (seconds, during = async () => {}) => {
    const a = renderThread(program.pid);
    const u0 = (await output()).stats.uptimeS;
    await during();
    await until('the output playing on', async () => (await output()).stats.uptimeS >= u0 + seconds, seconds * 1000 + 60000, 500);
    const b = renderThread(program.pid);
    const u1 = (await output()).stats.uptimeS;
    return { pct: (b.ticks - a.ticks) / TICKS_PER_S / (u1 - u0) * 100, policy: b.policy };
  };
  const idle = await renderCpu(10);

  await d.run(() => document.querySelector('[data-desktop-act="add-folder"]').click());
  const addMusic = 'Add music: open a folder to see its songs, then click Add this folder';
  await program.answerDialog(addMusic, [{ key: 'ctrl+l' }, { type: folder + '/' }, { key: 'Return' }, { key: 'alt+f' }], 60000);
  await d.waitFor('the scanned songs', () => VantzDesktopLibrary.state.rows.size === 3, 60000);
  program.dismissDialogs(addMusic);
  const ids = await d.run(() => Object.fromEntries([...VantzDesktopLibrary.state.rows.values()].map((r) => [(r.title || r.fileName).split(' ')[0], r.id])));
  for (const [deck, song] of [['deck1', 'Alpha'], ['deck2', 'Beta']]) {
    await d.run((dk, id) => document.querySelector(`[data-desktop-load="${dk}"][data-id="${id}"]`).click(), deck, ids[song]);
    await d.waitFor('the native load of ' + song, (dk, id) => VantzDesktopDecks.deckMode(dk) === 'native' && !VantzDesktopDecks.stats().decks.find((x) => x.deck === dk).loading
      && __vantzStudio.engine.deck(dk).trackId === id, 60000, deck, ids[song]);
  }

  // Deck 1 cued, the phones on Split Cue, then Headphone Out: each says what it can do here.
  const said = await d.run(() => {
    const click = (css) => document.querySelector(css).click();
    const out = [];
    click('[data-act="hp-cue"][data-deck="deck1"]');
    click('[data-act="hp-mode-split"]');
    out.push(__vantzStudio.statusMsg);
    click('[data-act="hp-mode-device"]');
    out.push(__vantzStudio.statusMsg);
    return out;
  });
  assert.deepStrictEqual(said, [SPLIT_NEEDS, NO_PHONES]);
  await d.waitFor('the phones chip', () => document.querySelector('[data-el="hp-chip"]').textContent === 'Split', 10000);

  const recording = sink.record(2);
  t.after(() => recording.stop());
  await d.run(() => { for (const dk of ['deck1', 'deck2']) document.querySelector(`[data-act="toggle-play"][data-deck="${dk}"]`).click(); });
  await d.run((id) => document.querySelector(`[data-desktop-preview][data-id="${id}"]`).click(), ids.Gamma);
  await d.waitFor('the preview bar', () => { const b = document.getElementById('vtd-preview-bar'); return b && !b.hidden; }, 20000);
  assert.strictEqual(await d.run(() => document.querySelector('#vtd-preview-bar [data-vtd-preview="msg"]').textContent), PREVIEW_ON_MASTER);
  await d.waitFor('the preview bar moving', () => /^0:0[3-9] \//.test(document.querySelector('#vtd-preview-bar [data-vtd-preview="time"]').textContent), 30000);

  // Both decks and the preview in each channel alike: there is no split to hear.
  let levelsSeen = null;
  const heard = await until('the sink hearing both decks and the preview', () => {
    const s = recording.last(16384);
    if (!s) return null;
    const l = s.filter((_, i) => i % 2 === 0);
    const r = s.filter((_, i) => i % 2 === 1);
    const levels = (x) => [440, 660, 880].map((hz) => toneLevel(x, sink.rate, hz));
    levelsSeen = [levels(l), levels(r)];
    return levelsSeen.every((side) => side.every((v) => v > 0.02)) ? levelsSeen : null;
  }, 30000, 200).catch((e) => { throw new Error(`${e.message}: 440, 660 and 880 Hz at ${JSON.stringify(levelsSeen)} (left, right)${why()}`); });
  for (let k = 0; k < 3; k++) assert.ok(Math.abs(heard[0][k] - heard[1][k]) < 0.1 * heard[0][k], JSON.stringify(heard));

  // The minute, timed by deck 1's own position. The output's clock and the
  // deck's position are read in one page call: two calls through the driver
  // would be a busy machine's second apart.
  const clocks = () => d.run(async () => {
    const o = (await (await fetch('/__desktop/audio/status')).json()).outputs[0];
    return { out: o, stats: o.stats, at: __vantzStudio.engine.deck('deck1').positionSec() };
  });
  const before = await clocks();
  const playing = await renderCpu(60, async () => {
    await d.waitFor('a minute of deck 1', (from) => __vantzStudio.engine.deck('deck1').positionSec() >= from + 60, 180000, before.at);
  });
  const after = await clocks();
  const out = after.out;
  const silent = silences(recording.last(sink.rate * 55).filter((_, i) => i % 2 === 0), sink.rate);
  const dropouts = after.stats.dropouts - before.stats.dropouts;
  const lostMs = after.stats.dropoutMs - before.stats.dropoutMs;
  const seconds = after.stats.uptimeS - before.stats.uptimeS;
  const pace = (after.at - before.at) / seconds;
  t.diagnostic(`audio-render: ${idle.pct.toFixed(2)} % of a core idle, ${playing.pct.toFixed(2)} % playing (policy ${playing.policy}); `
    + `${dropouts} dropouts (${lostMs.toFixed(1)} ms) in ${seconds.toFixed(1)} s; deck pace ${pace.toFixed(4)}; `
    + `${silent.count} silences in the recording (longest ${silent.longestMs.toFixed(1)} ms); periods ${out.periodMs} ms, buffer ${out.bufferMs} ms; ${loadText()}`);
  assert.ok(idle.pct < 10, `the idle audio thread used ${idle.pct.toFixed(1)} % of a core`);
  assert.ok(playing.pct < 25, `the playing audio thread used ${playing.pct.toFixed(1)} % of a core`);
  const fifo = realtimeGranted() ? 1 : 0;
  assert.deepStrictEqual([idle.policy, playing.policy], [fifo, fifo], 'the render thread takes real-time scheduling where the system grants it');
  // More work than processors starves the sound server's own threads (its
  // protocol thread runs at normal priority), whatever this program does:
  // then the sound only has to keep going, where a spinning render thread
  // that the kernel throttles loses a good part of it.
  if (!overloaded()) {
    // The sound server runs at normal priority: a burst of other work can
    // cost it a period or two, never the seconds a throttled thread loses.
    assert.ok(dropouts <= 2 && silent.count <= 2 && lostMs < seconds * 1000 * 0.01, `${dropouts} dropouts, ${lostMs.toFixed(1)} ms of audio lost, ${silent.count} silences`);
    assert.ok(Math.abs(pace - 1) < 0.02, `deck 1 moved ${pace.toFixed(3)} s per second of output`);
  } else {
    assert.ok(lostMs < seconds * 1000 * 0.1, `${dropouts} dropouts, ${lostMs.toFixed(1)} ms of audio lost`);
    // The deck only has to keep going: a starved sound server also holds back
    // the periods it asks for, which no dropout count sees.
    assert.ok(pace > 0.75 && pace < 1.02, `deck 1 moved ${pace.toFixed(3)} s per second of output`);
  }
});
