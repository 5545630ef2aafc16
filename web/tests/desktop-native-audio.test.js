'use strict';
// The audio card's logic: buffer plans, device and channel choices, the
// settings each control sends, and what a status change redraws.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js', 'online/desktop/native-audio.js'];
const plain = (v) => JSON.parse(JSON.stringify(v));

const WASAPI = { id: 'w1', name: 'Speakers', isDefault: true, kind: 'wasapi', mixFormat: { channels: 4 }, channelNames: ['Front L', 'Front R', 'Rear L'],
  caps: { mixRate: 48000, defaultPeriodFrames: 480, minPeriodFrames: 128, fundamentalPeriodFrames: 32, minExclusivePeriodHns: 30000 }, exclusiveRates: [44100, 48000] };
const PHONES = { id: 'w2', name: 'Headphones', kind: 'wasapi', mixFormat: { channels: 2 }, caps: { mixRate: 44100, defaultPeriodFrames: 441 } };
const ASIO1 = { id: 'asio:one', name: 'Interface One', kind: 'asio', mixFormat: { channels: 8 },
  asio: { buffer: { preferred: 256 }, allowedBuffers: [64, 128, 256, 512, 1024], rate: 48000, rates: [44100, 48000] } };
const ASIO2 = { id: 'asio:two', name: 'Interface Two', kind: 'asio', asio: { buffer: { preferred: 100 }, rate: 44100 } };
const DEVICES = [WASAPI, PHONES, ASIO1, ASIO2];

function setup(status) {
  const routes = {
    'GET /__desktop/audio/status': () => status,
    'GET /__desktop/audio/devices': () => ({ devices: DEVICES }),
    'POST /__desktop/audio/config': (body) => ({ ...status, config: body }),
  };
  const page = desktopPage(FILES, { routes });
  return { page, A: page.ctx.VantzDesktopAudio, I: page.ctx.VantzDesktopAudio._internal };
}
const CONFIG = { enabled: true, nativeDecks: false, preset: 'balanced', master: { device: 'w1', channels: [0, 1], name: 'Speakers' }, cue: null,
  custom: { exclusive: false, bufferFrames: 480, sampleRate: null } };

test('buffer plans mirror the engine: ASIO sizes and WASAPI periods', () => {
  const { A } = setup({ state: 'running', config: CONFIG });
  const plan = (dev, preset, custom) => { const p = A.planFor(dev, preset, custom); return [p.periodFrames, p.bufferFrames, p.rate, p.exclusive]; };
  const cases = [
    [ASIO1, 'safe', null, [512, 512, 48000, false]],
    [ASIO1, 'lowLatency', null, [128, 128, 48000, false]],
    [ASIO1, 'balanced', null, [256, 256, 48000, false]],
    [ASIO1, 'custom', { bufferFrames: 300 }, [256, 256, 48000, false]],
    [ASIO2, 'safe', null, [100, 100, 44100, false]],
    [WASAPI, 'safe', null, [480, 1440, 48000, false]],
    [WASAPI, 'balanced', null, [480, 960, 48000, false]],
    [WASAPI, 'lowLatency', null, [128, 256, 48000, false]],
    [PHONES, 'lowLatency', null, [441, 441, 44100, false]],
    [WASAPI, 'custom', { exclusive: true, bufferFrames: 64, sampleRate: 48000 }, [144, 144, 48000, true]],
    [WASAPI, 'custom', { exclusive: false, bufferFrames: 200 }, [224, 448, 48000, false]],
    [WASAPI, 'custom', { exclusive: false, bufferFrames: 1000 }, [480, 1440, 48000, false]],
  ];
  for (const [dev, preset, custom, want] of cases) assert.deepStrictEqual(plan(dev, preset, custom), want, dev.id + ' ' + preset);
  assert.strictEqual(A.planFor({ id: 'x', kind: 'wasapi' }, 'safe'), null);
});

