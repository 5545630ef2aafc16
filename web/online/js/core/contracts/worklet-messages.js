// The generic envelope of messages between the page and its worklets.
(function (root) {
  'use strict';
  const TYPES = Object.freeze(['deck-param', 'deck-transport', 'meter', 'error', 'ready', 'stem-gain', 'sampler-trig']);
  function validateWorkletMessage(msg) {
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return { ok: false, error: 'Worklet message must be an object' };
    if (typeof msg.type !== 'string' || !msg.type) return { ok: false, error: 'Worklet message type required' };
    const value = { type: msg.type };
    if (msg.deckId !== undefined) value.deckId = msg.deckId;
    if (typeof msg.t === 'number' && Number.isFinite(msg.t)) value.t = msg.t;
    if (typeof msg.seq === 'number' && Number.isFinite(msg.seq)) value.seq = msg.seq;
    if (msg.payload !== undefined) value.payload = msg.payload;
    return { ok: true, value };
  }
  function makeWorkletMessage(type, deckId, payload, seq) {
    const msg = { type, deckId: deckId == null ? null : deckId, t: Date.now(), payload: payload === undefined ? null : payload };
    if (typeof seq === 'number') msg.seq = seq;
    return msg;
  }
  const contracts = root.VantzContracts || (root.VantzContracts = {});
  contracts.WORKLET_MESSAGE_TYPES = TYPES;
  contracts.validateWorkletMessage = validateWorkletMessage;
  contracts.makeWorkletMessage = makeWorkletMessage;
})(typeof window !== 'undefined' ? window : globalThis);
