#!/usr/bin/env node
// The page's tempo and rhythm analysis of a 6-minute song, timed in Node
// (the same scripts the analysis worker loads) and printed as a fraction of
// the song's duration: `node bench/analysis/bpm-analysis.js`.
'use strict';
const { loadPageScripts } = require('../../web/tests/support/page-script');
const { clickSong } = require('../../web/tests/support/beat-fixtures');

const page = loadPageScripts(['online/js/bpm/rhythm-analyzer.js', 'online/js/bpm/bpm-analyzer.js']);
const SECONDS = 360;
const BPM = 124;

(async () => {
  const song = clickSong({ bpm: BPM, seconds: SECONDS, first: 0.25 });
  const duration = song.length / song.sampleRate;
  const runs = [];
  for (let i = 0; i < 3; i++) {
    const t0 = process.hrtime.bigint();
    const tempo = await page.VantzBpm.analyzeBufferBpm(song, null, { guess: null });
    const t1 = process.hrtime.bigint();
    const rhythm = page.VantzRhythm.analyzeRhythm(song, { bpm: tempo.bpm, firstBeatSeconds: tempo.firstBeatSeconds });
    const t2 = process.hrtime.bigint();
    runs.push({ tempo: Number(t1 - t0) / 1e9, rhythm: Number(t2 - t1) / 1e9, bpm: tempo.bpm, reading: rhythm && rhythm.reading });
  }
  const best = (k) => Math.min(...runs.map((r) => r[k]));
  console.log(`song: ${duration.toFixed(0)} s at ${BPM} BPM, found ${runs[0].bpm.toFixed(3)} BPM (${runs[0].reading} reading)`);
  console.log(`tempo analysis:  ${best('tempo').toFixed(3)} s = ${(best('tempo') / duration).toFixed(5)} of the song`);
  console.log(`rhythm analysis: ${best('rhythm').toFixed(3)} s = ${(best('rhythm') / duration).toFixed(5)} of the song`);
  console.log(`both:            ${(best('tempo') + best('rhythm')).toFixed(3)} s = ${((best('tempo') + best('rhythm')) / duration).toFixed(5)} of the song`);
})();
