#!/usr/bin/env node
// Makes the front end's copies of its npm libraries, the files the studio
// page shell names under /online/js/vendor/: Meyda's and lamejs's own browser
// builds as they ship, and web-audio-beat-detector bundled with its broker
// and worker into one classic script publishing `WebAudioBeatDetector`. The copies live in
// the tree (the build embeds the tree); `--check` fails when a copy is not
// what the pinned packages make, so a version bump cannot leave one behind.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const VENDOR = path.join(REPO, 'web', 'online', 'js', 'vendor');
const pkg = (name) => require(path.join(REPO, 'node_modules', name, 'package.json'));

function header(name) {
  const p = pkg(name);
  return `/* ${p.name} ${p.version} (${p.license}), made by tools/web-vendor from the npm package */\n`;
}

// name -> bytes of each vendor file.
function build() {
  const esbuild = require(path.join(REPO, 'node_modules', 'esbuild'));
  const wabd = esbuild.buildSync({
    entryPoints: [require.resolve('web-audio-beat-detector', { paths: [REPO] })],
    bundle: true, minify: true, format: 'iife', globalName: 'WebAudioBeatDetector', target: 'es2019',
    platform: 'browser', write: false, legalComments: 'none', logLevel: 'silent',
  }).outputFiles[0].text;
  const meyda = fs.readFileSync(path.join(REPO, 'node_modules', 'meyda', 'dist', 'web', 'meyda.min.js'), 'utf8');
  const lame = fs.readFileSync(path.join(REPO, 'node_modules', 'lamejs', 'lame.min.js'), 'utf8');
  return {
    'wabd.bundle.min.js': header('web-audio-beat-detector') + wabd,
    'meyda.min.js': header('meyda') + meyda,
    'lame.min.js': header('lamejs') + lame,
  };
}

// The names of the files that differ from what the packages make.
function stale() {
  return Object.entries(build()).filter(([name, text]) => {
    const file = path.join(VENDOR, name);
    return !fs.existsSync(file) || fs.readFileSync(file, 'utf8') !== text;
  }).map(([name]) => name);
}

if (require.main === module) {
  if (process.argv.includes('--check')) {
    const bad = stale();
    if (bad.length) { console.error('web-vendor: out of date: ' + bad.join(', ') + ' (run tools/web-vendor/vendor.js)'); process.exit(1); }
  } else {
    fs.mkdirSync(VENDOR, { recursive: true });
    for (const [name, text] of Object.entries(build())) fs.writeFileSync(path.join(VENDOR, name), text);
  }
}

module.exports = { build, stale, VENDOR };
