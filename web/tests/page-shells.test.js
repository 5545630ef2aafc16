'use strict';
// The studio's page shells: which files each page loads, in which order.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { WEB_ROOT } = require('./support/stub-server');
const { CONTROLLER_CORE_FILES, loadControllerCore } = require('./support/controller-core');
const { loadPageScripts } = require('./support/page-script');

const read = (rel) => fs.readFileSync(path.join(WEB_ROOT, rel), 'utf8');
const strip = (u) => u.replace(/\?v=[^"]*$/, '');
const scripts = (html) => [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => strip(m[1]));
const styles = (html) => [...html.matchAll(/<link rel="stylesheet" href="([^"]+)"/g)].map((m) => strip(m[1]));

const studio = read('online/index.html');
const mobile = read('online/mobile/index.html');

test('studio: the markup escape, then platform first, idle policy last, bridges where they hook in', () => {
  const s = scripts(studio);
  assert.deepStrictEqual(s.slice(0, 2), ['/online/js/core/html.js', '/online/desktop/platform.js']);
  assert.strictEqual(s[s.length - 1], '/online/desktop/idle-policy.js');
  assert.strictEqual(s[s.indexOf('/online/js/controllers/midi-manager.js') + 1], '/online/desktop/native-midi.js');
  const bridges = ['library-bridge', 'native-audio', 'native-decks', 'second-screen', 'library-window', 'native-sampler',
    'native-recorder', 'stems-cache', 'cloud-library', 'windows-integration'].map((n) => `/online/desktop/${n}.js`);
  const at = s.indexOf('/online/js/studio.js');
  assert.deepStrictEqual(s.slice(at + 1, at + 1 + bridges.length), bridges);
  assert.strictEqual(new Set(s).size, s.length, 'a script is loaded twice');
  assert.ok(!s.includes('/js/idle-logout.js'));
  for (const tag of studio.matchAll(/<script[^>]*>/g)) assert.ok(!/async|defer|type="module"/.test(tag[0]), tag[0]);
});

test('studio: the controller core loads in the page\'s order, each script publishing its global', () => {
  const s = scripts(studio);
  const at = CONTROLLER_CORE_FILES.map((f) => s.indexOf('/' + f));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), 'named by the page, in this order');
  const page = loadControllerCore();
  for (const name of ['VantzControllerState', 'VantzControllerDecoder', 'VantzControllerMappingEngine', 'VantzControllerDispatcher',
    'VantzControllerOutputEngine', 'VantzControllerCore']) assert.strictEqual(typeof page[name], 'object', name);
  // The contracts join one shared object.
  const both = loadPageScripts(['online/js/core/contracts/controllers.js', 'online/js/core/contracts/worklet-messages.js']);
  assert.deepStrictEqual(['validateControllerProfile', 'validateWorkletMessage'].map((f) => typeof both.VantzContracts[f]), ['function', 'function']);
});

test('studio: the catalogue, live runtime, controller store and sound card scripts are named and publish their globals', () => {
  const files = ['online/js/controller-core/matcher.js', 'online/js/controller-core/registry-signature.js', 'online/js/controller-core/live-runtime.js',
    'online/js/controllers/jog-calibration.js', 'online/js/controllers/controller-store.js', 'online/js/controllers/controller-audio.js'];
  const s = scripts(studio);
  const at = files.map((f) => s.indexOf('/' + f));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), 'named by the page, in this order');
  const page = loadPageScripts(CONTROLLER_CORE_FILES.concat(files));
  for (const name of ['VantzControllerMatcher', 'VantzRegistrySignature', 'VantzControllerLive', 'VantzJogCalibration', 'VantzControllerStore', 'VantzControllerAudio']) {
    assert.strictEqual(typeof page[name], 'object', name);
    assert.ok(!page[name].placeholder, name + ' is no placeholder');
  }
});

test('studio: the controller tools that exist load in the page\'s order and publish their globals', () => {
  const files = ['online/js/controller-core/jog-trace.js', 'online/js/controller-tools/raw-monitor.js', 'online/js/controller-tools/test-my-controller.js',
    'online/js/controller-tools/audio-setup.js'];
  const s = scripts(studio);
  const at = files.map((f) => s.indexOf('/' + f));
  assert.ok(at.every((i, k) => i >= 0 && (k === 0 || i > at[k - 1])), 'named by the page, in this order');
  const page = loadPageScripts(files);
  for (const name of ['VantzJogTrace', 'VantzRawMonitor', 'VantzTestMyController', 'VantzAudioSetup']) assert.strictEqual(typeof page[name], 'object', name);
});

test('studio: fonts first, library stylesheet last in the head', () => {
  const head = studio.slice(0, studio.indexOf('</head>'));
  const h = styles(head);
  assert.strictEqual(h[0], '/online/desktop/fonts/fonts.css');
  assert.strictEqual(h[h.length - 1], '/online/desktop/library-bridge.css');
  assert.ok(!/fonts\.googleapis|preconnect/.test(studio));
  assert.match(studio, /<html lang="en" data-theme="warmTolve">/);
  for (const id of ['gate-layer', 'phase-pill', 'online-user', 'admin-link', 'signout-btn', 'gate-loading',
    'gate-message', 'gate-eyebrow', 'gate-title', 'gate-lead', 'gate-actions', 'studio-root']) {
    assert.match(studio, new RegExp(`id="${id}"`), id);
  }
});

test('the phone layout differs in exactly three points', () => {
  assert.match(mobile, /<html lang="en" data-theme="warmTolve" data-studio-shell="mobile">/);
  assert.match(mobile, /<title>Vantz Tolve Online DJ &middot; Mobile<\/title>/);
  assert.ok(!scripts(mobile).includes('/online/js/controllers/ddj-sb3-root-audit.js'));
  const normalise = (html) => html
    .replace(' data-studio-shell="mobile"', '')
    .replace('Vantz Tolve Online DJ &middot; Mobile', 'Vantz Tolve Online DJ')
    .replace(/ *<script src="\/online\/js\/controllers\/ddj-sb3-root-audit\.js[^>]*><\/script>\n/, '');
  assert.strictEqual(normalise(mobile), normalise(studio));
});

test('start page loads its files in order', () => {
  const home = read('index.html');
  assert.deepStrictEqual(styles(home), ['/online/desktop/fonts/fonts.css', '/home.css']);
  assert.deepStrictEqual(scripts(home), ['/home.js']);
  assert.ok(home.indexOf('vantz-tolve-logo.png') < home.indexOf('asio-compatible-logo.svg'));
  assert.ok(home.indexOf('asio-compatible-logo.svg') < home.indexOf('/home.js'));
});

test('web manifest', () => {
  const m = JSON.parse(read('site.webmanifest'));
  assert.strictEqual(m.name, 'Vantz Tolve Online DJ');
  assert.strictEqual(m.start_url, '/online/');
  assert.deepStrictEqual(m.icons.map((i) => i.src), ['/icon-192.png', '/icon-256.png', '/icon-512.png']);
});

test('the shared markup escape covers every character that can end a text or an attribute', () => {
  const { VantzHtml } = loadPageScripts([]);
  for (const [text, markup] of [
    [`<b title="x" data-y='z'>Tom & Jerry</b>`, '&lt;b title=&quot;x&quot; data-y=&#39;z&#39;&gt;Tom &amp; Jerry&lt;/b&gt;'],
    [null, ''], [undefined, ''], [128, '128'],
  ]) assert.strictEqual(VantzHtml.escape(text), markup);
});
