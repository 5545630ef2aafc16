// Checks of what the web view can do, shown as JSON and posted to the native
// side. The "/__desktop/spike/" routes it uses are not offered by the
// program, so those checks report their failure; nothing opens this page.
(function (root) {
  'use strict';
  const doc = root.document;
  const results = {};
  const show = () => { doc.getElementById('spike-results').textContent = JSON.stringify(results, null, 2); };
  const errText = (e) => (e && e.message ? e.message : String(e));

  async function check(name, fn) {
    try { results[name] = await fn(); } catch (e) { results[name] = { error: errText(e) }; }
    show();
  }

  async function sha256Hex(buf) {
    const d = await root.crypto.subtle.digest('SHA-256', buf);
    return Array.from(new Uint8Array(d), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function echo(mib) {
    const body = new Uint8Array(mib * 1024 * 1024);
    for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
    const want = await sha256Hex(body);
    const res = await root.fetch('/__desktop/spike/echo', { method: 'POST', body });
    if (!res.ok) return { status: res.status };
    const got = new Uint8Array(await res.arrayBuffer());
    return { status: res.status, length: got.length, sameLength: got.length === body.length, sameDigest: (await sha256Hex(got)) === want };
  }

  async function forwarded(url, init) {
    const res = await root.fetch(url, init);
    return { status: res.status, ok: res.ok };
  }

  // Frames and 10-ms ticks counted while the window is minimised, until the
  // native side calls back.
  function minimisedCounts() {
    return new Promise((resolve) => {
      let frames = 0, ticks = 0, done = false;
      const raf = () => { frames++; if (!done) root.requestAnimationFrame(raf); };
      root.requestAnimationFrame(raf);
      const timer = root.setInterval(() => { ticks++; }, 10);
      const finish = (how) => { if (done) return; done = true; root.clearInterval(timer); resolve({ frames, ticks, ended: how }); };
      root.__spikeRestored = () => finish('restored');
      root.fetch('/__desktop/spike/minimize', { method: 'POST' }).then((r) => { if (!r.ok) finish('HTTP ' + r.status); }, (e) => finish(errText(e)));
      root.setTimeout(() => finish('timed out'), 10000);
    });
  }

  async function run() {
    await check('page', () => ({ href: root.location.href, origin: root.location.origin, secure: root.isSecureContext }));
    await check('features', () => ({
      digest: !!(root.crypto && root.crypto.subtle && root.crypto.subtle.digest), sharedArrayBuffer: typeof root.SharedArrayBuffer === 'function',
      crossOriginIsolated: !!root.crossOriginIsolated, webMidi: typeof root.navigator.requestMIDIAccess === 'function',
      directoryPicker: typeof root.showDirectoryPicker === 'function', savePicker: typeof root.showSaveFilePicker === 'function',
      userAgent: root.navigator.userAgent, devicePixelRatio: root.devicePixelRatio,
    }));
    await check('storage', async () => {
      const idb = await new Promise((resolve) => {
        try {
          const r = root.indexedDB.open('vtSpike', 1);
          r.onsuccess = () => { r.result.close(); resolve(true); };
          r.onerror = () => resolve(false);
        } catch (_) { resolve(false); }
      });
      let local = false;
      try { root.localStorage.setItem('vtSpikeProbe', '1'); local = root.localStorage.getItem('vtSpikeProbe') === '1'; root.localStorage.removeItem('vtSpikeProbe'); } catch (_) { local = false; }
      return { indexedDB: idb, localStorage: local };
    });
    await check('audio', async () => {
      const Ctx = root.AudioContext || root.webkitAudioContext;
      const ctx = new Ctx({ latencyHint: 'interactive' });
      const before = ctx.state;
      await Promise.race([ctx.resume(), new Promise((r) => root.setTimeout(r, 1000))]);
      const out = { state: before, afterResume: ctx.state, sampleRate: ctx.sampleRate, baseLatency: ctx.baseLatency, outputLatency: ctx.outputLatency,
        userActivation: !!(root.navigator.userActivation && root.navigator.userActivation.hasBeenActive) };
      try {
        await ctx.audioWorklet.addModule('/online/js/vinyl-worklet-ddj-v4.js');
        const node = new root.AudioWorkletNode(ctx, 'vinyl-processor');
        out.worklet = !!node;
      } catch (e) { out.worklet = errText(e); }
      ctx.close();
      return out;
    });
    await check('forwarding', async () => ({
      status: await forwarded('/api/online/status'),
      profiles: await forwarded('/api/controllers/profiles'),
      precheck: await forwarded('/api/ai-stems/precheck', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }),
    }));
    await check('echo1MiB', () => echo(1));
    await check('echo50MiB', () => echo(50));
    await check('minimised', minimisedCounts);
    await root.fetch('/__desktop/spike/result', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(results) }).catch(() => null);
    doc.getElementById('spike-status').textContent = 'Done.';
    try { root.sessionStorage.setItem('vtSpike', '1'); } catch (_) { /* storage off */ }
    root.location.href = '/online/';
  }

  run();
})(window);
