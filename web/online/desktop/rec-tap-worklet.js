// The recording tap: collects what the page itself plays (a web deck, the
// talkback microphone) in chunks of 2048 frames on the audio clock and
// posts each to the page, sound with its samples (transferred) and peaks,
// silence as a bare count, so the native recorder can mix it in where it is
// heard. Runs on the audio rendering thread and only posts messages.
class VantzRecTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.size = 2048;
    this.stopped = false;
    this.fresh();
    this.port.onmessage = (e) => { if (e.data === 'stop') this.stopped = true; };
  }

  fresh() {
    this.L = new Float32Array(this.size);
    this.R = new Float32Array(this.size);
    this.fill = 0;
    this.start = 0;
    this.pl = 0;
    this.pr = 0;
    this.loud = false;
  }

  flush() {
    if (this.loud) {
      this.port.postMessage({ frame: this.start, frames: this.size, L: this.L, R: this.R, pl: this.pl, pr: this.pr }, [this.L.buffer, this.R.buffer]);
      this.fresh();
    } else {
      this.port.postMessage({ frame: this.start, frames: this.size, silent: true });
      this.fill = 0;
      this.pl = 0;
      this.pr = 0;
    }
  }

  process(inputs) {
    if (this.stopped) return false;
    const input = inputs[0] || [];
    const left = input[0] || null;
    // A mono input plays on both sides.
    const right = input[1] || left;
    const n = left ? left.length : 128;
    for (let i = 0; i < n; i++) {
      if (this.fill === 0) this.start = currentFrame + i;
      const l = left ? left[i] : 0;
      const r = right ? right[i] : 0;
      this.L[this.fill] = l;
      this.R[this.fill] = r;
      const al = Math.abs(l);
      const ar = Math.abs(r);
      if (al > this.pl) this.pl = al;
      if (ar > this.pr) this.pr = ar;
      if (l !== 0 || r !== 0) this.loud = true;
      if (++this.fill === this.size) this.flush();
    }
    return true;
  }
}

registerProcessor('vantz-rec-tap', VantzRecTap);
