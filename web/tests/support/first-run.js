// Tests that are not about the first-run guide, the welcome card or the
// recording notice open the studio as a DJ who has closed all three for
// good, so none covers the decks.
'use strict';

function markGuideDone() {
  try {
    localStorage.setItem('vantz.guideSeen.v3', '1');
    localStorage.setItem('vantz.welcomeOff.v1', '1');
    localStorage.setItem('vantz.recMixNotice', '1');
  } catch (_) { /* an opaque origin has no storage */ }
}

async function skipFirstRun(page) {
  if (page.__vantzFirstRunSkipped) return;
  page.__vantzFirstRunSkipped = true;
  await page.addInitScript(markGuideDone);
}

module.exports = { skipFirstRun };
