#!/usr/bin/env node
// Makes the front end's copies of its npm libraries: under /online/js/vendor/
// (the files the studio page shell names) Meyda's and lamejs's own browser
// builds as they ship and web-audio-beat-detector bundled with its broker and
// worker into one classic script publishing `WebAudioBeatDetector`; under
// /online/js/stems/vendor/ (what the local stems worker imports) ONNX
// Runtime Web's WebGPU build with its WebAssembly runtime as they ship, and
// demucs-web's spectrogram, mask and inverse functions as one ES module. The
// copies live in the tree (the build embeds the tree); `--check` fails when
// a copy is not what the pinned packages make, so a version bump cannot
// leave one behind.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '..', '..');
const VENDOR = path.join(REPO, 'web', 'online', 'js', 'vendor');
const STEMS_VENDOR = path.join(REPO, 'web', 'online', 'js', 'stems', 'vendor');
// The runtime files the stems worker loads: the API module names the
// WebAssembly loader and binary, which it fetches from the same folder.
const ORT_FILES = ['ort.webgpu.min.mjs', 'ort-wasm-simd-threaded.jsep.mjs', 'ort-wasm-simd-threaded.jsep.wasm'];
const pkg = (name) => require(path.join(REPO, 'node_modules', name, 'package.json'));

function header(name) {
  const p = pkg(name);
  return `/* ${p.name} ${p.version} (${p.license}), made by tools/web-vendor from the npm package */\n`;
}

// path under web/online/js/ -> text or bytes of each vendor file.
function build() {
  const esbuild = require(path.join(REPO, 'node_modules', 'esbuild'));
  const wabd = esbuild.buildSync({
    entryPoints: [require.resolve('web-audio-beat-detector', { paths: [REPO] })],
    bundle: true, minify: true, format: 'iife', globalName: 'WebAudioBeatDetector', target: 'es2019',
    platform: 'browser', write: false, legalComments: 'none', logLevel: 'silent',
  }).outputFiles[0].text;
  const meyda = fs.readFileSync(path.join(REPO, 'node_modules', 'meyda', 'dist', 'web', 'meyda.min.js'), 'utf8');
  const lame = fs.readFileSync(path.join(REPO, 'node_modules', 'lamejs', 'lame.min.js'), 'utf8');
  const demucs = esbuild.buildSync({
    stdin: { contents: "export { CONSTANTS } from './src/constants.js';\nexport { prepareModelInput, standaloneMask, standaloneIspec } from './src/processor.js';\n",
      resolveDir: path.join(REPO, 'node_modules', 'demucs-web'), sourcefile: 'demucs-web.js' },
    bundle: true, minify: true, format: 'esm', target: 'es2020', platform: 'browser', write: false, legalComments: 'none', logLevel: 'silent',
  }).outputFiles[0].text;
  const out = {
    'vendor/wabd.bundle.min.js': header('web-audio-beat-detector') + wabd,
    'vendor/meyda.min.js': header('meyda') + meyda,
    'vendor/lame.min.js': header('lamejs') + lame,
    'stems/vendor/demucs-web.min.mjs': header('demucs-web') + demucs,
  };
  for (const name of ORT_FILES) out['stems/vendor/ort/' + name] = fs.readFileSync(path.join(REPO, 'node_modules', 'onnxruntime-web', 'dist', name));
  return out;
}
const fileOf = (name) => path.join(VENDOR, '..', name);
const same = (file, data) => fs.existsSync(file) && Buffer.compare(fs.readFileSync(file), Buffer.from(data)) === 0;

// The names of the files that differ from what the packages make.
function stale() {
  return Object.entries(build()).filter(([name, data]) => !same(fileOf(name), data)).map(([name]) => name);
}

if (require.main === module) {
  if (process.argv.includes('--check')) {
    const bad = stale();
    if (bad.length) { console.error('web-vendor: out of date: ' + bad.join(', ') + ' (run tools/web-vendor/vendor.js)'); process.exit(1); }
  } else {
    for (const [name, data] of Object.entries(build())) {
      fs.mkdirSync(path.dirname(fileOf(name)), { recursive: true });
      fs.writeFileSync(fileOf(name), data);
    }
  }
}

module.exports = { build, stale, VENDOR, STEMS_VENDOR };