test('device choices: default entry, ASIO lists, the master\'s own device for the headphones, and "Not connected"', () => {
  const { I } = setup({ state: 'running', config: CONFIG });
  const labels = (opts) => Array.from(opts, (o) => o.label + (o.selected ? ' *' : ''));
  assert.deepStrictEqual(labels(I.deviceOptions('master', CONFIG, DEVICES)), ['System default (Speakers)', 'Speakers *', 'Headphones']);
  const onAsio = { ...CONFIG, master: { device: 'asio:one', channels: [2, 3] } };
  assert.deepStrictEqual(labels(I.deviceOptions('master', onAsio, DEVICES)), ['Interface One *', 'Interface Two']);
  assert.deepStrictEqual(labels(I.deviceOptions('cue', onAsio, DEVICES)),
    ['Same as master output *', 'System default (Speakers)', 'Speakers', 'Headphones', 'Interface One · other outputs']);
  const unplugged = { ...CONFIG, master: { device: 'gone', channels: [0, 1] } };
  assert.deepStrictEqual(labels(I.deviceOptions('master', unplugged, DEVICES)).at(-1), 'Not connected *');
  // ALSA's default output is itself "System default": one entry follows it,
  // unless the setting names that device itself.
  const ALSA = [{ id: 'alsa:default', name: 'System default', isDefault: true, kind: 'wasapi' }, { id: 'alsa:hw:1,0', name: 'USB Audio', kind: 'wasapi' }];
  const onDefault = { ...CONFIG, master: { device: 'default', channels: [0, 1] } };
  assert.deepStrictEqual(labels(I.deviceOptions('master', onDefault, ALSA)), ['System default *', 'USB Audio']);
  assert.deepStrictEqual(labels(I.deviceOptions('cue', onDefault, ALSA)), ['Same as master output *', 'System default', 'USB Audio']);
  const named = { ...CONFIG, master: { device: 'alsa:default', channels: [0, 1] } };
  assert.deepStrictEqual(labels(I.deviceOptions('master', named, ALSA)), ['System default', 'System default *', 'USB Audio']);
});

test('the ASIO mark stands only where an ASIO driver is installed', async () => {
  const mark = /ASIO is a registered trademark/;
  for (const [devices, shown] of [[DEVICES, true], [[WASAPI, PHONES], false]]) {
    const routes = { 'GET /__desktop/audio/status': () => ({ state: 'running', config: CONFIG }), 'GET /__desktop/audio/devices': () => ({ devices }) };
    const page = desktopPage(FILES, { routes });
    await settle();
    assert.strictEqual(mark.test(page.ctx.VantzDesktopAudio._internal.cardHtml()), shown, devices.map((d) => d.id).join());
  }
});

test('channel pairs carry the driver\'s names; a mono device offers one channel', () => {
  const { I } = setup({ state: 'running', config: CONFIG });
  assert.deepStrictEqual(plain(I.channelOptions(WASAPI, [2, 3])), [
    { value: '0,1', label: 'Channels 1 / 2 · Front L / Front R', selected: false },
    { value: '2,3', label: 'Channels 3 / 4 · Rear L / ', selected: true },
  ]);
  assert.deepStrictEqual(Array.from(I.channelOptions({ mixFormat: { channels: 1 } }, null), (o) => o.label), ['1 (mono)']);
  assert.deepStrictEqual(Array.from(I.channelOptions(null, null), (o) => o.value), ['0,1']);
});

