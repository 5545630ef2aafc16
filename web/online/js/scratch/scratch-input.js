// One scratch command for every hand on a record: mouse, touch and pen on
// the on-screen platters, MIDI and HID jog wheels, and a future timecode
// input all describe a movement in this shape, and applyScratchCommand
// turns it into the deck's scratch operations. Nothing here keeps state.
(function (root) {
  'use strict';

  const SOURCES = ['pointer', 'midi', 'hid', 'dvs', 'test'];
  const ZONES = ['label', 'surface', 'edge', 'tonearm'];
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const numOr = (v, fallback) => (finite(v) ? v : fallback);
  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  function createScratchCommand(partial) {
    const p = partial && typeof partial === 'object' ? partial : {};
    const velocity = numOr(p.velocity, 0);
    return {
      deckId: typeof p.deckId === 'string' ? p.deckId : '',
      inputSource: SOURCES.includes(p.inputSource) ? p.inputSource : 'pointer',
      timestamp: numOr(p.timestamp, nowMs()),
      movementDelta: numOr(p.movementDelta, 0),
      angularDelta: numOr(p.angularDelta, 0),
      sampleDelta: numOr(p.sampleDelta, null),
      targetSamples: numOr(p.targetSamples, null),
      gestureRate: numOr(p.gestureRate, null),
      velocity,
      direction: finite(p.direction) ? Math.sign(p.direction) : Math.sign(velocity),
      platterTouched: p.platterTouched === true,
      absolutePosition: numOr(p.absolutePosition, null),
      interactionZone: ZONES.includes(p.interactionZone) ? p.interactionZone : 'surface',
      pointerType: typeof p.pointerType === 'string' ? p.pointerType : '',
      mode: typeof p.mode === 'string' && p.mode ? p.mode : null,
      seq: numOr(p.seq, null),
      dtSec: numOr(p.dtSec, null),
      cumulativeAngle: numOr(p.cumulativeAngle, null),
    };
  }

  // Answers what was done: "release", "absolute", "jog", "move" or "none".
  function applyScratchCommand(deck, command, opts) {
    const o = opts || {};
    const cmd = createScratchCommand(command);
    if (typeof o.trackDiag === 'function') { try { o.trackDiag(cmd); } catch (_) { /* diagnostics only */ } }
    if (!deck) return 'none';
    if (!cmd.platterTouched) {
      if (deck.scratchActive) { deck.setScratch(false, 0); return 'release'; }
      return 'none';
    }
    let mode = cmd.mode || o.mode || deck.scratchMode || 'relative';
    if (cmd.interactionZone === 'edge') mode = 'jog';
    if (!deck.scratchActive) deck.setScratch(true, 0, { mode, zone: cmd.interactionZone, silent: !!o.silent });
    if (mode === 'absolute' && finite(cmd.absolutePosition)) { deck.scratchAbsolute(cmd.absolutePosition, cmd.velocity); return 'absolute'; }
    if (mode === 'jog') { deck.scratchJog(cmd.angularDelta, cmd.velocity); return 'jog'; }
    deck.scratchMove(cmd.angularDelta, cmd.velocity, {
      mode, zone: cmd.interactionZone, inputSource: cmd.inputSource, sampleDelta: cmd.sampleDelta, targetSamples: cmd.targetSamples,
      gestureRate: finite(cmd.gestureRate) ? cmd.gestureRate : cmd.velocity, seq: cmd.seq, dtSec: cmd.dtSec, timestamp: cmd.timestamp,
      pointerTs: cmd.timestamp / 1000, cumulativeAngle: cmd.cumulativeAngle, direction: cmd.direction, platterTouched: true,
    });
    return 'move';
  }

  root.VantzScratchInput = Object.freeze({ createScratchCommand, applyScratchCommand, SOURCES, ZONES });
})(typeof window !== 'undefined' ? window : globalThis);
