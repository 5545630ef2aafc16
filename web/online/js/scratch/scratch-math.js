// The platter's mathematics, shared by the on-screen platters, the deck's
// scratch operations and the tests: how far a turn of the record moves the
// song, how a pointer's angle and speed are read, the input cadence
// estimates behind the prediction window, and one servo step of the hybrid
// scratch (the same step the vinyl worklet takes per frame). Pure functions
// only: no page state, no audio nodes.
(function (root) {
  'use strict';

  const RPM_33 = 100 / 3;
  const RPM_45 = 45;
  const TWO_PI = Math.PI * 2;
  const STILL_RATE = 0.0000001;

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const factor = (v) => (finite(v) && v > 0 ? v : 1);

  function secPerRev(rpm) { return 60 / (finite(rpm) && rpm > 0 ? rpm : RPM_33); }
  function degPerSecAtMotor(rpm) { return 360 / secPerRev(rpm); }

  // Screen coordinates (y down): a clockwise turn is a growing angle.
  function angleRadFromPointer(x, y, cx, cy) { return Math.atan2(y - cy, x - cx); }
  function angleDegFromPointer(x, y, cx, cy) { return angleRadFromPointer(x, y, cx, cy) * 180 / Math.PI; }

  // The shortest signed difference, so a crossing of ±180° is a small step.
  function normalizeAngleDeltaRad(d) {
    if (!finite(d)) return 0;
    let r = (d + Math.PI) % TWO_PI;
    if (r < 0) r += TWO_PI;
    return r - Math.PI;
  }
  function normalizeAngleDeltaDeg(d) {
    if (!finite(d)) return 0;
    let r = (d + 180) % 360;
    if (r < 0) r += 360;
    return r - 180;
  }

  // One-pole smoothing of a velocity: quick when it grows, slower when it falls.
  function filterVelocity(prev, target, dtSec, opts) {
    const o = opts || {};
    const p = finite(prev) ? prev : 0;
    if (!finite(target)) return p;
    const dt = clamp(finite(dtSec) ? dtSec : 0.008, 0.0005, 0.05);
    const rising = Math.abs(target) > Math.abs(p);
    const tau = rising ? (finite(o.attackTau) && o.attackTau > 0 ? o.attackTau : 0.003) : (finite(o.tau) && o.tau > 0 ? o.tau : 0.008);
    return p + (target - p) * (1 - Math.exp(-dt / tau));
  }

  function angularVelocityToRate(degPerSec, rpm, sensitivity, calibration) {
    if (!finite(degPerSec)) return 0;
    return degPerSec / degPerSecAtMotor(rpm) * factor(sensitivity) * factor(calibration);
  }
  function rotationToAudioSeconds(deltaDeg, rpm, calibration) {
    if (!finite(deltaDeg)) return 0;
    return deltaDeg / 360 * secPerRev(rpm) * factor(calibration);
  }
  function angularDeltaToSamples(rad, rpm, rate, sensitivity, calibration) {
    if (!finite(rad) || !(finite(rate) && rate > 0)) return 0;
    return rad / TWO_PI * secPerRev(rpm) * factor(calibration) * rate * factor(sensitivity);
  }
  function angularDeltaDegToSamples(deg, rpm, rate, sensitivity, calibration) {
    return angularDeltaToSamples(finite(deg) ? deg * Math.PI / 180 : NaN, rpm, rate, sensitivity, calibration);
  }

  // Catmull-Rom read of one channel at a fractional frame, clamped to the ends.
  function sampleCubic(ch, pos) {
    const n = ch ? ch.length : 0;
    if (!n) return 0;
    if (!(pos > 0)) return ch[0];
    if (pos >= n - 1) return ch[n - 1];
    const i = Math.floor(pos);
    const f = pos - i;
    const ym = ch[i > 0 ? i - 1 : 0];
    const y0 = ch[i];
    const y1 = ch[i + 1];
    const y2 = ch[i + 2 < n ? i + 2 : n - 1];
    const a = -0.5 * ym + 1.5 * y0 - 1.5 * y1 + 0.5 * y2;
    const b = ym - 2.5 * y0 + 2 * y1 - 0.5 * y2;
    const c = -0.5 * ym + 0.5 * y1;
    const v = ((a * f + b) * f + c) * f + y0;
    return Number.isFinite(v) ? v : 0;
  }

  // One step of the hybrid servo: feed-forward of the hand's rate plus a
  // bounded pull toward where the hand put the record.
  function hybridServoRates(opts) {
    const o = opts || {};
    const rate = finite(o.sampleRate) && o.sampleRate > 0 ? o.sampleRate : 48000;
    const gain = finite(o.gain) ? o.gain : 20;
    const limit = finite(o.limit) ? Math.abs(o.limit) : 0.35;
    const ff = finite(o.gestureRate) ? o.gestureRate : 0;
    const error = (finite(o.targetSamples) ? o.targetSamples : 0) - (finite(o.readHead) ? o.readHead : 0);
    let correction = clamp(error / rate * gain, -limit, limit);
    let render = ff + correction;
    if (o.servoMode === 1) render = correction;
    else if (o.servoMode === 2 || o.servoMode === 3 || o.servoMode === 4) { render = ff; correction = 0; }
    return { renderRate: render, correctionRate: correction, positionError: error, errorSec: error / rate };
  }

  // A block of one channel scratched with the hybrid servo (still frames are silent).
  function renderHybridScratchBlock(opts) {
    const o = opts || {};
    const frames = finite(o.frames) && o.frames > 0 ? Math.floor(o.frames) : 128;
    const rate = finite(o.sampleRate) && o.sampleRate > 0 ? o.sampleRate : 48000;
    const ratio = rate / (finite(o.contextRate) && o.contextRate > 0 ? o.contextRate : rate);
    const out = o.out && o.out.length >= frames ? o.out : new Float32Array(frames);
    const at = { ...o, sampleRate: rate, readHead: finite(o.readHead) ? o.readHead : 0 };
    let head = at.readHead;
    let step = null;
    let energy = 0;
    for (let i = 0; i < frames; i++) {
      at.readHead = head;
      step = hybridServoRates(at);
      head += step.renderRate * ratio;
      const v = Math.abs(step.renderRate) < STILL_RATE ? 0 : sampleCubic(o.channel, head);
      out[i] = v;
      energy += v * v;
    }
    const renderRate = step ? step.renderRate : 0;
    return { out, readHead: head, gestureTarget: o.targetSamples, gestureRate: o.gestureRate, renderRate,
      rms: Math.sqrt(energy / frames), direction: Math.sign(renderRate) };
  }

  // A pending count of frames turned into one gesture over a block.
  function renderPositionScratchBlock(opts) {
    const o = opts || {};
    const frames = finite(o.frames) && o.frames > 0 ? Math.floor(o.frames) : 128;
    const rate = finite(o.sampleRate) && o.sampleRate > 0 ? o.sampleRate : 48000;
    const ctxRate = finite(o.contextRate) && o.contextRate > 0 ? o.contextRate : rate;
    const pending = finite(o.pendingSamples) ? o.pendingSamples : 0;
    const head = finite(o.readHead) ? o.readHead : 0;
    const gestureRate = pending / rate / (frames / ctxRate);
    return renderHybridScratchBlock({ ...o, frames, sampleRate: rate, contextRate: ctxRate, gestureRate, targetSamples: head + pending });
  }

  // Pointer travel along the tangent of the circle through the previous point
  // (clockwise positive); reliable where the angle is not, near the centre.
  function tangentialPixels(prev, cur, centre) {
    const rx = prev.x - centre.x;
    const ry = prev.y - centre.y;
    const len = Math.hypot(rx, ry);
    if (!(len > 0)) return 0;
    return ((cur.x - prev.x) * -ry + (cur.y - prev.y) * rx) / len;
  }
  // A jump of more than 0.85 pi (a crossing of the centre) counts as no move.
  function sanitizeAngleDeltaRad(d) { return finite(d) && Math.abs(d) <= 0.85 * Math.PI ? d : 0; }
  function audioDeltaToGestureRate(audioSec, dtSec) {
    if (!finite(audioSec)) return 0;
    return audioSec / Math.max(finite(dtSec) ? dtSec : 0, 0.001);
  }
  function absoluteAngleToPositionSec(grabPositionSec, grabAngleDeg, angleDeg, rpm, calibration) {
    return (finite(grabPositionSec) ? grabPositionSec : 0) + rotationToAudioSeconds(normalizeAngleDeltaDeg(angleDeg - grabAngleDeg), rpm, calibration);
  }
  // Where on the record a pointer is, by its distance from the centre over
  // half the disc's shorter side.
  function interactionZone(distance, halfShortSide) {
    const r = finite(distance) && finite(halfShortSide) && halfShortSide > 0 ? distance / halfShortSide : 0.5;
    if (r <= 0.28) return 'label';
    if (r >= 0.82) return 'edge';
    return 'surface';
  }
  function decayRate(rate, target, dtSec, friction) {
    const f = finite(friction) && friction > 0 ? friction : 2.5;
    const t = finite(target) ? target : 0;
    return t + ((finite(rate) ? rate : 0) - t) * Math.exp(-f * Math.max(0, finite(dtSec) ? dtSec : 0));
  }
  function advanceSlipTimeline(ghostSec, motorRate, dtSec, durationSec) {
    const next = (finite(ghostSec) ? ghostSec : 0) + (finite(motorRate) ? motorRate : 0) * (finite(dtSec) ? dtSec : 0);
    return durationSec > 0 ? clamp(next, 0, durationSec) : Math.max(0, next);
  }

  // Input cadence: longer gaps are followed quickly, shorter ones slowly.
  function estimateEventInterval(prevMs, sampleMs) {
    const prev = finite(prevMs) ? clamp(prevMs, 4, 40) : 22;
    if (!finite(sampleMs)) return prev;
    return clamp(prev + (sampleMs - prev) * (sampleMs > prev ? 0.85 : 0.2), 4, 40);
  }
  function estimateEventJitter(prevJitter, intervalMs, sampleMs) {
    const prev = finite(prevJitter) ? prevJitter : 2;
    if (!finite(intervalMs) || !finite(sampleMs)) return prev;
    return clamp(prev + (Math.abs(sampleMs - intervalMs) - prev) * 0.2, 0, 40);
  }
  function jitterAllowanceFromEstimate(jitterMs) { return clamp((finite(jitterMs) ? jitterMs : 2) * 1.5, 1, 6); }
  function predictionWindowFromInterval(intervalMs, allowanceMs) {
    return clamp((finite(intervalMs) ? intervalMs : 16) * 1.35 + (finite(allowanceMs) ? allowanceMs : 2), 8, 42);
  }
  function isDuplicateSample(ts, lastTs) { return !finite(ts) || (finite(lastTs) && ts <= lastTs); }
  function velocityFeedForward(rate, ageMs, windowMs, stationaryConfirmed) {
    if (stationaryConfirmed || !finite(rate) || !(finite(ageMs) && ageMs <= windowMs)) return 0;
    return rate;
  }
  function classifyTouchState(opts) {
    const o = opts || {};
    if (!o.touched) return 'RELEASED';
    const render = finite(o.renderRate) ? o.renderRate : 0;
    if (render > 0.001) return 'FORWARD';
    if (render < -0.001) return 'REVERSE';
    if (Math.abs(finite(o.gestureRate) ? o.gestureRate : 0) <= 0.001 && Math.abs(finite(o.positionError) ? o.positionError : 0) <= 4) return 'HELD';
    return 'SETTLING';
  }

  root.VantzScratchMath = Object.freeze({
    RPM_33, RPM_45, TWO_PI,
    secPerRev, degPerSecAtMotor, angleRadFromPointer, angleDegFromPointer, normalizeAngleDeltaRad, normalizeAngleDeltaDeg,
    filterVelocity, angularVelocityToRate, rotationToAudioSeconds, angularDeltaToSamples, angularDeltaDegToSamples, sampleCubic,
    hybridServoRates, renderHybridScratchBlock, renderPositionScratchBlock, tangentialPixels, sanitizeAngleDeltaRad,
    audioDeltaToGestureRate, absoluteAngleToPositionSec, interactionZone, decayRate, advanceSlipTimeline,
    estimateEventInterval, estimateEventJitter, jitterAllowanceFromEstimate, predictionWindowFromInterval, isDuplicateSample,
    velocityFeedForward, classifyTouchState,
  });
})(typeof window !== 'undefined' ? window : globalThis);
