#!/usr/bin/env node
// The program probed from outside with oversized input: every state file of
// the data folder planted at 50 MB of valid JSON (and a 50 MB log that is not
// UTF-8), then 50 MB bodies, a 20 MB nest of brackets for the save-dialog
// hook and repeated stems summaries. Figures: how long the headless program
// takes to listen, and its peak resident memory (VmHWM) after the start and
// after the requests. Targets: listening within 5 s, under 300 MB.
// `VT_BUILD=build/test node bench/probes/probes.js`
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { launchHeadless, stopChild, programPath, privateHome } = require('../../web/tests/support/program');

const MB = 1 << 20;
const numbers = (bytes) => '[' + '0,'.repeat(Math.floor(bytes / 2) - 1) + '0]';
const padded = (json, bytes) => json.slice(0, -1) + ',"pad":' + numbers(bytes) + '}';

const peakMb = (pid) => {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Math.round(Number(m[1]) / 1024) : NaN;
};

function plant(data) {
  const sha = 'a'.repeat(64);
  fs.mkdirSync(path.join(data, 'cache', 'stems', sha), { recursive: true });
  const files = {
    '.window-state.json': padded('{"main":{"width":1200,"height":700}}', 50 * MB),
    'device.json': padded('{"deviceId":"planted-device"}', 50 * MB),
    'recording.json': padded('{"folder":"/tmp"}', 50 * MB),
    'stems.json': padded('{"capMb":2048}', 50 * MB),
    [`cache/stems/${sha}/stem.json`]: padded('{"sha256":"x"}', 50 * MB),
    'desktop.json': padded('{"keepAwake":true}', 50 * MB),
    'session.json': padded('{"pid":1}', 50 * MB),
    'audio.json': padded('{"enabled":true}', 50 * MB),
    'screen.json': padded('{"mode":"decks"}', 50 * MB),
    'library-window.json': padded('{"undocked":false}', 50 * MB),
  };
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(data, name), text);
  const log = Buffer.alloc(50 * MB, 0x78);
  for (let i = 0; i < log.length; i += 4096) log[i] = 0xff;
  fs.writeFileSync(path.join(data, 'library-window.log'), log);
}

(async () => {
  const exe = programPath();
  if (!exe) { console.log('probes bench skipped: no program in VT_BUILD'); return; }
  const { home, env } = privateHome('vt-probes-');
  delete env.DISPLAY;
  env.VANTZ_AUDIO = 'sim';
  const data = path.join(home, 'data', 'com.vantztolve.dj');
  fs.mkdirSync(data, { recursive: true });
  plant(data);

  const started = process.hrtime.bigint();
  const { child, listening } = launchHeadless(exe, env, 60000);
  try {
    const port = await listening;
    const readyS = Number(process.hrtime.bigint() - started) / 1e9;
    const afterStart = peakMb(child.pid);

    const origin = `http://127.0.0.1:${port}`;
    const post = (p, body) => fetch(origin + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    const statuses = {};
    statuses.tracks = (await post('/__desktop/library/tracks', numbers(50 * MB))).status;
    statuses.config = (await post('/__desktop/audio/config', numbers(50 * MB))).status;
    statuses.saveDialog = (await post('/.vantz-webview/save-dialog', '['.repeat(20 * MB))).status;
    for (let i = 0; i < 3; i++) statuses.stems = (await fetch(origin + '/__desktop/stems')).status;
    const afterRequests = peakMb(child.pid);

    const ok = (v, limit) => (v < limit ? 'ok' : 'OVER');
    console.log(`listening after ${readyS.toFixed(2)} s (target < 5 s: ${ok(readyS, 5)})`);
    console.log(`peak resident after the start ${afterStart} MB, after the requests ${afterRequests} MB ` +
      `(target < 300 MB: ${ok(afterRequests, 300)})`);
    console.log('answers: ' + JSON.stringify(statuses));
  } finally {
    await stopChild(child);
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
