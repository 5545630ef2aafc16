#!/usr/bin/env node
'use strict';
// Scores the analyzer of a checkout on the realistic set, as the page runs
// it (the beat detector's guess replayed) and alone: per song and in all.
// Usage: node tools/song-render/score.js [web root, default this checkout's]
const path = require('node:path');
const fs = require('node:fs');
const vm = require('node:vm');
const { songs, decodedSong, score } = require('../../web/tests/support/song-set');

const root = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'web'));
const ctx = { console, Math, Date };
ctx.window = ctx; ctx.globalThis = ctx;
vm.createContext(ctx);
for (const f of ['online/js/core/contracts/bpm.js', 'online/js/bpm/bpm-analyzer.js']) vm.runInContext(fs.readFileSync(path.join(root, f), 'utf8'), ctx);

(async () => {
  const totals = { page: { tempo: 0, f: 0, first: 0 }, alone: { tempo: 0, f: 0, first: 0 } };
  const set = songs();
  for (const song of set) {
    const buf = decodedSong(song.file);
    const line = [song.id.padEnd(20), String(song.bpm).padStart(6)];
    for (const [how, guess] of [['page', song.guess || null], ['alone', null]]) {
      const r = await ctx.VantzBpm.analyzeBufferBpm(buf, null, { guess });
      const s = score(song, r);
      totals[how].tempo += s.tempo; totals[how].f += s.f; totals[how].first += s.first;
      line.push(`${how} ${r ? r.bpm.toFixed(2).padStart(7) : '   null'} F ${s.f.toFixed(2)} ${s.first ? 'first' : '-----'} c ${r ? r.confidence.toFixed(2) : '-'}`);
    }
    line.push(song.guess ? `guess ${song.guess.ok ? Number(song.guess.bpm).toFixed(1) : 'failed'}` : '');
    console.log(line.join('  '));
  }
  for (const [how, t] of Object.entries(totals)) {
    console.log(`${how}: Accuracy 1 ${t.tempo}/${set.length} (${Math.round(100 * t.tempo / set.length)} %), beat F ${(t.f / set.length).toFixed(2)}, first beat ${t.first}/${set.length}`);
  }
})();
