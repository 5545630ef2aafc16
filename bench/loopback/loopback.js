#!/usr/bin/env node
// The headless program's loopback path as a page meets it: an embedded script
// fetched over a kept-alive connection, against a bare C server
// (bench/loopback/bare_server.c) on the same machine answering with the very
// bytes the program sent, head and body. The two take turns in interleaved
// rounds so that a busy moment lands on both. Figures: each one's median and
// 95th percentile per fetch, and the bare server's median over the
// program's (target: at least 0.7), with the load average. The same for a
// script the bundle lacks (its 404 answer): the path without the
// decompression every embedded file costs on each request.
// `VT_BUILD=build/test node bench/loopback/loopback.js`; VT_BENCH_CPU=N runs
// the program, the bare server and this script on processor N alone.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { launchHeadless, stopChild, programPath, privateHome, waitForLine } = require('../../web/tests/support/program');

const SCRIPT = '/online/js/cloud.js';
const MISSING = '/online/js/not-in-the-bundle.js';
const ROUNDS = 30;
const PER_ROUND = 200;

// The program's whole answer to one request, as bytes on the wire.
function rawAnswer(port, target) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    sock.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf('\r\n\r\n');
      if (end < 0) return;
      const m = /content-length: (\d+)/i.exec(got.subarray(0, end).toString());
      if (m && got.length >= end + 4 + Number(m[1])) { sock.destroy(); resolve(got.subarray(0, end + 4 + Number(m[1]))); }
    });
    sock.on('error', reject);
    sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
  });
}

async function timeFetches(url, expected, count, into) {
  for (let i = 0; i < count; i++) {
    const t0 = process.hrtime.bigint();
    const res = await fetch(url);
    await res.arrayBuffer();
    const us = Number(process.hrtime.bigint() - t0) / 1000;
    if (res.status === expected) into.push(us);
  }
}

const percentile = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))] || 0; };

(async () => {
  const exe = programPath();
  const bareExe = exe && path.join(path.dirname(path.dirname(exe)), 'bench', 'loopback', 'bare-server');
  if (!exe || !fs.existsSync(bareExe)) { console.log('loopback bench skipped: no program or bare server in VT_BUILD'); return; }
  const cpu = process.env.VT_BENCH_CPU;
  if (cpu !== undefined) spawnSync('taskset', ['-apc', cpu, String(process.pid)]);
  const { home, env } = privateHome('vt-loopback-');
  delete env.DISPLAY;
  env.VANTZ_AUDIO = 'sim';
  // Every thread of a process, and the ones it starts later (which inherit it).
  const pin = (pid) => { if (cpu !== undefined) spawnSync('taskset', ['-apc', cpu, String(pid)]); };
  const { child, listening } = launchHeadless(exe, env, 60000);
  const bares = [];
  try {
    const port = await listening;
    pin(child.pid);
    // One bare server per answer, each sending the program's own bytes.
    const pairs = [];
    for (const [target, status] of [[SCRIPT, 200], [MISSING, 404]]) {
      const answer = await rawAnswer(port, target);
      const answerFile = path.join(home, `answer-${status}.bin`);
      fs.writeFileSync(answerFile, answer);
      const bare = spawn(bareExe, [answerFile], { stdio: ['ignore', 'pipe', 'inherit'] });
      bares.push(bare);
      const barePort = Number((await waitForLine(bare, /listening on 127\.0\.0\.1:(\d+)/, 'the bare server'))[1]);
      pin(bare.pid);
      pairs.push({ target, status, answer, ours: [], theirs: [],
        programUrl: `http://127.0.0.1:${port}${target}`, bareUrl: `http://127.0.0.1:${barePort}${target}` });
    }
    for (const p of pairs) {
      await timeFetches(p.programUrl, p.status, 300, []);
      await timeFetches(p.bareUrl, p.status, 300, []);
    }
    for (let r = 0; r < ROUNDS; r++) {
      for (const p of pairs) {
        await timeFetches(p.programUrl, p.status, PER_ROUND, p.ours);
        await timeFetches(p.bareUrl, p.status, PER_ROUND, p.theirs);
      }
    }
    console.log(`${ROUNDS} interleaved rounds of ${PER_ROUND} fetches of each answer` + (cpu !== undefined ? `, all on processor ${cpu}` : ''));
    for (const p of pairs) {
      const p50 = percentile(p.ours, 0.5), bareP50 = percentile(p.theirs, 0.5);
      const ratio = bareP50 / p50;
      console.log(`answer: ${p.answer.length} bytes of ${p.target} (${p.status})`);
      console.log(`  program: p50 ${p50.toFixed(1)} us, p95 ${percentile(p.ours, 0.95).toFixed(1)} us`);
      console.log(`  bare C server: p50 ${bareP50.toFixed(1)} us, p95 ${percentile(p.theirs, 0.95).toFixed(1)} us`);
      console.log(`  ratio (bare p50 / program p50) ${ratio.toFixed(2)}` +
        (p.target === SCRIPT ? ` (target >= 0.7: ${ratio >= 0.7 ? 'ok' : 'UNDER'})` : ''));
    }
    console.log(`load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} processors`);
  } finally {
    for (const bare of bares) bare.kill('SIGKILL');
    await stopChild(child);
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
