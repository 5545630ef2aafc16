// A hand on a deck's on-screen record, played with Playwright's mouse.
'use strict';

// Points of the deck's record at a fraction of its radius and an angle
// (degrees, clockwise from 3 o'clock on screen).
async function platter(page, deck) {
  // The turning record is never "stable" to Playwright: its still holder is scrolled to.
  await page.locator(`[data-el="deck"][data-deck="${deck}"] [data-el="platter"]`).scrollIntoViewIfNeeded();
  // The box and the angle are read in one go: the record turns between two
  // calls, and on a busy machine far enough to misjudge its radius by a third.
  const { cx, cy, r } = await page.evaluate((d) => {
    const box = document.querySelector(`[data-el="deck"][data-deck="${d}"] [data-el="vinyl"]`).getBoundingClientRect();
    // The record turns, so its box is a little larger than the disc.
    const angle = window.__vantzStudio.vinylAngles[d] * Math.PI / 180;
    return { cx: box.x + box.width / 2, cy: box.y + box.height / 2, r: box.width / (Math.abs(Math.cos(angle)) + Math.abs(Math.sin(angle))) / 2 };
  }, deck);
  return (fraction, deg) => [cx + fraction * r * Math.cos(deg * Math.PI / 180), cy + fraction * r * Math.sin(deg * Math.PI / 180)];
}

// Turns the hand along the circle from `from` to `to` degrees in 3° steps.
async function turn(page, at, fraction, from, to) {
  const steps = Math.max(1, Math.round(Math.abs(to - from) / 3));
  for (let k = 1; k <= steps; k++) await page.mouse.move(...at(fraction, from + (to - from) * k / steps));
}

module.exports = { platter, turn };
