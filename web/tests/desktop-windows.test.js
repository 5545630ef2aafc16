'use strict';
// The desktop integration script's logic on manual timers and a route table:
// pausing for sleep and the texts on waking, the one-click update flow, the
// notice's "Later", the update texts, the diagnostic rows and the controller
// support answer that follows the controller in use.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js', 'online/desktop/windows-integration.js'];

function fakeStudio(playing = []) {
  const decks = {};
  for (const id of ['deck1', 'deck2', 'deck3', 'deck4']) {
    decks[id] = { playing: playing.includes(id), pauses: 0, pause() { this.playing = false; this.pauses++; } };
  }
  const studio = {
    statusMsg: '',
    said: [],
    rec: { state: 'idle' },
    engine: { deck: (id) => decks[id] || null, emit() { studio.said.push(studio.statusMsg); } },
    recPause() { if (this.rec.state !== 'recording') return false; this.rec.state = 'paused'; this.statusMsg = 'Recording paused'; this.engine.emit(); return Promise.resolve(true); },
  };
  return { studio, decks };
}

function setup({ routes = {}, playing = [], globals = {} } = {}) {
  const { studio, decks } = fakeStudio(playing);
  const page = desktopPage(FILES, {
    routes: { 'GET /__desktop/session': () => ({ crashed: false, answer: null }), 'GET /__desktop/prefs': () => ({ keepAwake: true, notifications: true }), ...routes },
    globals: { __vantzStudio: studio, ...globals },
  });
  return { page, studio, decks, W: page.ctx.VantzWindows, I: page.ctx.VantzWindows._internal };
}

const plain = (v) => JSON.parse(JSON.stringify(v));
const posts = (page, path) => page.requests.filter((r) => r.method === 'POST' && r.url === path);

const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15';
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';

test('sleep pauses the playing decks and the recording; waking says what to press, in the system\'s own words', async () => {
  const win = { sleep: 'Windows is going to sleep: the decks are paused', wake: 'Windows woke up: reopening the audio output and looking for your controllers.' };
  const linux = { sleep: 'The computer is going to sleep: the decks are paused', wake: 'The computer woke up: reopening the audio output and looking for your controllers.' };
  const rows = [
    // user agent, playing decks, recording, the text on sleep, the text on waking
    [WINDOWS_UA, ['deck1', 'deck3'], true, win.sleep + ' and the recording too.',
      win.wake + ' The recording is paused: press Resume to carry on in the same file.'],
    [WINDOWS_UA, ['deck2'], false, win.sleep + '.', win.wake + ' Press Start on a deck to play.'],
    [WINDOWS_UA, [], false, win.sleep + '.', win.wake],
    [LINUX_UA, ['deck1'], true, linux.sleep + ' and the recording too.',
      linux.wake + ' The recording is paused: press Resume to carry on in the same file.'],
    [LINUX_UA, [], false, linux.sleep + '.', linux.wake],
  ];
  for (const [userAgent, playing, recording, sleepText, wakeText] of rows) {
    const { page, studio, decks, W } = setup({ playing, globals: { navigator: { userAgent } } });
    if (recording) studio.rec.state = 'recording';
    page.deliver({ vantzPower: { type: 'suspend' } });
    await settle();
    assert.deepStrictEqual(Object.values(decks).map((d) => d.playing), [false, false, false, false]);
    assert.strictEqual(Object.values(decks).reduce((n, d) => n + d.pauses, 0), playing.length);
    assert.strictEqual(studio.rec.state, recording ? 'paused' : 'idle');
    assert.deepStrictEqual(plain(W.sleep), { paused: playing.length, rec: recording, at: W.sleep.at });
    // The recorder's own "Recording paused" does not stay on the line.
    assert.strictEqual(studio.statusMsg, sleepText);
    page.deliver({ vantzPower: { type: 'resume' } });
    assert.strictEqual(studio.statusMsg, wakeText);
    assert.strictEqual(W.sleep, null);
  }
});

const status = (state, o = {}) => ({ state, current: '1.0.11', available: state === 'upToDate' || state === 'idle' ? null : { version: '1.0.12' }, channel: 'stable', autoCheck: true, ...o });

