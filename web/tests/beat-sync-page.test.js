'use strict';
// Tempo analysis and beat sync in the studio page in Chromium, over the
// loopback stub: the analysis worker's surroundings, a manual library pass,
// a manual override and an unchanged deck result, SYNC from the deck button,
// and 30 s of a synced mix rendered offline faster than real time, whose
// clicks stay together.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio } = require('./support/studio-stub');

// Inside the page: 16-bit WAV bytes of clicks every beat from `first`, on
// both channels or on one side only.
const MAKE_SONGS = `window.__clickFile = (name, { bpm, seconds, first = 0.1, side = null }) => {
  const rate = 44100; const n = Math.round(seconds * rate);
  const ch = new Float32Array(n);
  for (let t = first; t < seconds; t += 60 / bpm) { const at = Math.round(t * rate); for (let i = 0; i < 300 && at + i < n; i++) ch[at + i] += 0.8 * Math.exp(-i / 60) * Math.sin(i * 0.3); }
  const buf = new DataView(new ArrayBuffer(44 + n * 4));
  const str = (o, s) => { for (let i = 0; i < s.length; i++) buf.setUint8(o + i, s.charCodeAt(i)); };
  str(0, 'RIFF'); buf.setUint32(4, 36 + n * 4, true); str(8, 'WAVE'); str(12, 'fmt '); buf.setUint32(16, 16, true); buf.setUint16(20, 1, true);
  buf.setUint16(22, 2, true); buf.setUint32(24, rate, true); buf.setUint32(28, rate * 4, true); buf.setUint16(32, 4, true); buf.setUint16(34, 16, true);
  str(36, 'data'); buf.setUint32(40, n * 4, true);
  for (let i = 0; i < n; i++) {
    const v = Math.round(Math.max(-1, Math.min(1, ch[i])) * 32767);
    buf.setInt16(44 + i * 4, side === 1 ? 0 : v, true); buf.setInt16(46 + i * 4, side === 0 ? 0 : v, true);
  }
  return new File([buf.buffer], name, { type: 'audio/wav' });
};`;

