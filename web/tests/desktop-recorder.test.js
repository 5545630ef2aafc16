'use strict';
// The recording bridge over the studio's real Record Mix: a native start, its
// texts for errors and stops, MP3s made per part with one failing, the page
// tap's batches, and the panel's folder and free-space texts.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');
const { memoryStorage } = require('./support/page-script');

const FILES = ['online/js/mix-recording.js', 'online/desktop/platform.js', 'online/desktop/native-recorder.js'];
const FILES3 = ['C:\\Users\\dj\\Music\\Vantz Tolve DJ\\Recordings\\Set.wav', 'C:\\Users\\dj\\Music\\Vantz Tolve DJ\\Recordings\\Set (part 2).wav',
  'C:\\Users\\dj\\Music\\Vantz Tolve DJ\\Recordings\\Set (part 3).wav'];

// A fake worker: succeeds for every WAV but the one named in `failing`.
function workerClass(failing) {
  return class {
    constructor(url) { this.url = url; }
    // The outcome is timed from the progress, so a busy machine cannot let
    // it overtake the progress.
    postMessage({ wav }) {
      setImmediate(() => {
        this.onmessage({ data: { progress: 0.5 } });
        setTimeout(() => {
          if (wav === failing) this.onmessage({ data: { error: 'the disk is full' } });
          else this.onmessage({ data: { done: true, mp3: wav.replace(/\.wav$/, '.mp3'), bytes: 10, seconds: 1 } });
        }, 5);
      });
    }
    terminate() {}
  };
}

function setup({ failing = null, startAnswer, storage = { 'vantzDesktop.recFormat': 'mp3' } } = {}) {
  let recStatus = { state: 'idle', files: [] };
  const stopStatus = { state: 'done', files: FILES3, bytes: 44 + 48000 * 4 * 10, rate: 48000 };
  const routes = {
    // Answers holding a "status" member go whole, as the body.
    'GET /__desktop/rec': () => ({ status: 200, body: { folder: 'C:\\Users\\dj\\Music\\Vantz Tolve DJ\\Recordings', freeBytes: 100e9, status: recStatus } }),
    'POST /__desktop/rec/start': () => startAnswer || { status: 200, body: { ok: true, status: { state: 'recording', files: [FILES3[0]], rate: 48000, bytes: 44 } } },
    'POST /__desktop/rec/stop': () => stopStatus,
    'POST /__desktop/rec/pause': () => ({}),
    'POST /__desktop/rec/page': () => ({ ok: true }),
  };
  const audio = { status: () => ({ state: 'running' }), refresh() {} };
  const page = desktopPage(FILES, { routes, storage, globals: { VantzDesktopAudio: audio, Worker: workerClass(failing), lamejs: { Mp3Encoder() {} }, Blob: class {} } });
  const R = page.ctx.VantzMixRecording;
  class Studio { constructor() { this.rec = R.newRecord(); this.said = []; this.engine = { ready: true, emit: () => this.said.push(this.statusMsg) }; this.root = null; this.visible = ['deck1']; this.statusMsg = ''; } _say(t) { this.statusMsg = t; } }
  R.install(Studio);
  const s = new Studio();
  page.ctx.__vantzStudio = s;
  page.timers.run(300);
  return { page, s, setStatus: (st) => { recStatus = st; }, I: page.ctx.VantzDesktopRecorder._internal };
}
const flush = async () => { for (let i = 0; i < 30; i++) await settle(); };

test('with MP3 chosen a native recording starts as 16-bit WAV; a failed MP3 of part 2 of 3 keeps that WAV and the line says so', async () => {
  const { page, s, setStatus } = setup({ failing: FILES3[1] });
  await s.recStart();
  const start = page.requests.find((r) => r.url === '/__desktop/rec/start');
  assert.deepStrictEqual(start.body.format, 'wav16');
  assert.deepStrictEqual([s.rec.state, s.statusMsg], ['recording', 'Recording the master mix to C: … Music › Vantz Tolve DJ › Recordings']);
  assert.strictEqual(s.rec.vtdMp3, 256);
  const done = s.recStop();
  for (let i = 0; i < 60; i++) await settle();
  setStatus({ state: 'done', files: [] });
  await done;
  // Every status the line showed, each as it was set.
  assert.ok(s.said.includes('Making the MP3 (part 2 of 3)… 50 %'), s.said.join(' | '));
  assert.deepStrictEqual(Array.from(s.rec.native.files, (f) => f.split('\\').pop()), ['Set.mp3', 'Set (part 2).wav', 'Set (part 3).mp3']);
  assert.strictEqual(s.statusMsg, 'Saved as WAV (the MP3 couldn\'t be made: the disk is full): Set.mp3 (and 2 more parts) in C: … Music › Vantz Tolve DJ › Recordings');
  assert.deepStrictEqual([s.rec.state, s.rec.vtdMp3Error], ['saved', 'the disk is full']);
});

