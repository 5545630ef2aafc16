// Placeholder for the controller session: the studio subscribes to its status
// and starts it. It never finds a device and says so.
(function (root) {
  'use strict';
  const status = { code: 'none', label: 'No controller', deviceName: null, profileId: null };
  root.VantzControllerSession = {
    placeholder: true,
    getStatus: () => ({ ...status }),
    subscribe(fn) { if (typeof fn === 'function') { try { fn({ ...status }); } catch (_) { /* caller's fault */ } } return () => {}; },
    start() { return { ok: false, reason: 'Controller support is not available in this build' }; },
  };
})(typeof window !== 'undefined' ? window : globalThis);
