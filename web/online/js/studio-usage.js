// Active studio time: a second counts while a deck plays or the recorder
// runs, or while the page is visible and the DJ touched mouse, keyboard,
// wheel or screen in the last five minutes. The whole seconds go to the web
// service about once a minute and when the page is hidden.
(function (root) {
  'use strict';

  const IDLE_MS = 5 * 60 * 1000;
  const SAMPLE_MS = 1000;
  const SEND_MS = 60 * 1000;
  const MAX_CREDIT = 2;

  // Seconds credited for one sample `gapMs` after the last: at most 2.
  function credit(gapMs, active) { return active ? Math.min(MAX_CREDIT, Math.max(0, gapMs / 1000)) : 0; }
  function isActive(now, lastInput, visible, playing) { return !!playing || (!!visible && now - lastInput <= IDLE_MS); }

  let pending = 0;
  let lastInput = Date.now();
  let lastSample = Date.now();
  let lastSent = Date.now();
  let started = false;

  function studioBusy() {
    const s = root.__vantzStudio;
    if (!s || !s.engine) return false;
    const playing = (s.visible || []).some((id) => { const d = s.engine.deck(id); return d && d.playing; });
    return playing || !!(s.rec && (s.rec.state === 'recording' || s.rec.state === 'paused'));
  }
  function send(keepalive) {
    const seconds = Math.floor(pending);
    if (seconds < 1 || typeof root.fetch !== 'function' || !root.__vantzStudio) return;
    pending -= seconds;
    lastSent = Date.now();
    const shell = root.document && root.document.documentElement.getAttribute('data-studio-shell') === 'mobile' ? 'mobile' : 'desktop';
    root.fetch('/api/online/usage', { method: 'POST', credentials: 'same-origin', keepalive: !!keepalive, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ seconds, shell }) }).catch(() => null);
  }
  function sample() {
    const now = Date.now();
    const visible = !root.document || root.document.visibilityState !== 'hidden';
    pending += credit(now - lastSample, isActive(now, lastInput, visible, studioBusy()));
    lastSample = now;
    if (now - lastSent >= SEND_MS) send(false);
  }
  function start() {
    if (started || typeof root.addEventListener !== 'function') return;
    started = true;
    const touched = () => { lastInput = Date.now(); };
    for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart', 'mousemove']) root.addEventListener(type, touched, { passive: true, capture: true });
    if (root.document) root.document.addEventListener('visibilitychange', () => { if (root.document.visibilityState === 'hidden') send(true); });
    root.addEventListener('pagehide', () => send(true));
    setInterval(sample, SAMPLE_MS);
  }

  root.VantzStudioUsage = Object.freeze({ credit, isActive, start, pendingSeconds: () => pending, IDLE_MS });
  if (root.document && root.document.getElementById('studio-root')) start();
})(typeof window !== 'undefined' ? window : globalThis);
