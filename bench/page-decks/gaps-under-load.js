#!/usr/bin/env node
// Gaps in what two web decks play on a busy machine. The real program in its
// GTK window under Xvfb (the shipped skin at 1440x900) on a PulseAudio server
// of its own: two 4-minute MP3s, made from the realistic song set, play on
// the default (web) decks while the server's null sink is recorded. Printed:
// the longest run of exact digital silence in the recording and the count of
// runs over 10 ms, the load average over the run, the CPU share of the web
// process and of the program, and the latency the page's audio context and
// the server report for the web view's stream, and how late the machine woke
// a real-time thread meanwhile (wakeup-lateness, built with the benchmarks):
// a gap is the program's only where the machine kept its wake-ups short.
//
// Run, in a network namespace of your own:
//   VT_BUILD=$PWD/build/test node bench/page-decks/gaps-under-load.js [--seconds 120] [--stress]
// --stress runs stress-ng with a CPU worker per processor from before the
// songs load to the end. The server takes its clients' sound in shared
// memory, as a desktop's does; --no-shm makes it read every block from its
// main thread's socket, as the tests' server does, where a busy machine
// starves that thread. --env NAME=VALUE (repeatable) joins the program's
// environment, to measure a setting. Not part of ./test.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startWebKitProgram, unavailable, signInToStudio } = require('../../web/tests/support/webkit-program');
const pulse = require('../../web/tests/support/pulse-sink');
const { haveTool } = require('../../web/tests/support/served-program');

const REPO = path.resolve(__dirname, '..', '..');
const SONGS = path.join(REPO, 'web', 'tests', 'fixtures', 'songs');
const arg = (name) => process.argv.indexOf(name);
const SECONDS = arg('--seconds') > 0 ? Number(process.argv[arg('--seconds') + 1]) : 120;
const STRESS = arg('--stress') > 0;
const SHM = arg('--no-shm') < 0;
const EXTRA_ENV = Object.fromEntries(process.argv.flatMap((a, i) => (a === '--env' ? [process.argv[i + 1].split(/=(.*)/s).slice(0, 2)] : [])));
const GAP_MS = 10;
const SONG_SECONDS = 240;
const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
const processors = () => (typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length);

// A 4-minute MP3 from a song of the set: its body (without the quiet first and
// last second) looped, as lame encodes a DJ's files.
function longSong(dir, file) {
  const out = path.join(dir, path.basename(file).replace(/\.\w+$/, '') + '-4min.mp3');
  const body = 30;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', path.join(SONGS, file), '-af',
    `atrim=1:${1 + body},asetpts=N/SR/TB,aloop=loop=-1:size=${body * 44100},atrim=0:${SONG_SECONDS}`,
    '-ar', '44100', '-ac', '2', '-c:a', 'libmp3lame', '-b:a', '192k', out]);
  return out;
}

// Runs of frames whose every channel is exactly zero, read through in pieces:
// the longest and how many last longer than GAP_MS.
function silenceCounter(rate, channels) {
  const over = Math.round(rate * GAP_MS / 1000);
  let run = 0;
  let longest = 0;
  let gaps = 0;
  let frames = 0;
  const at = [];
  const close = () => {
    if (run > over) { gaps++; if (at.length < 12) at.push(((frames - run) / rate).toFixed(2) + ' s: ' + (run / rate * 1000).toFixed(0) + ' ms'); }
    longest = Math.max(longest, run);
    run = 0;
  };
  return {
    add(samples) {
      for (let i = 0; i + channels <= samples.length; i += channels) {
        let zero = true;
        for (let c = 0; c < channels; c++) if (samples[i + c] !== 0) { zero = false; break; }
        frames++;
        if (zero) run++; else if (run) close();
      }
    },
    result() {
      if (run) close();
      return { frames, longestMs: longest / rate * 1000, gaps, at };
    },
  };
}

