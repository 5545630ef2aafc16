'use strict';
// A DJ at the studio's decks and mixer in Chromium, over the program's own
// routes: songs loaded with the deck file buttons, played, hot cues, loops,
// the SHIFT layer, crossfader, channel fader and meters, phones and
// talkback texts, and each deck effect heard in an offline render.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./support/browser');
const { openStudio } = require('./support/studio-stub');
const { startServedProgram, unavailable } = require('./support/served-program');
const { sineWav, clickWav } = require('./support/audio-fixtures');
const { NO_BACKGROUND_BPM } = require('./support/status-line');

const ARTIFACTS = path.resolve(__dirname, '..', '..', 'test-artifacts');
const deckSel = (id, act, extra = '') => `[data-el="deck"][data-deck="${id}"] [data-act="${act}"]${extra}`;

test('studio decks and mixer', { skip: unavailable() }, async (t) => {
  const program = await startServedProgram();
  await program.signIn();
  const browser = await launch(program.browserArgs);
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-songs-'));
  t.after(async () => { await browser.close(); await program.stop(); fs.rmSync(songs, { recursive: true, force: true }); });
  const files = { deck1: path.join(songs, 'click-120bpm.wav'), deck2: path.join(songs, 'tone-330.wav') };
  // Long enough that a loaded machine does not play them out before the
  // last test that needs them playing.
  const SONG_SEC = 50;
  fs.writeFileSync(files.deck1, clickWav({ seconds: SONG_SEC, bpm: 120 }));
  fs.writeFileSync(files.deck2, sineWav({ seconds: SONG_SEC, hz: 330, level: 0.4 }));

  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Each step reads the status line its click set; the library's tempo pass
  // would speak over it. The decks analyse their own songs.
  await page.addInitScript(NO_BACKGROUND_BPM);
  await openStudio(page, program.origin, '/online/', { plain: true });
  const status = () => page.textContent('[data-el="status"]');
  const deck = (id) => page.evaluate((d) => {
    const s = window.__vantzStudio.engine.deck(d).publicState();
    return { loaded: s.loaded, playing: s.playing, pos: s.positionSec, hotCues: s.hotCues, loop: s.loopEnabled, effect: s.effectId, volume: s.volume };
  }, id);
  const frames = (n = 3) => page.evaluate((k) => new Promise((r) => { let i = 0; const f = () => (++i >= k ? r() : requestAnimationFrame(f)); requestAnimationFrame(f); }), n);

  await t.test('two songs through the deck file buttons, both playing', async () => {
    await page.click('[data-act="decks-2"]');
    assert.strictEqual(await page.locator('[data-el="deck"]').count(), 2);
    for (const id of ['deck1', 'deck2']) {
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(deckSel(id, 'empty-load'))]);
      await chooser.setFiles(files[id]);
      await page.waitForFunction(() => !/^Loading /.test(window.__vantzStudio.statusMsg));
      await frames();
      assert.strictEqual(await status(), `Loaded ${path.basename(files[id])} on ${id === 'deck1' ? 'DECK 1' : 'DECK 2'}`);
      assert.strictEqual(await page.isHidden(`[data-deck="${id}"] [data-el="empty-hint"]`), true);
    }
    assert.strictEqual(await page.textContent('[data-deck="deck1"] [data-el="title"]'), 'click-120bpm');
    const session = await page.evaluate(() => window.__vantzStudio.libraryTracks.map((s) => [s.source, s.availability, /^\d+-[0-9a-z]{6}$/.test(s.id)]));
    assert.deepStrictEqual(session, [['session-import', 'ready', true], ['session-import', 'ready', true]]);
    for (const id of ['deck1', 'deck2']) await page.click(deckSel(id, 'toggle-play'));
    const before = [await deck('deck1'), await deck('deck2')];
    // Each deck's own reports move it on: on a busy machine they come late.
    for (const [i, id] of ['deck1', 'deck2'].entries()) {
      await page.waitForFunction(([d, from]) => window.__vantzStudio.engine.deck(d).publicState().positionSec - from > 0.3,
        [id, before[i].pos], { timeout: 20000 });
      assert.strictEqual((await deck(id)).playing, true, id);
      assert.strictEqual(await page.textContent(`[data-deck="${id}"] [data-el="play"]`), 'PAUSE');
    }
    // Played and remaining time of the song; how far it has played
    // depends on how fast a loaded machine got here.
    const shown = await page.textContent('[data-deck="deck1"] [data-el="time"]');
    const [, played, left] = /^0:(\d\d) \/ -0:(\d\d)$/.exec(shown) || [];
    assert.ok(played && [SONG_SEC - 1, SONG_SEC].includes(Number(played) + Number(left)), shown);
  });

  await t.test('the master and channel meters move while both play', async () => {
    // The highest each meter has read, frame by frame, until the master's
    // and deck 2's have moved (or 20 s): the click track is silent between
    // its clicks, and a busy machine paints few frames.
    const heights = await page.evaluate(() => new Promise((resolve) => {
      const sels = ['[data-el="master-meter-l"]', '[data-el="master-meter-r"]',
        '[data-el="channel"][data-deck="deck1"] [data-el="meter"]', '[data-el="channel"][data-deck="deck2"] [data-el="meter"]'];
      const top = sels.map(() => 0);
      const until = performance.now() + 20000;
      const frame = () => {
        sels.forEach((sel, i) => { top[i] = Math.max(top[i], parseFloat(document.querySelector(sel + ' [data-el="meter-fill"]').style.height) || 0); });
        const moved = top[0] > 5 && top[1] > 5 && top[3] > 5;
        if (!moved && performance.now() < until) requestAnimationFrame(frame); else resolve(top);
      };
      requestAnimationFrame(frame);
    }));
    // Deck 1's clicks fall between the channel analyser's short windows too
    // often to test on; deck 2's steady tone shows its channel meter.
    assert.ok(heights[0] > 5 && heights[1] > 5 && heights[3] > 5, `meters at ${heights}`);
    assert.match(await page.textContent('[data-el="master-peak-l"]'), /^L \d+%$/);
  });

  await t.test('screenshot of two loaded decks at 1440 x 900', async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, 'studio-two-decks.png');
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 10000);
  });

  await t.test('a hot cue set and jumped to', async () => {
    await page.click(deckSel('deck1', 'hot-cue', '[data-pad="1"]'));
    assert.strictEqual(await status(), 'Hot Cue 1 set — DECK 1');
    const cue = (await deck('deck1')).hotCues[0];
    assert.ok(cue > 0.5, `cue at ${cue}`);
    await frames();
    assert.strictEqual(await page.getAttribute(deckSel('deck1', 'hot-cue', '[data-pad="1"]'), 'title'), 'Hot Cue 1 — click jump · Shift+click clear');
    await page.waitForFunction((from) => window.__vantzStudio.engine.deck('deck1').publicState().positionSec > from + 0.7, cue, { timeout: 20000 });
    // The deck plays on after the jump: on a loaded machine the read comes
    // later, so the bound is the cue plus the time since the click began
    // (without the jump the deck would be at least 0.7 s further on).
    const clicked = Date.now();
    await page.click(deckSel('deck1', 'hot-cue', '[data-pad="1"]'));
    assert.strictEqual(await status(), 'Hot Cue 1 — jumped (DECK 1)');
    const back = (await deck('deck1')).pos;
    const since = (Date.now() - clicked) / 1000;
    assert.ok(back >= cue - 0.02 && back < cue + since + 0.1, `jumped to ${back}, cue ${cue}, ${since} s after the click`);
  });

  await t.test('a 4-beat loop holds the playhead until released', async () => {
    await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').bpm > 0, null, { timeout: 20000 });
    // The playhead as the deck's worklet reports it, each report with the
    // number of the last message it had read. Reports sent before it read the
    // loop are still arriving after the click when the page is starved (on a
    // busy machine seconds late), and those may lie past the loop's end.
    await page.evaluate(() => {
      const d = window.__vantzStudio.engine.deck('deck1');
      window.__loopReports = [];
      d.vinyl.port.addEventListener('message', (e) => {
        if (e.data && e.data.type === 'pos') window.__loopReports.push([e.data.portSeq, e.data.positionSec]);
      });
    });
    await page.click(deckSel('deck1', 'loop-len'));
    assert.strictEqual(await status(), 'Looping 4 BEATS — DECK 1 (click again to release)');
    // Four beats of the tempo the deck found for its 120 BPM click track.
    const [span, bpm, loopSeq] = await page.evaluate(() => {
      const d = window.__vantzStudio.engine.deck('deck1');
      return [[d.loopInSec, d.loopOutSec], d.bpm, d._postSeq];
    });
    assert.ok(Math.abs(bpm - 120) < 1, `analysed at ${bpm} BPM`);
    assert.ok(Math.abs(span[1] - span[0] - 240 / bpm) < 1e-6, `4 beats at ${bpm} BPM: ${span}`);
    // Read until the playhead has gone round (a busy machine plays slowly),
    // every report since the worklet read the loop inside it.
    const reported = () => page.evaluate((seq) => window.__loopReports.filter(([n]) => n >= seq).map(([, p]) => p), loopSeq);
    const round = (seen) => seen.some((p, i) => i > 0 && p < seen[i - 1]);
    let seen = await reported();
    for (const end = Date.now() + 30000; !round(seen) && Date.now() < end;) {
      await page.waitForTimeout(100);
      seen = await reported();
    }
    for (const p of seen) assert.ok(p >= span[0] - 0.05 && p <= span[1] + 0.05, `position ${p} outside ${span}`);
    assert.ok(round(seen), `the loop went round: ${seen}`);
    assert.strictEqual(await page.getAttribute(deckSel('deck1', 'loop-len'), 'class').then((c) => c.includes('is-on')), true);
    await page.click(deckSel('deck1', 'loop-len'));
    assert.strictEqual(await status(), 'Loop released — DECK 1');
    assert.strictEqual((await deck('deck1')).loop, false);
  });

  await t.test('SHIFT changes what the deck buttons do', async () => {
    const shifted = () => page.evaluate(() => document.querySelector('[data-el="deck"][data-deck="deck1"]').classList.contains('is-shifted'));
    const rows = [
      // [how SHIFT is on, button, status, check]
      ['tap', ['hot-cue', '[data-pad="1"]'], 'Hot Cue 1 cleared — DECK 1', (d) => d.hotCues[0] === null],
      ['tap', ['hot-cue', '[data-pad="2"]'], 'Hot Cue 2 set — DECK 1', (d) => d.hotCues[1] > 0],
      ['none', ['hot-cue', '[data-pad="2"]'], 'Hot Cue 2 — jumped (DECK 1)', (d) => d.hotCues[1] > 0],
      ['key', ['cue', ''], 'DECK 1: back to the start', (d, since) => d.playing && d.pos < since + 0.1],
      ['hold', ['restart', ''], 'DECK 1: back to the start', (d) => d.playing],
      ['none', ['cue', ''], 'DECK 1: cue', (d) => !d.playing],
    ];
    for (const [how, [act, extra], text, check] of rows) {
      if (how === 'tap') {
        await page.click(deckSel('deck1', 'shift'));
        assert.strictEqual(await status(), 'SHIFT on (DECK 1) — hot cue: delete · CUE: back to start · SYNC: sync off');
        await frames();
        assert.strictEqual(await shifted(), true, 'the shifted deck is marked');
      }
      if (how === 'key') await page.keyboard.down('Shift');
      if (how === 'hold') await page.dispatchEvent(deckSel('deck1', 'shift'), 'pointerdown', { bubbles: true });
      const clicked = Date.now();
      await page.click(deckSel('deck1', act, extra));
      if (how === 'key') await page.keyboard.up('Shift');
      assert.strictEqual(await status(), text, `${how} + ${act}${extra}`);
      const d = await deck('deck1');
      const since = (Date.now() - clicked) / 1000;
      assert.ok(check(d, since), `${how} + ${act}${extra}: ${JSON.stringify(d)}, ${since} s after the click`);
      if (how === 'hold') {
        assert.strictEqual(await shifted(), true, 'a held SHIFT stays on');
        await page.evaluate(() => window.dispatchEvent(new PointerEvent('pointerup')));
      }
      await frames();
      assert.strictEqual(await shifted(), false, `${how}: SHIFT is off after its button`);
    }
    await page.click(deckSel('deck1', 'toggle-play'));
  });

  await t.test('crossfader and a channel fader', async () => {
    await page.locator('[data-el="crossfader"]').fill('0');
    await page.locator('[data-el="channel"][data-deck="deck2"] [data-el="ch-vol"]').fill('0.3');
    await frames();
    const mix = await page.evaluate(() => ({
      xf: window.__vantzStudio.engine.crossfader,
      centred: document.querySelector('[data-el="crossfader-centre"]').classList.contains('is-centre'),
      readout: document.querySelector('[data-el="channel"][data-deck="deck2"] [data-el="ch-vol-readout"]').textContent,
      volume: window.__vantzStudio.engine.deck('deck2').volume,
      // Channel B's share of the master after the crossfader.
      bGain: window.__vantzStudio.engine.deck('deck2').xfNode.gain.value,
    }));
    assert.deepStrictEqual({ ...mix, bGain: mix.bGain < 1e-3 }, { xf: 0, centred: false, readout: '30%', volume: 0.3, bGain: true });
    await page.locator('[data-el="crossfader"]').fill('0.52');
    await frames();
    assert.strictEqual(await page.evaluate(() => document.querySelector('[data-el="crossfader-centre"]').classList.contains('is-centre')), true);
    await page.selectOption('[data-el="channel"][data-deck="deck1"] [data-el="xf-assign"]', 'bypass');
    await frames();
    assert.strictEqual(await page.textContent('[data-el="channel"][data-deck="deck1"] [data-el="ch-side"]'), 'THRU');
  });

  await t.test('master level, phones and talkback say what they do', async () => {
    // The docked mixer shows phones and talkback once expanded.
    if ((await page.textContent('[data-el="mixer-expand"]')) === 'Expand') await page.click('[data-el="mixer-expand"]');
    await page.locator('[data-el="master-level"]').fill('1');
    await frames();
    assert.strictEqual(await page.textContent('[data-el="master-db"]'), 'Master +3.5 dB');
    assert.strictEqual(await page.isVisible('[data-el="master-boost"]'), true);
    await page.dblclick('[data-el="master-knob"]');
    await frames();
    assert.strictEqual(await page.textContent('[data-el="master-db"]'), 'Master 0.0 dB');
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.engine.masterVolume), 1);
    // A drag up 45 px of the 180 px travel: a quarter of the range above 0 dB,
    // with the slider keeping the focus for the arrow keys.
    const knob = await page.locator('[data-el="master-knob"]').boundingBox();
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
    await page.mouse.down();
    await page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2 - 45, { steps: 5 });
    await page.mouse.up();
    await frames();
    assert.strictEqual(await page.textContent('[data-el="master-db"]'), 'Master +1.8 dB');
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-el')), 'master-level');
    await page.dblclick('[data-el="master-knob"]');
    const rows = [
      ['[data-act="hp-toggle"]', 'Phones section open'],
      ['[data-act="hp-mode-split"]', 'Split Cue on — cued decks in the LEFT ear, master mix in the RIGHT'],
      ['[data-el="channel"][data-deck="deck2"] [data-act="hp-cue"]', 'Headphone cue on — DECK 2'],
      ['[data-act="hp-mode-off"]', 'Headphone monitoring off'],
      ['[data-act="tb-auto"]', 'Enable Talkback mic first, then turn on Auto'],
      ['[data-act="tb-ptt"]', 'Enable Talkback mic first'],
    ];
    const chips = [];
    for (const [sel, text] of rows) {
      await page.click(sel);
      assert.strictEqual(await status(), text, sel);
      await frames();
      chips.push(await page.textContent('[data-el="hp-chip"]'));
    }
    assert.deepStrictEqual(chips, ['Off', 'Split', 'Split · Cueing', 'Off', 'Off', 'Off']);
    assert.strictEqual(await page.evaluate(() => [localStorage.getItem('vantz.hpOpen'), localStorage.getItem('vantz.hpMode')].join()), '1,off');
    assert.strictEqual(await page.textContent('[data-el="tb-chip"]'), 'Off');
    // Headphone Out: the output list with the system default first, chosen and remembered.
    await page.click('[data-act="hp-mode-device"]');
    await page.waitForFunction(() => /^Headphone cue →|^Headphone Out|^Couldn/.test(window.__vantzStudio.statusMsg));
    assert.strictEqual(await status(), 'Headphone cue → System default output — press 🎧 on a channel to preview it');
    await frames();
    assert.strictEqual(await page.isVisible('[data-el="hp-device-row"]'), true);
    assert.strictEqual(await page.textContent('[data-el="hp-device"] option'), 'System default output');
    assert.strictEqual(await page.evaluate(() => [localStorage.getItem('vantz.hpMode'), localStorage.getItem('vantz.hpDevice')].join()), 'device,default');
    await page.click('[data-act="hp-mode-off"]');
    const diag = await page.evaluate(() => {
      localStorage.setItem('vantz.debugMeters', '1');
      const studio = window.__vantzStudio;
      studio.mount(2, { skipRestore: true });
      const d = window.__vantzMeterDiagnostics();
      return { painting: d.painting, loop: d.frameLoop, current: d.generation === studio._mountGen, targets: d.targets, decks: Object.keys(d.engine.decks).length };
    });
    // Four channel strips (those of hidden decks idle) and the two master meters.
    assert.deepStrictEqual(diag, { painting: true, loop: true, current: true, targets: 6, decks: 4 });
  });

  await t.test('deck effect buttons, and every effect changes a test signal through a deck', async () => {
    await page.click(deckSel('deck1', 'deck-fx-toggle', '[data-fx="echo"]'));
    assert.strictEqual(await status(), 'DECK 1 → Echo');
    assert.strictEqual((await deck('deck1')).effect, 'echo');
    await page.click(deckSel('deck1', 'deck-fx-toggle', '[data-fx="echo"]'));
    assert.strictEqual(await status(), 'DECK 1 effect off');
    // The effects panel is the Effects workspace's.
    await page.click('[data-el="nav-effects"]');
    // The first effect moves nothing under the pointer.
    const place = () => page.evaluate(() => [...document.querySelectorAll('[data-el="fx-list"] .fx-card, [data-el="fx-list"] .fx-chip')]
      .map((el) => { const r = el.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; }));
    await frames();
    const before = await place();
    await page.click('[data-el="fx-list"] [data-act="fx-set"][data-deck="deck2"][data-fx="reverb"]');
    assert.strictEqual(await status(), 'DECK 2 → Reverb');
    await frames();
    assert.deepStrictEqual(await place(), before);
    assert.match(await page.textContent('[data-el="fx-list"] .fx-chip[data-deck="deck2"]'), /DECK 2 Reverb/);
    await page.click('[data-el="fx-list"] [data-act="fx-clear"][data-deck="deck2"]');
    assert.strictEqual((await deck('deck2')).effect, null);
    await page.click('[data-el="effects-page"] [data-act="panel-close"]');

    // Offline: a tone burst through deck 1's strip with each effect at full wet.
    const rows = await page.evaluate(async () => {
      const RATE = 22050;
      const render = async (effect) => {
        const ctx = new OfflineAudioContext(2, RATE, RATE);
        const e = new VantzWebAudioEngine();
        e._buildGraph(ctx);
        e._applyHeadphoneRouting();
        e.setDeckCount(2);
        const d = e.deck('deck1');
        d.setCrossfaderAssign('bypass');
        d.volume = 1;
        d.applyGains();
        if (effect) d.setEffect(effect, 1);
        const buf = ctx.createBuffer(1, RATE * 0.6, RATE);
        const x = buf.getChannelData(0);
        for (let i = 0; i < x.length; i++) x[i] = 0.3 * Math.sin(2 * Math.PI * 5000 * i / RATE) * (i < RATE * 0.1 ? 1 : 0.5);
        const src = ctx.createBufferSource(); src.buffer = buf; src.connect(d.autoFaderNode); src.start();
        return (await ctx.startRendering()).getChannelData(0);
      };
      const dry = await render(null);
      const out = [];
      for (const key of window.VantzFx.ORDER) {
        const wet = await render(key);
        let diff = 0; let ref = 0;
        for (let i = 0; i < dry.length; i++) { diff += (wet[i] - dry[i]) ** 2; ref += dry[i] ** 2; }
        out.push([key, Math.sqrt(diff / ref)]);
      }
      return out;
    });
    assert.strictEqual(rows.length, 9);
    for (const [key, change] of rows) assert.ok(change > 0.2, `${key} changed the signal by ${change}`);
  });

  await t.test('loading rules: missing song, hidden deck, unreachable file, the song menu drops a remembered song', async () => {
    const rows = await page.evaluate(async () => {
      const studio = window.__vantzStudio;
      const out = [];
      const attempt = async (track, deckId, prep) => {
        if (prep) prep();
        const ok = await studio.loadTrackToDeck(track, deckId);
        out.push([ok, studio.statusMsg, track && track.availability ? track.availability : null]);
      };
      await attempt(null, 'deck1');
      await attempt({ name: 'x.wav' }, 'deck3');
      await attempt({ id: 'd_gone', name: 'gone.mp3' }, 'deck1');
      await attempt({ id: 'd_gone2', name: 'gone2.mp3' }, 'deck1', () => { Object.assign(studio.libraryStatus, { hasSavedFolder: true, permission: 'prompt' }); });
      Object.assign(studio.libraryStatus, { hasSavedFolder: false, permission: 'none' });
      return out;
    });
    assert.deepStrictEqual(rows, [
      [false, 'Track not found in library', null],
      [false, 'Deck deck3 is not available', null],
      [false, 'Could not open file — use Connect Music Folder or Reconnect Files to reselect this track', 'needs-reconnect'],
      [false, 'Could not open file — click Reconnect Music Folder, then try again', 'needs-reconnect'],
    ]);
    assert.strictEqual(await page.textContent('[data-deck="deck1"] [data-el="title"]'), 'click-120bpm', 'deck 1 kept its song');

    const menu = '[data-el="deck"][data-deck="deck2"] [data-el="song-menu"]';
    const options = () => page.$$eval(menu + ' option', (o) => o.map((x) => x.textContent));
    await frames();
    assert.deepStrictEqual(await options(), ['Choose song…', 'click-120bpm.wav', 'tone-330.wav'], 'the songs loaded so far, by name');
    await page.evaluate((bytes) => {
      const studio = window.__vantzStudio;
      const file = new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], 'quick.wav');
      const song = { id: 'q1', name: 'quick.wav', file, source: 'session-import', availability: 'ready' };
      studio.libraryTracks.push(song);
      studio.prepareTracks = [song];
      studio._pendingDeckRestore = { deck2: { trackId: 'remembered' } };
      studio.engine.emit();
    }, sineWav({ seconds: 2, hz: 550 }).toString('base64'));
    await frames();
    assert.deepStrictEqual(await options(), ['Choose song…', 'quick.wav', 'click-120bpm.wav', 'tone-330.wav'], 'the pin first');
    await page.selectOption(menu, 'q1');
    await page.waitForFunction(() => /^Loaded /.test(window.__vantzStudio.statusMsg));
    assert.deepStrictEqual(await page.evaluate(() => [window.__vantzStudio.statusMsg, window.__vantzStudio.deckTrackIds.deck2,
      'deck2' in window.__vantzStudio._pendingDeckRestore]), ['Loaded quick.wav on DECK 2', 'q1', false]);
  });

  assert.deepStrictEqual(errors, []);
});