test('the one-click flow checks, downloads and restarts, or waits for the end of the set', async () => {
  const rows = [
    // name, the status the page has, route answers, decks playing, the restart posted, the flash after
    ['ready while a deck plays', status('ready'), {}, ['deck2'], 0,
      'The update is ready. It installs when you close Vantz Tolve DJ: the app never restarts during a set.'],
    ['ready and quiet', status('ready'), {}, [], 1, null],
    ['nothing new', status('idle'), { check: status('upToDate') }, [], 0, 'Vantz Tolve DJ 1.0.11 is the latest version.'],
    ['a check that fails', status('error', { error: 'old' }), { check: status('error', { error: 'The update server did not answer.' }) }, [], 0, 'The update server did not answer.'],
    ['a download that fails', status('available'), { download: status('error', { error: 'The download was cut off.' }) }, [], 0, 'The download was cut off.'],
    ['a download that ends ready', status('available'), { download: status('ready') }, [], 1, null],
    ['a refused restart', status('ready'), { restart: { status: 409, body: { error: 'A recording is running.' } } }, [], 1, 'A recording is running.'],
  ];
  for (const [name, first, answers, playing, restarts, flashText] of rows) {
    const { page, W } = setup({
      playing,
      routes: {
        'GET /__desktop/update': () => first,
        'POST /__desktop/update/check': () => answers.check,
        'POST /__desktop/update/download': () => answers.download,
        'POST /__desktop/update/restart': () => answers.restart || {},
      },
    });
    await settle();
    await W.updateNow();
    await settle();
    assert.strictEqual(posts(page, '/__desktop/update/restart').length, restarts, name);
    assert.strictEqual(W.update.flash ? W.update.flash.text : null, flashText, name);
    assert.strictEqual(W.update.auto, false, name + ': the flow ended');
  }
});

test('a flash lasts 6 s; a download carried on by the native side ends in the flow', async () => {
  const { page, W } = setup({ routes: { 'GET /__desktop/update': () => status('upToDate'), 'POST /__desktop/update/check': () => status('upToDate') } });
  await settle();
  await W.updateNow();
  assert.strictEqual(W.update.flash.text, 'Vantz Tolve DJ 1.0.11 is the latest version.');
  page.timers.run(5999);
  assert.ok(W.update.flash, 'still shown before 6 s');
  page.timers.run(6000);
  assert.strictEqual(W.update.flash, null);

  const second = setup({ routes: { 'GET /__desktop/update': () => status('downloading', { progress: { received: 5, total: 10 } }), 'POST /__desktop/update/restart': () => ({}) } });
  await settle();
  await second.W.updateNow();
  assert.strictEqual(second.W.update.auto, true, 'the flow waits for the download');
  second.page.deliver({ vantzUpdate: status('error', { error: '' }) });
  assert.strictEqual(second.W.update.flash.text, 'The update didn\'t download.');
  assert.strictEqual(second.W.update.auto, false);
});

test('"Later" hides the offer until a newer version or the download is ready; Update shows it again', async () => {
  const { page, W, I } = setup({ routes: { 'GET /__desktop/update': () => status('available'), 'POST /__desktop/update/download': () => status('downloading', { available: { version: '1.0.13' } }) } });
  await settle();
  assert.strictEqual(I.noticeShown(), true);
  W.update.dismissed = I.noticeKey(W.updateStatus());
  assert.strictEqual(W.update.dismissed, '1.0.12:offer');
  assert.strictEqual(I.noticeShown(), false);
  page.deliver({ vantzUpdate: status('available', { available: { version: '1.0.13' } }) });
  assert.strictEqual(I.noticeShown(), true, 'a newer version');
  W.update.dismissed = I.noticeKey(W.updateStatus());
  assert.strictEqual(I.noticeShown(), false);
  await W.updateNow();
  assert.strictEqual(I.noticeShown(), true, 'a click on Update shows the progress');
  W.update.auto = false;
  assert.strictEqual(I.noticeShown(), false);
  page.deliver({ vantzUpdate: status('ready', { available: { version: '1.0.13' } }) });
  assert.strictEqual(I.noticeShown(), true, 'the download became ready');
});

