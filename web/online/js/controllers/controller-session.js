// Placeholder for the controller session: the studio subscribes to its status
// and starts it. It never finds a device and says so; it does bind the deck
// action API to the studio (the on-screen SYNC and pitch bend go through it)
// and start the MIDI manager, whose clock link the native decks, the
// recorder and the latency check use.
(function (root) {
  'use strict';
  const status = { code: 'none', label: 'No Controller', deviceName: null, profileId: null };
  root.VantzControllerSession = {
    placeholder: true,
    getStatus: () => ({ ...status }),
    subscribe(fn) { if (typeof fn === 'function') { try { fn({ ...status }); } catch (_) { /* caller's fault */ } } return () => {}; },
    start(options) {
      const o = options || {};
      const actions = root.VantzDeckActions;
      if (actions && typeof actions.bind === 'function' && o.engine) {
        try { actions.bind({ engine: o.engine, studio: o.studio || null }); } catch (_) { /* the studio runs without controllers */ }
      }
      const midi = root.VantzMidiManager;
      if (midi && typeof midi.start === 'function') {
        try { Promise.resolve(midi.start()).catch(() => null); } catch (_) { /* MIDI never stops the studio */ }
      }
      return { ok: false, reason: 'Controller support is not available in this build' };
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
