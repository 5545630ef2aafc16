// Placeholder for the runtime performance recorder: the boot marks its
// stages here; until the recorder is built marks are dropped.
(function (root) {
  'use strict';
  root.VantzRuntimePerf = {
    placeholder: true,
    enabled: false,
    setAllowed() {},
    mark() {},
    attachContext() {},
    ensureLauncher() {},
  };
})(typeof window !== 'undefined' ? window : globalThis);
