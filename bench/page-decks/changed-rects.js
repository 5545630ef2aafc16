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
const { startWebKitProgram } = require('../../web/tests/support/webkit-program');
const { loadText } = require('../../web/tests/support/load');
const { longSongs, playInWindow } = require('./two-songs');

const FRAMES = 300;
const WITHOUT_MIXER = process.argv.includes('--without-mixer');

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
    const skin = await playInWindow(program, songs);
    const d = program.driver;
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
