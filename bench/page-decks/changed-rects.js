#!/usr/bin/env node
// How many rectangles the page's own changes leave to repaint at each frame
// in the real window while two web decks play, an estimate from the page.
//
// Where the web view draws without layers (WebKitGTK on software OpenGL),
// WebKit gathers what changed in a frame into a region of y bands, each cut
// into x spans, and repaints every span, unless there are more than ten of
// them, when it repaints the one box around them all (most of the window when
// both decks and the mixer change). The script watches the page's changes for
// 300 frames (each changed element's box, clipped by the boxes that clip it,
// before and after; a canvas drawn again is its whole box), cuts them into
// bands as WebKit does and prints how many rectangles the frames came to,
// the share of frames past ten and the pixels that makes a frame. It counts
// what the page touched, not what WebKit painted: a figure to compare page
// changes by, next to the frames and CPU of two-playing-decks.js.
//
// Run, in a network namespace of your own:
//   VT_BUILD=$PWD/build/test node bench/page-decks/changed-rects.js [--without-mixer]
// --without-mixer leaves out what changes inside the skins' mixer column (its
// meters and read-outs), to see what the decks alone come to. Not part of
// ./test.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, signInToStudio } = require('../../web/tests/support/webkit-program');
const { loadText } = require('../../web/tests/support/load');

const SONGS_DIR = path.resolve(__dirname, '..', '..', 'web', 'tests', 'fixtures', 'songs');
const SONGS = [['house-124.mp3', 'House 124'], ['techno-132.m4a', 'Techno 132']];
const FRAMES = 300;
const WITHOUT_MIXER = process.argv.includes('--without-mixer');

// Two songs of the set, each looped to about four minutes as an MP3.
function longSongs() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-changed-rects-'));
  return SONGS.map(([file, name]) => {
    const out = path.join(dir, name.replace(/\W+/g, '-') + '.mp3');
    execFileSync('ffmpeg', ['-v', 'error', '-stream_loop', '7', '-i', path.join(SONGS_DIR, file), '-t', '240',
      '-c:a', 'libmp3lame', '-b:a', '192k', out]);
    return { name, base64: fs.readFileSync(out).toString('base64') };
  });
}

// Run in the page: the two songs on decks 1 and 2, played once each deck
// knows its tempo.
async function loadAndPlay(songs) {
  const s = window.__vantzStudio;
  for (let i = 0; i < songs.length; i++) {
    const bytes = Uint8Array.from(atob(songs[i].base64), (c) => c.charCodeAt(0));
    const file = new File([bytes], songs[i].name + '.mp3', { type: 'audio/mpeg' });
    if (!(await s.loadChosenFile(file, 'deck' + (i + 1)))) throw new Error('deck ' + (i + 1) + ' did not load: ' + s.statusMsg);
  }
  const deadline = Date.now() + 120000;
  while (!['deck1', 'deck2'].every((d) => s.engine.deck(d).bpm > 0)) {
    if (Date.now() > deadline) throw new Error('no tempo on the decks');
    await new Promise((r) => setTimeout(r, 100));
  }
  for (const d of ['deck1', 'deck2']) if (!s.engine.deck(d).playing) s.engine.deck(d).play();
  return ['deck1', 'deck2'].every((d) => s.engine.deck(d).playing);
}

