// Digital vinyl: the interfaces a timecode input will fill, behind the
// experimental flag. No timecode is decoded yet, so the input never
// connects, the decoder reports no motion and the bridge gives nothing
// unless the flag is set, and then a still, untouched record.
(function (root) {
  'use strict';

  const FLAG_KEY = 'vantz.experimentalDvs';
  const NOT_IMPLEMENTED = 'not-implemented';

  function isEnabled() {
    try { return root.localStorage.getItem(FLAG_KEY) === '1'; } catch (_) { return false; }
  }

  function createTimecodeInputInterface() {
    return {
      kind: 'dvs-timecode-input',
      channels: 2,
      connect: async () => ({ ok: false, reason: NOT_IMPLEMENTED }),
      disconnect: () => ({ ok: true }),
      signalQuality: () => ({ status: 'unavailable', level: 0 }),
    };
  }

  function createTimecodeDecoderInterface() {
    return {
      kind: 'dvs-timecode-decoder',
      mode: 'relative',
      noiseThreshold: 0.02,
      calibrate: async () => ({ ok: false, reason: NOT_IMPLEMENTED }),
      decode: () => ({ velocity: 0, positionSec: null, confidence: 0 }),
      handleDropout: () => ({ action: 'hold', reason: NOT_IMPLEMENTED }),
    };
  }

  function createDvsScratchBridge(deckId) {
    const decoder = createTimecodeDecoderInterface();
    return {
      deckId: String(deckId || ''),
      decoder,
      poll() {
        if (!isEnabled()) return null;
        const motion = decoder.decode();
        const input = root.VantzScratchInput;
        const partial = {
          deckId: String(deckId || ''), inputSource: 'dvs', interactionZone: 'surface',
          mode: decoder.mode === 'absolute' ? 'absolute' : 'relative', velocity: motion.velocity,
          absolutePosition: motion.positionSec, platterTouched: Math.abs(motion.velocity) > 0.0001,
        };
        return input ? input.createScratchCommand(partial) : partial;
      },
    };
  }

  root.VantzDvsPrep = Object.freeze({ FLAG_KEY, isEnabled, createTimecodeInputInterface, createTimecodeDecoderInterface, createDvsScratchBridge });
})(typeof window !== 'undefined' ? window : globalThis);
