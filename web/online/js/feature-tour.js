// Placeholder for the feature tour and the help centre hooks the boot calls.
(function (root) {
  'use strict';
  root.VantzFeatureTour = { placeholder: true, maybeAutoOpen() { return false; } };
  root.VantzHelpCenter = root.VantzHelpCenter || { placeholder: true, setAdmin() {}, close() {} };
})(typeof window !== 'undefined' ? window : globalThis);