test('update texts, buttons and the top-bar button by status', () => {
  const { I, W } = setup();
  const rows = [
    [status('checking'), 'Looking for updates…', 'Checking…'],
    [status('upToDate'), 'Vantz Tolve DJ 1.0.11 is up to date.', 'Update'],
    [status('available'), 'Vantz Tolve DJ 1.0.12 is available (you have 1.0.11).', 'Update to 1.0.12'],
    [status('downloading', { progress: { received: 2, total: 3 } }), 'Downloading 1.0.12… 66 %', 'Updating 66 %'],
    [status('downloading', { progress: { received: 2, total: 0 } }), 'Downloading 1.0.12…', 'Updating…'],
    [status('ready'), '1.0.12 is downloaded and checked. It installs when you close Vantz Tolve DJ.', 'Update ready'],
    [status('error', { error: '' }), 'Updates couldn\'t be checked.', 'Update'],
    [status('idle'), 'You have 1.0.11.', 'Update'],
  ];
  for (const [st, line, top] of rows) {
    assert.strictEqual(W.updateLine(st), line);
    assert.strictEqual(I.topButtonLook(st).label, top);
  }
  assert.match(I.updateButtons(status('available'), 'notice'), /Update now.*Later/);
  assert.doesNotMatch(I.updateButtons(status('downloading'), 'notice'), /Later/);
  assert.match(I.updateButtons(status('upToDate'), 'card'), /Update to the latest version/);
  const { I: busy } = setup({ playing: ['deck1'] });
  assert.match(busy.updateButtons(status('ready'), 'notice'), /data-vtd-upd="restart" disabled title="Stop the decks and the recording first/);
});

test('the diagnostic rows say what support needs', () => {
  const { I } = setup();
  const report = {
    app: { version: '1.0.11', build: 'a1b2c3' },
    windows: { product: 'Debian GNU/Linux 12', version: '6.1', build: '6.1.0-18' },
    display: { dpiAwareness: 'per-monitor', monitors: [{ size: '2560×1440', scale: 1.25 }, { size: '1920×1080', scale: 1 }] },
    audio: { state: 'running', outputs: [{ device: 'USB Audio', driver: 'ALSA', sampleRate: 48000, bufferFrames: 256, bufferMs: 5.333, latencyMs: 10.66, dropouts: 2 }] },
    controllers: [{ name: 'DDJ-FLX4', direction: 'input' }, { name: 'DDJ-FLX4', direction: 'output' }],
    api: { online: true, site: 'https://vantztolve.com', signedIn: false },
    library: { songs: 1200, folders: [{}, {}], scan: 'done' },
    recording: { folder: '/home/dj/Music', freeBytes: 12.34e9 },
    lastSession: { crashed: true },
  };
  assert.deepStrictEqual(plain(I.diagnosticRows(report)), [
    ['App', '1.0.11 · build a1b2c3'],
    ['Windows', 'Debian GNU/Linux 12 · 6.1 · build 6.1.0-18'],
    ['Screen', 'per-monitor DPI · 2 screen(s): 2560×1440 · 125 %, 1920×1080 · 100 %'],
    ['Audio output', 'USB Audio (ALSA) · 48000 Hz · 256 frames (5.3 ms) · latency 10.7 ms · 2 dropouts'],
    ['Controllers', 'DDJ-FLX4'],
    ['Connection', 'Online · https://vantztolve.com · signed in: no'],
    ['Music library', '1200 songs · 2 folder(s) · scan done'],
    ['Recordings', '/home/dj/Music · 12.3 GB free'],
    ['Last session', 'Didn\'t close properly'],
  ]);
  // Linux's report names no product or version: the row names the system the user agent names.
  const onLinux = setup({ globals: { navigator: { userAgent: LINUX_UA } } }).I.diagnosticRows({ ...report, windows: { product: null, version: null, build: '0.0' } });
  assert.deepStrictEqual(plain(onLinux[1]), ['System', 'Linux x86_64']);
  const empty = Object.fromEntries(I.diagnosticRows(null));
  assert.deepStrictEqual([empty['Audio output'], empty.Controllers, empty.Recordings, empty['Last session']], ['off', 'None connected', '—', 'Closed properly']);
  assert.deepStrictEqual([3.4e6, 999e3, 1e9, undefined].map(I.bytesText), ['3 MB', '999 KB', '1.0 GB', '—']);
});

test('the support answer follows the controller in use and asks again only when it changes', async () => {
  let status = null;
  let profile = null;
  const support = { id: 'core-verified', name: 'Core Verified', meaning: 'Decks, mixer and jogs tested', notTested: 'Effects not tested' };
  const { page, W } = setup({
    routes: { 'GET /__desktop/controller-support': () => support },
    globals: { VantzControllerSession: { getStatus: () => status }, VantzMidiMapper: { getProfile: () => profile } },
  });
  const asked = () => page.requests.filter((r) => r.url.startsWith('/__desktop/controller-support')).map((r) => r.url.split('?')[1]);
  const tick = async () => { page.timers.run(1500); await settle(); await settle(); };
  await tick();
  assert.deepStrictEqual([asked(), W.supportText()], [[], ''], 'no session device, no note');
  status = { deviceName: 'DDJ-FLX4', profileId: 'session-profile' };
  await tick();
  await tick();
  assert.deepStrictEqual(asked(), ['profile=session-profile&source=&mappings=0']);
  assert.strictEqual(W.supportText(), 'Core Verified: Decks, mixer and jogs tested');
  profile = { profileId: 'pioneer-ddj-flx4', listTier: 'core', mappings: [{}, {}, {}] };
  await tick();
  status = { deviceName: 'Generic Keys' };
  profile = null;
  await tick();
  assert.deepStrictEqual(asked().slice(1), ['profile=pioneer-ddj-flx4&source=core&mappings=3', 'port=Generic%20Keys']);
  status = null;
  await tick();
  assert.deepStrictEqual([W.support.current, W.supportText()], [null, '']);
});
