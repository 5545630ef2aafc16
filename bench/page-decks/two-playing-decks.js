#!/usr/bin/env node
// The page's own work while two web decks play four-minute MP3s, per second:
//
// - in Debian's Chromium over the loopback stub at 1440x900, for the shipped
//   default skin (Library Console), Classic, Neon Nights and the default
//   desktop screen (a skin outside the families): script, style, layout and
//   paint (the main thread's recording of it, and the raster threads'),
//   from the browser's timeline, and the animation frames the page ran;
// - in the real program's GTK window under Xvfb (WebKitGTK, drawn in
//   software there), in the shipped default skin: the web process's CPU
//   time as a share of one core, from /proc, and the frames the page ran.
//
// Each figure comes with the load average it was taken at. The songs are two
// of the realistic set's, looped by FFmpeg to four minutes.
//
// Run: node bench/page-decks/two-playing-decks.js [chromium|window]
// (the window needs VT_BUILD and a network namespace of its own; with
// VT_BENCH_STRESS=1 `stress-ng --cpu $(nproc)` keeps every core busy while
// the window is measured; VT_BENCH_WINDOW_ENV="NAME=value ..." joins the
// program's environment, to compare the web view's ways of drawing; not part
// of ./test)
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const { spawn, execFileSync } = require('node:child_process');
const { studioPage } = require('../../web/tests/support/studio-stub');
const { PLAIN_SKIN } = require('../../web/tests/support/plain-skin');
const { loadText } = require('../../web/tests/support/load');
const { longSongs, loadAndPlay, playInWindow } = require('./two-songs');

const SKINS = ['vantz-library-console', 'vantz-classic', 'vantz-neon-nights', PLAIN_SKIN];
const CHROMIUM_SECONDS = 10;
const WINDOW_SECONDS = 20;
const TICKS_PER_S = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// Run in the page: starts counting animation frames.
function countFrames() {
  window.__benchFrames = 0;
  const tick = () => { window.__benchFrames++; if (window.__benchFrames >= 0) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
}
function stopFrames() { const n = window.__benchFrames; window.__benchFrames = -1e9; return n; }

const ms = (v) => v.toFixed(1).padStart(6);

// ---- Chromium -----------------------------------------------------------------

// The renderer's main-thread paint and the raster threads' work, in ms, from
// the trace's complete events.
function paintOf(events) {
  let paint = 0;
  let raster = 0;
  for (const e of events) {
    if (e.ph !== 'X' || !e.dur) continue;
    if (e.name === 'Paint') paint += e.dur / 1000;
    else if (e.name === 'RasterTask') raster += e.dur / 1000;
  }
  return { paint, raster };
}

async function chromiumCosts(songs) {
  const { page, close } = await studioPage({ plain: true });
  try {
    await page.evaluate(loadAndPlay, songs);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    console.log(`Chromium, two playing decks, per second of playing (${CHROMIUM_SECONDS} s each):`);
    for (const skin of SKINS) {
      await page.evaluate((id) => window.__vantzStudio.setSkin(id), skin);
      await page.waitForFunction((id) => document.documentElement.getAttribute('data-skin') === id
        && ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).playing), skin, { timeout: 20000 });
      const screen = await page.evaluate(() => document.querySelector('[data-el="app-shell"]').getAttribute('data-screen'));
      await page.waitForTimeout(1000);
      const events = [];
      cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
      const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
      await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
      const before = await metrics();
      await page.evaluate(countFrames);
      const t0 = Date.now();
      await page.waitForTimeout(CHROMIUM_SECONDS * 1000);
      const frames = await page.evaluate(stopFrames);
      const secs = (Date.now() - t0) / 1000;
      const after = await metrics();
      await cdp.send('Tracing.end');
      await done;
      cdp.removeAllListeners('Tracing.dataCollected');
      const per = (k) => (after[k] - before[k]) * 1000 / secs;
      const { paint, raster } = paintOf(events);
      console.log(`  ${(skin + ' (' + screen + ')').padEnd(40)} script ${ms(per('ScriptDuration'))} ms, style ${ms(per('RecalcStyleDuration'))} ms, `
        + `layout ${ms(per('LayoutDuration'))} ms (${(per('LayoutCount') / 1000).toFixed(0)} layouts), paint ${ms(paint / secs)} ms, raster ${ms(raster / secs)} ms, `
        + `main thread busy ${ms(per('TaskDuration'))} ms = ${(per('TaskDuration') * secs / frames).toFixed(2)} ms a frame, ${(frames / secs).toFixed(1)} frames; ${loadText()}`);
    }
  } finally {
    await close();
  }
}

// ---- the real window ------------------------------------------------------------

function cpuTicks(stat) {
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

// The CPU ticks of the processes' threads, summed by thread name.
function threadTicks(pids) {
  const out = new Map();
  for (const pid of pids) {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        out.set(name, (out.get(name) || 0) + cpuTicks(stat));
      } catch (_) { /* a thread that ended meanwhile */ }
    }
  }
  return out;
}

async function windowCost(songs) {
  const { startWebKitProgram } = require('../../web/tests/support/webkit-program');
  const stress = process.env.VT_BENCH_STRESS === '1'
    ? spawn('stress-ng', ['--cpu', String(os.availableParallelism ? os.availableParallelism() : os.cpus().length), '--quiet'], { stdio: 'ignore' }) : null;
  const extra = Object.fromEntries((process.env.VT_BENCH_WINDOW_ENV || '').split(/\s+/).filter(Boolean).map((kv) => kv.split('=')));
  const program = await startWebKitProgram({ env: extra });
  try {
    const skin = await playInWindow(program, songs);
    const d = program.driver;
    const web = program.webProcesses();
    if (!web.length) throw new Error('no web process');
    const ticks = () => web.reduce((sum, pid) => sum + cpuTicks(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')), 0);
    await d.run(countFrames);
    const t0 = Date.now();
    const c0 = ticks();
    const th0 = threadTicks(web);
    await new Promise((r) => setTimeout(r, WINDOW_SECONDS * 1000));
    const c1 = ticks();
    const th1 = threadTicks(web);
    const secs = (Date.now() - t0) / 1000;
    const frames = await d.run(stopFrames);
    const playing = await d.run(() => ['deck1', 'deck2'].every((id) => window.__vantzStudio.engine.deck(id).playing));
    console.log(`Real window (WebKitGTK under Xvfb, ${skin}), two ${playing ? 'playing' : 'STOPPED'} decks over ${WINDOW_SECONDS} s${stress ? ', every core busy' : ''}: `
      + `web process ${((c1 - c0) / TICKS_PER_S / secs * 100).toFixed(0)} % of a core = ${((c1 - c0) / TICKS_PER_S * 1000 / frames).toFixed(1)} ms of CPU a frame, `
      + `${(frames / secs).toFixed(1)} frames per second; ${loadText()}`);
    const share = [...th1].map(([name, t]) => [name, (t - (th0.get(name) || 0)) / TICKS_PER_S / secs * 100]).filter(([, v]) => v >= 1).sort((a, b) => b[1] - a[1]);
    console.log('  by thread: ' + share.map(([name, v]) => `${name} ${v.toFixed(0)} %`).join(', '));
  } finally {
    await program.stop();
    if (stress) stress.kill('SIGTERM');
  }
}

(async () => {
  const which = process.argv[2] || 'all';
  const songs = longSongs();
  if (which === 'all' || which === 'chromium') await chromiumCosts(songs);
  if (which === 'all' || which === 'window') await windowCost(songs);
})().catch((e) => { console.error(e); process.exit(1); });