// The same count over FFmpeg's decode of a file: the song's own silences.
function songSilence(file) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'f32le', '-ac', '2', '-ar', '48000', '-'], { maxBuffer: 1 << 28 });
  const c = silenceCounter(48000, 2);
  // The encoder's delay and the last frame's padding are silence of the file, not of the song.
  const skip = 4800 * 2;
  c.add(new Float32Array(raw.buffer, raw.byteOffset + skip * 4, raw.length / 4 - 2 * skip));
  return c.result();
}

// The CPU ticks (user and system) a process has used.
function ticks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch (_) { return null; }
}

// What the server says of each stream's latency.
function streamLatencies(sink) {
  try {
    const out = execFileSync('pactl', ['list', 'sink-inputs'], { env: { ...process.env, ...sink.env }, encoding: 'utf8', timeout: 5000 });
    return out.split(/\n(?=Sink Input #)/).map((block) => {
      const get = (re) => { const m = re.exec(block); return m ? m[1] : '?'; };
      const usec = (re) => { const v = Number(get(re)); return Number.isFinite(v) ? (v / 1000).toFixed(1) + ' ms' : '?'; };
      return `${get(/application\.name = "([^"]*)"/)} (${get(/media\.name = "([^"]*)"/)}): buffer ${usec(/Buffer Latency: (\d+) usec/)}, sink ${usec(/Sink Latency: (\d+) usec/)}`;
    }).filter((l) => !l.startsWith('? (?)')).join('; ') || 'no streams';
  } catch (e) { return 'pactl: ' + e.message; }
}

