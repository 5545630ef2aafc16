// The vinyl processor in Node, driven the way the audio thread drives it:
// messages on its port between blocks, process() on 128-frame blocks, with
// the audio clock advanced by what was rendered.
'use strict';
const assert = require('node:assert');
const { loadPageScripts } = require('./page-script');

const RATE = 48000;
const BLOCK = 128;

function makeDeck(rate = RATE) {
  let Processor = null;
  class AudioWorkletProcessor {
    constructor() {
      this.reports = [];
      // A port copies what it is sent, as the browser's does.
      this.port = { onmessage: null, postMessage: (m) => this.reports.push(structuredClone(m)) };
    }
  }
  const ctx = loadPageScripts(['online/js/vinyl-worklet-ddj-v4.js'], {
    AudioWorkletProcessor,
    registerProcessor: (name, cls) => { assert.strictEqual(name, 'vinyl-processor'); Processor = cls; },
    sampleRate: rate,
    currentTime: 0,
  });
  const p = new Processor();
  let frames = 0;
  return {
    p,
    send(m) { p.port.onmessage({ data: m }); },
    // Renders n frames; returns [left, right].
    render(n) {
      const L = new Float32Array(n);
      const R = new Float32Array(n);
      for (let at = 0; at < n; at += BLOCK) {
        const l = new Float32Array(Math.min(BLOCK, n - at));
        const r = new Float32Array(l.length);
        ctx.currentTime = frames / rate;
        p.process([], [[l, r]]);
        L.set(l, at); R.set(r, at);
        frames += l.length;
      }
      ctx.currentTime = frames / rate; // messages arrive between blocks
      return [L, R];
    },
    get time() { return frames / rate; },
    set time(t) { ctx.currentTime = t; },
  };
}

// A ramp song: sample i holds i / length, so the output tells where the head read.
function rampSong(seconds, rate = RATE) {
  const n = Math.round(seconds * rate);
  const ch = new Float32Array(n);
  for (let i = 0; i < n; i++) ch[i] = i / n;
  return { channels: [ch, ch.slice()], length: n, sampleRate: rate };
}
function sine(seconds, hz, rate = RATE) {
  const n = Math.round(seconds * rate);
  const ch = new Float32Array(n);
  for (let i = 0; i < n; i++) ch[i] = 0.5 * Math.sin(2 * Math.PI * hz * i / rate);
  return { channels: [ch, ch.slice()], length: n, sampleRate: rate };
}
const instant = { type: 'config', instantStart: true };
// A deck holding `song`, started at once (no motor ramp) at `positionSec`.
function playingDeck(song, positionSec, rate) {
  const d = makeDeck();
  d.send({ type: 'buffer', ...song });
  d.send(instant);
  d.send({ type: 'play', positionSec, rate });
  return d;
}

module.exports = { RATE, BLOCK, makeDeck, rampSong, sine, instant, playingDeck };