test('the change each control sends', () => {
  const { I } = setup({ state: 'running', config: CONFIG });
  const cue = { ...CONFIG, cue: { device: 'asio:two', channels: [0, 1] }, master: { device: 'w1', channels: [2, 3] } };
  const cases = [
    ['driver', 'asio', false, CONFIG, { master: { device: 'asio:one', channels: [0, 1], name: 'Interface One' }, cue: null, nativeDecks: true }],
    ['driver', 'wasapi', false, CONFIG, { master: { device: 'default', channels: [0, 1], name: null }, cue: null }],
    ['nativeDecks', 'on', true, CONFIG, { nativeDecks: true }],
    ['master-device', 'asio:one', false, cue, { master: { device: 'asio:one', channels: [0, 1], name: 'Interface One' }, nativeDecks: true, cue: null }],
    ['cue-device', 'w1', false, cue, { cue: { device: 'w1', channels: [2, 3], name: 'Speakers' } }],
    ['cue-device', 'w2', false, cue, { cue: { device: 'w2', channels: [0, 1], name: 'Headphones' } }],
    ['cue-device', '', false, cue, { cue: null }],
    ['cue-channels', '2,3', false, CONFIG, null],
    ['mode', 'exclusive', false, CONFIG, { custom: { exclusive: true, bufferFrames: 480, sampleRate: null } }],
    ['buffer', '256', false, CONFIG, { custom: { exclusive: false, bufferFrames: 256, sampleRate: null } }],
  ];
  for (const [control, value, checked, cfg, want] of cases) assert.deepStrictEqual(plain(I.changeFor(control, value, checked, cfg, DEVICES)), want, control + '=' + value);
  assert.strictEqual(I.changeFor('driver', 'asio', false, CONFIG, [WASAPI]), null);
});

test('a settings change posts the whole record and takes the answer; a refusal shows its message', async () => {
  const status = { state: 'running', config: CONFIG };
  const { page, A } = setup(status);
  await settle();
  assert.strictEqual(A.status().state, 'running');
  assert.strictEqual(A.devices().length, 4);
  await A.setConfig({ preset: 'safe' });
  const post = page.requests.find((r) => r.method === 'POST');
  assert.deepStrictEqual(post.body, { ...CONFIG, preset: 'safe' });
  assert.strictEqual(A.status().config.preset, 'safe');
  status.state = 'error';
  status.message = 'The output could not be opened.';
  await A.setConfig({ preset: 'lowLatency' });
  assert.match(A._internal.cardHtml(), /The output could not be opened\./);
  assert.deepStrictEqual(plain(A._internal.state.result), { ok: false, text: 'The output could not be opened.' });
});

test('status changes that redraw the whole card, and the live ones', () => {
  const { I } = setup({ state: 'running', config: CONFIG });
  const base = { state: 'running', config: CONFIG, outputs: [{ stats: { dropouts: 0 } }], decks: { decks: [{ loaded: true, playing: false }] } };
  const with_ = (patch) => ({ ...base, ...patch });
  assert.strictEqual(I.changeKind(null, base), 'status');
  assert.strictEqual(I.changeKind(base, with_({ outputs: [{ stats: { dropouts: 3 } }] })), 'live');
  assert.strictEqual(I.changeKind(base, with_({ state: 'lost' })), 'status');
  assert.strictEqual(I.changeKind(base, with_({ decks: { decks: [{ loaded: true, playing: true }] } })), 'status');
  assert.strictEqual(I.changeKind(base, with_({ config: { ...CONFIG, preset: 'safe' } })), 'status');
});

test('the card before the engine answers, and its badge and preset hints after', async () => {
  const { A, I } = setup({ state: 'lost', message: 'The output device was unplugged.', config: CONFIG, outputs: [] });
  assert.match(I.cardHtml(), /Starting…[\s\S]*Starting the native audio engine…/);
  await settle();
  const html = I.cardHtml();
  assert.match(html, /Paused: output missing/);
  assert.match(html, /role="alert">The output device was unplugged\./);
  assert.match(html, /data-preset="safe"[^>]*>Safe<small>30\.0 ms buffer<\/small>/);
  assert.match(html, /data-preset="balanced"[^>]*aria-pressed="true"/);
  assert.match(html, /ASIO® \(2 drivers installed\)/);
  assert.strictEqual(A.status().state, 'lost');
});

