'use strict';
// test-group: alone
// The main window's close box in the real program while a deck plays: the
// first close puts the "quit?" question, a GTK dialog modal to the window;
// a second close within 10 s, while the question still shows, ends the
// program without an answer.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, loadPageSong, unavailable, signInToStudio } = require('./support/webkit-program');
const { until } = require('./support/until');
const { buildDir } = require('./support/served-program');

const closeTool = path.join(buildDir(), 'tools', 'x-close-request', 'x-close-request');

test('a second close while the quit question shows ends the program', { skip: unavailable() || (!fs.existsSync(closeTool) && 'x-close-request is not built'), timeout: 240000 }, async (t) => {
  const program = await startWebKitProgram();
  t.after(() => program.stop());
  const d = program.driver;
  await signInToStudio(program);
  const played = await d.run(loadPageSong, 'deck1', 'Page Tone', { seconds: 180, tone: 550, play: true });
  assert.ok(played.ok, JSON.stringify(played));
  await d.waitFor('deck 1 playing', () => VantzDesktopBridge.playbackSnapshot().decksPlaying === 1, 30000);

  const main = await program.findWindow('Vantz Tolve DJ', 10000);
  assert.ok(main, 'no main window; windows: ' + JSON.stringify(program.windowNames()));
  const closeBox = () => execFileSync(closeTool, [main], { env: { ...process.env, DISPLAY: program.display }, timeout: 20000 });
  closeBox();
  const question = await program.findWindow('Vantz Tolve DJ', 30000, [main]);
  assert.ok(question, 'no question; windows: ' + JSON.stringify(program.windowNames()));
  assert.ok(program.running(), 'the first close asks before it quits');
  closeBox();
  await until('the program ended', () => !program.running(), 30000)
    .catch((e) => { throw new Error(e.message + '; windows: ' + JSON.stringify(program.windowNames()) + '\n' + program.stderr()); });
});
