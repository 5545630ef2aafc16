#!/usr/bin/env node
'use strict';
// Renders the realistic test set (songs.js) into web/tests/fixtures/songs/:
// per song an MP3 (made by lame) or an AAC file (made by FFmpeg), mono, and songs.json with what
// is true of each (tempo, meter, where the beats are). Needs fluidsynth,
// fluid-soundfont-gm, hydrogen-drumkits, espeak-ng (for speech.mp3, a
// clip with no beat), lame and ffmpeg; the set is
// committed, so tests need none of them. A seeded generator makes every
// run the same. Usage: node tools/song-render/render.js [id...]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { songs, kits, speech } = require('./songs');

const RATE = 44100;
const SECONDS = 30;
const SOUNDFONT = '/usr/share/sounds/sf2/FluidR3_GM.sf2';
const OUT = path.resolve(__dirname, '..', '..', 'web', 'tests', 'fixtures', 'songs');

function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}
const hash = (text) => [...text].reduce((h, c) => (Math.imul(h, 31) + c.charCodeAt(0)) >>> 0, 7);

function decodeFile(file) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'f32le', '-ac', '1', '-ar', String(RATE), '-'], { maxBuffer: 1 << 28 });
  return new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
}

// ---- MIDI ------------------------------------------------------------------
// One track at 120 BPM and 480 ticks a quarter: 960 ticks a second, so
// every note is placed by its time in seconds.
function midiFile(notes) {
  const ev = [];
  for (const n of notes) {
    const on = Math.max(0, Math.round(n.t * 960));
    const off = Math.max(on + 1, Math.round((n.t + n.dur) * 960));
    ev.push([on, 1, [0x90 | n.ch, n.key, n.vel]], [off, 0, [0x80 | n.ch, n.key, 0]]);
  }
  const programs = new Map(notes.map((n) => [n.ch, n.program]));
  ev.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const bytes = [0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20];
  for (const [ch, p] of programs) bytes.push(0x00, 0xc0 | ch, p, 0x00, 0xb0 | ch, 7, 100);
  let last = 0;
  const vlq = (v) => { const out = [v & 0x7f]; for (v >>= 7; v; v >>= 7) out.unshift(0x80 | (v & 0x7f)); return out; };
  for (const [t, , msg] of ev) { bytes.push(...vlq(t - last), ...msg); last = t; }
  bytes.push(0x00, 0xff, 0x2f, 0x00);
  const head = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0]);
  const trk = Buffer.alloc(8);
  trk.write('MTrk', 0);
  trk.writeUInt32BE(bytes.length, 4);
  return Buffer.concat([head, trk, Buffer.from(bytes)]);
}

const triad = (root, kind) => [root, root + (kind === 'm' ? 3 : 4), root + 7];
const levels = { x: 1, o: 0.6, '.': 0.25 };

// The song's events: drum hits {t, sample, gain} and MIDI notes.
function arrange(song) {
  const rand = rng(hash(song.id));
  const gauss = () => { let s = 0; for (let i = 0; i < 6; i++) s += rand(); return (s - 3) / Math.sqrt(0.5); };
  const beatsPerBar = song.beatsPerBar || 4;
  const steps = beatsPerBar * 4;
  const beat = 60 / song.bpm;
  const lead = 0.3 + 0.5 * rand();
  const intro = song.intro || 0;
  const bars = Math.round(SECONDS / beat / beatsPerBar);
  const swing = song.swing || 0.5;
  const human = (song.humanise || 0) / 1000;
  // Step s of bar b, swung: odd 16ths move later within their 8th.
  const at = (b, s) => lead + (b * beatsPerBar + Math.floor(s / 4)) * beat + ((s % 4) >> 1) * beat / 2 + (s % 2 ? swing * beat / 2 : 0);
  const hits = [];
  const notes = [];
  for (let b = intro; b < bars; b++) {
    for (const [voice, pattern] of Object.entries(song.drums)) {
      for (let s = 0; s < steps; s++) {
        const v = levels[pattern[s]];
        if (!v) continue;
        hits.push({ t: at(b, s) + human * gauss(), sample: kits[song.kit][voice], gain: v * (0.85 + 0.3 * rand()) });
      }
    }
  }
  const chordOf = (b) => song.prog[b % song.prog.length];
  const note = (ch, program, t, key, vel, dur) => notes.push({ ch, program, t: Math.max(0, t + human * 0.5 * gauss()), key, vel: Math.max(1, Math.min(127, Math.round(vel))), dur });
  for (let b = 0; b < bars; b++) {
    const [root, kind] = chordOf(b);
    const chord = triad(root, kind);
    const playing = b >= intro;
    if (song.pad) for (const k of chord) note(2, song.pad.program, at(b, 0), k + 12, 60, beatsPerBar * beat * 0.98);
    if (!playing) continue;
    if (song.chords) {
      const p = song.chords.steps;
      for (let s = 0; s < steps; s++) if (levels[p[s]]) for (const k of chord) note(0, song.chords.program, at(b, s), k + 12, 95 * levels[p[s]], beat * 0.45);
    }
    if (song.bass) {
      const p = song.bass.steps;
      let n = 0;
      for (let s = 0; s < steps; s++) {
        if (!levels[p[s]]) continue;
        let key = root - 12;
        if (song.bass.octaves && n % 2) key += 12;
        if (song.bass.walk) key = root - 12 + [0, 4, 7, 9][n % 4] - (kind === 'm' && n % 4 === 1 ? 1 : 0);
        note(1, song.bass.program, at(b, s), key, 100 * levels[p[s]], beat * 0.4);
        n++;
      }
    }
    if (song.arp) for (let s = 0; s < steps; s += 2) note(3, song.arp.program, at(b, s), chord[(s / 2) % 3] + 24, song.arp.soft ? 55 : 80, beat * 0.4);
  }
  // The beats as a DJ counts them, from the first one the drums play.
  const beats = [];
  for (let k = intro * beatsPerBar; k < bars * beatsPerBar; k++) beats.push(+(lead + k * beat).toFixed(4));
  return { hits, notes, beats, seconds: lead + bars * beatsPerBar * beat + 1.5 };
}

