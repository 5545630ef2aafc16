// Placeholder for the controller session: the studio subscribes to its status
// and starts it. It never finds a device and says so; it does start the MIDI
// manager, whose clock link the native decks, the recorder and the latency
// check use.
(function (root) {
  'use strict';
  const status = { code: 'none', label: 'No Controller', deviceName: null, profileId: null };
  root.VantzControllerSession = {
    placeholder: true,
    getStatus: () => ({ ...status }),
    subscribe(fn) { if (typeof fn === 'function') { try { fn({ ...status }); } catch (_) { /* caller's fault */ } } return () => {}; },
    start() {
      const midi = root.VantzMidiManager;
      if (midi && typeof midi.start === 'function') {
        try { Promise.resolve(midi.start()).catch(() => null); } catch (_) { /* MIDI never stops the studio */ }
      }
      return { ok: false, reason: 'Controller support is not available in this build' };
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