test('beat sync and tempo analysis in the studio page', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // The library panel's Analyze BPM lives on the default desktop screen's Library page.
  await openStudio(page, stub.origin, '/online/', { plain: true });
  await page.evaluate(MAKE_SONGS);
  const status = () => page.evaluate(() => window.__vantzStudio.statusMsg);

  await t.test('a dedicated worker has no offline audio context, so files are decoded in the page', async () => {
    const kind = await page.evaluate(() => new Promise((resolve) => {
      const w = new Worker(URL.createObjectURL(new Blob(['postMessage(typeof OfflineAudioContext)'], { type: 'text/javascript' })));
      w.onmessage = (e) => { resolve(e.data); w.terminate(); };
    }));
    assert.strictEqual(kind, 'undefined');
  });

  await t.test('a manual pass over generated songs runs in the worker; an override survives it', async () => {
    await page.evaluate(() => {
      const studio = window.__vantzStudio;
      window.__writes = 0;
      const db = window.VantzLocalDb;
      const own = db.putBpmAnalysis;
      db.putBpmAnalysis = function (row) { window.__writes++; return own.apply(this, arguments); };
      for (const [id, bpm] of [['s128', 128], ['s124', 124]]) {
        studio.libraryTracks.push({ id, name: `click-${bpm}bpm.wav`, file: window.__clickFile(`click-${bpm}bpm.wav`, { bpm, seconds: 30 }), source: 'session-import', availability: 'ready' });
      }
      studio.libraryTracks.push({ id: 'fixed', name: 'fixed.wav', file: window.__clickFile('fixed.wav', { bpm: 100, seconds: 30 }), manualBpmOverride: 97, source: 'session-import', availability: 'ready' });
      studio.renderLibrary();
    });
    await page.click('[data-el="nav-library"]');
    await page.click('[data-act="lib-analyze-bpm"]');
    await page.waitForFunction(() => /^BPM analysis complete/.test(window.__vantzStudio.statusMsg), null, { timeout: 30000 });
    assert.strictEqual(await status(), 'BPM analysis complete for All Music — 2 analyzed (worker)');
    const bpms = await page.evaluate(() => window.__vantzStudio.libraryTracks.map((x) => [x.id, x.bpm && x.bpm.toFixed(2), x.manualBpmOverride || null]));
    assert.deepStrictEqual(bpms, [['s128', '128.00', null], ['s124', '124.00', null], ['fixed', undefined, 97]]);
    await page.click('[data-act="lib-analyze-bpm"]');
    await page.waitForFunction(() => /^Every track/.test(window.__vantzStudio.statusMsg));
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.libraryTracks[2].manualBpmOverride), 97);
    await page.click('[data-el="nav-performance"]');
  });

  await t.test('loading analysed songs starts no analysis; a deck result equal to the cache writes nothing', async () => {
    const analyses = () => page.evaluate(() => window.VantzBpmClient.getCounters().actualAnalyses);
    const before = await analyses();
    await page.evaluate(async () => {
      const studio = window.__vantzStudio;
      await studio.loadTrackToDeck(studio.libraryTracks[0], 'deck1');
      await studio.loadTrackToDeck(studio.libraryTracks[1], 'deck2');
    });
    // The decks learn the songs' rhythm and hand it to the studio once.
    await page.waitForFunction(() => ['s128', 's124'].every((id) => (window.__vantzStudio.beatCache.get(id) || {}).rhythm), null, { timeout: 20000 });
    assert.strictEqual(await analyses(), before);
    assert.deepStrictEqual(await page.evaluate(() => ['deck1', 'deck2'].map((id) => window.__vantzStudio.engine.deck(id).bpm.toFixed(2))), ['128.00', '124.00']);
    const writes = await page.evaluate(async () => {
      const studio = window.__vantzStudio;
      const before = window.__writes;
      studio.engine.unloadDeck('deck1');
      await studio.loadTrackToDeck(studio.libraryTracks[0], 'deck1');
      await new Promise((r) => setTimeout(r, 500));
      return [before, window.__writes];
    });
    assert.strictEqual(writes[1], writes[0]);
    assert.strictEqual(await analyses(), before);
  });

  await t.test('SYNC on the 124 BPM deck locks it to the 128 master and pitches it +3.23 %', async () => {
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="toggle-play"]');
    await page.waitForTimeout(200);
    // Smart Play: started while deck 1 plays, deck 2 joins it.
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="toggle-play"]');
    assert.strictEqual(await status(), 'Smart Play — DECK 2 started in sync');
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="sync"]');
    assert.strictEqual(await status(), 'Beat Sync off — DECK 2');
    await page.waitForTimeout(200);
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="sync"]');
    assert.strictEqual(await status(), 'Beat Sync — DECK 2 BPM and beats locked');
    const d = await page.evaluate(() => { const x = window.__vantzStudio.engine.deck('deck2'); return { pitch: x.pitchPercent.toFixed(2), sync: x.sync, master: window.__vantzStudio.engine.deck('deck1').isMaster }; });
    assert.deepStrictEqual(d, { pitch: '3.23', sync: true, master: true });
    await page.click('[data-el="deck"][data-deck="deck1"] [data-act="toggle-play"]');
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="toggle-play"]');
  });

  await t.test('30 s of the synced mix, rendered offline: the follower\'s clicks stay within 2 ms of the master\'s', async () => {
    const r = await page.evaluate(async () => {
      const RATE = 44100;
      const SECONDS = 35;
      const ctx = new OfflineAudioContext(2, RATE * SECONDS, RATE);
      await ctx.audioWorklet.addModule(VantzWebAudioEngine.WORKLET_URL);
      const e = new VantzWebAudioEngine();
      e._buildGraph(ctx);
      e._applyHeadphoneRouting();
      e._vinylReady = true;
      e.setDeckCount(2);
      const version = VantzBpm.ALGORITHM_VERSION;
      // The follower's clicks on the left channel, the master's on the right.
      const follower = e.deck('deck1');
      const master = e.deck('deck2');
      await follower.loadFile(window.__clickFile('f.wav', { bpm: 124, seconds: 40, side: 0 }), { trackId: 'f', bpm: 124, firstBeatSeconds: 0.1, analysisVersion: version });
      await master.loadFile(window.__clickFile('m.wav', { bpm: 128, seconds: 40, side: 1 }), { trackId: 'm', bpm: 128, firstBeatSeconds: 0.1, analysisVersion: version });
      e.applyScratchPrefs({ instantStart: true });
      e.setMasterDeck('deck2');
      follower.seek(1.3);
      master.play();
      follower.play();
      // Messages from the worklets arrive between render steps.
      const drain = () => new Promise((resolve) => { const ch = new MessageChannel(); ch.port1.onmessage = () => resolve(); ch.port2.postMessage(0); });
      const STEP = 128 * 6;
      let frame = STEP;
      let synced = null;
      const next = () => {
        frame += STEP;
        if (frame >= RATE * SECONDS) return;
        ctx.suspend(frame / RATE).then(async () => {
          await drain();
          if (!synced && ctx.currentTime >= 3) synced = e.syncDeck('deck1', {});
          else e.maintainSync();
          next();
          ctx.resume();
        });
      };
      next();
      const out = await ctx.startRendering();
      const onsets = (x) => {
        const at = [];
        let quiet = 0;
        for (let i = 0; i < x.length; i++) {
          if (Math.abs(x[i]) > 0.02) { if (quiet > 0.05 * RATE) at.push(i / RATE); quiet = 0; } else quiet++;
        }
        return at;
      };
      const f = onsets(out.getChannelData(0));
      const m = onsets(out.getChannelData(1));
      const offsets = m.filter((t) => t > 4 && t < 34).map((t) => f.reduce((best, x) => (Math.abs(x - t) < Math.abs(best) ? x - t : best), Infinity));
      return { synced, pitch: follower.pitchPercent, offsets, clicks: m.filter((t) => t > 4 && t < 34).length };
    });
    assert.strictEqual(r.synced.ok, true);
    assert.strictEqual(r.pitch.toFixed(2), '3.23');
    assert.ok(r.clicks >= 60, `${r.clicks} master clicks over 30 s`);
    const worst = Math.max(...r.offsets.map(Math.abs));
    assert.ok(worst <= 0.002, `worst click offset ${(worst * 1000).toFixed(2)} ms: ${r.offsets.map((o) => (o * 1000).toFixed(1)).join(' ')}`);
  });

  assert.deepStrictEqual(errors, []);
});
