// A hand on a deck's on-screen record, played with Playwright's mouse.
'use strict';

// Points of the deck's record at a fraction of its radius and an angle
// (degrees, clockwise from 3 o'clock on screen).
async function platter(page, deck) {
  // The turning record is never "stable" to Playwright: its still holder is scrolled to.
  await page.locator(`[data-el="deck"][data-deck="${deck}"] [data-el="platter"]`).scrollIntoViewIfNeeded();
  const box = await page.locator(`[data-el="deck"][data-deck="${deck}"] [data-el="vinyl"]`).boundingBox();
  const cx = box.x + box.width / 2; const cy = box.y + box.height / 2;
  // The record turns, so its box is a little larger than the disc.
  const angle = await page.evaluate((d) => window.__vantzStudio.vinylAngles[d], deck) * Math.PI / 180;
  const r = box.width / (Math.abs(Math.cos(angle)) + Math.abs(Math.sin(angle))) / 2;
  return (fraction, deg) => [cx + fraction * r * Math.cos(deg * Math.PI / 180), cy + fraction * r * Math.sin(deg * Math.PI / 180)];
}

// Turns the hand along the circle from `from` to `to` degrees in 3° steps.
async function turn(page, at, fraction, from, to) {
  const steps = Math.max(1, Math.round(Math.abs(to - from) / 3));
  for (let k = 1; k <= steps; k++) await page.mouse.move(...at(fraction, from + (to - from) * k / steps));
}

module.exports = { platter, turn };
