// When the workspace is written: on demand, and on the way out of the page.
(function (root) {
  'use strict';
  const LEAVE_TEXT = 'A mix is currently being recorded. If you leave now the recording will be lost. Stop and save it first.';
  let studio = null;
  let off = [];
  function flush() {
    if (!studio) return;
    const steps = [
      () => studio.persistUiSettingsNow(),
      () => root.VantzControllerStore && root.VantzControllerStore.persistAllNow && root.VantzControllerStore.persistAllNow(),
      () => studio.persistSession({ leaving: true }),
    ];
    for (const step of steps) { try { step(); } catch (_) { /* each step on its own */ } }
  }
  function listen(target, type, fn) { target.addEventListener(type, fn); off.push(() => target.removeEventListener(type, fn)); }
  const manager = {
    attach(s) {
      if (studio) return;
      studio = s;
      listen(root.document, 'visibilitychange', () => { if (root.document.visibilityState === 'hidden') flush(); });
      listen(root, 'pagehide', flush);
      listen(root, 'beforeunload', (e) => {
        flush();
        const st = studio && studio.rec && studio.rec.state;
        if (st === 'recording' || st === 'paused') {
          e.preventDefault();
          e.returnValue = LEAVE_TEXT;
          return LEAVE_TEXT;
        }
        return undefined;
      });
    },
    detach() { for (const fn of off) fn(); off = []; studio = null; },
    save() { if (studio) studio.scheduleSave(); },
    flush,
    startRecordingSnapshots() {},
    stopRecordingSnapshots() {},
  };
  root.VantzStateManager = manager;
})(typeof window !== 'undefined' ? window : globalThis);
