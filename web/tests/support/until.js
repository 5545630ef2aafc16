// Waits for `fn` to answer something truthy, asking again every `every` ms; a
// throw counts as not yet. After `ms` it fails, naming what it waited for
// (and the last error, if the last try threw).
'use strict';

async function until(what, fn, ms = 15000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await fn(); } catch (e) { last = e; }
    if (last && !(last instanceof Error)) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last instanceof Error ? ': ' + last.message : ''));
    await new Promise((r) => setTimeout(r, every));
  }
}

module.exports = { until };
