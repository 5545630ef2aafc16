// Decoded songs made on the spot for the tempo and rhythm analyzers: objects
// with sampleRate, length, numberOfChannels and getChannelData, like the
// page's decoded audio. Click tracks at exact (fractional) positions and a
// small drum kit with a bass and chord bed that changes every bar.
'use strict';

function decoded(channels, rate) {
  return { sampleRate: rate, length: channels[0].length, numberOfChannels: channels.length, duration: channels[0].length / rate,
    getChannelData: (c) => channels[c] };
}

// Clicks every beat from `first`, on both channels (or only `side` 0 or 1).
function clickSong({ bpm, seconds, first = 0.1, rate = 44100, side = null }) {
  const n = Math.round(seconds * rate);
  const ch = new Float32Array(n);
  for (let t = first; t < seconds; t += 60 / bpm) {
    const at = Math.round(t * rate);
    for (let i = 0; i < 300 && at + i < n; i++) ch[at + i] += 0.8 * Math.exp(-i / 60) * Math.sin(i * 0.3);
  }
  const silent = new Float32Array(n);
  return decoded(side === null ? [ch, ch] : side === 0 ? [ch, silent] : [silent, ch], rate);
}

// Bars of 4 beats; `pattern(beatInBar, time, kit, beat)` strikes the kit.
// With `changes` the bass note and chord alternate every bar.
function drumSong({ bpm, bars, pattern, changes = false, rate = 22050 }) {
  const beat = 60 / bpm;
  const n = Math.round((bars * 4 * beat + 1) * rate);
  const x = new Float32Array(n);
  let seed = 7;
  const noise = () => { seed = (seed * 16807) % 2147483647; return seed / 2147483647 - 0.5; };
  const add = (t, f, len) => { const at = Math.round(t * rate); for (let i = 0; at + i < n && i < len * rate; i++) x[at + i] += f(i / rate); };
  const kit = {
    kick: (t) => add(t, (s) => 0.9 * Math.exp(-s * 18) * Math.sin(2 * Math.PI * (50 + 90 * Math.exp(-s * 40)) * s), 0.25),
    snare: (t) => add(t, (s) => Math.exp(-s * 25) * (0.5 * noise() + 0.6 * Math.sin(2 * Math.PI * 190 * s) + 0.4 * Math.sin(2 * Math.PI * 330 * s)), 0.2),
    hat: (t) => add(t, (s) => 0.3 * Math.exp(-s * 120) * noise(), 0.04),
  };
  const bass = [55, 73.4];
  const chords = [[261.6, 329.6, 392], [293.7, 370, 440]];
  for (let b = 0; b < bars; b++) {
    for (let k = 0; k < 4; k++) pattern(k, (b * 4 + k) * beat, kit, beat);
    if (changes) {
      const f = bass[b % 2];
      const chord = chords[b % 2];
      add(b * 4 * beat, (s) => Math.min(1, s * 50) * (0.3 * Math.sin(2 * Math.PI * f * s) + chord.reduce((a, hz) => a + 0.12 * Math.sin(2 * Math.PI * hz * s), 0)), 4 * beat - 0.01);
    }
  }
  return decoded([x], rate);
}

// A sine that never changes: a song without a beat.
function toneSong({ hz, seconds, rate = 22050 }) {
  const x = new Float32Array(Math.round(seconds * rate));
  for (let i = 0; i < x.length; i++) x[i] = 0.5 * Math.sin(2 * Math.PI * hz * i / rate);
  return decoded([x], rate);
}

// Kick on 1 and 3, snare on 2 and 4, hats on the eighths.
const backbeat = (k, t, kit, beat) => { if (k % 2 === 0) kit.kick(t); else kit.snare(t); kit.hat(t); kit.hat(t + beat / 2); };
// Four on the floor: every beat alike but for the snare on 2 and 4.
const fourOnTheFloor = (k, t, kit, beat) => { kit.kick(t); if (k % 2 === 1) kit.snare(t); kit.hat(t + beat / 2); };
// House: a kick on every beat, a hat on every off-beat.
const offbeatHats = (k, t, kit, beat) => { kit.kick(t); kit.hat(t + beat / 2); };
// The two-step of hip-hop, and of drum and bass at twice the tempo: kick on
// 1 and the and of 3, snare on 2 and 4, hats on the eighths.
const boomBap = (k, t, kit, beat) => { if (k === 0) kit.kick(t); if (k === 2) kit.kick(t + beat / 2); if (k % 2 === 1) kit.snare(t); kit.hat(t); kit.hat(t + beat / 2); };
// Half time: kick on 1, snare on 3, hats on the eighths.
const halfTime = (k, t, kit, beat) => { if (k === 0) kit.kick(t); if (k === 2) kit.snare(t); kit.hat(t); kit.hat(t + beat / 2); };

module.exports = { decoded, clickSong, drumSong, toneSong, backbeat, fourOnTheFloor, offbeatHats, boomBap, halfTime };
