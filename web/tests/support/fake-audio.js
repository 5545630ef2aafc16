// A small stand-in of a Web Audio context for logic tests: gains and buffer
// sources that record what was connected and started, and decoding that
// reads a tiny made-up format (the byte count is the frame count; an empty
// or "bad" file fails like a corrupt one).
'use strict';

function fakeBuffer(frames, { rate = 44100, channels = 2, fill = 0.5 } = {}) {
  const data = Array.from({ length: channels }, () => new Float32Array(frames).fill(fill));
  return { length: frames, sampleRate: rate, numberOfChannels: channels, duration: frames / rate, getChannelData: (c) => data[c] };
}

function fakeContext({ state = 'running', rate = 44100 } = {}) {
  const ctx = {
    state, sampleRate: rate, currentTime: 1.5, destination: { name: 'destination' },
    started: [],
    resumed: 0,
    resume() { this.resumed++; this.state = 'running'; return Promise.resolve(); },
    createGain() {
      return { gain: { value: 1, setTargetAtTime(v) { this.value = v; } }, to: [], connect(n) { this.to.push(n); }, disconnect() { this.to = []; } };
    },
    createBufferSource() {
      const src = {
        buffer: null, to: [], stopped: false, onended: null,
        connect(n) { this.to.push(n); },
        start(at) { ctx.started.push({ src: this, at, gain: this.to[0] && this.to[0].gain ? this.to[0].gain.value : null }); },
        stop() { this.stopped = true; },
        end() { if (this.onended) this.onended(); },
      };
      return src;
    },
    async decodeAudioData(bytes) {
      const text = Buffer.from(bytes).toString();
      if (text === 'bad') throw new Error('EncodingError');
      return fakeBuffer(bytes.byteLength);
    },
  };
  return ctx;
}

module.exports = { fakeContext, fakeBuffer };
