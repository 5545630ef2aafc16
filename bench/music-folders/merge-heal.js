#!/usr/bin/env node
// Joining a folder scan into the studio's library, timed in Node: the merge
// of the scanned songs (in place, order kept, the scanned folder's lost songs
// marked missing) and the healing of other rows of the same songs, for 2,000
// songs into a library of 2,000 and 20,000 into 20,000. Both passes are
// linear, so the second takes about ten times the first. The small library
// fits in the processor's caches and the large one does not, which alone
// lifts that ratio well above ten on some machines: 200,000 into 200,000 is
// timed too, so the ratio of the two sizes beyond the caches shows the
// scaling itself. The two sizes of each ratio take turns in rounds (ten
// merges of the smaller against one of the larger, the first of them
// alternating), and each ratio is printed as the min, median and max of the
// rounds'.
// `node bench/music-folders/merge-heal.js` (not part of ./test)
'use strict';
const fs = require('node:fs');
const path = require('node:path');

// In this context, not a vm one: a vm context's globals are slow to reach.
const page = {};
new Function('window', fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'online', 'js', 'music-folders.js'), 'utf8'))(page);
const M = page.VantzMusicFolders;

// A library of n songs: half from the folder (a tenth of them gone from the
// disk), half picked by hand without a file; and the scan that finds the
// folder's songs again, plus new ones whose names heal the hand-picked rows.
function fixture(n) {
  const library = [];
  for (let i = 0; i < n; i++) {
    if (i % 2) library.push({ id: 'h' + i, name: 'Song ' + i, fileName: 'Song ' + i + '.mp3', size: 1000 + i, source: 'file-handle', availability: 'needs-reconnect' });
    else library.push({ id: 'f' + i, name: 'Song ' + i, fileName: 'Song ' + i + '.mp3', size: 1000 + i, source: 'directory', directoryHandleId: 'music-root', relativePath: 'a/Song ' + i + '.mp3' });
  }
  const scan = [];
  for (let i = 0; i < n; i++) {
    const id = i % 2 ? 'n' + i : i % 20 === 0 ? null : 'f' + i;
    if (!id) continue;
    scan.push({ id, name: 'Song ' + i, fileName: 'Song ' + i + '.mp3', size: 1000 + i, source: 'directory', directoryHandleId: 'music-root',
      relativePath: 'b/Song ' + i + '.mp3', availability: 'ready', file: { i } });
  }
  return { library, scan };
}

// Milliseconds of one merge and heal of n songs into n.
function once(n) {
  const { library, scan } = fixture(n);
  const t0 = process.hrtime.bigint();
  M.mergeScannedTracks(library, scan, { merging: true });
  M.healFromScan(library, scan);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

function spread(values) {
  const v = [...values].sort((a, b) => a - b);
  return { min: v[0], median: v[v.length >> 1], max: v[v.length - 1] };
}

// Rounds in which ten merges of n take turns with one of 10 n: per round the
// time of one merge of each size, and the larger's against the smaller's.
function rounds(n, count) {
  const small = [], large = [], ratio = [];
  for (let k = 0; k < count; k++) {
    const timeSmall = () => { let ms = 0; for (let i = 0; i < 10; i++) ms += once(n); return ms / 10; };
    let s, l;
    if (k % 2) { l = once(10 * n); s = timeSmall(); } else { s = timeSmall(); l = once(10 * n); }
    small.push(s);
    large.push(l);
    ratio.push(l / s);
  }
  return { small: spread(small), large: spread(large), ratio: spread(ratio) };
}

const fmt = (s, digits) => `${s.min.toFixed(digits)} / ${s.median.toFixed(digits)} / ${s.max.toFixed(digits)}`;

// Warmed up on every size first, so all are timed compiled.
rounds(2000, 2);
rounds(20000, 1);
const near = rounds(2000, 9);
console.log(`merge and heal (min / median / max of the rounds): 2,000 into 2,000 in ${fmt(near.small, 2)} ms; ` +
  `20,000 into 20,000 in ${fmt(near.large, 2)} ms; ratio ${fmt(near.ratio, 1)} (linear: about 10)`);
const far = rounds(20000, 3);
console.log(`beyond the caches: 200,000 into 200,000 in ${fmt(far.large, 0)} ms; ratio to 20,000 ${fmt(far.ratio, 1)} ` +
  '(linear: about 10)');
