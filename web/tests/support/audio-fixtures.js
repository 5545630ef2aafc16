// Songs made on the spot for tests: 16-bit PCM WAV bytes of sines and click tracks.
'use strict';
const fs = require('node:fs');

function wavBytes(channels, rate) {
  const n = channels[0].length;
  const ch = channels.length;
  const buf = Buffer.alloc(44 + n * ch * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * ch * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(ch, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * ch * 2, 28); buf.writeUInt16LE(ch * 2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * ch * 2, 40);
  let at = 44;
  for (let i = 0; i < n; i++) {
    for (let c = 0; c < ch; c++) {
      const v = Math.max(-1, Math.min(1, channels[c][i]));
      buf.writeInt16LE(Math.round(v * 32767), at);
      at += 2;
    }
  }
  return buf;
}

function sineWav({ seconds = 2, hz = 440, level = 0.5, rate = 44100 } = {}) {
  const n = Math.round(seconds * rate);
  const l = new Float32Array(n);
  for (let i = 0; i < n; i++) l[i] = level * Math.sin(2 * Math.PI * hz * i / rate);
  return wavBytes([l, l], rate);
}

function clickWav({ seconds = 4, bpm = 120, rate = 44100 } = {}) {
  const n = Math.round(seconds * rate);
  const l = new Float32Array(n);
  const every = Math.round(rate * 60 / bpm);
  for (let at = 0; at < n; at += every) for (let i = 0; i < 200 && at + i < n; i++) l[at + i] = 0.8 * Math.exp(-i / 40) * Math.sin(i * 0.6);
  return wavBytes([l, l], rate);
}

// The first channel of the last `frames` frames a simulated output copied
// to its tap file (interleaved stereo 32-bit floats), or null while fewer
// came. Only the tail is read: the tap grows all the while the program runs,
// and a wait reads it ten times a second.
function tapTail(file, frames) {
  let fd;
  try { fd = fs.openSync(file, 'r'); } catch (_) { return null; }
  try {
    const have = Math.floor(fs.fstatSync(fd).size / 8);
    if (have < frames) return null;
    const b = Buffer.alloc(frames * 8);
    fs.readSync(fd, b, 0, b.length, (have - frames) * 8);
    const out = new Float32Array(frames);
    for (let i = 0; i < frames; i++) out[i] = b.readFloatLE(i * 8);
    return out;
  } finally {
    fs.closeSync(fd);
  }
}

// The loudest sample of the last half second (24000 frames, first channel)
// of a tap file; 0 before there is that much.
function recentTapPeak(file) {
  const tail = tapTail(file, 24000);
  return tail ? tail.reduce((m, v) => Math.max(m, Math.abs(v)), 0) : 0;
}

module.exports = { wavBytes, sineWav, clickWav, recentTapPeak, tapTail };