test('the card draws the recorder\'s folder and the stems cache line, resolves "default", and marks lit ASIO levels', async () => {
  const status = { state: 'running', config: { ...CONFIG, preset: 'custom', master: { device: 'default', channels: [2, 3], name: null } },
    outputs: [{ backend: 'asio', roles: ['master'], asio: { outputs: [{ index: 2, name: 'Out 3', peak: 0.5 }, { index: 3, name: 'Out 4', peak: 0.0001 }] }, stats: {} }] };
  const routes = { 'GET /__desktop/audio/status': () => status, 'GET /__desktop/audio/devices': () => ({ devices: DEVICES }) };
  const globals = {
    VantzDesktopRecorder: { info: () => ({ folder: 'C:\\Music\\Rec' }) },
    VantzDesktopStems: { settingsHtml: () => '<div class="vtd-stems-cache">Stems saved on this PC</div>' },
  };
  const page = desktopPage(FILES, { routes, globals });
  await settle();
  const html = page.ctx.VantzDesktopAudio._internal.cardHtml();
  assert.match(html, /Recordings go to<\/span><span title="C:\\Music\\Rec">C:\\Music\\Rec<\/span><button type="button" data-vtd-rec-settings="choose">Change…<\/button><button type="button" data-vtd-rec-settings="open">Open<\/button>/);
  assert.match(html, /<div class="vtd-stems-cache">Stems saved on this PC<\/div>/);
  // "default" is the default device: its four channels with their names, its exclusive mode.
  assert.match(html, /<option value="2,3" selected>Channels 3 \/ 4 · Rear L \/ <\/option>/);
  assert.match(html, /<option value="exclusive">Exclusive<\/option>/);
  assert.match(html, /<span class="vtd-level is-lit">3 Out 3 · -6 dB<\/span> <span class="vtd-level">4 Out 4 · silent<\/span>/);
});

test('custom sizes on ASIO are timed at the driver\'s rate', async () => {
  const cfg = { ...CONFIG, preset: 'custom', master: { device: 'asio:one', channels: [0, 1] }, custom: { exclusive: false, bufferFrames: 256, sampleRate: 44100 } };
  const { I } = setup({ state: 'running', config: cfg });
  await settle();
  const html = I.cardHtml();
  assert.match(html, /<option value="256" selected>256 frames · 5\.3 ms<\/option>/);
  assert.match(html, /<option value="44100" selected>44100 Hz<\/option>/);
});

test('a change of the sampler\'s native samples redraws the whole card', () => {
  const { I } = setup({ state: 'running', config: CONFIG });
  const base = { state: 'running', config: CONFIG, outputs: [] };
  assert.strictEqual(I.changeKind(base, base, 2, 2), 'live');
  assert.strictEqual(I.changeKind(base, base, 2, 3), 'status');
});

test('a focused select keeps its card: only live figures change until the focus moves on', async () => {
  const select = { tagName: 'SELECT' };
  const box = { innerHTML: '' };
  const doc = { activeElement: null, addEventListener() {}, head: null };
  const card = { ownerDocument: doc, innerHTML: 'old', contains: (n) => n === select, querySelector: () => box, querySelectorAll: (q) => (q === '.vtd-audio-live' ? [box] : []) };
  doc.querySelectorAll = (q) => (q === '[data-vtd-audio]' ? [card] : []);
  const status = { state: 'running', config: CONFIG, outputs: [{ stats: { dropouts: 0 } }] };
  const routes = { 'GET /__desktop/audio/status': () => status, 'GET /__desktop/audio/devices': () => ({ devices: DEVICES }) };
  const page = desktopPage(FILES, { routes, globals: { document: doc } });
  await settle();
  const I = page.ctx.VantzDesktopAudio._internal;
  assert.match(card.innerHTML, /Audio Output/);
  doc.activeElement = select;
  card.innerHTML = 'kept';
  I.onAudio({ type: 'status', status: { ...status, config: { ...CONFIG, preset: 'safe' }, outputs: [{ stats: { dropouts: 3, dropoutMs: 12 } }] } });
  assert.strictEqual(card.innerHTML, 'kept');
  assert.match(box.innerHTML, /12\.0 ms of audio lost/);
  I.onAudio({ type: 'preview', preview: { key: 'd_1', playing: true } });
  assert.strictEqual(card.innerHTML, 'kept');
  doc.activeElement = null;
  I.fillCard(card, true);
  assert.match(card.innerHTML, /data-preset="safe"[^>]*aria-pressed="true"/);
  card.innerHTML = 'fresh';
  I.fillCard(card, true);
  assert.strictEqual(card.innerHTML, 'fresh');
});
