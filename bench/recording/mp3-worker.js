#!/usr/bin/env node
// The desktop's MP3 worker making a 10-minute 16-bit stereo recording into
// a 256 kbps MP3, timed in Node against an in-memory recorder and printed as
// times real time: `node bench/recording/mp3-worker.js [rate]` (44100 by
// default; 96000 also times the decimation to 48 kHz).
'use strict';
const { runMp3Worker, mp3Frames } = require('../../web/tests/support/mp3-worker');

const SECONDS = 600;
const rate = Number(process.argv[2]) || 44100;

// A mix-like signal: two detuned tones and a little noise, so the encoder works.
function recording() {
  const n = SECONDS * rate;
  const wav = Buffer.alloc(44 + n * 4);
  wav.write('RIFF', 0); wav.writeUInt32LE(36 + n * 4, 4); wav.write('WAVEfmt ', 8); wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); wav.writeUInt16LE(2, 22); wav.writeUInt32LE(rate, 24); wav.writeUInt32LE(rate * 4, 28);
  wav.writeUInt16LE(4, 32); wav.writeUInt16LE(16, 34); wav.write('data', 36); wav.writeUInt32LE(n * 4, 40);
  let seed = 1;
  for (let i = 0; i < n; i++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const noise = (seed / 4294967296 - 0.5) * 0.05;
    const t = i / rate;
    const l = 0.3 * Math.sin(2 * Math.PI * 220 * t) + 0.2 * Math.sin(2 * Math.PI * 331 * t) + noise;
    const r = 0.3 * Math.sin(2 * Math.PI * 221 * t) + 0.2 * Math.sin(2 * Math.PI * 330 * t) - noise;
    wav.writeInt16LE(Math.round(l * 32767), 44 + i * 4);
    wav.writeInt16LE(Math.round(r * 32767), 46 + i * 4);
  }
  return wav;
}

(async () => {
  const wav = recording();
  const t0 = process.hrtime.bigint();
  const { messages, mp3 } = await runMp3Worker(wav, { kbps: 256 });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const done = messages[messages.length - 1];
  if (!done.done) throw new Error(done.error);
  const f = mp3Frames(mp3);
  console.log(`recording: ${SECONDS} s at ${rate} Hz, MP3 ${(mp3.length / 1e6).toFixed(1)} MB at ${f.rate} Hz lasting ${f.seconds.toFixed(2)} s`);
  console.log(`MP3 worker: ${seconds.toFixed(2)} s = ${(SECONDS / seconds).toFixed(1)}x real time`);
})();
