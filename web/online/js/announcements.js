// Placeholder for the guide: the studio asks it, after the first restore, to
// count the visit and show the first-run guide or the welcome-back card.
(function (root) {
  'use strict';
  root.VantzAnnouncements = { placeholder: true, countVisitAndGreet() { return false; } };
})(typeof window !== 'undefined' ? window : globalThis);
