// Makes an MP3 of one finished recording part off the page's thread: reads
// the WAV from the native side in pieces of 1152 × 1024 frames (about 26 s at
// 44.1 kHz), encodes them with the studio's own MP3 encoder and writes the
// MP3 back in pieces, then hands it over ("/mp3/done"), which swaps the WAV
// for it. Messages: {wav, kbps} in; {progress}, then {done, mp3, bytes,
// seconds} or {error} out.
'use strict';
(function () {
  const version = (() => { try { return new URLSearchParams(self.location.search).get('v') || ''; } catch (_) { return ''; } })();
  const suffix = version ? '?v=' + encodeURIComponent(version) : '';
  importScripts('/online/js/vendor/lame.min.js' + suffix, '/online/js/mp3-encode.js' + suffix);

  const PIECE_FRAMES = 1152 * 1024;
  const q = encodeURIComponent;

  async function readRange(wav, offset, length) {
    const res = await fetch('/__desktop/rec/file?path=' + q(wav) + '&offset=' + offset + '&length=' + length);
    if (!res.ok) throw new Error('the recording couldn\'t be read');
    return new Uint8Array(await res.arrayBuffer());
  }

  async function errorOf(res, fallback) {
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    return new Error((body && typeof body.error === 'string' && body.error) || fallback);
  }

  // Appends MP3 bytes at `offset`; answers the new length.
  async function put(wav, offset, bytes) {
    if (!bytes || !bytes.length) return offset;
    const res = await fetch('/__desktop/rec/mp3?wav=' + q(wav) + '&offset=' + offset, { method: 'POST', body: bytes });
    if (!res.ok) throw await errorOf(res, 'the MP3 couldn\'t be written');
    return offset + bytes.length;
  }

  async function makeMp3(wav, kbps) {
    let head;
    try { head = await readRange(wav, 0, 44); } catch (_) { throw new Error('the recording couldn\'t be read'); }
    if (head.length < 44) throw new Error('the recording couldn\'t be read');
    const dv = new DataView(head.buffer, head.byteOffset, 44);
    const channels = dv.getUint16(22, true);
    const rate = dv.getUint32(24, true);
    const bits = dv.getUint16(34, true);
    const dataSize = dv.getUint32(40, true);
    if (channels !== 2 || bits !== 16) throw new Error('MP3s are made from 16-bit stereo recordings');
    const enc = self.VantzMp3.createStereoEncoder(rate, kbps || 256);
    const frames = Math.floor(dataSize / 4);
    let written = 0;
    for (let first = 0; first < frames; first += PIECE_FRAMES) {
      const n = Math.min(PIECE_FRAMES, frames - first);
      const bytes = await readRange(wav, 44 + first * 4, n * 4);
      const got = Math.floor(bytes.length / 4);
      // A fresh buffer: aligned, and the machine is little-endian like the file.
      const pcm = new Int16Array(bytes.buffer, bytes.byteOffset, got * 2);
      const left = new Int16Array(got);
      const right = new Int16Array(got);
      for (let i = 0; i < got; i++) { left[i] = pcm[2 * i]; right[i] = pcm[2 * i + 1]; }
      written = await put(wav, written, enc.encode(left, right));
      self.postMessage({ progress: Math.min(1, (first + n) / frames) });
    }
    written = await put(wav, written, enc.flush());
    const res = await fetch('/__desktop/rec/mp3/done', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ wav }) });
    if (!res.ok) throw await errorOf(res, 'the MP3 couldn\'t be finished');
    const done = await res.json();
    return { done: true, mp3: done.mp3, bytes: done.bytes, seconds: frames / rate };
  }

  self.onmessage = (e) => {
    const m = e.data || {};
    makeMp3(String(m.wav || ''), Number(m.kbps) || 256).then((r) => self.postMessage(r),
      (err) => self.postMessage({ error: (err && err.message) || String(err) }));
  };
})();
