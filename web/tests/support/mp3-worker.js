// Runs the desktop's MP3 worker in a vm context against a recorder stand-in
// that holds one WAV in memory: the worker reads it through "/rec/file" and
// writes the MP3 through "/rec/mp3" and "/rec/mp3/done", as it would against
// the program. Also reads MP3 frame headers, to tell a file's rate and length.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { WEB_ROOT } = require('./stub-server');

const MP3_RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };
const KBPS_V1 = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
const KBPS_V2 = [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160];

// {rate, frames, seconds} of an MP3's frames (samples per frame from its version).
function mp3Frames(buf) {
  let at = 0;
  let frames = 0;
  let rate = 0;
  let samples = 0;
  while (at + 4 <= buf.length) {
    const h = buf.readUInt32BE(at);
    if ((h >>> 21) !== 0x7ff) break;
    const version = (h >>> 19) & 3;
    const kbps = (version === 3 ? KBPS_V1 : KBPS_V2)[(h >>> 12) & 15];
    rate = MP3_RATES[version][(h >>> 10) & 3];
    const spf = version === 3 ? 1152 : 576;
    at += Math.floor(spf / 8 * kbps * 1000 / rate) + ((h >>> 9) & 1);
    frames++;
    samples += spf;
  }
  return { rate, frames, seconds: rate ? samples / rate : 0 };
}

// wav: the WAV's bytes. failAt: the MP3 write (0-based) that the recorder
// refuses. Resolves with the worker's messages and the MP3 it wrote.
function runMp3Worker(wav, { kbps = 256, failAt = -1, wavPath = '/rec/Mix.wav' } = {}) {
  let mp3 = Buffer.alloc(0);
  let writes = 0;
  const answer = (status, body) => ({ ok: status >= 200 && status < 300, status,
    json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
    arrayBuffer: async () => { const b = Buffer.from(body); return b.buffer.slice(b.byteOffset, b.byteOffset + b.length); } });
  async function fetch(url, init = {}) {
    const u = new URL(url, 'http://page.invalid');
    if (u.pathname === '/__desktop/rec/file') {
      const offset = Number(u.searchParams.get('offset'));
      const length = Number(u.searchParams.get('length'));
      if (u.searchParams.get('path') !== wavPath) return answer(404, { error: 'not a recording' });
      return answer(200, wav.subarray(offset, offset + length));
    }
    if (u.pathname === '/__desktop/rec/mp3') {
      if (writes++ === failAt) return answer(500, { error: 'The MP3 couldn\'t be written: disk full' });
      if (Number(u.searchParams.get('offset')) !== mp3.length) return answer(409, { error: 'out of order' });
      mp3 = Buffer.concat([mp3, Buffer.from(init.body)]);
      return answer(200, { ok: true, bytes: mp3.length });
    }
    if (u.pathname === '/__desktop/rec/mp3/done') return answer(200, { mp3: wavPath.replace(/\.wav$/, '.mp3'), bytes: mp3.length });
    return answer(404, { error: 'no route' });
  }
  return new Promise((resolve) => {
    const messages = [];
    const ctx = { console, URLSearchParams, URL, TextDecoder, Math, JSON, fetch, location: { search: '?v=test' } };
    ctx.self = ctx;
    ctx.importScripts = (...urls) => {
      for (const u of urls) {
        const file = path.join(WEB_ROOT, u.replace(/^\//, '').replace(/\?.*$/, ''));
        vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
      }
    };
    ctx.postMessage = (m) => {
      messages.push(m);
      if (m.done || m.error) resolve({ messages, mp3 });
    };
    vm.createContext(ctx);
    const worker = path.join(WEB_ROOT, 'online/desktop/rec-mp3-worker.js');
    vm.runInContext(fs.readFileSync(worker, 'utf8'), ctx, { filename: worker });
    ctx.onmessage({ data: { wav: wavPath, kbps } });
  });
}

module.exports = { runMp3Worker, mp3Frames };
