// The studio's status line as a log: every text it showed, in order, so a
// wait sees a message that a later one replaced before the wait looked (on
// a busy machine a deck restore or the background tempo pass can speak
// within the same frame).
'use strict';

// An init script: keeps window.__statusLog.
const STATUS_LOG = () => {
  window.__statusLog = [];
  const note = () => {
    const el = document.querySelector('#studio-root [data-el="status"]');
    const text = el ? el.textContent : null;
    if (text !== null && text !== window.__statusLog[window.__statusLog.length - 1]) window.__statusLog.push(text);
  };
  new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
};

// Waits for the status line to say `text` after what the last wait saw; a
// timeout names what it said instead.
async function said(page, text) {
  try {
    await page.waitForFunction((t) => {
      const at = window.__statusLog.indexOf(t, window.__statusSeen || 0);
      if (at < 0) return false;
      window.__statusSeen = at + 1;
      return true;
    }, text, { timeout: 30000 });
  } catch (e) {
    const log = await page.evaluate(() => window.__statusLog.slice(window.__statusSeen || 0));
    throw new Error(`the status never said ${JSON.stringify(text)}; since the last wait it said ${JSON.stringify(log)}`);
  }
}

// An init script: the studio's own tempo pass over new songs starts once
// renders pause for a moment; on a busy machine it lands among a test's
// steps, gives generated songs tempos of its own over the ones a test sets,
// and speaks on the status line over what a step just said. A page that
// tests something else goes without it.
const NO_BACKGROUND_BPM = () => {
  let controller;
  Object.defineProperty(window, 'VantzStudioController', {
    configurable: true,
    get: () => controller,
    set: (c) => { controller = c; if (c) c.prototype.scheduleBackgroundBpm = () => {}; },
  });
};

module.exports = { STATUS_LOG, said, NO_BACKGROUND_BPM };