test('recorder errors name what is saved in the studio\'s time format; a refused start says why', async () => {
  for (const [saved, tail] of [[75, ' 1:15 of your mix is saved.'], [0, ' Nothing could be saved.']]) {
    const { s, I } = setup({ storage: {} });
    await s.recStart();
    I.applyStatus({ state: 'error', error: { message: 'The disk is full.' }, savedSeconds: saved, bytes: 44, files: [] });
    assert.deepStrictEqual([s.rec.state, s.statusMsg], ['error', 'Recording stopped: The disk is full.' + tail]);
  }
  const { s } = setup({ startAnswer: { status: 409, body: { error: 'Only 300 MB free on that drive: free some space or choose another folder.' } } });
  await s.recStart();
  assert.deepStrictEqual([s.rec.state, s.rec.native, s.statusMsg],
    ['error', null, 'Could not start recording: Only 300 MB free on that drive: free some space or choose another folder.']);
});

test('cancel while recording deletes nothing here and returns to armed', async () => {
  const { page, s } = setup();
  await s.recStart();
  await s.recCancel();
  await flush();
  assert.deepStrictEqual(page.requests.find((r) => r.url === '/__desktop/rec/stop').body, { discard: true });
  assert.deepStrictEqual([s.rec.state, s.statusMsg, s.rec.native], ['armed', 'Recording cancelled', null]);
});

test('the tap: silence goes as a count per half second, sound per quarter, and a change of kind or a gap sends at once', async () => {
  const { page, I } = setup();
  I.tap.rate = 48000;
  const chunk = (frame, silent) => (silent ? { frame, frames: 2048, silent: true } : { frame, frames: 2048, L: new Float32Array(2048).fill(0.1), R: new Float32Array(2048), pl: 0.1, pr: 0 });
  let f = 0;
  for (let i = 0; i < 12; i++, f += 2048) I.onTapMessage(chunk(f, true));   // 24576 frames: one half-second count
  for (let i = 0; i < 3; i++, f += 2048) I.onTapMessage(chunk(f, false));   // sound: the silence before goes first
  I.onTapMessage(chunk(f + 4096, false));                                   // a gap
  await flush();
  const pages = page.requests.filter((r) => r.url.startsWith('/__desktop/rec/page')).map((r) => [r.url.split('?')[1], r.body ? r.body.byteLength : 0]);
  assert.deepStrictEqual(pages, [
    ['frame=0&rate=48000&silent=24576', 0],
    ['frame=24576&rate=48000', 3 * 2048 * 8],
  ]);
});

test('the panel\'s folder label and free-space text', () => {
  const { I } = setup();
  const labels = [['C:\\Users\\dj\\Music\\Recordings', 'C: … dj › Music › Recordings'], ['/home/dj/Mixes', 'home › dj › Mixes'], ['', '—']];
  for (const [p, want] of labels) assert.strictEqual(I.folderLabel(p), want);
  assert.strictEqual(I.freeText(100e9, 48000, 'wav24'), '100 GB free · 96 h');
  assert.strictEqual(I.freeText(9.5e9, null, 'wav16'), '9.5 GB free · 13 h');
  assert.strictEqual(I.freeText(null, 48000, 'wav16'), 'not reported');
  assert.strictEqual(I.qualityText('mp3', 192), '192 kbps MP3 · made when you stop');
  void memoryStorage;
});

test('anchors: the output stamp\'s frame at its native time; WebKitGTK\'s stamp, ahead of now by the context\'s age, gives its frame at now', async () => {
  const cases = [
    // stamp, context's current time, clock offset, anchor
    [{ contextTime: 2, performanceTime: 1010 }, 2.5, 5_000_000, { frame: 96000, qpcUs: 6_010_000 }],
    [{ contextTime: 2, performanceTime: 3000 }, 2.5, 5_000_000, { frame: 96000, qpcUs: 6_000_000 }],
    // a stamp whose frame is off too: the frame being rendered, heard after the context's latencies
    [{ contextTime: 0, performanceTime: 3000 }, 2.5, 5_000_000, { frame: 120000, qpcUs: 6_030_000 }],
    [{ contextTime: 2, performanceTime: 1010 }, 2.5, null, null],
  ];
  for (const [stamp, currentTime, offsetUs, want] of cases) {
    const { page, I } = setup();
    page.ctx.VantzMidiManager = { getClock: () => ({ offsetUs }) };
    page.ctx.performance.now = () => 1000;
    I.tap.node = { context: { sampleRate: 48000, currentTime, baseLatency: 0.01, outputLatency: 0.02, getOutputTimestamp: () => stamp } };
    I.sendAnchor();
    await settle();
    const sent = page.requests.filter((r) => r.url === '/__desktop/rec/anchor').map((r) => r.body);
    assert.deepStrictEqual(sent, want ? [want] : [], JSON.stringify(stamp) + ' ' + offsetUs);
  }
});
