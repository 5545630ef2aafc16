// Placeholder for local AI stem separation: the studio subscribes to its
// progress and probes its capability once. It reports that it cannot run.
(function (root) {
  'use strict';
  root.VantzLocalAiStemManager = {
    placeholder: true,
    subscribe() { return () => {}; },
    probeCapability() { return Promise.resolve({ supported: false, reason: 'Local AI stems are not available in this build' }); },
  };
})(typeof window !== 'undefined' ? window : globalThis);