// Run in the page: the rectangles of each of `frames` frames.
function watch(frames, withoutMixer) {
  return new Promise((resolve) => {
    const box = (e) => {
      const b = e.getBoundingClientRect();
      let r = { l: b.left, t: b.top, r: b.right, b: b.bottom };
      for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflow === 'visible' && !/paint|strict|content/.test(cs.contain)) continue;
        const c = a.getBoundingClientRect();
        r = { l: Math.max(r.l, c.left), t: Math.max(r.t, c.top), r: Math.min(r.r, c.right), b: Math.min(r.b, c.bottom) };
      }
      return r.r > r.l && r.b > r.t ? { l: Math.floor(r.l), t: Math.floor(r.t), r: Math.ceil(r.r), b: Math.ceil(r.b) } : null;
    };
    // Bands between every top and bottom edge, each with its spans merged
    // where they touch; a band like the one above it joins it.
    const pieces = (rects) => {
      const ys = [...new Set(rects.flatMap((r) => [r.t, r.b]))].sort((a, b) => a - b);
      let count = 0;
      let above = null;
      for (let i = 0; i + 1 < ys.length; i++) {
        const spans = [];
        for (const [l, r] of rects.filter((q) => q.t <= ys[i] && q.b >= ys[i + 1]).map((q) => [q.l, q.r]).sort((a, b) => a[0] - b[0])) {
          const last = spans[spans.length - 1];
          if (last && l <= last[1]) last[1] = Math.max(last[1], r); else spans.push([l, r]);
        }
        const key = JSON.stringify(spans);
        if (key !== above) count += spans.length;
        above = key;
      }
      return count;
    };
    let changed = new Set();
    const note = (n) => { const e = n.nodeType === 1 ? n : n.parentElement; if (e) changed.add(e); };
    const observer = new MutationObserver((records) => { for (const r of records) note(r.target); });
    observer.observe(document.documentElement, { subtree: true, attributes: true, characterData: true, childList: true });
    const proto = CanvasRenderingContext2D.prototype;
    const clearRect = proto.clearRect;
    proto.clearRect = function (...args) { changed.add(this.canvas); return clearRect.apply(this, args); };
    const before = new Map();
    const counts = [];
    let pixels = 0;
    let n = 0;
    const frame = () => {
      for (const r of observer.takeRecords()) note(r.target);
      const rects = [];
      for (const e of changed) {
        if (!e.isConnected || !e.getClientRects().length) continue;
        if (withoutMixer && e.closest('[data-el="mixer-column"]')) continue;
        const now = box(e);
        for (const r of [now, before.get(e)]) if (r) rects.push(r);
        if (now) before.set(e, now);
      }
      changed = new Set();
      if (n++ > 0 && rects.length) {
        const c = pieces(rects);
        counts.push(c);
        if (c > 10) {
          pixels += (Math.max(...rects.map((r) => r.r)) - Math.min(...rects.map((r) => r.l))) * (Math.max(...rects.map((r) => r.b)) - Math.min(...rects.map((r) => r.t)));
        } else pixels += rects.reduce((s, r) => s + (r.r - r.l) * (r.b - r.t), 0);
      } else if (n > 1) counts.push(0);
      if (n <= frames) { requestAnimationFrame(frame); return; }
      observer.disconnect();
      proto.clearRect = clearRect;
      resolve({ counts, pixels });
    };
    requestAnimationFrame(frame);
  });
}

(async () => {
  const songs = longSongs();
  const program = await startWebKitProgram();
  try {
    await signInToStudio(program);
    const d = program.driver;
    const skin = await d.run(() => document.documentElement.getAttribute('data-skin'));
    if (!(await d.run(loadAndPlay, songs))) throw new Error('the decks do not play');
    await new Promise((r) => setTimeout(r, 2000));
    const { counts, pixels } = await d.run(watch, FRAMES, WITHOUT_MIXER);
    const sorted = [...counts].sort((a, b) => a - b);
    const over = counts.filter((c) => c > 10).length;
    console.log(`Real window (${skin}), two playing decks${WITHOUT_MIXER ? ', the mixer column left out' : ''}, ${counts.length} frames: `
      + `rectangles a frame ${sorted[0]}-${sorted[sorted.length - 1]} (median ${sorted[sorted.length >> 1]}), past ten in ${(over / counts.length * 100).toFixed(0)} % of frames, `
      + `${(pixels / counts.length / 1000).toFixed(0)} k pixels a frame to repaint; ${loadText()}`);
  } finally {
    await program.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
