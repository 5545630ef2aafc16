'use strict';
// The two playing songs of the page-decks benchmarks: two songs of the set,
// each looped to about four minutes as an MP3, and the page function that
// loads them on decks 1 and 2 and plays them, in a page or in the real window.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const SONGS_DIR = path.resolve(__dirname, '..', '..', 'web', 'tests', 'fixtures', 'songs');
const SONGS = [['house-124.mp3', 'House 124'], ['techno-132.m4a', 'Techno 132']];

// Two songs of the set, each looped to about four minutes as an MP3.
function longSongs() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-two-decks-'));
  return SONGS.map(([file, name]) => {
    const out = path.join(dir, name.replace(/\W+/g, '-') + '.mp3');
    execFileSync('ffmpeg', ['-v', 'error', '-stream_loop', '7', '-i', path.join(SONGS_DIR, file), '-t', '240',
      '-c:a', 'libmp3lame', '-b:a', '192k', out]);
    return { name, base64: fs.readFileSync(out).toString('base64') };
  });
}

// Run in the page: the two songs on decks 1 and 2 as chosen files, played
// once each deck knows its tempo (the analysis is load work, not play work).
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

// The real window signed in with `songs` playing on decks 1 and 2, settled
// for two seconds; answers the screen's skin. The caller stops the program.
async function playInWindow(program, songs) {
  const { signInToStudio } = require('../../web/tests/support/webkit-program');
  await signInToStudio(program);
  const d = program.driver;
  const skin = await d.run(() => document.documentElement.getAttribute('data-skin'));
  if (!(await d.run(loadAndPlay, songs))) throw new Error('the decks do not play');
  await new Promise((r) => setTimeout(r, 2000));
  return skin;
}

module.exports = { longSongs, loadAndPlay, playInWindow };
