'use strict';
// Stems in the studio page, in Chromium: local AI separation with a tiny
// model of the real one's shape (served at its address; the single-threaded
// WebAssembly path, as headless Chromium has no WebGPU adapter and the page
// no cross-origin isolation), the deck's live stem mix in its worklet, the
// stems panel's actions and the web service's AI stems (a stub answers).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio, GRANTED } = require('./support/studio-stub');
const { tinyModel, sha256, FRACTIONS } = require('./support/tiny-demucs-model');
const { sineWav, wavBytes } = require('./support/audio-fixtures');
const { until } = require('./support/until');
const { NO_BACKGROUND_BPM } = require('./support/status-line');

const MODEL_URL = 'https://models.example/htdemucs-tiny.onnx';
const STEMS_CONFIG = { processingMethod: 'local_instant', cloudStemsPreferred: false, cloudFallbackLocal: false, displayStyle: 'expanded_panel',
  deckOptions: { showCloudAi: true, showInstantDsp: true } };

const REPO = path.resolve(__dirname, '..', '..');
const MANAGER = path.join('online', 'js', 'stems', 'local-ai-stem-manager.js');
// The stems manager as the build writes it with VT_STEMS_MODEL_SHA256 set.
function builtManager(sha) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-stems-'));
  try {
    const out = path.join(dir, 'manager.js');
    execFileSync('cmake', ['-DIN=' + path.join(REPO, 'web', MANAGER), '-DOUT=' + out, '-DNAMES=VT_STEMS_MODEL_SHA256',
      '-DVT_STEMS_MODEL_SHA256=' + sha, '-P', path.join(REPO, 'cmake', 'embed-build-values.cmake')]);
    return fs.readFileSync(out, 'utf8');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('the build writes its stems model digest into the manager it embeds', { skip: !process.env.VT_BUILD && 'needs VT_BUILD' }, () => {
  const build = process.env.VT_BUILD;
  const script = fs.readFileSync(path.join(build, 'web', 'generated', MANAGER), 'utf8');
  const configured = /^VT_STEMS_MODEL_SHA256:[A-Z]+=(.*)$/m.exec(fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8'));
  assert.ok(script.includes(`const BUILD_SHA256 = '${((configured && configured[1]) || '').trim().toLowerCase()}';`));
  assert.ok(!script.includes('@VT_STEMS_MODEL_SHA256@'), 'no placeholder left');
});

// A song that never crosses zero (so a zero frame is a gap), as WAV bytes.
function offsetSong(seconds, rate, hz) {
  const n = Math.round(seconds * rate);
  const l = new Float32Array(n); const r = new Float32Array(n);
  for (let i = 0; i < n; i++) { l[i] = 0.4 + 0.3 * Math.sin(2 * Math.PI * hz * i / rate); r[i] = -0.4 + 0.2 * Math.sin(2 * Math.PI * hz * 1.5 * i / rate); }
  return wavBytes([l, r], rate);
}

test('stems in the studio page', async (t) => {
  const model = await tinyModel();
  const cloud = { uploads: 0, claims: 0, held: new Set(), stems: { vocals: sineWav({ seconds: 6, hz: 300 }), drums: sineWav({ seconds: 6, hz: 500 }),
    bass: sineWav({ seconds: 6, hz: 80 }), other: sineWav({ seconds: 6, hz: 700 }) } };
  const job = { id: 'j1', status: 'ready', stems: ['vocals', 'drums', 'bass', 'other'], errorMessage: null, keyText: '8A' };
  const stub = await startStudioStub();
  stub.access.body = { ...GRANTED, config: { ...GRANTED.config, stems: STEMS_CONFIG } };
  const routes = {
    'POST /api/ai-stems/precheck': (req, body) => ({ cached: cloud.held.has(JSON.parse(body).sha256), consentOnFile: false }),
    'POST /api/ai-stems/jobs': (req, body) => {
      if (/multipart/.test(req.headers['content-type'] || '')) { cloud.uploads++; return { job }; }
      cloud.claims++;
      return cloud.held.has(JSON.parse(body).sha256) ? { job } : { status: 409, body: { error: 'Upload it', code: 'NEEDS_UPLOAD' } };
    },
    'GET /api/ai-stems/jobs/j1': () => ({ job }),
  };
  for (const k of Object.keys(cloud.stems)) routes['GET /api/ai-stems/jobs/j1/stems/' + k] = () => ({ status: 200, body: cloud.stems[k], type: 'audio/wav' });
  // The studio stub's own routes answer first; these join them.
  const { startStub } = require('./support/stub-server');
  const server = await startStub({ ...routes,
    'GET /api/online/status': () => stub.access.body, 'POST /api/legal/accept': () => ({ ok: true }) });
  const browser = await launch();
  t.after(async () => { await browser.close(); await server.close(); await stub.close(); });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.route(MODEL_URL, (r) => r.fulfill({ status: 200, body: model, headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/octet-stream' } }));
  await page.addInitScript(() => { window.bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)); });
  // Steps read the status line their click set; the library's tempo pass
  // over the loaded songs would speak over it.
  await page.addInitScript(NO_BACKGROUND_BPM);
  await openStudio(page, server.origin, '/online/', { plain: true });
  // The page's manager, made again with the tiny model's address and digest.
  await page.evaluate(({ url, sha, bytes }) => {
    const M = window.vantzLocalAiStems.constructor;
    window.__shippedModel = M.MODEL;
    window.vantzLocalAiStems = new M({ model: { url, sha256: sha, bytes } });
    window.__vantzStudio.mount(2, { skipRestore: true });
  }, { url: MODEL_URL, sha: sha256(model), bytes: model.length });
  const load = (deck, name, wav) => page.evaluate(async ({ deck, name, b64 }) => {
    const file = new File([window.bytes(b64)], name, { type: 'audio/wav', lastModified: 1700000000000 });
    return window.__vantzStudio.loadChosenFile(file, deck);
  }, { deck, name, b64: wav.toString('base64') });
  const status = () => page.evaluate(() => window.__vantzStudio.statusMsg);

  await t.test('the model: refused without the build\'s digest, a wrong digest stores nothing, a declined download stays in consent; '
    + 'with the digest the shipped manager fetches its own address', async () => {
    await page.route(await page.evaluate(() => window.__shippedModel.url), (r) => r.fulfill({ status: 200, body: model,
      headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/octet-stream' } }));
    const r = await page.evaluate(async ({ url, bytes, built, sha }) => {
      const M = window.vantzLocalAiStems.constructor;
      const out = {};
      const shipped = new M();
      out.shipped = await shipped.approveModelDownload().then(() => 'ok', (e) => e.message);
      out.shippedSha = window.__shippedModel.sha256;
      const wrong = new M({ model: { url, sha256: 'f'.repeat(64), bytes } });
      out.wrong = await wrong.approveModelDownload().then(() => 'ok', (e) => e.message);
      out.stored = await window.VantzStemCache.getModelBlob(M.MODEL_ID);
      const buf = new OfflineAudioContext(2, 44100, 44100).createBuffer(2, 44100, 44100);
      out.declined = await window.vantzLocalAiStems.separate({ audioBuf: buf, fileMeta: { size: 1, lastModified: 1 } }).then(() => 'ok', (e) => e.code);
      out.phase = window.vantzLocalAiStems.getState().phase;
      // The build's copy of the script, with the digest written in, makes the page's manager.
      const testing = window.vantzLocalAiStems;
      (0, eval)(built);
      const withDigest = window.vantzLocalAiStems;
      window.vantzLocalAiStems = testing;
      out.built = [withDigest.model.sha256 === sha, withDigest.model.url === window.__shippedModel.url,
        await withDigest.approveModelDownload().then(() => 'ok', (e) => e.message), withDigest.getState().modelCached,
        (await window.VantzStemCache.getModelBlob(M.MODEL_ID)).sha256 === sha];
      return out;
    }, { url: MODEL_URL, bytes: model.length, built: builtManager(sha256(model)), sha: sha256(model) });
    assert.deepStrictEqual(r, { shipped: 'Model download unavailable: this build does not know the model file\'s checksum.', shippedSha: '',
      wrong: 'Model download failed (checksum)', stored: null, declined: 'MODEL_CONSENT_REQUIRED', phase: 'consent', built: [true, true, 'ok', true, true] });
  });

  await t.test('a 48000 Hz song gets 48000 Hz stems, a tenth of the song in vocals, with no zero frame at the segment joins', async () => {
    const r = await page.evaluate(async () => {
      const mgr = window.vantzLocalAiStems;
      await mgr.approveModelDownload();
      const rate = 48000; const n = rate * 16;
      const buf = new OfflineAudioContext(2, n, rate).createBuffer(2, n, rate);
      const l = buf.getChannelData(0); const rr = buf.getChannelData(1);
      for (let i = 0; i < n; i++) { l[i] = 0.4 + 0.3 * Math.sin(2 * Math.PI * 220 * i / rate); rr[i] = -0.3 + 0.2 * Math.sin(2 * Math.PI * 150 * i / rate); }
      const joins = [];
      const off = mgr.onChange((s) => { const g = s.partialStemSet; if (g && !joins.includes(g.readyThroughSec)) joins.push(g.readyThroughSec); });
      const set = await mgr.separate({ audioBuf: buf, fileMeta: { size: 10, lastModified: 20, name: 'tone.wav' }, userApprovedDownload: false });
      off();
      let worst = 0; let zero = 0;
      // The transform is not exact within its first window; from there on it is.
      for (let i = 2048; i < n; i++) {
        worst = Math.max(worst, Math.abs(set.vocals[2 * i] - 0.1 * l[i]), Math.abs(set.other[2 * i + 1] - 0.4 * rr[i]));
        if (set.vocals[2 * i] === 0 || set.drums[2 * i + 1] === 0) zero++;
      }
      return { frames: set.frames, rate: set.sampleRate, backend: set.backend, worst, zero, joins: joins.filter((x) => x > 0 && x < 16).length,
        phase: mgr.getState().phase, cached: !!(await window.VantzStemCache.loadStemSet(set.fingerprint)) };
    });
    assert.deepStrictEqual([r.frames, r.rate, r.backend, r.zero, r.phase, r.cached], [48000 * 16, 48000, 'wasm', 0, 'ready', true]);
    assert.ok(r.joins >= 2, `${r.joins} segment joins seen`);
    assert.ok(r.worst < 3e-3, `vocals off by ${r.worst}`);
    assert.strictEqual(FRACTIONS.vocals, 0.1);
  });

  await t.test('memory-safe mode refuses a song longer than 240 s', async () => {
    const r = await page.evaluate(async () => {
      const mgr = window.vantzLocalAiStems;
      mgr.setMemorySafe(true);
      const buf = new OfflineAudioContext(2, 8000, 8000).createBuffer(2, 8000 * 246, 8000);
      const e = await mgr.separate({ audioBuf: buf, fileMeta: { size: 3, lastModified: 4 } }).then(() => null, (x) => x.message);
      mgr.setMemorySafe(false);
      return e;
    });
    assert.strictEqual(r, 'Track too long for available memory — try Memory-safe shorter clips, Instant DSP, or desktop');
  });

  await t.test('a running separation plays stems up to its ready point and the song after it; then they sit in the worklet', async () => {
    await page.evaluate(() => {
      const d = window.__vantzStudio.engine.deck('deck1');
      window.__mixes = [];
      const own = d.pushVinylBuffer.bind(d);
      d.pushVinylBuffer = (opts) => {
        if (opts && opts.stemSwap && d.buffer !== d.rawBuffer) {
          const a = d.buffer.getChannelData(0); const raw = d.rawBuffer.getChannelData(0);
          // The first frame where the mix is the song again (vocals only: a tenth before it).
          let k = 4096; while (k < a.length && Math.abs(a[k] - raw[k]) > 1e-4) k++;
          window.__mixes.push({ k, ready: d.stemSet.readyThroughSec * d.stemSet.sampleRate, before: a[k - 10] / raw[k - 10], after: a[k + 10] / raw[k + 10] });
        }
        return own(opts);
      };
    });
    assert.strictEqual(await load('deck1', 'Offset One.wav', offsetSong(13, 44100, 200)), true);
    await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').setStemBackend('local-ai', { prepare: false }));
    await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').setStemMode('vocals'));
    const r = await page.evaluate(() => {
      const d = window.__vantzStudio.engine.deck('deck1');
      return { mixes: window.__mixes, ready: d.stemsReady, inWorklet: d._workletStemSet === d.stemSet, engine: d.stemsEngine, partial: d.stemSet.partial };
    });
    const partway = r.mixes.filter((m) => m.k < 13 * 44100 - 20);
    assert.ok(partway.length >= 1, 'the growing set was played part-way: ' + JSON.stringify(r.mixes));
    for (const m of partway) {
      assert.ok(Math.abs(m.k - m.ready) <= 2, `the mix turns back into the song at the ready point (${m.k} vs ${m.ready})`);
      assert.ok(Math.abs(m.before - 0.1) < 0.01 && Math.abs(m.after - 1) < 1e-3, JSON.stringify(m));
    }
    assert.deepStrictEqual([r.ready, r.inWorklet, r.engine, r.partial], [true, true, 'local-ai', false]);
  });

  const posted = (fn) => page.evaluate(async (src) => {
    const d = window.__vantzStudio.engine.deck('deck1');
    const seen = [];
    const own = d._post;
    d._post = function (msg, transfer) { seen.push(msg.type + (msg.type === 'stemMix' ? ':' + msg.on : '') + (msg.rampMs !== undefined ? '/' + msg.rampMs : '')); return own.call(this, msg, transfer); };
    try { await (0, eval)(src)(d); } finally { d._post = own; }
    return seen;
  }, fn.toString());

  await t.test('vocals to instrumental sends only gains; off and on again reuses the attached stems', async () => {
    assert.deepStrictEqual(await posted(async (d) => { await d.setStemMode('instrumental'); }), ['stemGains/15', 'stemMix:true/20']);
    assert.deepStrictEqual(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1')._stemGainsArray()), [0, 1, 1, 1]);
    assert.deepStrictEqual(await posted(async (d) => { await d.setStemMode('off'); await d.setStemMode('full'); }),
      ['stemMix:false/20', 'stemGains/15', 'stemMix:true/20']);
  });

  await t.test('STEMS on an empty deck asks for a song and changes nothing', async () => {
    await page.click('[data-act="stems-panel-toggle"][data-deck="deck2"]');
    assert.strictEqual(await status(), 'Load a track to use stems');
    assert.deepStrictEqual(await page.evaluate(() => { const d = window.__vantzStudio.engine.deck('deck2'); return [d.stemMode, d.stemsPreparing, d.stemsEnabled]; }),
      ['off', false, false]);
  });

  await t.test('Cancel during a local separation keeps stems off, with no ready text after it finishes', async () => {
    assert.strictEqual(await load('deck2', 'Offset Two.wav', offsetSong(18, 44100, 310)), true);
    await page.click('[data-act="stems-panel-toggle"][data-deck="deck2"]');
    // The model loads first: a busy machine takes its time.
    await until('the separation running', () => page.evaluate(() => window.vantzLocalAiStems.getState().phase === 'processing'
      && window.__vantzStudio.engine.deck('deck2').stemsPreparing), 60000);
    await page.click('[data-act="stem-ai-cancel"][data-deck="deck2"]');
    assert.strictEqual(await status(), 'Stems cancelled — playing the original track');
    // The worker ends its job; a later separation runs, so it is free again.
    await until('the deck no longer preparing', () => page.evaluate(() => !window.__vantzStudio.engine.deck('deck2').stemsPreparing));
    await page.evaluate(async () => {
      const buf = new OfflineAudioContext(2, 4410, 44100).createBuffer(2, 44100 * 2, 44100);
      buf.getChannelData(0).fill(0.2);
      await window.vantzLocalAiStems.separate({ audioBuf: buf, fileMeta: { size: 5, lastModified: 6 } });
    });
    const r = await page.evaluate(() => { const d = window.__vantzStudio.engine.deck('deck2'); return { on: d._stemsOn(), mode: d.stemMode, buffer: d.buffer === d.rawBuffer }; });
    assert.deepStrictEqual(r, { on: false, mode: 'off', buffer: true });
    assert.doesNotMatch(await status(), /ready/i);
  });

  await t.test('"Cloud AI Stems" uploads nothing until "⚡ Create Stems", then plays the service\'s stems', async () => {
    await page.selectOption('[data-act="stem-backend"][data-deck="deck2"]', 'ai-stems');
    assert.strictEqual(await status(), 'AI Stems selected — click Prepare, then confirm temporary upload');
    await page.click('[data-act="stem-prepare"][data-deck="deck2"]');
    assert.strictEqual(await status(), 'AI Stems requires upload consent — confirm below');
    await page.waitForSelector('[data-act="stem-ai-approve"][data-deck="deck2"]:visible');
    assert.strictEqual(cloud.uploads, 0);
    await page.click('[data-act="stem-ai-approve"][data-deck="deck2"]');
    await until('the service\'s stems', () => page.evaluate(() => window.__vantzStudio.statusMsg === 'AI Stems ready'), 20000);
    const r = await page.evaluate(() => { const d = window.__vantzStudio.engine.deck('deck2'); return [d.stemsEngine, d.stemMode, d.musicalKey, d._workletStemSet === d.stemSet]; });
    assert.deepStrictEqual(r, ['ai-stems', 'full', '8A', true]);
    assert.strictEqual(cloud.uploads, 1);
  });

  await t.test('a song the service holds is claimed without an upload or a question', async () => {
    const wav = offsetSong(6, 44100, 420);
    cloud.held.add(sha256(wav));
    const before = { uploads: cloud.uploads, claims: cloud.claims };
    // Back to the original first: a song loaded over live stems would join the stems queue.
    await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').setStemMode('off'));
    assert.strictEqual(await load('deck1', 'Held.wav', wav), true);
    await page.evaluate(() => { window.__vantzStudio.engine.deck('deck1').stemBackend = 'ai-stems'; });
    await page.click('[data-act="stems-panel-toggle"][data-deck="deck1"]');
    await until('stems on', () => page.evaluate(() => window.__vantzStudio.statusMsg === 'Stems on'), 20000);
    assert.deepStrictEqual({ uploads: cloud.uploads, claims: cloud.claims }, { uploads: before.uploads, claims: before.claims + 1 });
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').stemJobError), null);
  });

  await t.test('solo twice on live pads: that stem alone, then all four; a mute on a deck not ready prepares the full mix first', async () => {
    const gains = () => page.evaluate(() => window.__vantzStudio.engine.deck('deck2')._stemGainsArray());
    assert.strictEqual(await load('deck2', 'Split.wav', offsetSong(4, 44100, 250)), true);
    await page.evaluate(() => { window.__vantzStudio.engine.deck('deck2').stemBackend = 'instant-dsp'; });
    await page.click('[data-act="stem-mute"][data-deck="deck2"][data-stem="drums"]');
    await until('the mute applied', async () => (await status()) === 'Stems · drums muted');
    assert.deepStrictEqual([await gains(), await page.evaluate(() => window.__vantzStudio.engine.deck('deck2').stemMode)], [[1, 0, 1, 1], 'full']);
    await page.click('[data-act="stem-solo"][data-deck="deck2"][data-stem="vocals"]');
    await until('the solo', async () => (await status()) === 'Stems · vocals solo');
    assert.deepStrictEqual(await gains(), [1, 0, 0, 0]);
    await page.click('[data-act="stem-solo"][data-deck="deck2"][data-stem="vocals"]');
    await until('the solo cleared', async () => (await status()) === 'Stems · vocals on');
    assert.deepStrictEqual(await gains(), [1, 1, 1, 1]);
  });

  await t.test('cloud only: a deck left on the local engine shows the cloud and never offers the model download', async () => {
    const r = await page.evaluate(async (cfg) => {
      const studio = window.__vantzStudio;
      const d = studio.engine.deck('deck2');
      studio.setStemsConfig({ processingMethod: 'fadr' });
      d.stemBackend = 'local-ai';
      window.vantzLocalAiStems.beginConsent();
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      const q = (sel) => document.querySelector(`[data-deck="deck2"] [data-el="${sel}"]`);
      const out = { backend: d.stemBackend, select: q('stem-backend').value, localOffered: !q('stem-backend').querySelector('option[value="local-ai"]').hidden,
        approve: q('stem-ai-approve').hidden ? null : q('stem-ai-approve').textContent };
      studio.setStemsConfig(cfg);
      return out;
    }, STEMS_CONFIG);
    // The song was prepared (its split above), so nothing is offered at all.
    assert.deepStrictEqual(r, { backend: 'ai-stems', select: 'ai-stems', localOffered: false, approve: null });
  });

  await t.test('a song marked prepared that the service no longer holds loses its mark and offers "⚡ Create Stems" again', async () => {
    await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').setStemMode('off'));
    assert.strictEqual(await load('deck1', 'Gone.wav', offsetSong(3, 44100, 380)), true);
    const before = cloud.uploads;
    await page.evaluate(() => {
      const studio = window.__vantzStudio;
      const d = studio.engine.deck('deck1');
      studio.markStemsPrepared(d.trackId);
      d.stemBackend = 'ai-stems';
    });
    await page.click('[data-act="stems-panel-toggle"][data-deck="deck1"]');
    await until('the upload question', async () => (await status()) === 'Press “⚡ Create Stems” on the deck to start processing');
    await page.waitForSelector('[data-act="stem-ai-approve"][data-deck="deck1"]:visible');
    const r = await page.evaluate(() => {
      const studio = window.__vantzStudio;
      const id = studio.engine.deck('deck1').trackId;
      return [studio.stemsPrepStatus.get(id) || null, JSON.parse(localStorage.getItem('vantz-stems-cached-ids') || '[]').includes(id)];
    });
    assert.deepStrictEqual(r, [null, false]);
    assert.strictEqual(cloud.uploads, before);
  });

  await t.test('the stems queue on the console: a song waits at the model question and Resume prepares it after the download; '
    + 'songs loaded over live stems, or with Analyze Stems on Song Load, join it', async () => {
    const prep = (id) => page.evaluate((x) => window.__vantzStudio.stemsPrepStatus.get(x) || null, id);
    await page.evaluate(async (wav) => {
      const studio = window.__vantzStudio;
      studio.setSkin('vantz-library-console');
      await window.vantzLocalAiStems.clearModelCache();
      studio.libraryTracks.push({ id: 'prep-me', name: 'Prep Me', source: 'session-import', availability: 'ready',
        file: new File([window.bytes(wav)], 'Prep Me.wav', { type: 'audio/wav', lastModified: 1700000000001 }) });
      studio.renderLibrary();
    }, offsetSong(3, 44100, 260).toString('base64'));
    await page.click('[data-el="lc-own-table"] [data-act="lc-stems-prep"][data-id="prep-me"]');
    await until('the model question', async () => (await status()) === '⚡ Stems Prep paused — open a deck’s STEMS panel to download the AI model first, then resume here');
    const panel = page.locator('[data-el="stems-prep"]');
    assert.deepStrictEqual([await panel.locator('[data-act="stems-prep-resume"]').isDisabled(), await panel.locator('li').allTextContents()],
      [false, ['Prep Me ⚡ Queued✕']]);
    await page.evaluate(() => { window.VantzRuntimePerf.setAllowed(true); window.VantzRuntimePerf.startMeasurement(); return window.vantzLocalAiStems.approveModelDownload(); });
    await panel.locator('[data-act="stems-prep-resume"]').click();
    await until('the song prepared', async () => (await prep('prep-me')) === 'cached', 20000);
    assert.strictEqual(await panel.locator('[data-el="stems-prep-count"]').textContent(), 'Nothing queued');
    // The separation timed loading its model.
    const marks = await page.evaluate(() => {
      const perf = window.VantzRuntimePerf;
      perf.stopMeasurement();
      const names = perf.session().marks.map((m) => m.name).filter((n) => n.startsWith('vt.stems.model_load'));
      perf.setAllowed(false);
      return names;
    });
    assert.deepStrictEqual(marks, ['vt.stems.model_load_started', 'vt.stems.model_load_complete']);

    // Stems live on a deck: the next song loaded there is queued and prepared.
    assert.strictEqual(await load('deck2', 'Live First.wav', offsetSong(3, 44100, 330)), true);
    await page.click('[data-act="stems-panel-toggle"][data-deck="deck2"]');
    await until('stems on', async () => (await status()) === 'Stems on', 20000);
    assert.strictEqual(await load('deck2', 'Live Next.wav', offsetSong(3, 44100, 340)), true);
    const next = await page.evaluate(() => window.__vantzStudio.engine.deck('deck2').trackId);
    await until('the next song prepared', async () => (await prep(next)) === 'cached', 20000);
    // The switch: off, a load over the original adds nothing; on, with the model here, it does.
    await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').setStemMode('off'));
    assert.strictEqual(await load('deck1', 'Plain.wav', offsetSong(3, 44100, 350)), true);
    assert.strictEqual(await prep(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').trackId)), null);
    await panel.locator('[data-act="stems-auto-on-load-toggle"]').check();
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('vantz-stems-auto-on-load')), '1');
    assert.strictEqual(await load('deck1', 'Auto.wav', offsetSong(3, 44100, 360)), true);
    const auto = await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').trackId);
    await until('the loaded song prepared', async () => (await prep(auto)) === 'cached', 20000);
  });

  assert.deepStrictEqual(errors, []);
});
