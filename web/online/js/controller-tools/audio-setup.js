// The controller's audio profile as the studio reads it: which outputs of the
// controller's own sound card carry the master and the headphones, and what
// the hardware sets by itself. Only this reader is here so far; the audio
// setup dialog that applies it is not built yet.
(function (root) {
  'use strict';

  const text = (v, max) => (typeof v === 'string' && v.trim() ? v.trim().slice(0, max) : null);
  const texts = (list, count, max) => (Array.isArray(list) ? list : []).map((v) => text(v, max)).filter(Boolean).slice(0, count);

  // A 1-based pair of two channel numbers from 1 to 64; anything else is no pair.
  function pair(v) {
    if (!Array.isArray(v) || v.length !== 2) return null;
    return v.every((n) => Number.isInteger(n) && n >= 1 && n <= 64) ? [v[0], v[1]] : null;
  }

  // The facts of an audio profile, or null when it documents no master or
  // headphone outputs (or is not a version 1 profile).
  function readAudioProfile(audio) {
    if (!audio || typeof audio !== 'object' || audio.audioSchemaVersion !== 1) return null;
    const outputs = audio.outputs;
    if (!outputs || typeof outputs !== 'object') return null;
    const master = pair(outputs.master);
    const headphones = pair(outputs.headphones);
    if (!master && !headphones) return null;
    const windows = audio.platforms && typeof audio.platforms === 'object' && audio.platforms.windows && typeof audio.platforms.windows === 'object'
      ? audio.platforms.windows : {};
    return {
      master,
      headphones,
      deviceNames: texts(audio.device && audio.device.names, 8, 128),
      hardwareControlled: texts(audio.hardwareControlled, 12),
      verification: typeof audio.verification === 'string' ? audio.verification : null,
      status: audio.status === 'complete' || audio.status === 'partial' ? audio.status : null,
      channelsOut: Number.isInteger(audio.channelsOut) && audio.channelsOut > 0 ? audio.channelsOut : null,
      asioName: text(windows.asioName, 128),
      driver: text(windows.driver, 32),
    };
  }

  root.VantzAudioSetup = { readAudioProfile };
})(typeof window !== 'undefined' ? window : globalThis);
