// MP3 making shared by the studio's own recorder and the desktop's MP3
// worker: a stereo encoder over the lame library that takes float or 16-bit
// samples at any recording rate. MP3 knows only a few rates; a recording at
// a multiple of 44.1 or 48 kHz (88.2, 96, 192 kHz) is low-passed and
// decimated to it first, with the filter's state kept from piece to piece,
// since lame's own rate change gives a wrong pitch.
(function (root) {
  'use strict';

  const MP3_RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000];
  const TAPS_PER_FACTOR = 32;

  // {rate, factor} the encoder runs at for a recording rate, or null.
  function encodeRateFor(rate) {
    const r = Math.round(Number(rate) || 0);
    if (MP3_RATES.includes(r)) return { rate: r, factor: 1 };
    for (const base of [48000, 44100]) if (r > base && r % base === 0) return { rate: base, factor: r / base };
    return null;
  }

  // Kaiser-windowed sinc low-pass for decimation by `factor`, unity gain.
  function lowPass(factor) {
    const n = TAPS_PER_FACTOR * factor + 1;
    const mid = (n - 1) / 2;
    const cutoff = 0.5 / factor * 0.94;
    const beta = 8;
    const bessel0 = (x) => { let sum = 1; let term = 1; for (let k = 1; k < 30; k++) { term *= (x / (2 * k)) * (x / (2 * k)); sum += term; } return sum; };
    const h = new Float64Array(n);
    let total = 0;
    for (let i = 0; i < n; i++) {
      const t = i - mid;
      const sinc = t === 0 ? 2 * cutoff : Math.sin(2 * Math.PI * cutoff * t) / (Math.PI * t);
      const w = bessel0(beta * Math.sqrt(1 - (t / mid) * (t / mid))) / bessel0(beta);
      h[i] = sinc * w;
      total += h[i];
    }
    for (let i = 0; i < n; i++) h[i] /= total;
    return h;
  }

  // A decimator whose calls continue one another: each takes the next input
  // piece and gives the output samples it completes.
  function decimator(factor) {
    const h = lowPass(factor);
    const n = h.length;
    let history = new Float32Array(n - 1);
    let due = 0;
    return (input) => {
      const buf = new Float32Array(history.length + input.length);
      buf.set(history);
      buf.set(input, history.length);
      let p = n - 1 + due;
      const count = p < buf.length ? Math.floor((buf.length - 1 - p) / factor) + 1 : 0;
      const out = new Float32Array(count);
      for (let j = 0; j < count; j++, p += factor) {
        let acc = 0;
        for (let t = 0; t < n; t++) acc += h[t] * buf[p - t];
        out[j] = acc;
      }
      due = p - buf.length;
      history = buf.slice(buf.length - (n - 1));
      return out;
    };
  }

  // By tag, not instanceof: samples may come from another realm (a worker's
  // message, a test's context).
  const isInt16 = (a) => Object.prototype.toString.call(a) === '[object Int16Array]';
  function toInt16(samples) {
    if (isInt16(samples)) return samples;
    const out = new Int16Array(samples.length);
    for (let i = 0; i < samples.length; i++) {
      const v = Math.max(-1, Math.min(1, samples[i]));
      out[i] = v < 0 ? v * 32768 : v * 32767;
    }
    return out;
  }
  function toFloat(samples) {
    if (!isInt16(samples)) return samples;
    const out = new Float32Array(samples.length);
    for (let i = 0; i < samples.length; i++) out[i] = samples[i] / 32768;
    return out;
  }
  // A copy: lame hands out views of one buffer it reuses on the next call.
  const bytes = (chunk) => (chunk && chunk.length ? new Uint8Array(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.length)) : new Uint8Array(0));

  // A stereo encoder for a recording at `rate`; encode(left, right) and
  // flush() give MP3 bytes. Throws when lame is missing or the rate has no
  // MP3 counterpart.
  function createStereoEncoder(rate, kbps) {
    const lame = root.lamejs;
    if (!lame || typeof lame.Mp3Encoder !== 'function') throw new Error('the MP3 encoder is not loaded');
    const plan = encodeRateFor(rate);
    if (!plan) throw new Error('MP3s can\'t be made at ' + rate + ' Hz');
    const enc = new lame.Mp3Encoder(2, plan.rate, kbps || 256);
    const down = plan.factor > 1 ? [decimator(plan.factor), decimator(plan.factor)] : null;
    return {
      rate: plan.rate,
      encode(left, right) {
        let l = left;
        let r = right;
        if (down) { l = down[0](toFloat(left)); r = down[1](toFloat(right)); }
        return bytes(enc.encodeBuffer(toInt16(l), toInt16(r)));
      },
      flush() { return bytes(enc.flush()); },
    };
  }

  const available = () => !!(root.lamejs && typeof root.lamejs.Mp3Encoder === 'function');

  root.VantzMp3 = { MP3_RATES, encodeRateFor, createStereoEncoder, available, _internal: { decimator, lowPass, toInt16 } };
})(typeof self !== 'undefined' ? self : (typeof window !== 'undefined' ? window : globalThis));
