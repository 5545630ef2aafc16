#!/usr/bin/env node
// Start-up of the real program in its GTK window under Xvfb: how long the
// studio page takes from its navigation to the window showing it and to its
// first styled paint (the page's own marks "vantz:window-visible" and
// "vantz:first-styled-paint"), then to the mounted studio, over a few
// starts of the page after a sign-in; with ffmpeg, a screenshot every 100 ms
// of one start goes to a folder to look through.
// `VT_BUILD=build/test node bench/startup/startup.js [runs]`
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startWebKitProgram, unavailable } = require('../../web/tests/support/webkit-program');
const { approveSignIn, haveTool } = require('../../web/tests/support/served-program');
const { until } = require('../../web/tests/support/until');

const RUNS = Number(process.argv[2]) || 5;

// The page's marks of this navigation, in ms from its start; the studio's
// mount as the poll below first saw it.
const marksOf = (d) => d.run(() => {
  const at = (name) => { const e = performance.getEntriesByName(name)[0]; return e ? e.startTime : null; };
  return { visible: at('vantz:window-visible'), styled: at('vantz:first-styled-paint'), mounted: window.__mountedAt || null };
});

async function waitForStudio(d) {
  await d.waitFor('the studio', () => {
    if (window.__vantzStudio && window.__vantzStudio._mountGen > 0 && !window.__mountedAt) window.__mountedAt = performance.now();
    return !!window.__mountedAt && !!performance.getEntriesByName('vantz:first-styled-paint').length;
  }, 60000);
}

// Grabs `seconds` of the display at 10 frames a second into `dir`.
function grab(display, dir, seconds) {
  fs.mkdirSync(dir, { recursive: true });
  const p = spawn('ffmpeg', ['-v', 'error', '-y', '-f', 'x11grab', '-framerate', '10', '-video_size', '1440x900', '-i', display,
    '-frames:v', String(seconds * 10), path.join(dir, 'frame-%03d.png')], { stdio: 'ignore' });
  return new Promise((resolve) => p.on('exit', resolve));
}

const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

(async () => {
  const why = unavailable();
  if (why) { console.log('startup bench skipped: ' + why); return; }
  const program = await startWebKitProgram();
  const d = program.driver;
  try {
    await d.waitFor('the sign-in page', () => /Sign in to Vantz Tolve DJ/.test(document.body.innerText), 30000);
    await d.clickText('Sign in with your browser');
    await approveSignIn(await until('the system browser', () => program.opened().find((u) => u.includes('/desktop/approve'))));
    await waitForStudio(d);
    const runs = [await marksOf(d)];
    let shots = null;
    for (let i = 1; i < RUNS; i++) {
      let grabbing = null;
      if (i === 1 && haveTool('ffmpeg')) {
        shots = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-startup-shots-'));
        grabbing = grab(program.display, shots, 4);
      }
      // The old page carries a mark the new one never has: a wait for the
      // studio to go away could miss it when the new page mounts between
      // two polls.
      const mark = `start-${i}`;
      await d.run((m) => { window.__benchOldPage = m; setTimeout(() => location.reload(), 0); }, mark);
      await until('the new page', () => d.run((m) => window.__benchOldPage !== m, mark).catch(() => false), 20000, 20);
      await waitForStudio(d);
      runs.push(await marksOf(d));
      if (grabbing) await grabbing;
    }
    const col = (k) => runs.map((r) => r[k]).filter((v) => v !== null);
    const line = (label, xs) => console.log(`${label.padEnd(44)} median ${median(xs).toFixed(0).padStart(5)} ms  (${xs.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`studio page, ${runs.length} starts (the first after the sign-in), load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}:`);
    line('navigation → page shown (its first script)', col('visible'));
    line('navigation → first styled paint', col('styled'));
    line('page shown → first styled paint (< 1000)', runs.filter((r) => r.visible !== null && r.styled !== null).map((r) => r.styled - r.visible));
    line('navigation → studio mounted', col('mounted'));
    if (shots) console.log('screenshots every 100 ms of the second start: ' + shots);
  } finally {
    await program.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
