// Placeholder for the controller store: the studio and the boot hand it the
// user key and ask it to persist; until it is built there is nothing to keep.
(function (root) {
  'use strict';
  let userKey = 'local';
  root.VantzControllerStore = {
    placeholder: true,
    setUserKey(key) { userKey = key ? String(key) : 'local'; },
    userKey() { return userKey; },
    load() { return { assignments: {}, prefs: {} }; },
    persistAllNow() {},
  };
})(typeof window !== 'undefined' ? window : globalThis);