// The scheduling of the web process's threads on the audio path: the
// worklet's, GStreamer's for the page's audio and the sound server client's.
function audioThreads(pid) {
  const out = [];
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
        if (!/AudioWorklet|webaudio|threaded-ml|audiomixer|interaudio|pulse/i.test(name)) continue;
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const policy = ({ 0: 'normal', 1: 'FIFO', 2: 'RR', 3: 'batch', 5: 'idle' })[f[38]] || f[38];
        out.push(`${name} ${policy}${policy === 'FIFO' || policy === 'RR' ? ' ' + f[37] : ' nice ' + f[16]}`);
      } catch (_) { /* a thread that ended meanwhile */ }
    }
  } catch (_) { /* the process ended */ }
  return out.join(', ') || 'none found';
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const why = unavailable() || pulse.unavailable() || (STRESS && !haveTool('stress-ng') && 'stress-ng is not installed');
  if (why) { console.log('gaps-under-load bench skipped: ' + why); return; }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-gaps-'));
  const songs = [['deck1', longSong(dir, 'house-124.mp3')], ['deck2', longSong(dir, 'techno-132.m4a')]];
  for (const [, file] of songs) {
    const own = songSilence(file);
    console.log(`${path.basename(file)}: its own longest exact silence ${own.longestMs.toFixed(1)} ms, ${own.gaps} over ${GAP_MS} ms`);
  }
  let stress = null;
  let sink = null;
  let program = null;
  try {
    sink = await pulse.startPulseSink({ shm: SHM });
    program = await startWebKitProgram({ env: { ...sink.env, ...EXTRA_ENV }, systemAudio: true });
    const d = program.driver;
    await signInToStudio(program);
    if (STRESS) stress = spawn('stress-ng', ['--cpu', String(processors()), '--timeout', `${SECONDS + 600}s`], { stdio: 'ignore' });

    for (const [deck, file] of songs) {
      const loaded = await d.run(async (b64, name, id) => {
        const bin = atob(b64);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        const s = window.__vantzStudio;
        const ok = await s.loadChosenFile(new File([bytes], name, { type: 'audio/mpeg' }), id);
        return { ok, status: s.statusMsg };
      }, fs.readFileSync(file).toString('base64'), path.basename(file), deck);
      if (!loaded.ok) throw new Error(`${deck} did not load ${path.basename(file)}: ${loaded.status}`);
      await d.waitFor(`${deck} loaded`, (id, least) => __vantzStudio.engine.deck(id).durationSec > least, 120000, deck, SONG_SECONDS - 5);
    }
    for (const [deck] of songs) await d.click(`[data-el="deck"][data-deck="${deck}"] [data-el="skin-play"]`);
    await d.waitFor('both decks playing past 2 s', () => ['deck1', 'deck2'].every((id) => {
      const k = __vantzStudio.engine.deck(id);
      return k.playing && k.positionSec() > 2;
    }), 60000);
    const latency = await d.run(() => {
      const c = __vantzStudio.engine.ctx;
      return { rate: c.sampleRate, base: c.baseLatency, output: c.outputLatency };
    });

    // The machine's own real-time wake-ups over the same time, beside the gaps.
    const probeExe = process.env.VT_BUILD && path.join(process.env.VT_BUILD, 'bench', 'page-decks', 'wakeup-lateness');
    let probeOut = '';
    const probe = probeExe && fs.existsSync(probeExe) ? spawn(probeExe, [String(Math.round(SECONDS))], { stdio: ['ignore', 'pipe', 'ignore'] }) : null;
    if (probe) probe.stdout.on('data', (b) => { probeOut += b; });
    const probeDone = probe ? new Promise((res) => probe.on('close', res)) : Promise.resolve();
    const recording = sink.record(2);
    const silence = silenceCounter(sink.rate, 2);
    const web = program.webProcesses();
    const cpu0 = { web: web.map(ticks), program: ticks(program.pid), at: process.hrtime.bigint() };
    const loads = [];
    const t0 = Date.now();
    // The page is left alone while it plays: the driver's own scripts are work for it too.
    while (Date.now() - t0 < SECONDS * 1000) {
      await sleep(500);
      silence.add(recording.take());
      if (loads.length < (Date.now() - t0) / 5000) loads.push(os.loadavg()[0]);
    }
    silence.add(recording.take());
    recording.stop();
    const wall = Number(process.hrtime.bigint() - cpu0.at) / 1e9;
    const share = (a, b) => (a === null || b === null ? '?' : ((b - a) / TICKS_PER_S / wall * 100).toFixed(0) + ' %');
    const webShare = web.map((pid, i) => share(cpu0.web[i], ticks(pid))).join(' + ');
    const programShare = share(cpu0.program, ticks(program.pid));
    const after = await d.run(() => ['deck1', 'deck2'].map((id) => {
      const k = __vantzStudio.engine.deck(id);
      return { playing: k.playing, at: k.positionSec() };
    }));
    await probeDone;
    const streams = streamLatencies(sink);
    const threads = web.map(audioThreads).join('; ');
    const r = silence.result();
    const mean = loads.reduce((a, b) => a + b, 0) / Math.max(1, loads.length);

    const given = Object.entries(EXTRA_ENV).map(([k, v]) => `${k}=${v}`).join(' ');
    console.log(`two web decks, ${(r.frames / sink.rate).toFixed(1)} s recorded${STRESS ? `, stress-ng --cpu ${processors()}` : ''}${SHM ? '' : ', server without shared memory'}${given ? ', ' + given : ''}`);
    console.log(`  longest exact silence ${r.longestMs.toFixed(1)} ms; gaps over ${GAP_MS} ms: ${r.gaps}${r.at.length ? ' (' + r.at.join(', ') + ')' : ''}`);
    console.log(`  load average ${mean.toFixed(1)} (max ${Math.max(...loads).toFixed(1)}) on ${processors()} processors`);
    console.log(`  the machine: ${probeOut.trim() || 'no wake-up probe (build the bench targets)'}`);
    console.log(`  CPU of a core: web process ${webShare}, program ${programShare}`);
    console.log(`  page audio: ${latency.rate} Hz, baseLatency ${(latency.base * 1000).toFixed(1)} ms, outputLatency ${(latency.output * 1000).toFixed(1)} ms`);
    console.log(`  server streams: ${streams}`);
    console.log(`  web process audio threads: ${threads}`);
    console.log(`  decks at the end: ${after.map((a, i) => `deck ${i + 1} ${a.playing ? 'playing' : 'stopped'} at ${a.at.toFixed(1)} s`).join(', ')}`);
    console.log(`  met (no gap over ${GAP_MS} ms): ${r.gaps === 0 && r.frames > 0 ? 'yes' : 'no'}`);
  } finally {
    if (stress) stress.kill('SIGTERM');
    if (program) await program.stop();
    if (sink) sink.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
