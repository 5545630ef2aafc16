'use strict';
// test-group: alone
// Smart Play as it is heard: the real program in its GTK window on a
// PulseAudio server of the test's own. A 128 BPM song plays on deck 1 (its
// clicks on the left only); PLAY on a 100 BPM song cued at 0:00 on deck 2
// (clicks on the right only) starts it in sync, and its beats land on the
// master's from the first second, not after the rate trim pulls them in.
const test = require('node:test');
const assert = require('node:assert');
const { startWebKitProgram, loadPageSong, unavailable, signInToStudio } = require('./support/webkit-program');
const pulse = require('./support/pulse-sink');
const { loadText } = require('./support/load');

// The times (in seconds) where clicks start in one channel: the first sample
// over a third of the loudest, then nothing for 100 ms.
function onsets(samples, rate) {
  const peak = samples.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
  const out = [];
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) < peak / 3) continue;
    out.push(i / rate);
    i += Math.round(rate / 10);
  }
  return { peak, at: out };
}

test('Smart Play from a song\'s start lands on the master\'s beat at once', { skip: unavailable() || pulse.unavailable(), timeout: 300000 }, async (t) => {
  const sink = await pulse.startPulseSink();
  t.after(() => sink.stop());
  const program = await startWebKitProgram({ env: sink.env, systemAudio: true });
  t.after(() => program.stop());
  const d = program.driver;
  const why = () => '\nstreams: ' + sink.inputs() + '\n' + program.stderr();
  await signInToStudio(program);

  for (const [deck, name, bpm, side] of [['deck1', 'Master Clicks', 128, 0], ['deck2', 'Follower Clicks', 100, 1]]) {
    assert.strictEqual((await d.run(loadPageSong, deck, name, { seconds: 60, rate: 22050, clicks: bpm, side })).ok, true);
    // The deck's own analysis gives it its tempo and first beat.
    await d.waitFor(`the tempo of ${name}`, (dk, want) => Math.abs(__vantzStudio.engine.deck(dk).bpm - want) < 0.1, 60000, deck, bpm);
  }
  await d.click('[data-el="deck"][data-deck="deck1"] [data-el="skin-play"]');
  await d.waitFor('deck 1 playing past 2 s', () => __vantzStudio.engine.deck('deck1').positionSec() > 2, 30000);

  const recording = sink.record(2);
  t.after(() => recording.stop());
  // PLAY is pressed when the master's next beat is about 0.2 s away: deck 2's
  // first beat (0.1 s into its song) then comes early, and landing on the
  // master's means a jump forward to its next beat, not back before 0:00.
  await d.run(() => new Promise((resolve) => {
    const m = __vantzStudio.engine.deck('deck1');
    const wait = () => {
      const beat = 60 / m.bpm;
      const toNext = beat - ((((m.positionSec() - (m.firstBeatSeconds || 0)) % beat) + beat) % beat);
      if (toNext > 0.17 && toNext < 0.23) {
        document.querySelector('[data-el="deck"][data-deck="deck2"] [data-el="skin-play"]').click();
        resolve();
      } else setTimeout(wait, 2);
    };
    wait();
  }));
  await d.waitFor('deck 2 playing in sync', () => __vantzStudio.engine.deck('deck2').playing && /Smart Play — DECK 2 started in sync/.test(__vantzStudio.statusMsg), 20000);
  // Deck 2 runs at 128/100 of its speed: 4 s of its song is about 3 s after
  // PLAY, so the last 1.5 s the sink holds then lie after the first second.
  await d.waitFor('deck 2 past 4 s of its song', () => __vantzStudio.engine.deck('deck2').positionSec() > 4, 30000);
  const s = recording.last(Math.round(sink.rate * 1.5));
  assert.ok(s, 'the sink recorded nothing' + why());
  const left = onsets(s.filter((_, i) => i % 2 === 0), sink.rate);
  const right = onsets(s.filter((_, i) => i % 2 === 1), sink.rate);
  const said = `master beats at ${left.at.map((x) => x.toFixed(3))} (peak ${left.peak.toFixed(2)}), deck 2's at ${right.at.map((x) => x.toFixed(3))} (peak ${right.peak.toFixed(2)}); ${loadText()}`;
  assert.ok(left.peak > 0.05 && right.peak > 0.05 && left.at.length >= 2 && right.at.length >= 2, said + why());
  t.diagnostic(said);
  for (const r of right.at) {
    // A click cut by the window's start or end has no partner to compare.
    if (r < 0.02 || r > 1.48) continue;
    const off = Math.min(...left.at.map((l) => Math.abs(l - r)));
    assert.ok(off <= 0.010, `deck 2's beat at ${r.toFixed(3)} s is ${(off * 1000).toFixed(1)} ms from the master's: ${said}`);
  }
});
