#!/usr/bin/env node
// Joining a folder scan into the studio's library, timed in Node: the merge
// of the scanned songs (in place, order kept, the scanned folder's lost songs
// marked missing) and the healing of other rows of the same songs, for 2,000
// songs into a library of 2,000 and 20,000 into 20,000. Both passes are
// linear, so the second takes about ten times the first. The small library
// fits in the processor's caches and the large one does not, which alone
// lifts that ratio well above ten on some machines: 200,000 into 200,000 is
// timed too, so the ratio of the two sizes beyond the caches shows the
// scaling itself.
// `node bench/music-folders/merge-heal.js` (not part of ./test; run it on a quiet machine)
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

function time(n, rounds) {
  let best = Infinity;
  for (let k = 0; k < rounds; k++) {
    const { library, scan } = fixture(n);
    const t0 = process.hrtime.bigint();
    M.mergeScannedTracks(library, scan, { merging: true });
    M.healFromScan(library, scan);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return best;
}

// Warmed up on both sizes first, so both are timed compiled; the best round counts.
time(2000, 10);
time(20000, 3);
const small = time(2000, 20);
const large = time(20000, 8);
console.log(`merge and heal: 2,000 into 2,000 in ${small.toFixed(2)} ms; 20,000 into 20,000 in ${large.toFixed(2)} ms; ratio ${(large / small).toFixed(1)} (linear: about 10)`);
const huge = time(200000, 3);
console.log(`beyond the caches: 200,000 into 200,000 in ${huge.toFixed(0)} ms; ratio to 20,000 ${(huge / large).toFixed(1)} (linear: about 10)`);
