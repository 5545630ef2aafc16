// Hold to bend: the deck's pitch buttons nudge the pitch on a tap and, held
// longer than HOLD_MS, bend the deck's tempo by BEND_PERCENT until they are
// let go, the way a DJ pushes a platter to catch a drifting beat. The bend
// goes through the deck action "deck.pitch_bend"; the click that follows a
// bend is swallowed so it does not nudge as well.
(function (root) {
  'use strict';

  const HOLD_MS = 200;
  const BEND_PERCENT = 4;
  const SWALLOW_MS = 60;
  const BUTTON = '[data-act="pitch-nudge"]';
  const doc = root.document;

  const labelOf = (studio, id) => {
    const labels = studio.constructor && studio.constructor.DECK_LABELS;
    return (labels && labels[id]) || id;
  };

  // Through the deck action API; the status line says what the bend did.
  function dispatch(payload) {
    const b = root.VantzBoundaries;
    if (!b || typeof b.dispatchDeckAction !== 'function' || !b.dispatchDeckAction('deck.pitch_bend', payload)) return false;
    const studio = root.__vantzStudio;
    if (studio) studio.statusMsg = labelOf(studio, payload.deck) + ': bend ' + (payload.active === false ? 'released' : (payload.delta < 0 ? 'down' : 'up'));
    return true;
  }

  let press = null; // {button, pointerId, deck, delta, timer, bending}
  let swallow = false;
  let swallowTimer = null;

  const buttonOf = (e) => (e && e.target && typeof e.target.closest === 'function' ? e.target.closest(BUTTON) : null);

  function deckOf(button) {
    const own = button.getAttribute('data-deck');
    if (own) return own;
    const host = button.closest('[data-deck]');
    return host ? host.getAttribute('data-deck') : null;
  }

  function onDown(e) {
    const button = buttonOf(e);
    if (!button || (e.button !== undefined && e.button !== 0)) return;
    end();
    const deck = deckOf(button);
    const delta = Number(button.getAttribute('data-delta')) || 0;
    if (!deck || !delta) return;
    press = { button, pointerId: e.pointerId, deck, delta, bending: false, timer: null };
    const p = press;
    p.timer = root.setTimeout(() => {
      if (press !== p) return;
      p.bending = true;
      button.classList.add('is-bending');
      dispatch({ deck, delta: delta < 0 ? -BEND_PERCENT : BEND_PERCENT, active: true, source: 'screen' });
    }, HOLD_MS);
  }

  // Ends the press: a bend is let go and the click after it swallowed.
  function end() {
    const p = press;
    press = null;
    if (!p) return;
    root.clearTimeout(p.timer);
    if (!p.bending) return;
    p.button.classList.remove('is-bending');
    dispatch({ deck: p.deck, delta: p.delta < 0 ? -BEND_PERCENT : BEND_PERCENT, active: false, source: 'screen' });
    swallow = true;
    root.clearTimeout(swallowTimer);
    swallowTimer = root.setTimeout(() => { swallow = false; }, SWALLOW_MS);
  }

  function onUp(e) {
    if (!press || (e && e.pointerId !== undefined && press.pointerId !== undefined && e.pointerId !== press.pointerId)) return;
    end();
  }

  function onClick(e) {
    if (!swallow || !buttonOf(e)) return;
    swallow = false;
    root.clearTimeout(swallowTimer);
    e.preventDefault();
    e.stopImmediatePropagation();
  }

  // The first hover says what a tap and a hold do.
  function onOver(e) {
    const button = buttonOf(e);
    if (!button || button.__vantzBendTitle || !button.title) return;
    button.__vantzBendTitle = true;
    const down = (Number(button.getAttribute('data-delta')) || 0) < 0;
    button.title = (down ? 'Pitch down' : 'Pitch up') + ': tap = ' + (down ? '−' : '+') + '0.1% · hold = bend ' +
      (down ? 'slower' : 'faster') + ' (returns to your tempo on release)';
  }

  if (doc && typeof doc.addEventListener === 'function') {
    doc.addEventListener('pointerdown', onDown, true);
    doc.addEventListener('pointerup', onUp, true);
    doc.addEventListener('pointercancel', onUp, true);
    doc.addEventListener('click', onClick, true);
    doc.addEventListener('pointerover', onOver, true);
    doc.addEventListener('contextmenu', (e) => { if (buttonOf(e)) e.preventDefault(); }, true);
    doc.addEventListener('visibilitychange', () => { if (doc.hidden) end(); });
    root.addEventListener('blur', end);
    root.addEventListener('pagehide', end);
  }

  root.VantzPitchBend = Object.freeze({ holdMs: HOLD_MS, bendPercent: BEND_PERCENT });
})(typeof window !== 'undefined' ? window : globalThis);
