// Tests that are not about the first-run guide, the welcome card, the
// recording notice, the feature tour or the first mix open the studio as a
// DJ who has closed them all for good, so none covers the decks: the page's
// own three in local storage, the account's two at the web service's
// stand-in when the test approves the sign-in.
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

// The account of the sign-in `request` (at the stand-in of `approveUrl`)
// has seen the feature tour and hidden the first mix.
async function accountPastFirstRun(approveUrl, request) {
  const res = await fetch(new URL('/test/sign-ins/' + encodeURIComponent(request), approveUrl), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ pastFirstRun: true }),
  });
  if (!res.ok) throw new Error('the stand-in refused the first-run setting: ' + res.status);
}

module.exports = { skipFirstRun, accountPastFirstRun };