function writeWav(file, x) {
  const b = Buffer.alloc(44 + x.length * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + x.length * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(RATE, 24); b.writeUInt32LE(RATE * 2, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(x.length * 2, 40);
  for (let i = 0; i < x.length; i++) b.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, x[i]))), 44 + i * 2);
  fs.writeFileSync(file, b);
}

function render(song, tmp) {
  const a = arrange(song);
  const mid = path.join(tmp, song.id + '.mid');
  const synth = path.join(tmp, song.id + '.synth.wav');
  fs.writeFileSync(mid, midiFile(a.notes));
  execFileSync('fluidsynth', ['-ni', '-q', '-g', '0.5', '-r', String(RATE), '-F', synth, SOUNDFONT, mid], { stdio: 'ignore' });
  const n = Math.round(a.seconds * RATE);
  const mix = new Float32Array(n);
  const bed = decodeFile(synth);
  for (let i = 0; i < Math.min(n, bed.length); i++) mix[i] = 0.8 * bed[i];
  const cache = new Map();
  for (const h of a.hits) {
    if (!cache.has(h.sample)) { const s = decodeFile(h.sample); let p = 0; for (const v of s) p = Math.max(p, Math.abs(v)); cache.set(h.sample, s.map((v) => v / (p || 1))); }
    const s = cache.get(h.sample);
    const from = Math.round(h.t * RATE);
    for (let i = 0; i < s.length && from + i < n; i++) if (from + i >= 0) mix[from + i] += 0.5 * h.gain * s[i];
  }
  let peak = 0; for (const v of mix) peak = Math.max(peak, Math.abs(v));
  for (let i = 0; i < n; i++) mix[i] *= 0.89 / peak;
  const wav = path.join(tmp, song.id + '.wav');
  writeWav(wav, mix);
  const file = song.id + (song.mp3 ? '.mp3' : '.m4a');
  if (song.mp3) execFileSync('lame', ['--quiet', '-m', 'm', '-b', '48', wav, path.join(OUT, file)]);
  else execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-c:a', 'aac', '-b:a', '48k', path.join(OUT, file)]);
  return { id: song.id, file, genre: song.genre, bpm: song.bpm, beatsPerBar: song.beatsPerBar || 4, firstBeat: a.beats[0], beats: a.beats.length, seconds: +a.seconds.toFixed(2) };
}

function main() {
  const only = process.argv.slice(2);
  fs.mkdirSync(OUT, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'song-render-'));
  const index = path.join(OUT, 'songs.json');
  const old = fs.existsSync(index) ? JSON.parse(fs.readFileSync(index, 'utf8')) : [];
  const rows = [];
  try {
    for (const song of songs) {
      const kept = old.find((r) => r.id === song.id);
      if (only.length && !only.includes(song.id) && kept) { rows.push(kept); continue; }
      const row = render(song, tmp);
      // The beat detector's guess stays until guess.js measures it again.
      if (kept && kept.guess) row.guess = kept.guess;
      rows.push(row);
      process.stdout.write(`${row.file} ${row.bpm} BPM, ${row.beats} beats\n`);
    }
    if (!only.length || only.includes('speech')) {
      const wav = path.join(tmp, 'speech.wav');
      execFileSync('espeak-ng', ['-s', '150', '-w', wav, speech]);
      execFileSync('lame', ['--quiet', '-m', 'm', '-b', '48', wav, path.join(OUT, 'speech.mp3')]);
    }
  } finally { fs.rmSync(tmp, { recursive: true, force: true }); }
  fs.writeFileSync(index, JSON.stringify(rows, null, 1) + '\n');
}

main();
