// Placeholder for the sampler: the studio attaches it to the program bus at
// every mount. Until the sampler is built it declines, so nothing plays.
(function (root) {
  'use strict';
  root.VantzSamplerService = {
    placeholder: true,
    attach() { return false; },
  };
})(typeof window !== 'undefined' ? window : globalThis);
