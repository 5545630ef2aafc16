// Test My Controller: a guided hardware check of one controller against its
// package's device definition. This file holds the vocabulary of the test and
// the checklist builder, pure functions of the package: how each control is
// classified and named in plain words, the order in which a DJ meets the
// controls (mode by mode), the yes / no questions for what sends no message,
// the requirements and the plan of performance checks. The guided texts
// never carry message details (those belong under "Technical details").
(function (root) {
  'use strict';

  // ---- vocabulary ---------------------------------------------------------

  const STATUS = Object.freeze({ PASS: 'PASS', WRONG_INPUT: 'WRONG_INPUT', SKIPPED: 'SKIPPED', TIMEOUT: 'TIMEOUT' });
  const STATUS_LABELS = Object.freeze({ PASS: 'Pass', WRONG_INPUT: 'Wrong input', SKIPPED: 'Skipped', TIMEOUT: 'Timed out' });
  const LEVEL = Object.freeze({ PASS: 'PASS', FAIL: 'FAIL', SKIPPED: 'SKIPPED', UNTESTED: 'UNTESTED', NOT_APPLICABLE: 'NOT_APPLICABLE', UNSURE: 'UNSURE' });
  const LEVEL_LABELS = Object.freeze({ PASS: 'Pass', FAIL: 'Fail', SKIPPED: 'Skipped', UNTESTED: 'Not tested', NOT_APPLICABLE: '—', UNSURE: 'Unsure' });
  const LEVEL_NAMES = Object.freeze(['input', 'functional', 'performance']);

  const FEATURES = Object.freeze([
    ['detection', 'Detection'], ['transport', 'Transport'], ['mixer', 'Mixer'], ['jog', 'Jog wheels'], ['touch', 'Jog touch'],
    ['motor', 'Platter motor'], ['pitch', 'Tempo / pitch'], ['pads', 'Pads'], ['loops', 'Loops'], ['stems', 'Stems'],
    ['sampler', 'Sampler'], ['fx', 'Effects'], ['browser', 'Browser'], ['load', 'Load'], ['headphones', 'Headphones'],
    ['leds', 'Lamps (LEDs)'], ['audio', 'Audio setup'],
  ].map(([id, label]) => Object.freeze({ id, label })));
  const CORE_FEATURES = Object.freeze(['detection', 'transport', 'mixer', 'jog', 'touch', 'pitch', 'pads', 'browser', 'load', 'headphones']);
  const GROUPS = Object.freeze([
    ['transport', 'Transport'], ['mixer', 'Mixer'], ['jog', 'Jog wheels'], ['pads', 'Pads'], ['browser', 'Browser / load'],
    ['headphones', 'Headphones'], ['fx', 'Effects'], ['other', 'Other controls'], ['leds', 'Lamps'], ['audio', 'Audio setup'],
  ].map(([id, label]) => Object.freeze({ id, label })));

  const PAD_MODE_ORDER = Object.freeze(['hotcue', 'loop', 'roll', 'slicer', 'sampler', 'stems', 'fx', 'beatjump', 'toneplay']);
  const MODE_LABELS = Object.freeze({
    hotcue: 'HOT CUE', loop: 'LOOP', roll: 'ROLL', slicer: 'SLICER', sampler: 'SAMPLER', stems: 'STEMS', fx: 'FX',
    beatjump: 'BEAT JUMP', toneplay: 'TONE PLAY', shift: 'SHIFT', keylock: 'KEY',
  });
  const LAYER_TITLES = Object.freeze({
    hotcue: 'Hot Cue', hotcues: 'Hot Cue', cue: 'Hot Cue', cues: 'Hot Cue', loop: 'Loop', autoloop: 'Auto Loop', beatloop: 'Beat Loop',
    roll: 'Roll', looproll: 'Loop Roll', slicer: 'Slicer', sampler: 'Sampler', stems: 'Stems', stem: 'Stems', fx: 'FX', padfx: 'Pad FX',
    beatjump: 'Beat Jump', toneplay: 'Tone Play', pitchplay: 'Pitch Play', key: 'Key', keylock: 'Key', delete: 'Delete', manual: 'Manual',
  });

  const VOCABULARY = Object.freeze({
    inputReasons: ['direction_inverted', 'direction_mismatch', 'range_incomplete', 'no_consistent_encoding', 'unsupported_input', 'user_skipped', 'no_movement'],
    functionalReasons: ['not_mapped', 'state_not_readable', 'needs_track', 'no_deck', 'no_visible_change', 'no_change', 'deck_playing', 'direction_reversed',
      'no_movement', 'inconclusive', 'user_stopped', 'input_failed', 'tester_said_no', 'tester_unsure'],
    functionalSources: ['studio_state', 'tester_observed'],
    askReasons: ['state_not_readable', 'no_visible_change', 'inconclusive', 'no_movement', 'user_stopped'],
    phaseIds: ['min', 'center', 'max', 'cw', 'ccw', 'top', 'bottom'],
    encodings: ['twos', 'offset64', 'signedbit', 'incdec', 'auto'],
    tempoResults: ['matches_factory', 'inverted', 'inconclusive'],
    rawDirections: ['up_decreases', 'up_increases'],
    mappedDirections: ['up_slower', 'up_faster'],
    audioLevelResults: ['hardware_only', 'software_only', 'both', 'inconclusive'],
  });

  const check = (label, hw = true, verified = true) => ({ label, requiredForHardwareTest: hw, requiredForVantzTolveVerified: verified });
  // A copy of the web service's critical verification requirements.
  const REQUIREMENTS = Object.freeze({
    'pioneer-ddj-sb3': {
      decks: [1, 2],
      checks: {
        'jog.slow': check('Slow jog movement'),
        'jog.fast': check('Fast jog movement'),
        'jog.forwardScratch': check('Forward scratch'),
        'jog.reverseScratch': check('Backward scratch'),
        'jog.slowReverse': check('Slow reverse scratch'),
        'jog.fastReverse': check('Fast reverse scratch'),
        'jog.immediateForwardReverse': check('Immediate forward → reverse'),
        'jog.immediateReverseForward': check('Immediate reverse → forward'),
        'jog.touch': check('Touch'),
        'jog.release': check('Release'),
        'jog.stopHold.stop': check('Stop while still touching'),
        'jog.stopHold.noCatchUp': check('No catch-up after stop'),
        'jog.noSnapback': check('No snapback after release'),
        'jog.pitchBend': check('Pitch bend'),
        'jog.visualPlatterSync': check('Visual platter sync'),
        'jog.latencyMeasured': check('Performance latency test (measured software path)'),
        'jog.noLag': check('Response delay (tester\'s own judgement)'),
        'headphones.hpVolume': check('Headphone volume', false),
        'audio.masterOutput': check('Speakers (master output)', false),
        'audio.headphoneOutput': check('Headphone output', false),
        'audio.routing': check('Speakers and headphones not swapped', false),
        'audio.noDoubleGain': check('Volume not doubled', false),
      },
    },
  });
  const SCRATCH_REQUIREMENTS = Object.freeze({
    'jog.slowForward': check('Slow forward scratch', false),
    'jog.slowReverse': check('Slow reverse scratch', false),
    'jog.fastForward': check('Fast forward scratch', false),
    'jog.fastReverse': check('Fast reverse scratch', false),
    'jog.directionChange': check('Direction change', false),
    'jog.stopHold.stop': check('Stop while still touching', false),
    'jog.stopHold.noCatchUp': check('No catch-up after stop', false),
    'jog.release': check('Release', false),
    'jog.visualPlatterSync': check('Visual platter sync', false),
  });

  const GESTURES = Object.freeze({
    touchHoldRelease: ['touch', 'release'],
    forwardScratch: ['forwardScratch'],
    immediateReversal: ['immediateForwardReverse', 'immediateReverseForward'],
    stopHold: ['stopHold.stop', 'stopHold.noCatchUp'],
    visualPlatterSync: ['visualPlatterSync'],
  });
  const GESTURE_LABELS = Object.freeze({
    touch: 'Touch', release: 'Release', forwardScratch: 'Forward scratch', immediateForwardReverse: 'Immediate forward → reverse',
    immediateReverseForward: 'Immediate reverse → forward', 'stopHold.stop': 'Stop while touching', 'stopHold.noCatchUp': 'No catch-up after stop',
    visualPlatterSync: 'On-screen platter follows the hand',
  });
  const GESTURE_CONSTANTS = Object.freeze({ positionEpsilonSec: 0.002, settleMs: 250, holdMs: 1000, minRunMs: 80, releaseJumpSec: 0.05 });

  const PERF_KEYS = Object.freeze({
    jog: {
      direction: 'Turns the right way', slow: 'Slow turns', fast: 'Fast turns', backward: 'Turning backwards', directionChange: 'Changing direction',
      touchRelease: 'Touch and let go', pitchBend: 'Nudging the speed', noLag: 'No delay', noSnapback: 'No jump back on release',
      reverseScratch: 'Scratching backwards', motor: 'Platter motor', slowForward: 'Slow scratch forward', slowReverse: 'Slow scratch backwards',
      fastForward: 'Fast scratch forward', fastReverse: 'Fast scratch backwards',
    },
    load: { selectedTrack: 'Loads the selected track', destinationDeck: 'Loads onto the right deck', playingDeckSafety: 'Protects a playing deck' },
    headphones: { pfl: 'Headphone cue (PFL)', hpVolume: 'Headphone volume', cueMix: 'Headphone cue / mix', audible: 'Clear in the headphones' },
    audio: { masterOutput: 'Speakers (master output)', headphoneOutput: 'Headphone output', routing: 'Speakers and headphones not swapped', noDoubleGain: 'Volume not doubled' },
  });
  const AREA_LABELS = Object.freeze({ jog: 'Jog wheels', load: 'Loading tracks', headphones: 'Headphones', audio: 'Audio' });

  const PRIORITY_PACKAGES = Object.freeze(['hercules-djcontrol-inpulse-t7', 'pioneer-ddj-flx4', 'pioneer-ddj-sb3', 'hercules-djcontrol-inpulse-500',
    'numark-mixtrack-pro-fx', 'numark-mixtrack-platinum-fx', 'numark-ns4fx', 'pioneer-ddj-400', 'denon-dj-mc7000', 'allen-heath-xone-k2', 'allen-heath-xone-k1']);
  const AUDIO_CONFLICT_PACKAGES = Object.freeze(['pioneer-ddj-flx4', 'pioneer-ddj-sb3', 'hercules-djcontrol-inpulse-200', 'hercules-djcontrol-inpulse-300',
    'hercules-djcontrol-inpulse-500', 'american-audio-vms2', 'american-audio-vms4', 'korg-kaoss-dj']);

  const CONTROL_NAME_RE = /^[A-Z0-9_]+(\.[A-Z0-9_]+)?$/;
  const PACKAGE_ID_RE = /^[a-z0-9][a-z0-9._-]{0,127}$/;
  const isValidControlName = (name) => typeof name === 'string' && name.length <= 64 && CONTROL_NAME_RE.test(name);
  const isValidPackageId = (id) => typeof id === 'string' && PACKAGE_ID_RE.test(id);

  // Message details the guided texts never show (they live under
  // "Technical details").
  const JARGON_RE = /\bmidi\b|\bcc\b|\bchannels?\b|sys ?ex|\bhid\b|note ?#|\bnote ?\d|0x[0-9a-f]{2}|\bch ?\d|velocity|status byte/i;
  const hasJargon = (text) => JARGON_RE.test(String(text || ''));

  // ---- names --------------------------------------------------------------

  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const baseName = (name) => String(name).split('.')[0];
  const suffixOf = (name) => (String(name).includes('.') ? String(name).split('.')[1] : null);
  const word = (base, w) => new RegExp(`(^|_)(${w})(_|$)`).test(base);
  const has = (base, list) => list.some((s) => base.includes(s));
  const normaliseLayer = (layer) => (typeof layer === 'string' ? layer.toLowerCase().replace(/[^a-z0-9]/g, '') : '');
  const posInt = (v) => (Number.isInteger(v) && v > 0 ? v : null);
  const deckText = (d) => (d ? `Deck ${d}` : 'this deck');

  function deckOf(name, control) {
    const own = posInt(obj(control).deck);
    if (own) return own;
    const base = baseName(name);
    const m = /^DECK(\d+)_/.exec(base) || /_DECK(\d+)(?=_|$)/.exec(base) || /^MIXER_CH(\d+)_/.exec(base);
    return m ? posInt(Number(m[1])) : null;
  }

  const HEADPHONE_WORDS = ['HEADPHONE', 'PFL', 'PHONES', 'CUE_MIX', 'HEADMIX'];
  const FX_WORD = 'FX\\d*|EFFECTS?\\d*|BEATFX\\d*|BEAT_FX\\d*';
  const isPadName = (base, c) => obj(c).kind === 'pad' || word(base, 'PADS?');
  const isMixerName = (base) => base.startsWith('MIXER_') || has(base, ['GAIN', 'TRIM', 'FILTER', 'CROSSFADER', 'VOLUME', 'CHANNEL_FADER', 'MASTER'])
    || /(^|_)EQ_/.test(base);

  function groupOf(name, control) {
    const base = baseName(name);
    const kind = obj(control).kind;
    if (kind === 'jog' || kind === 'touch' || has(base, ['JOG', 'PLATTER', 'WHEEL'])) return 'jog';
    if (has(base, HEADPHONE_WORDS)) return 'headphones';
    if (isPadName(base, control) || has(base, ['PADMODE', 'PAD_MODE', 'HOTCUE', 'SAMPLER']) || word(base, 'ROLL')) return 'pads';
    if (word(base, FX_WORD)) return 'fx';
    if (has(base, ['BROWSER', 'LIBRARY', 'BROWSE']) || word(base, 'LOAD')) return 'browser';
    if (isMixerName(base)) return 'mixer';
    if (has(base, ['PLAY', 'CUE', 'SYNC', 'KEYLOCK', 'TEMPO', 'PITCH', 'SHIFT', 'LOOP', 'SLIP', 'VINYL', 'CENSOR', 'REVERSE', 'QUANTIZE', 'BEATJUMP', 'BEND'])) return 'transport';
    return 'other';
  }

  function featureOf(name, control, layer) {
    const base = baseName(name);
    const kind = obj(control).kind;
    const lay = normaliseLayer(layer);
    if (kind === 'jog') return 'jog';
    if (kind === 'touch' || has(base, ['JOG_TOUCH', 'PLATTER_TOUCH', 'WHEEL_TOUCH'])) return 'touch';
    if (isPadName(base, control)) {
      if (/^(loop|roll|looproll|beatloop|autoloop)/.test(lay)) return 'loops';
      if (lay.startsWith('stem')) return 'stems';
      if (lay.startsWith('sampler')) return 'sampler';
      if (lay === 'fx' || lay === 'padfx') return 'fx';
      return 'pads';
    }
    if (/PAD_?MODE_STEM/.test(base) || word(base, 'STEMS?')) return 'stems';
    if (/PAD_?MODE_SAMPLER/.test(base) || base.includes('SAMPLER')) return 'sampler';
    if (/PAD_?MODE_LOOP/.test(base) || base.includes('_ROLL')) return 'loops';
    if (/PAD_?MODE/.test(base)) return 'pads';
    if (word(base, 'LOAD') || base.includes('QUICKLOAD')) return 'load';
    if (has(base, ['BROWSER', 'LIBRARY', 'BROWSE']) || word(base, 'BACK') || word(base, 'VIEW')) return 'browser';
    if (has(base, HEADPHONE_WORDS)) return 'headphones';
    if (word(base, FX_WORD)) return 'fx';
    if (has(base, ['TEMPO', 'PITCH', 'NUDGE', 'KEYLOCK', 'KEY_LOCK', 'MASTER_TEMPO']) || word(base, 'BEND')) return 'pitch';
    if (/(^|_)LOOP/.test(base) || has(base, ['RELOOP', 'BEATJUMP'])) return 'loops';
    if (isMixerName(base)) return 'mixer';
    if (has(base, ['PLAY', 'SYNC', 'SHIFT', 'SLIP', 'VINYL', 'CENSOR', 'REVERSE', 'QUANTIZE', 'HOTCUE']) || word(base, 'CUE')) return 'transport';
    return null;
  }

  function actionOf(control) {
    const c = obj(control);
    const input = c.input;
    if (!input || typeof input !== 'object' || !input.type) return 'unsupported';
    if (input.type === 'hid') return 'unsupported';
    if (input.type === 'sysex' && !(Array.isArray(input.bytes) ? input.bytes.length : String(input.bytes || '').trim())) return 'unsupported';
    if (c.kind === 'knob' || c.kind === 'fader') return 'range';
    if (c.kind === 'encoder' || c.kind === 'jog' || c.kind === 'touch' || c.kind === 'switch') return c.kind;
    return 'press';
  }

  const strippedName = (name) => baseName(name).replace(/^DECK\d+_/, '').replace(/^MIXER_CH\d+_/, '').replace(/^MIXER_/, '').replace(/_DECK\d+$/, '');

  function isTempoControl(name, control) {
    const c = obj(control);
    if (c.kind !== 'fader' && c.kind !== 'knob') return false;
    if (c.tempo && typeof c.tempo === 'object') return true;
    return /^(TEMPO|PITCH)(_FADER|_SLIDER)?$/.test(baseName(name).replace(/^DECK\d+_/, ''));
  }

  const isHeadphoneVolumeName = (s) => /^(HEADPHONES?_(VOLUME|LEVEL|GAIN)|PHONES_(VOLUME|LEVEL))$/.test(s);
  const isHeadphoneMixName = (s) => ['HEADPHONE_MIX', 'HEADPHONE_CUE_MIX', 'CUE_MIX', 'CUEMIX', 'HEADMIX', 'PHONES_MIX'].includes(s);
  const isMasterLevelName = (s) => /^MASTER_(VOLUME|LEVEL|GAIN)$/.test(s);
  const isPflName = (name) => word(baseName(name), 'PFL\\d*') || /^(DECK\d+_)?HEADPHONE_CUE(_DECK\d+)?$/.test(baseName(name));

  const modeLabel = (mode) => MODE_LABELS[normaliseLayer(mode)] || normaliseLayer(mode).toUpperCase();

  // The control's name in plain words ("the volume fader", "Pad 3", "PLAY").
  function friendlyName(name, control) {
    const kind = obj(control).kind;
    const base = baseName(name);
    const mode = /^(DECK\d+_)?PAD_?MODE_(.+)$/.exec(base);
    if (mode) return `the ${modeLabel(mode[2])} mode button`;
    const s = strippedName(name);
    const knobOr = (knob, fader) => (kind === 'knob' ? knob : fader);
    const faderOr = (fader, knob) => (kind === 'fader' ? fader : knob);
    if (['CHANNEL_FADER', 'LINE_FADER', 'VOLUME', 'VOLUME_FADER', 'CH_FADER', 'FADER'].includes(s)) return knobOr('the volume knob', 'the volume fader');
    if (['EQ_HI', 'EQ_HIGH', 'EQ_TREBLE'].includes(s)) return 'EQ High';
    if (s === 'EQ_MID_LOW') return 'EQ Mid Low';
    if (s === 'EQ_MID_HI' || s === 'EQ_MID_HIGH') return 'EQ Mid High';
    if (s === 'EQ_MID') return 'EQ Mid';
    if (s === 'EQ_LOW' || s === 'EQ_BASS') return 'EQ Low';
    if (s === 'GAIN' || s === 'TRIM') return faderOr('the GAIN fader', 'the GAIN knob');
    if (s === 'FILTER') return ['knob', 'fader', 'encoder'].includes(kind) ? 'the FILTER knob' : 'FILTER';
    if (s === 'CROSSFADER') return 'the crossfader';
    if (isHeadphoneMixName(s)) return kind === 'button' ? 'the headphone mix button' : 'the headphone cue / mix knob';
    if (isHeadphoneVolumeName(s)) return faderOr('the headphone volume fader', 'the headphone volume knob');
    if (isMasterLevelName(s)) return faderOr('the master volume fader', 'the master volume knob');
    if (s === 'BOOTH_LEVEL' || s === 'BOOTH_VOLUME') return 'the booth level knob';
    if (s === 'PFL' || s === 'HEADPHONE_CUE') return 'the headphone cue (PFL) button';
    if (/^(TEMPO|PITCH|RATE)(_FADER|_SLIDER)?$/.test(s)) return kind === 'knob' || kind === 'encoder' ? 'the tempo knob' : 'the tempo fader';
    if (/^(TEMPO|PITCH|RATE)_RANGE$/.test(s)) return 'the tempo range button';
    if (['BEND_UP', 'PITCH_BEND_UP', 'PITCH_BEND_PLUS'].includes(s)) return 'the pitch bend + button';
    if (['BEND_DOWN', 'PITCH_BEND_DOWN', 'PITCH_BEND_MINUS'].includes(s)) return 'the pitch bend − button';
    if (['LIBRARY_BROWSE', 'BROWSE', 'BROWSER_ENCODER', 'LIBRARY_ENCODER', 'BROWSE_ENCODER'].includes(s)) return kind === 'button' ? 'the browse button' : 'the browse knob';
    if (['LIBRARY_BROWSE_PUSH', 'LIBRARY_BROWSE_PRESS', 'BROWSE_PUSH', 'LIBRARY_PRESS'].includes(s)) return 'the browse knob (press it)';
    if (s === 'LIBRARY_BACK' || s === 'BACK') return 'BACK';
    if (s.startsWith('JOG_TOUCH')) return 'the top of the jog wheel';
    if (['JOG_SIDE', 'JOG_WHEEL_SIDE', 'JOG_RING', 'JOG_OUTER'].includes(s)) return 'the outer edge of the jog wheel';
    if (['JOG', 'JOG_WHEEL', 'JOG_PLATTER', 'JOG_PLATTER_VINYL', 'JOG_PLATTER_NON_VINYL', 'JOG_NONVINYL', 'JOG_NON_VINYL', 'JOG_SCRATCH', 'JOG_ALT',
      'JOG_SEEK', 'PLATTER', 'WHEEL'].includes(s)) return 'the jog wheel';
    if (['FX_WET', 'FX_DRY_WET', 'FX_MIX', 'FX_AMOUNT'].includes(s)) return faderOr('the FX dry / wet fader', 'the FX dry / wet knob');
    if (s === 'SAMPLER_VOLUME') return faderOr('the sampler volume fader', 'the sampler volume knob');
    if (s === 'MIC_LEVEL') return 'the microphone level knob';
    const pad = /^PADS?_?(\d+)$/.exec(s);
    if (pad) return `Pad ${Number(pad[1])}`;
    // Message words in a name ("MIDI", "HID", "NOTE 5") stay out of the
    // guided texts, as every message detail does.
    const words = s.split('_').filter(Boolean).map((w) => (/^CH\d+$/.test(w) ? String(Number(w.slice(2))) : w));
    const kept = words.filter((w, i) => !hasJargon(w) && !((w === 'NOTE' || w === 'STATUS') && /^(\d+|BYTE)$/.test(words[i + 1] || '')));
    return kept.length ? kept.join(' ') : 'this control';
  }

  function placeOf(name, control) {
    const d = deckOf(name, control);
    if (!d) return '';
    return /^MIXER_CH\d+_/.test(baseName(name)) ? ` for Deck ${d}` : ` on Deck ${d}`;
  }

  // A hardware layer in plain words: SHIFT held, a mode, or both.
  function layerInfo(rawLayer, layer) {
    const raw = typeof rawLayer === 'string' && rawLayer.trim() ? rawLayer : typeof layer === 'string' ? layer : '';
    const words = raw.toLowerCase().split(/[^a-z0-9]+/).filter(Boolean);
    const shift = words.includes('shift');
    const others = words.filter((w) => w !== 'shift');
    const cap = (w) => w.charAt(0).toUpperCase() + w.slice(1);
    const modeKey = others.join('');
    const title = others.length ? others.map((w) => LAYER_TITLES[w] || cap(w)).join(' ') : shift ? 'SHIFT' : '';
    return {
      layer: normaliseLayer(layer || raw) || null,
      shift,
      shiftOnly: shift && !others.length,
      combination: shift && others.length > 0,
      modeKey,
      mode: others.length ? modeLabel(modeKey) : shift ? 'SHIFT' : '',
      title,
    };
  }

  function layerRank(info) {
    if (info.shiftOnly) return 1000;
    const at = PAD_MODE_ORDER.indexOf(info.modeKey);
    return at >= 0 ? at : 500;
  }

  // ---- questions ------------------------------------------------------------

  const TEMPO_QUESTION = 'Which end of this fader is marked − (minus, slower)?';

  // The question a pad's layer asks; `unobserved` marks the questions asked
  // only when the studio could not show what the pad did.
  function padQuestion(deck, rawLayer, info) {
    const k = info.modeKey;
    if (k.startsWith('sampler')) return { text: 'Did you hear the sample?', unobserved: false };
    if (k.startsWith('stem')) return { text: 'Did that part of the track (stem) drop out or come back?', unobserved: false };
    const ask = (text) => ({ text, unobserved: true });
    if (String(rawLayer || '').toLowerCase().includes('delete')) return ask('Did the hot cue on that pad get deleted?');
    if (['hotcue', 'hotcues', 'cue', 'cues'].includes(k)) return ask(`Did ${deckText(deck)} jump to that hot cue (or set a new one)?`);
    if (k.includes('roll')) return ask('Did the track repeat while you held the pad, then carry on?');
    if (['loop', 'autoloop', 'beatloop'].includes(k)) return ask('Did a loop start (or stop)?');
    if (k === 'beatjump') return ask('Did the track jump forward or back?');
    if (k === 'fx' || k === 'padfx') return ask('Did you hear the effect?');
    if (k === 'slicer') return ask('Did you hear that slice of the track?');
    if (['key', 'keylock', 'toneplay', 'pitchplay'].includes(k)) return ask('Did the key of the track change?');
    if (!k) return ask('Did the pad do what you expected (for example jump to a hot cue)?');
    return ask(`Did the pad do what ${info.title} mode should?`);
  }

  function jogQuestion(deck) { return `Does scratching ${deckText(deck)} feel immediate — no lag and no jumps?`; }
  function pflQuestion(deck) { return `With a track playing on ${deckText(deck)}, do you hear it in your headphones while this cue (PFL) is on?`; }
  function bendQuestion(deck) { return `While ${deckText(deck)} plays, does this nudge the speed for a moment?`; }

  // The performance question of a control step, from its name and layer.
  function controlQuestion(name, control, action, deck, rawLayer, info) {
    if (action === 'unsupported') return { text: null, unobserved: false };
    if (isTempoControl(name, control)) return { text: TEMPO_QUESTION, unobserved: false };
    const s = strippedName(name);
    const plain = (text) => ({ text, unobserved: false });
    if (action === 'jog') return plain(jogQuestion(deck));
    if (isHeadphoneMixName(s)) return plain('Did the headphone mix change audibly?');
    if (isHeadphoneVolumeName(s)) return plain('Did the level in your headphones change?');
    if (isPflName(name)) return plain(pflQuestion(deck));
    if (word(baseName(name), 'BEND')) return plain(bendQuestion(deck));
    if (isPadName(baseName(name), control)) return padQuestion(deck, rawLayer, info);
    return { text: null, unobserved: false };
  }

  // Once the input passed, a question tied to the mapped action comes first.
  const ACTION_QUESTIONS = {
    'mixer.headphone_mix': () => 'Did the headphone mix change audibly?',
    'mixer.headphone_volume': () => 'Did the level in your headphones change?',
    'mixer.pfl': (d) => pflQuestion(d),
    'deck.jog': (d) => jogQuestion(d),
    'deck.pitch_bend': (d) => bendQuestion(d),
    'fx.hold': () => 'Did you hear the effect while you held it?',
    'fx.wet': () => 'Did the effect get stronger and weaker as you turned it?',
    'sampler.trigger': () => 'Did you hear the sample?',
    'deck.stem_toggle': () => 'Did that part of the track (stem) drop out or come back?',
    'deck.stem_solo': () => 'Did that part of the track (stem) play on its own?',
  };
  function performanceQuestionFor(step, actions) {
    const s = obj(step);
    for (const a of Array.isArray(actions) ? actions : []) {
      if (ACTION_QUESTIONS[a]) return ACTION_QUESTIONS[a](s.deck);
    }
    return s.question || null;
  }

  // The functional question: asked only when the studio cannot settle what
  // the control did.
  const FUNCTIONAL_BY_ACTION = [
    [(a) => a === 'library.browse_up' || a === 'library.browse_down', () => 'Did the highlighted song in the library move?'],
    [(a) => a === 'library.scroll', () => 'Did the highlighted song in the library move down and back up?'],
    [(a) => a === 'library.back', () => 'Did the library go back to the previous list?'],
    [(a) => a.startsWith('library.preview'), () => 'Did the highlighted song start or stop its preview?'],
    [(a) => a.startsWith('library.load_deck') || a.startsWith('library.quickload') || a.startsWith('quickload'), (d) => loadQuestion(d)],
    [(a) => a.startsWith('library.'), () => libraryQuestion()],
    [(a) => ['deck.play_toggle', 'deck.play', 'deck.pause'].includes(a), (d) => `Did ${deckText(d)} start or stop playing?`],
    [(a) => a.startsWith('deck.cue'), (d) => `Did ${deckText(d)} go to its cue point (or set one)?`],
    [(a) => a.startsWith('deck.sync'), (d) => `Did sync turn on or off for ${deckText(d)}?`],
    [(a) => a.startsWith('deck.keylock') || a.startsWith('deck.key_lock'), (d) => `Did key lock turn on or off for ${deckText(d)}?`],
    [(a) => a.startsWith('deck.pitch_bend') || a.startsWith('deck.nudge'), (d) => `Did ${deckText(d)} speed up or slow down for a moment?`],
    [(a) => a.startsWith('deck.pitch') || a.startsWith('deck.tempo'), (d) => `Did the tempo of ${deckText(d)} change in Vantz Tolve as you moved it?`],
    [(a) => a === 'deck.jog', (d) => jogFunctional(d)],
    [(a) => a.startsWith('deck.scratch'), (d) => scratchFunctional(d)],
    [(a) => a.startsWith('pad.hotcue') || a.startsWith('deck.hotcue'), (d) => `Did ${deckText(d)} jump to that hot cue (or set a new one)?`],
    [(a) => a.includes('loop'), (d) => loopFunctional(d)],
    [(a) => a.includes('beatjump') || a.includes('beat_jump'), (d) => `Did ${deckText(d)} jump forward or back?`],
    [(a) => a.startsWith('sampler.'), () => 'Did the sample play?'],
    [(a) => a.includes('stem'), () => 'Did that part of the track (stem) drop out or come back?'],
    [(a) => a.startsWith('fx.'), () => fxFunctional()],
    [(a) => a.startsWith('mixer.pfl'), (d) => `Did the headphone cue for ${deckText(d)} turn on or off in Vantz Tolve?`],
    [(a) => a.startsWith('mixer.headphone_mix'), () => 'Did Vantz Tolve\'s headphone cue / mix move along with it?'],
    [(a) => a.startsWith('mixer.headphone_volume'), () => 'Did Vantz Tolve\'s headphone level move along with it?'],
    [(a) => a.startsWith('mixer.master'), () => 'Did Vantz Tolve\'s master level move along with it?'],
  ];
  function libraryQuestion() { return 'Did the library in Vantz Tolve react (move, open or change list)?'; }
  function loadQuestion(d) { return `Did the selected song load onto ${deckText(d)}?`; }
  function jogFunctional(d) { return `Did the track on ${deckText(d)} move forward when you turned clockwise, and back when you turned counterclockwise?`; }
  function scratchFunctional(d) { return `Did Vantz Tolve react to your hand on the jog wheel of ${deckText(d)} (the track held or scratched)?`; }
  function loopFunctional(d) { return `Did a loop start, stop or change on ${deckText(d)}?`; }
  function fxFunctional() { return 'Did the effect turn on, off or change in Vantz Tolve?'; }

  function functionalQuestionFor(step, actions, feature) {
    const s = obj(step);
    const d = s.deck || null;
    for (const a of Array.isArray(actions) ? actions.map(String) : []) {
      for (const [matches, text] of FUNCTIONAL_BY_ACTION) if (matches(a)) return text(d);
    }
    if (s.pad && s.question) return s.question;
    const word0 = s.control ? friendlyName(s.control, { kind: s.kind }) : 'this control';
    const place = s.control ? placeOf(s.control, { deck: s.deck }) : '';
    if (s.action === 'range' || s.action === 'encoder') return `Did Vantz Tolve's own ${word0.replace(/^the /, '')}${place} move along with it?`;
    switch (feature || s.feature) {
      case 'browser': return libraryQuestion();
      case 'load': return loadQuestion(d);
      case 'transport': return `Did ${deckText(d)} react the way this button should?`;
      case 'touch': return scratchFunctional(d);
      case 'jog': return jogFunctional(d);
      case 'pitch': return `Did the tempo of ${deckText(d)} change in Vantz Tolve?`;
      case 'headphones': return 'Did Vantz Tolve\'s headphone cue or level react?';
      case 'loops': return loopFunctional(d);
      case 'fx': return fxFunctional();
      default: return `Did Vantz Tolve react when you used ${word0}${place}?`;
    }
  }

  // ---- control steps ------------------------------------------------------------

  const capFirst = (t) => t.charAt(0).toUpperCase() + t.slice(1);

  function phasesFor(name, control, action, w, place) {
    const kind = obj(control).kind;
    const ph = (id, prompt) => ({ id, prompt });
    if (action === 'range' && isTempoControl(name, control)) {
      return [ph('top', `Move the tempo fader${place} fully up`), ph('center', `Move the tempo fader${place} to the centre`),
        ph('bottom', `Move the tempo fader${place} fully down`)];
    }
    if (action === 'range' && kind === 'knob') {
      return [ph('min', `Turn ${w}${place} fully left (counterclockwise)`), ph('center', `Turn ${w}${place} to the middle`),
        ph('max', `Turn ${w}${place} fully right (clockwise)`)];
    }
    if (action === 'range') {
      const base = baseName(name);
      if (base.includes('CROSSFADER') || word(base, 'XFADER')) {
        return [ph('min', `Move ${w}${place} all the way left`), ph('center', `Move ${w}${place} to the middle`), ph('max', `Move ${w}${place} all the way right`)];
      }
      return [ph('min', `Move ${w}${place} all the way down`), ph('center', `Move ${w}${place} to the middle`), ph('max', `Move ${w}${place} all the way up`)];
    }
    if (action === 'encoder') {
      return [ph('cw', `Turn ${w}${place} slowly clockwise (to the right)`), ph('ccw', `Turn ${w}${place} slowly counterclockwise (to the left)`)];
    }
    if (action === 'jog') {
      return [ph('cw', `Turn ${w}${place} slowly clockwise (about a quarter turn)`), ph('ccw', `Turn ${w}${place} slowly counterclockwise (about a quarter turn)`)];
    }
    return [];
  }

  function controlPrompt(name, control, action, w, place, info, pad) {
    const base = baseName(name);
    const kind = obj(control).kind;
    if (action === 'touch') return has(base, ['JOG', 'PLATTER', 'WHEEL']) ? `Touch the top of the jog wheel${place} (don't turn it)` : `Touch ${w}${place}`;
    if (action === 'switch') return `Flip ${w}${place}`;
    if (action === 'range' && isTempoControl(name, control)) return `Tempo test: the tempo fader${place}`;
    if (action === 'range') return `${kind === 'knob' ? 'Turn' : 'Move'} ${w}${place} through its range`;
    if (action === 'encoder') return `Turn ${w}${place} both ways`;
    if (action === 'jog') return `Turn ${w}${place}`;
    if (action === 'unsupported') return `${capFirst(w)}${place} can't be checked here`;
    if (word(base, 'LOAD')) return `Select a track in the library, then press ${w}${place}`;
    const press = info.shift ? 'Hold SHIFT and press' : 'Press';
    if (pad && info.title && !info.shiftOnly) return `${press} ${w} in ${info.title} mode${place}`;
    return `${press} ${w}${place}`;
  }

  function controlHint(name, control, action) {
    if (action === 'range' && isTempoControl(name, control)) {
      return 'If it is already there, move it away and back. Load a track on this deck to see what Vantz Tolve does.';
    }
    if (action === 'range') return 'If it is already there, move it away and back.';
    if (action === 'jog') return 'Load a track on this deck and pause it, so we can check which way Vantz Tolve moves it.';
    return null;
  }

  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));

  function controlStep(name, control, group) {
    const c = obj(control);
    const rawLayer = typeof c.hardwareLayer === 'string' && c.hardwareLayer.trim() ? c.hardwareLayer : suffixOf(name);
    const layer = normaliseLayer(rawLayer) || null;
    const info = layerInfo(rawLayer, layer);
    const deck = deckOf(name, c);
    const action = actionOf(c);
    const w = friendlyName(name, c);
    const place = placeOf(name, c);
    const pad = isPadName(baseName(name), c);
    const q = controlQuestion(name, c, action, deck, rawLayer, info);
    const step = {
      id: `control:${name}`,
      type: 'control',
      group,
      deck,
      blockId: null,
      prompt: controlPrompt(name, c, action, w, place, info, pad),
      hint: controlHint(name, c, action),
      control: name,
      feature: featureOf(name, c, layer),
      layer,
      rawLayer: rawLayer || null,
      kind: c.kind || null,
      label: typeof c.label === 'string' ? c.label.slice(0, 120) : null,
      action,
      input: copy(c.input),
      phases: phasesFor(name, c, action, w, place),
      question: q.text,
      askIfUnobserved: q.unobserved,
      pad,
    };
    if (action === 'range') {
      const fourteen = c.bits === 14 || obj(c.input).type === 'pitchbend';
      const r = obj(c.range);
      step.bits = fourteen ? 14 : 7;
      step.range = { min: Number.isFinite(r.min) ? r.min : 0, max: Number.isFinite(r.max) ? r.max : fourteen ? 16383 : 127 };
      step.lsb = copy(c.lsb);
      step.inverted = c.inverted === true;
      if (isTempoControl(name, c)) {
        const t = obj(c.tempo);
        step.tempoTest = true;
        step.tempo = {
          lowEnd: t.lowEnd === 'minus' || t.lowEnd === 'plus' ? t.lowEnd : null,
          status: typeof t.status === 'string' ? t.status.slice(0, 40) : null,
          center: Number.isFinite(t.center) ? t.center : null,
        };
      }
    }
    if (action === 'encoder' || action === 'jog') step.encoding = VOCABULARY.encodings.includes(c.encoding) ? c.encoding : 'auto';
    if (action === 'jog' && c.motorized === true) step.motorized = true;
    return { step, info };
  }

  // The definition's controls with valid names, in definition order.
  function controlsOf(definition) {
    const controls = obj(obj(definition).controls);
    return Object.keys(controls).filter(isValidControlName).slice(0, 2048).map((name) => ({ name, control: obj(controls[name]) }));
  }

  // ---- the controller's decks and sound card ----------------------------------------

  const isTouchControl = (name, c) => c.kind === 'touch' || has(baseName(name), ['JOG_TOUCH', 'PLATTER_TOUCH']);

  function outputMotorDecks(output) {
    const decks = [];
    for (const m of Object.values(obj(obj(output).motors))) {
      const d = posInt(obj(m).deck);
      if (d) decks.push(d);
    }
    return decks;
  }

  // Per deck with a jog wheel: motorized, platter (a record to hold) and touch.
  function jogDecksOf(definition, extras) {
    const list = controlsOf(definition);
    const touchDecks = new Set(list.filter(({ name, control }) => isTouchControl(name, control)).map(({ name, control }) => deckOf(name, control)).filter(Boolean));
    const motorDecks = new Set(outputMotorDecks(obj(extras).output));
    const decks = new Map();
    for (const { name, control } of list) {
      if (control.kind !== 'jog') continue;
      const d = deckOf(name, control);
      if (!d) continue;
      const e = decks.get(d) || { deck: d, motorized: false, platter: false, touch: touchDecks.has(d) };
      if (control.motorized === true || motorDecks.has(d)) e.motorized = true;
      const base = baseName(name);
      if (/^platter/i.test(String(control.jogRole || '')) || has(base, ['PLATTER', 'SCRATCH']) || e.touch || e.motorized) e.platter = true;
      decks.set(d, e);
    }
    return [...decks.values()].sort((a, b) => a.deck - b.deck);
  }

  function scratchDecksOf(definition, extras) {
    const capable = obj(obj(definition).capabilities).scratchCapable;
    if (capable === false) return [];
    const decks = jogDecksOf(definition, extras);
    return decks.filter((d) => capable === true || d.platter || d.motorized).map((d) => d.deck);
  }

  function hasChecks(spec) {
    return !!spec && typeof spec === 'object' && spec.checks && typeof spec.checks === 'object' && !Array.isArray(spec.checks);
  }

  function requirementsOf(definition, extras) {
    const x = obj(extras);
    const own = obj(obj(definition).verification).requirements;
    const packageId = x.packageId || obj(definition).id;
    const chosen = hasChecks(own) ? own : hasChecks(x.requirements) ? x.requirements : REQUIREMENTS[packageId] || null;
    const scratch = scratchDecksOf(definition, x);
    if (!chosen && !scratch.length) return null;
    const checks = {};
    for (const [key, c] of Object.entries(chosen ? chosen.checks : {})) checks[key] = { ...obj(c) };
    let decks = chosen && Array.isArray(chosen.decks) ? chosen.decks.filter((d) => posInt(d)) : [];
    if (scratch.length) {
      for (const [key, c] of Object.entries(SCRATCH_REQUIREMENTS)) checks[key] = { ...c, ...(checks[key] || {}) };
      if (!decks.length) decks = scratch.slice();
    }
    return { decks, checks };
  }

  const wants = (spec, key) => {
    const c = spec && spec.checks && spec.checks[key];
    return !!c && (c.requiredForHardwareTest === true || c.requiredForVantzTolveVerified === true);
  };

  function audioFacts(extras) {
    const reader = root.VantzAudioSetup && root.VantzAudioSetup.readAudioProfile;
    return typeof reader === 'function' ? reader(obj(extras).audio) : null;
  }
  const pairText = (p) => `${p[0]}-${p[1]}`;
  const hardwareItems = (facts) => (facts ? facts.hardwareControlled : []);
  const isHardwareHpVolume = (t) => /headphones?|phones/i.test(t) && /volume|level|gain/i.test(t);
  const isHardwareCueMix = (t) => /cue ?\/? ?mix|(headphones?|phones|cue)[ _-]?mix/i.test(t);

  // ---- confirm steps ------------------------------------------------------------------

  const LAMP_ROWS = {
    'deck.playing': (D) => [`Load a track on ${D} and press PLAY`, `Does the PLAY lamp on ${D} light while it plays, and go out when you pause?`],
    'deck.cueing': (D) => [`Pause ${D} on its cue point`, `Does the CUE lamp on ${D} light?`],
    'deck.sync': (D) => [`Turn SYNC on for ${D} (tracks loaded)`, `Does the SYNC lamp on ${D} light while sync is on, and go out when it is off?`],
    'deck.keylock': (D, w) => [`Turn key lock on and off for ${D}`, `Does the ${w} lamp follow key lock (on, then off)?`],
    'deck.loopActive': (D, w) => [`Start and stop a loop on ${D}`, `Does the ${w} lamp light while the loop is active?`],
    'deck.pfl': (D) => [`Press the headphone cue (PFL) on ${D}`, `Does the cue lamp on ${D} light while it is on?`],
    'deck.slip': (D, w) => [`Turn slip mode on and off for ${D}`, `Does the ${w} lamp follow slip mode?`],
    'deck.vinyl': (D, w) => [`Turn vinyl mode on and off for ${D}`, `Does the ${w} lamp follow vinyl mode?`],
    'deck.hotcueSet': (D, w, arg) => [arg ? `Set hot cue ${arg} on ${D}` : `Set a hot cue on ${D}`, 'Does that pad light up once the hot cue is set?'],
    'deck.padMode': (D, w, arg) => [`Choose ${modeLabel(arg)} pad mode on ${D}`, `Does the ${modeLabel(arg)} mode button light?`],
    'deck.stemMuted': (D, w, arg) => [arg ? `Mute and unmute the ${arg} stem on ${D}` : `Mute and unmute a stem on ${D}`, 'Does its lamp follow the stem?'],
    'sampler.loaded': (D, w, arg) => [arg ? `Load a sample into sampler slot ${arg}` : 'Load a sample into the sampler', 'Does its pad light up?'],
    'sampler.playing': (D, w, arg) => [arg ? `Play sampler slot ${arg}` : 'Play a sampler slot', 'Does its pad light while the sample plays?'],
    'fx.enabled': (D, w, arg) => [arg ? `Turn effect unit ${arg} on and off` : 'Turn the effect on and off', 'Does its lamp follow the effect?'],
    'deck.vu': (D) => [`Play a track on ${D}`, `Do the level lamps on ${D} move with the music?`],
  };

  function lampSteps(definition, output) {
    const defs = obj(obj(definition).controls);
    const rows = [];
    Object.entries(obj(obj(output).outputs)).forEach(([key, out], at) => {
      const o = obj(out);
      const bind = obj(o.bind);
      const controlName = typeof o.control === 'string' && o.control ? o.control : key;
      const deck = posInt(bind.deck) || deckOf(controlName, {});
      const lampName = controlName.replace(/_LED$/, '');
      const withThe = friendlyName(lampName, defs[lampName] || defs[controlName]);
      const w = withThe.replace(/^the /, '');
      const D = deck ? `Deck ${deck}` : 'the deck';
      const [state, arg] = String(bind.state || '').split(/:(.*)/s);
      const row = LAMP_ROWS[state];
      const [prompt, question] = row ? row(D, w, arg || '')
        : [`Use ${withThe}${deck ? ` on ${D}` : ''}`, 'Does its lamp light when it is on, and go out when it is off?'];
      rows.push({ at, deck, step: {
        id: `confirm:led:${key}`, type: 'confirm', group: 'leds', deck, blockId: 'confirm:leds', prompt, question,
        hint: 'Vantz Tolve lights the lamp from the studio\'s own state.', feature: 'leds', level: 'functional', lamp: key.slice(0, 64),
      } });
    });
    rows.sort((a, b) => (a.deck || Infinity) - (b.deck || Infinity) || a.at - b.at);
    return rows.map((r) => r.step);
  }

  function confirmSteps(definition, extras) {
    const x = obj(extras);
    const env = x.env || { desktop: !!root.VantzDesktopApp };
    const list = controlsOf(definition);
    const confirm = (id, group, feature, level, deck, blockId, prompt, question, hint) => ({
      id, type: 'confirm', group, deck, blockId, prompt, question, hint, feature, level,
    });
    const jog = [];
    const motorDecks = new Set(outputMotorDecks(x.output));
    for (const { name, control } of list) if (control.kind === 'jog' && control.motorized === true && deckOf(name, control)) motorDecks.add(deckOf(name, control));
    for (const d of [...motorDecks].sort((a, b) => a - b)) {
      jog.push(confirm(`confirm:motor:${d}`, 'jog', 'motor', 'functional', d, null, `Load a track on Deck ${d} and press PLAY`,
        `Does the platter on Deck ${d} start turning when it plays, and stop when you pause?`, 'Keep your hands off the platter for this one.'));
      if (!list.some(({ name, control }) => isTouchControl(name, control) && deckOf(name, control) === d)) {
        jog.push(confirm(`confirm:touch:${d}`, 'jog', 'touch', 'functional', d, null, `Play Deck ${d} and rest your hand on the platter`,
          'Does the music hold under your hand and carry on when you let go?',
          'This platter has no separate touch sensor in the definition, so Vantz Tolve tells your hand from the motor.'));
      }
    }
    const facts = audioFacts(x);
    const headphones = [];
    if (hardwareItems(facts).some(isHardwareHpVolume) && !list.some(({ name }) => isHeadphoneVolumeName(strippedName(name)))) {
      headphones.push(confirm('confirm:hp-volume', 'headphones', 'headphones', 'performance', null, null, 'Turn the headphone volume knob on your controller',
        'Does the level in your headphones change?', 'This knob works inside the controller\'s own audio — Vantz Tolve does not map it.'));
    }
    const audio = [];
    if (facts && facts.master) {
      audio.push(confirm('confirm:audio-master', 'audio', 'audio', 'functional', null, 'confirm:audio',
        'Open Audio Setup, choose your controller as the output, then play a track',
        'Do you hear the music from the speakers connected to your controller\'s master output?', `Your controller's speakers use its outputs ${pairText(facts.master)}.`));
      audio.push(confirm('confirm:audio-clean', 'audio', 'audio', 'performance', null, 'confirm:audio', 'Keep the track playing for a few seconds',
        'Does it sound clean — no crackles, dropouts or delay?', null));
    }
    if (facts && facts.headphones) {
      const firstPair = facts.headphones[0] === 1 && facts.headphones[1] === 2;
      audio.push(confirm('confirm:audio-headphones', 'audio', 'audio', 'functional', null, 'confirm:audio',
        'Plug headphones into the controller and turn on a deck\'s headphone cue (PFL)', 'Do you hear that deck in the controller\'s headphones?',
        !firstPair && !env.desktop ? 'Advanced controller headphone routing requires Vantz Tolve Desktop.'
          : `Your controller's headphones use its outputs ${pairText(facts.headphones)}.`));
    }
    return { jog, headphones, leds: lampSteps(definition, x.output), audio };
  }

  // ---- the performance plan -----------------------------------------------------------

  function hasSoundCard(definition, extras, facts) {
    const ai = obj(obj(definition).capabilities).audioInterface;
    const packageId = obj(extras).packageId || obj(definition).id;
    return !!(facts && (facts.master || facts.headphones)) || ai === true
      || ['built-in', 'builtin', 'integrated', 'yes'].includes(String(ai).toLowerCase()) || AUDIO_CONFLICT_PACKAGES.includes(packageId);
  }

  const GESTURE_STEPS = {
    touchHoldRelease: (D) => ({
      prompt: `Play ${D}. Rest your hand on top of the jog wheel and hold it still for a moment — don't turn it. Then let go, and press Done.`,
      hint: 'Vantz Tolve watches the touch sensor and the track while you do this.',
      questions: [
        { id: 'touch', text: 'While you held the top of the jog wheel, did the music stop under your hand?', keys: ['touch'] },
        { id: 'release', text: 'When you let go, did the music carry on at normal speed straight away?', keys: ['release'] },
      ],
    }),
    forwardScratch: (D) => ({
      prompt: `Load a track on ${D}. 1) Touch and hold the top of the jog wheel. 2) Move it slowly forward (clockwise). 3) Then move it faster forward. 4) Stop. 5) Let go. Then press Done.`,
      hint: 'Forward only in this check — backwards has its own check.',
      questions: [{ id: 'forward', text: 'Did the sound behave like moving a real record forward with your hand?', keys: ['forwardScratch'] }],
    }),
    immediateReversal: (D) => ({
      prompt: `Touch and hold the top of the jog wheel on ${D} and, without letting go: move it forward, straight away move it back, then straight away forward again. Then let go and press Done.`,
      hint: 'Keep your hand on the platter the whole time.',
      questions: [{ id: 'reversal', text: 'Did the sound change direction the instant your hand did — nothing carrying on the old way, no catching up, and the platter on screen turning with your hand?',
        keys: ['immediateForwardReverse', 'immediateReverseForward'] }],
    }),
    stopHold: (D) => ({
      prompt: `Touch and hold the top of the jog wheel on ${D}. Scratch back and forth, then stop moving it but keep your hand on it. Hold it completely still for about two seconds. Then let go and press Done.`,
      hint: 'Keep touching the platter while you hold it still.',
      questions: [
        { id: 'stop', text: 'When your hand stopped, did the sound stop with it?', keys: ['stopHold.stop'] },
        { id: 'noCatchUp', text: 'While you held it still, did the sound stay stopped — no drifting, no slowly catching up, and nothing replayed after you let go?', keys: ['stopHold.noCatchUp'] },
      ],
    }),
    visualPlatterSync: (D) => ({
      prompt: `Watch the platter on screen for ${D}. 1) Move the jog wheel slowly clockwise. 2) Stop. 3) Move it counterclockwise. 4) Change direction a few times. 5) Scratch forward and back. Then press Done.`,
      hint: 'This check is about the picture on screen, not the sound.',
      questions: [{ id: 'visual', text: 'Did the platter on screen follow your hand — the same direction, about the same distance, stopping when you stopped, no extra spinning while you scratched, and no snapping back when you let go?',
        keys: ['visualPlatterSync'] }],
    }),
  };

  function jogItems(d, spec, scratch) {
    const D = `Deck ${d.deck}`;
    const hold = d.motorized ? `Hold the record on ${D} with your hand` : `Touch and hold the top of the jog wheel on ${D}`;
    const items = [];
    const item = (key, prompt, question, more) => items.push({ key, prompt, question, hint: null, derive: null, from: null, unsure: false, ...more });
    item('direction', `Pause ${D}, then turn the jog wheel slowly clockwise`, `Did the track on ${D} move forward?`, { hint: `Load a track on ${D} first.`, derive: 'jogFunctional' });
    item('slow', `With ${D} paused, turn the jog wheel very slowly`, 'Did the track move slowly and smoothly with your hand?');
    item('fast', `Now turn the jog wheel on ${D} quickly`, 'Did the track keep up with your hand?');
    item('backward', `Turn the jog wheel on ${D} counterclockwise`, `Did the track on ${D} move backwards?`, { derive: 'jogFunctional' });
    item('directionChange', `Rock the jog wheel on ${D} back and forth a few times`, 'Did the track follow every change of direction straight away?');
    if (scratch) {
      item('slowForward', `${hold} and move it slowly forward (clockwise)`, 'Did the track move forward with your hand: slowly, lower in pitch, and exactly as far as your hand?');
      item('slowReverse', `${hold} and move it slowly backwards (counterclockwise)`,
        'Did the track play backwards with your hand: slowly, lower in pitch, exactly as far as your hand, with no dragging behind and no catching up after?');
      item('fastForward', `${hold} and move it quickly forward`, 'Did the track race forward with your hand: faster, higher in pitch, and keeping up with your hand?');
      item('fastReverse', `${hold} and pull it quickly backwards`, 'Did the track race backwards with your hand: faster, higher in pitch, and keeping up with your hand, never slower than it?');
    }
    const specDecks = spec && spec.decks.length ? spec.decks : null;
    if (d.platter && spec && (!specDecks || specDecks.includes(d.deck))) {
      for (const [gesture, keys] of Object.entries(GESTURES)) {
        if (!keys.some((k) => wants(spec, `jog.${k}`))) continue;
        const g = GESTURE_STEPS[gesture](D);
        items.push({ key: gesture, gesture, keys: keys.slice(), prompt: g.prompt, hint: g.hint, questions: g.questions, question: null,
          derive: null, from: null, unsure: true, observe: true, feature: gesture === 'touchHoldRelease' ? 'touch' : 'jog' });
      }
    }
    if (d.touch || d.motorized) {
      item('touchRelease', d.motorized ? `Play ${D}, rest your hand on the platter, then let go` : `Play ${D}, hold the top of the jog wheel still, then let go`,
        'Did the music stop under your hand and carry on smoothly when you let go?', { from: d.motorized ? `confirm:touch:${d.deck}` : null });
    }
    item('pitchBend', d.motorized ? `Play ${D} and give the spinning platter a gentle push, then hold it back slightly`
      : d.touch ? `Play ${D} and turn the outer edge of the jog wheel (don't touch the top)` : `Play ${D} and turn the jog wheel a little`,
    'Did the track speed up or slow down for a moment, then return to normal?', { derive: 'bend' });
    if (d.platter) {
      item('noLag', `Scratch ${D} back and forth`, 'Did the audio respond immediately enough to feel directly connected to the platter?',
        { unsure: true, derive: wants(spec, 'jog.noLag') ? null : 'jogPerformance' });
    } else {
      item('noLag', `Turn the jog wheel on ${D} quickly back and forth`, 'Did the sound react the moment your hand moved — no delay?', { derive: 'jogPerformance' });
    }
    item('noSnapback', d.platter ? `Scratch ${D}, then let go` : `Turn the jog wheel on ${D}, then stop`,
      'Did the track carry on from where your hand left it — without jumping back?');
    if (d.platter) item('reverseScratch', `Pull the jog wheel on ${D} backwards while the track plays`, 'Did you hear the track play backwards under your hand?');
    if (d.motorized) item('motor', `Play ${D} and keep your hands off the platter`, 'Does the platter spin while the deck plays and stop when you pause?', { from: `confirm:motor:${d.deck}` });
    return items;
  }

  function perfPlan(definition, extras, confirmIds) {
    const x = obj(extras);
    const ids = confirmIds && typeof confirmIds.has === 'function' ? confirmIds : new Set(Array.isArray(confirmIds) ? confirmIds : []);
    const list = controlsOf(definition);
    const facts = audioFacts(x);
    const spec = requirementsOf(definition, x);
    const scratch = new Set(scratchDecksOf(definition, x));
    const plan = { items: [], groups: {}, levels: {} };

    const add = (area, group, deck, raw) => {
      const feature = raw.feature || (area !== 'jog' ? area : raw.key === 'touchRelease' ? 'touch' : raw.key === 'motor' ? 'motor' : 'jog');
      const from = raw.from && ids.has(raw.from) ? raw.from : null;
      const stepId = from ? null : `perf:${area}:${deck ? `${deck}:` : ''}${raw.key}`;
      plan.items.push({ area, key: raw.key, deck: deck || null, feature, derive: raw.derive || null, from, stepId, gesture: raw.gesture || null });
      if (!stepId) return;
      const step = {
        id: stepId, type: 'perf', group, deck: deck || null, blockId: `perf:${area}${deck ? `:${deck}` : ''}`, prompt: raw.prompt, hint: raw.hint || null,
        area, key: raw.key, feature, level: 'performance', question: raw.question || null, derive: raw.derive || null, unsure: !!raw.unsure,
      };
      if (raw.gesture) Object.assign(step, { gesture: raw.gesture, keys: raw.keys, questions: raw.questions, observe: true });
      if (raw.observe && !raw.gesture) step.observe = true;
      (plan.groups[group] = plan.groups[group] || []).push(step);
    };

    for (const d of jogDecksOf(definition, x)) for (const raw of jogItems(d, spec, scratch.has(d.deck))) add('jog', 'jog', d.deck, raw);

    // Loading: the LOAD button on the lowest deck names the button.
    const loads = list.filter(({ name, control }) => actionOf(control) === 'press' && word(baseName(name), 'LOAD'))
      .map((c, at) => ({ ...c, at, deck: deckOf(c.name, c.control) }))
      .sort((a, b) => (a.deck || 99) - (b.deck || 99) || a.at - b.at);
    if (loads.length) {
      const first = loads[0];
      const w = friendlyName(first.name, first.control);
      const place = placeOf(first.name, first.control);
      const several = new Set(loads.map((l) => l.deck).filter(Boolean)).size > 1;
      add('load', 'browser', null, { key: 'selectedTrack', prompt: `Select a track in the library, then press ${w}${place}`,
        question: 'Did the track you selected load — not a different one?' });
      add('load', 'browser', null, several
        ? { key: 'destinationDeck', derive: 'loadDest', prompt: `Press ${w} for Deck 1 and Deck 2, one after the other`,
          question: 'Did each LOAD button load onto its own deck (and not another one)?' }
        : { key: 'destinationDeck', derive: 'loadDest', prompt: `Press ${w}${place}`, question: `Did the track load onto ${deckText(first.deck)}?` });
      add('load', 'browser', null, { key: 'playingDeckSafety', observe: true, prompt: `Play ${deckText(first.deck)}. Then select a different track and press ${w}${place}`,
        question: 'Did Vantz Tolve keep the playing track (or ask you first) instead of replacing it straight away?',
        hint: 'Vantz Tolve should never swap the track on a playing deck without asking. Press Done if nothing happens.' });
    }

    // Headphones.
    const names = list.map(({ name }) => name);
    const pfl = names.some(isPflName);
    const hpVolume = names.some((n) => isHeadphoneVolumeName(strippedName(n)));
    const hpMix = names.some((n) => isHeadphoneMixName(strippedName(n)));
    const hwVolume = hardwareItems(facts).some(isHardwareHpVolume);
    const hwMix = hardwareItems(facts).some(isHardwareCueMix);
    const hpOut = !!(facts && facts.headphones);
    const headphoneArea = pfl || hpVolume || hpMix || hwVolume || hwMix || hpOut;
    if (headphoneArea) {
      if (pfl) add('headphones', 'headphones', null, { key: 'pfl', derive: 'pfl', prompt: 'Play a track and press the headphone cue (PFL) button for that deck',
        question: 'Do you hear that deck in your headphones?' });
      if (hpVolume || hwVolume || hpOut) add('headphones', 'headphones', null, { key: 'hpVolume', derive: 'hpVolume', from: 'confirm:hp-volume',
        prompt: 'Turn the headphone volume on your controller down a little, then back up', question: 'Did the level in your headphones change?' });
      if (hpMix || hwMix) add('headphones', 'headphones', null, { key: 'cueMix', derive: 'cueMix', prompt: 'Turn the headphone cue / mix knob from one end to the other',
        question: 'Did your headphones go from the cued deck to the main mix?' });
      add('headphones', 'headphones', null, { key: 'audible', prompt: 'Cue a playing deck in your headphones', question: 'Is the sound in your headphones clear and loud enough to cue with?' });
    }

    // The controller's own sound card.
    if (hasSoundCard(definition, x, facts)) {
      add('audio', 'audio', null, { key: 'masterOutput', from: 'confirm:audio-master', prompt: 'Choose your controller in Audio Setup, then play a track',
        question: 'Do you hear the music from the speakers connected to your controller?' });
      if (hpOut || headphoneArea) {
        add('audio', 'audio', null, { key: 'headphoneOutput', from: 'confirm:audio-headphones', prompt: 'Plug headphones into your controller and cue a playing deck',
          question: 'Do you hear it in the controller\'s headphones?' });
        add('audio', 'audio', null, { key: 'routing', prompt: 'Play one deck to the speakers and cue the other deck in your headphones',
          question: 'Do the speakers play the main mix and the headphones play your cue — not swapped?' });
      }
      add('audio', 'audio', null, { key: 'noDoubleGain', derive: 'audioLevel', prompt: 'With a track playing, turn the master volume on your controller from low to high',
        question: 'Did the volume rise smoothly — not jumping, much too loud or distorted?' });
    }

    // Level knobs the hardware itself also sets.
    if (AUDIO_CONFLICT_PACKAGES.includes(x.packageId || obj(definition).id)) {
      for (const { name, control } of list) {
        if (name.includes('.')) continue;
        const s = strippedName(name);
        const kind = /(^|_)MASTER_(VOLUME|LEVEL|GAIN)$/.test(baseName(name)) ? 'master' : isHeadphoneVolumeName(s) ? 'headphone' : null;
        if (!kind) continue;
        const group = groupOf(name, control);
        const w = friendlyName(name, control);
        const verb = control.kind === 'fader' ? 'move' : 'turn';
        const step = {
          id: `audiolevel:${name}`, type: 'audiolevel', group, deck: deckOf(name, control), blockId: null, control: name, kind, controlKind: control.kind || null,
          input: copy(control.input), feature: 'audio', question: 'Did the sound change?',
          prompt: kind === 'master'
            ? `Play a track so you hear it through your speakers. Then ${verb} ${w} on your controller down a little and back up`
            : `Play a track and cue it in your headphones. Then ${verb} ${w} on your controller down a little and back up`,
          hint: kind === 'master'
            ? 'Listen to your speakers. Vantz Tolve also watches its own master level. Press Done when you have turned it.'
            : 'Listen to your headphones. Vantz Tolve also watches its own headphone level. Press Done when you have turned it.',
        };
        (plan.levels[group] = plan.levels[group] || []).push(step);
      }
    }
    return plan;
  }

  // ---- the checklist ---------------------------------------------------------------------

  function buildChecklist(definition, extras) {
    const x = { ...obj(extras) };
    if (!x.env) x.env = { desktop: !!root.VantzDesktopApp };
    const buckets = new Map(GROUPS.map((g) => [g.id, { plain: [], blocks: new Map() }]));
    controlsOf(definition).forEach(({ name, control }, at) => {
      const group = groupOf(name, control);
      const { step, info } = controlStep(name, control, group);
      const bucket = buckets.get(group);
      if (!step.layer) { bucket.plain.push({ step, at }); return; }
      const blockId = `${group}:${step.deck || 0}:${step.layer}`;
      step.blockId = blockId;
      if (!bucket.blocks.has(blockId)) bucket.blocks.set(blockId, { blockId, deck: step.deck, info, rawLayer: step.rawLayer, steps: [] });
      bucket.blocks.get(blockId).steps.push(step);
    });

    const confirms = confirmSteps(definition, x);
    const confirmIds = new Set([].concat(confirms.jog, confirms.headphones, confirms.leds, confirms.audio).map((s) => s.id));
    const plan = perfPlan(definition, x, confirmIds);
    const byGroup = {};
    for (const list of Object.values(confirms)) for (const s of list) (byGroup[s.group] = byGroup[s.group] || []).push(s);

    const defs = obj(obj(definition).controls);
    const steps = [];
    for (const g of GROUPS) {
      const bucket = buckets.get(g.id);
      bucket.plain.sort((a, b) => (a.step.deck || 99) - (b.step.deck || 99) || a.at - b.at);
      for (const { step } of bucket.plain) steps.push(step);
      const blocks = [...bucket.blocks.values()].sort((a, b) => (a.deck || 99) - (b.deck || 99) || layerRank(a.info) - layerRank(b.info)
        || (a.info.layer < b.info.layer ? -1 : a.info.layer > b.info.layer ? 1 : 0));
      for (const b of blocks) steps.push(instructionStep(g.id, b, defs), ...b.steps);
      steps.push(...(byGroup[g.id] || []), ...(plan.levels[g.id] || []), ...(plan.groups[g.id] || []));
    }
    steps.forEach((s, i) => { s.index = i; });
    return steps;
  }

  function instructionStep(group, block, defs) {
    const { info, deck, steps } = block;
    const place = deck ? ` on Deck ${deck}` : '';
    const n = steps.length;
    const allPads = steps.every((s) => s.pad);
    let prompt;
    if (info.shiftOnly) prompt = `Hold SHIFT${place} while you use each of the next ${n} control${n === 1 ? '' : 's'}`;
    else if (info.combination) prompt = `Press ${info.mode} mode${place}, then hold SHIFT while you press each of the next ${n} ${allPads ? 'pad' : 'control'}${n === 1 ? '' : 's'}`;
    else prompt = `Press ${info.mode} mode${place}`;
    let selectControl = null;
    if (!info.shift) {
      const want = `${deck ? `DECK${deck}` : ''}PADMODE${info.layer.toUpperCase()}`;
      selectControl = Object.keys(defs).find((name) => isValidControlName(name) && !name.includes('.') && name.replace(/_/g, '') === want) || null;
    }
    return {
      id: `mode:${block.blockId}`,
      type: 'instruction',
      group,
      deck: deck || null,
      blockId: block.blockId,
      prompt,
      hint: info.shift ? 'Keep holding SHIFT for the whole block.' : 'Then press Done (or just press the mode button).',
      layer: info.layer,
      rawLayer: block.rawLayer,
      selectControl,
      selectInput: selectControl ? copy(obj(defs[selectControl]).input) : null,
      controls: steps.map((s) => s.control),
    };
  }

  function coverageOf(steps) {
    const out = {};
    for (const s of Array.isArray(steps) ? steps : []) {
      if (!s || !s.feature || (s.type !== 'control' && s.type !== 'confirm')) continue;
      (out[s.feature] = out[s.feature] || []).push(s.type === 'control' ? s.control : s.id);
    }
    return out;
  }


  // ==== the session ==========================================================
  // Everything below runs a checklist against the real controller: the pure
  // judgements first (each a function of what was received and what the
  // studio showed), then the session that collects that evidence. The session
  // never writes a mapping, a calibration or a setting.

  const L = LEVEL;
  const finiteNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const r3 = (v) => Math.round(v * 1000) / 1000;
  const SAME_EPS = 1e-6;
  const same = (a, b) => (finiteNum(a) && finiteNum(b) ? Math.abs(a - b) <= SAME_EPS : a === b);
  const hasKey = (o, k) => !!o && Object.prototype.hasOwnProperty.call(o, k);
  const verdict = (level, reason, more) => ({ level, reason: reason || null, ...(more || {}) });

  // ---- the studio's state as one flat map -------------------------------------

  const DECK_STATE_KEYS = ['loaded', 'playing', 'trackId', 'positionSec', 'cuePointSec', 'atCuePoint', 'gain', 'filter', 'pitchPercent', 'volume',
    'headphoneCue', 'sync', 'keyLock', 'loopEnabled', 'loopBeats', 'slip', 'scratchActive', 'effectWet'];
  const EQ_BANDS = ['high', 'mid', 'low'];

  function decksOfState(decks) {
    const out = [];
    if (Array.isArray(decks)) decks.forEach((d, i) => out.push([i + 1, d]));
    else if (decks && typeof decks === 'object') {
      Object.keys(decks).forEach((k, i) => {
        const m = /^deck(\d+)$/i.exec(k);
        const n = m ? Number(m[1]) : /^\d+$/.test(k) && Number(k) > 0 ? Number(k) : i + 1;
        out.push([n, decks[k]]);
      });
    }
    return out.filter(([, d]) => d && typeof d === 'object');
  }

  function flattenStudioState(snapshot, actionState) {
    const snap = snapshot && typeof snapshot === 'object' ? snapshot : null;
    const acts = actionState && typeof actionState === 'object' ? actionState : null;
    if (!snap && !acts) return null;
    const out = {};
    const put = (k, v, replace) => {
      if (!replace && hasKey(out, k)) return;
      if (finiteNum(v) || typeof v === 'boolean') out[k] = v;
      else if (typeof v === 'string') out[k] = v.slice(0, 200);
    };
    const globals = (s) => {
      put('crossfader', s.crossfader);
      put('masterVolume', s.masterVolume);
      const hp = obj(s.headphone);
      put('headphone.mix', hp.mix);
      put('headphone.volume', hp.volume);
    };
    const eqOf = (p, d) => { const eq = obj(d.eq); for (const b of EQ_BANDS) put(`${p}eq.${b}`, eq[b]); };
    if (snap) {
      globals(snap);
      for (const [n, d] of decksOfState(snap.decks)) {
        const p = `deck${n}.`;
        for (const k of DECK_STATE_KEYS) put(p + k, d[k]);
        eqOf(p, d);
        if (d.hotCues !== undefined) { try { put(`${p}hotCues`, JSON.stringify(d.hotCues).slice(0, 400)); } catch (_) { /* unreadable */ } }
      }
    }
    if (acts) {
      globals(acts);
      for (const [n, d] of decksOfState(acts.decks)) {
        const p = `deck${n}.`;
        // The lamp and group sync state: the engine's own flag only says the
        // audio follows.
        put(`${p}syncLamp`, d.syncLamp !== undefined ? d.syncLamp : d.sync, true);
        for (const [k, v] of Object.entries(d)) if (k !== 'id' && k !== 'eq' && k !== 'syncLamp') put(p + k, v);
        eqOf(p, d);
      }
    }
    return out;
  }

  // ---- what the studio should show for a mapped action ------------------------

  const EXPECTATIONS = [
    [['deck.play_toggle'], ['playing'], 'loaded'],
    [['deck.play', 'deck.pause'], ['playing'], 'loaded weak'],
    [['deck.cue'], ['playing', 'cuePointSec', 'atCuePoint', 'positionSec'], 'loaded weak'],
    [['deck.sync_toggle', 'deck.sync_on', 'deck.sync_off'], ['syncLamp', 'sync'], 'loaded weak'],
    [['deck.keylock_toggle'], ['keyLock', 'keylock'], ''],
    [['deck.pitch'], ['pitchPercent'], ''],
    [['mixer.channel_fader', 'deck.volume'], ['volume'], ''],
    [['deck.eq_hi', 'deck.eq_high'], ['eq.high'], ''],
    [['deck.eq_mid'], ['eq.mid'], ''],
    [['deck.eq_low'], ['eq.low'], ''],
    [['deck.filter'], ['filter'], ''],
    [['deck.gain'], ['gain'], ''],
    [['mixer.crossfader'], ['crossfader'], 'global'],
    [['mixer.master_volume'], ['masterVolume'], 'global'],
    [['mixer.headphone_mix'], ['headphone.mix'], 'global'],
    [['mixer.headphone_volume'], ['headphone.volume'], 'global'],
    [['mixer.pfl'], ['headphoneCue', 'pfl'], ''],
    [['library.load_deck'], ['trackId', 'loaded'], 'wait weak'],
    [['deck.loop_toggle', 'deck.loop_in', 'deck.loop_out'], ['loopEnabled', 'loopActive'], 'loaded weak'],
    [['deck.loop_size'], ['loopBeats'], 'weak'],
    [['pad.hotcue'], ['hotCues', 'positionSec'], 'loaded weak'],
    [['deck.scratch'], ['scratchActive'], 'weak'],
    [['deck.jog'], [], 'loaded jog'],
  ];
  const EXPECTATION_BY_ACTION = new Map();
  for (const [actions, keys, flags] of EXPECTATIONS) {
    const f = flags.split(' ');
    for (const a of actions) {
      EXPECTATION_BY_ACTION.set(a, Object.freeze({ keys, loaded: f.includes('loaded'), weak: f.includes('weak'), wait: f.includes('wait'),
        global: f.includes('global'), jog: f.includes('jog') }));
    }
  }
  const expectationFor = (action) => EXPECTATION_BY_ACTION.get(action) || null;

  const STATE_KEY_LABELS = Object.freeze({
    playing: 'play state', positionSec: 'position', cuePointSec: 'cue point', atCuePoint: 'cue position', syncLamp: 'sync', sync: 'sync',
    keyLock: 'key lock', keylock: 'key lock', pitchPercent: 'tempo', volume: 'channel volume', 'eq.high': 'high EQ', 'eq.mid': 'mid EQ',
    'eq.low': 'low EQ', filter: 'filter', gain: 'gain', crossfader: 'crossfader', masterVolume: 'master volume', 'headphone.mix': 'headphone mix',
    'headphone.volume': 'headphone volume', headphoneCue: 'headphone cue', pfl: 'headphone cue', trackId: 'loaded track', loaded: 'loaded track',
    loopEnabled: 'loop', loopActive: 'loop', loopBeats: 'loop length', hotCues: 'hot cues', scratchActive: 'scratch',
  });
  function stateKeyLabel(key) {
    const m = /^deck(\d+)\.(.+)$/.exec(String(key));
    if (!m) return STATE_KEY_LABELS[key] || String(key);
    return `Deck ${m[1]} ${STATE_KEY_LABELS[m[2]] || m[2]}`;
  }

  // One expectation on two states. opts.ignoreLoaded: a phased control is
  // judged on what moved, loaded or not.
  function evaluateFunctional(action, deck, before, after, opts) {
    const exp = expectationFor(action);
    if (!exp || exp.jog) return null;
    const o = obj(opts);
    if (!before || !after) return verdict(L.UNTESTED, 'state_not_readable');
    if (!exp.global && !posInt(deck)) return verdict(L.UNTESTED, 'no_deck');
    const key = (k) => (exp.global ? k : `deck${deck}.${k}`);
    if (exp.loaded && !o.ignoreLoaded && before[key('loaded')] === false) return verdict(L.UNTESTED, 'needs_track');
    // A playing deck moves by itself.
    const moving = !exp.global && (before[key('playing')] === true || after[key('playing')] === true);
    const keys = exp.keys.map(key).filter((k) => hasKey(before, k) && hasKey(after, k) && !(moving && k === key('positionSec')));
    if (!keys.length) return verdict(L.UNTESTED, 'state_not_readable');
    const changed = keys.filter((k) => !same(before[k], after[k]));
    if (changed.length) return verdict(L.PASS, null, { changed: changed.slice(0, 6), source: 'studio_state' });
    return exp.weak ? verdict(L.UNTESTED, 'no_visible_change') : verdict(L.FAIL, 'no_change', { source: 'studio_state' });
  }

  const JOG_EPS_SEC = 0.005;
  function evaluateJogFunctional(deck, start, afterCw, afterCcw) {
    const p = `deck${deck}.`;
    const states = [start, afterCw, afterCcw];
    if (!posInt(deck) || states.some((s) => !s || !finiteNum(s[`${p}positionSec`]))) return verdict(L.UNTESTED, 'state_not_readable');
    if (states.some((s) => s[`${p}loaded`] === false)) return verdict(L.UNTESTED, 'needs_track');
    if (states.some((s) => s[`${p}playing`] === true)) return verdict(L.UNTESTED, 'deck_playing');
    const d1 = afterCw[`${p}positionSec`] - start[`${p}positionSec`];
    const d2 = afterCcw[`${p}positionSec`] - afterCw[`${p}positionSec`];
    const more = { source: 'studio_state', cwSec: r3(d1), ccwSec: r3(d2) };
    if (d1 > JOG_EPS_SEC && d2 < -JOG_EPS_SEC) return verdict(L.PASS, null, { ...more, changed: [`${p}positionSec`] });
    if (d1 < -JOG_EPS_SEC && d2 > JOG_EPS_SEC) return verdict(L.FAIL, 'direction_reversed', more);
    if (Math.abs(d1) <= JOG_EPS_SEC && Math.abs(d2) <= JOG_EPS_SEC) return verdict(L.UNTESTED, 'no_movement', more);
    return verdict(L.UNTESTED, 'inconclusive', more);
  }

  function otherDeckTrackChanged(before, after, deck) {
    if (!before || !after) return false;
    return Object.keys(before).some((k) => {
      const m = /^deck(\d+)\.trackId$/.exec(k);
      return !!m && Number(m[1]) !== deck && hasKey(after, k) && !same(before[k], after[k]);
    });
  }

  // ---- input judgements ---------------------------------------------------------

  const Raw = () => root.VantzRawMonitor || null;
  function observedOf(e) {
    if (!e) return {};
    return { type: e.kind === 'cc' ? 'cc' : e.kind === 'pitchbend' ? 'pitchbend' : e.kind === 'note_on' || e.kind === 'note_off' ? 'note' : e.kind,
      channel: e.channel, number: e.number === undefined ? null : e.number, value: e.kind === 'pitchbend' ? e.value14 : e.value, statusHex: e.statusHex };
  }

  function evaluatePress(step, event) {
    if (!event) return { status: STATUS.TIMEOUT, observed: {} };
    const R = Raw();
    const ok = !!R && R.matchesInput(event, obj(step).input);
    return { status: ok ? STATUS.PASS : STATUS.WRONG_INPUT, observed: observedOf(event) };
  }

  function rangeBounds(step) {
    const s = obj(step);
    const fourteen = s.bits === 14;
    const r = obj(s.range);
    return { min: finiteNum(r.min) ? r.min : 0, max: finiteNum(r.max) ? r.max : fourteen ? 16383 : 127, tol: fourteen ? 3 * 128 : 3 };
  }

  // values: {min, center, max} for a fader or knob, {top, center, bottom}
  // for a tempo fader: where each phase settled.
  function evaluateRange(step, values) {
    const s = obj(step);
    const v = obj(values);
    const b = rangeBounds(s);
    const reachedBoth = (a, c) => Math.min(a, c) <= b.min + b.tol && Math.max(a, c) >= b.max - b.tol;
    if (s.tempoTest) {
      const observed = { values: { top: v.top ?? null, center: v.center ?? null, bottom: v.bottom ?? null } };
      if (!finiteNum(v.top) || !finiteNum(v.bottom)) return { status: STATUS.TIMEOUT, observed };
      if (v.top === v.bottom) return { status: STATUS.WRONG_INPUT, observed: { ...observed, reason: 'no_movement' } };
      if (!reachedBoth(v.top, v.bottom)) return { status: STATUS.WRONG_INPUT, observed: { ...observed, reason: 'range_incomplete' } };
      return { status: STATUS.PASS, observed: { ...observed, direction: v.top < v.bottom ? 'up_decreases' : 'up_increases' } };
    }
    const observed = { values: { min: v.min ?? null, center: v.center ?? null, max: v.max ?? null } };
    if (!finiteNum(v.min) || !finiteNum(v.max)) return { status: STATUS.TIMEOUT, observed };
    const direction = v.max >= v.min ? 'normal' : 'inverted';
    const span = Math.abs(b.max - b.min);
    const centerOk = finiteNum(v.center) && Math.abs(v.center - (b.min + b.max) / 2) <= 0.2 * span;
    Object.assign(observed, { direction, centerOk });
    if (direction !== (s.inverted ? 'inverted' : 'normal')) {
      return { status: STATUS.WRONG_INPUT, observed: { ...observed, reason: s.inverted ? 'direction_mismatch' : 'direction_inverted' } };
    }
    if (!reachedBoth(v.min, v.max)) return { status: STATUS.WRONG_INPUT, observed: { ...observed, reason: 'range_incomplete' } };
    return { status: STATUS.PASS, observed };
  }

  function turnObservation(step, cw, ccw) {
    const up = (Array.isArray(cw) ? cw : []).filter(finiteNum);
    const down = (Array.isArray(ccw) ? ccw : []).filter(finiteNum);
    return { up, down, observed: { encoding: obj(step).encoding || 'auto', cwCount: up.length, ccwCount: down.length, cwSample: up.slice(0, 8), ccwSample: down.slice(0, 8) } };
  }

  function evaluateEncoder(step, cw, ccw) {
    const { up, down, observed } = turnObservation(step, cw, ccw);
    if (!up.length || !down.length) return { status: STATUS.TIMEOUT, observed };
    const R = Raw();
    const enc = observed.encoding;
    if (enc !== 'auto') {
      const dec = (x) => (R ? R.decodeRelative(x, enc) : null);
      const ok = up.every((x) => dec(x) > 0) && down.every((x) => dec(x) < 0);
      return ok ? { status: STATUS.PASS, observed } : { status: STATUS.WRONG_INPUT, observed: { ...observed, reason: 'direction_mismatch' } };
    }
    const candidates = R ? R.encodingCandidates(up, down) : [];
    observed.candidates = copy(candidates) || [];
    return candidates.length ? { status: STATUS.PASS, observed } : { status: STATUS.WRONG_INPUT, observed: { ...observed, reason: 'no_consistent_encoding' } };
  }

  // A jog is only recorded: its ticks per revolution are never assumed.
  function evaluateJog(step, cw, ccw) {
    const { up, down, observed } = turnObservation(step, cw, ccw);
    const R = Raw();
    if (observed.encoding !== 'auto' && R) {
      observed.cwSum = up.reduce((a, x) => a + (R.decodeRelative(x, observed.encoding) || 0), 0);
      observed.ccwSum = down.reduce((a, x) => a + (R.decodeRelative(x, observed.encoding) || 0), 0);
    }
    return { status: up.length && down.length ? STATUS.PASS : STATUS.TIMEOUT, observed };
  }

  // ---- measured jog gestures -------------------------------------------------------

  const G = GESTURE_CONSTANTS;
  const STILL_STEP_SEC = 0.0005;

  function gestureFacts(run) {
    const r = obj(run);
    const touch = (Array.isArray(r.touch) ? r.touch : []).filter((x) => x && finiteNum(x.t));
    const jog = (Array.isArray(r.jog) ? r.jog : []).filter((x) => x && finiteNum(x.t));
    const samples = (Array.isArray(r.samples) ? r.samples : []).filter((x) => x && finiteNum(x.t) && finiteNum(x.position));
    const end = finiteNum(r.endedAt) ? r.endedAt : Math.max(0, ...samples.map((s) => s.t), ...jog.map((j) => j.t), ...touch.map((x) => x.t));
    const on = touch.find((x) => x.on) || null;
    const off = on ? touch.find((x) => !x.on && x.t >= on.t) || null : null;
    const holdEnd = off ? off.t : end;
    const moves = jog.filter((j) => !j.side && finiteNum(j.delta) && j.delta !== 0);
    const held = on ? moves.filter((j) => j.t >= on.t && j.t <= holdEnd) : [];
    const posAt = (t) => {
      let best = null;
      for (const s of samples) if (s.t <= t) best = s;
      return (best || samples[0] || { position: null }).position;
    };
    const between = (a, b) => samples.filter((s) => s.t >= a && s.t <= b);
    const wasPlaying = !!on && samples.some((s) => s.t < on.t && s.playing === true);
    return { touch, jog, samples, end, on, off, holdEnd, moves, held, posAt, between, wasPlaying, readable: samples.length >= 2, nothing: !touch.length && !jog.length };
  }
  const spanOf = (list) => Math.max(...list.map((s) => s.position)) - Math.min(...list.map((s) => s.position));
  const advanceOf = (list) => list[list.length - 1].position - list[0].position;
  const elapsedSec = (list) => (list[list.length - 1].t - list[0].t) / 1000;
  const keyVerdict = (input, inputReason, functional, functionalReason) => ({ input, inputReason: inputReason || null, functional, functionalReason: functionalReason || null });

  function touchHoldRelease(f) {
    let touchF;
    if (!f.on) touchF = [L.UNTESTED, 'no_touch'];
    else {
      const hold = f.between(f.on.t + 150, f.holdEnd);
      if (hold.length < 2) touchF = [L.UNTESTED, 'hold_too_short'];
      else if (hold.some((s) => s.scratchActive === true) || (f.wasPlaying && spanOf(hold) <= G.positionEpsilonSec)) touchF = [L.PASS];
      else if (f.wasPlaying && advanceOf(hold) >= 0.5 * elapsedSec(hold)) touchF = [L.FAIL, 'kept_playing'];
      else touchF = [L.UNTESTED, f.wasPlaying ? 'inconclusive' : 'deck_not_playing'];
    }
    let releaseF;
    if (!f.off) releaseF = [L.UNTESTED, f.on ? 'no_release' : 'no_touch'];
    else if (!f.readable) releaseF = [L.UNTESTED, 'state_not_readable'];
    else if (!f.wasPlaying) releaseF = [L.UNTESTED, 'deck_not_playing'];
    else {
      const after = f.between(f.off.t + 150, f.end);
      if (after.length < 2) releaseF = [L.UNTESTED, 'too_short_after_release'];
      else if (advanceOf(after) >= 0.5 * elapsedSec(after)) releaseF = [L.PASS];
      else if (spanOf(after) <= G.positionEpsilonSec && elapsedSec(after) >= 0.5) releaseF = [L.FAIL, 'did_not_resume'];
      else releaseF = [L.UNTESTED, 'inconclusive'];
    }
    return {
      keys: {
        touch: keyVerdict(f.on ? L.PASS : L.FAIL, f.on ? null : 'no_touch', ...touchF),
        release: keyVerdict(f.off ? L.PASS : L.FAIL, f.off ? null : f.on ? 'no_release' : 'no_touch', ...releaseF),
      },
      details: {},
    };
  }

  function forwardScratch(f) {
    const fwd = f.held.filter((j) => j.delta > 0);
    const net = f.held.reduce((a, j) => a + j.delta, 0);
    if (!f.on) return { keys: { forwardScratch: keyVerdict(L.FAIL, 'no_touch', L.UNTESTED, 'input_failed') }, details: {} };
    if (fwd.length < 3 || net <= 0) return { keys: { forwardScratch: keyVerdict(L.FAIL, 'no_forward_movement', L.UNTESTED, 'input_failed') }, details: {} };
    if (!f.readable) return { keys: { forwardScratch: keyVerdict(L.PASS, null, L.UNTESTED, 'state_not_readable') }, details: {} };
    const forwardSec = f.posAt(fwd[fwd.length - 1].t + 150) - f.posAt(f.on.t);
    const fn = forwardSec > G.positionEpsilonSec ? [L.PASS] : forwardSec < -G.positionEpsilonSec ? [L.FAIL, 'moved_backward'] : [L.FAIL, 'no_movement'];
    return { keys: { forwardScratch: keyVerdict(L.PASS, null, ...fn) }, details: { forwardSec: r3(forwardSec) } };
  }

  function reversalRuns(held) {
    const runs = [];
    for (const j of held) {
      const sign = Math.sign(j.delta);
      const last = runs[runs.length - 1];
      if (last && last.sign === sign) { last.end = j.t; last.count += 1; } else runs.push({ sign, start: j.t, end: j.t, count: 1 });
    }
    const merged = [];
    for (const r of runs.filter((x) => x.count > 1)) {
      const last = merged[merged.length - 1];
      if (last && last.sign === r.sign) { last.end = r.end; last.count += r.count; } else merged.push({ ...r });
    }
    return merged;
  }

  function immediateReversal(f) {
    const runs = reversalRuns(f.held);
    const judge = (firstSign) => {
      if (!f.on) return keyVerdict(L.FAIL, 'no_touch', L.UNTESTED, 'input_failed');
      const pairs = [];
      for (let i = 0; i + 1 < runs.length; i++) if (runs[i].sign === firstSign && runs[i + 1].sign === -firstSign) pairs.push([runs[i], runs[i + 1]]);
      if (!pairs.length) return keyVerdict(L.FAIL, 'no_reversal', L.UNTESTED, 'input_failed');
      if (!f.readable) return keyVerdict(L.PASS, null, L.UNTESTED, 'state_not_readable');
      const measurable = pairs.filter((p) => p.every((r) => r.end - r.start >= G.minRunMs));
      const followed = (r) => (f.posAt(r.end + 60) - f.posAt(r.start)) * r.sign > G.positionEpsilonSec;
      if (measurable.some((p) => p.every(followed))) return keyVerdict(L.PASS, null, L.PASS);
      if (measurable.length) return keyVerdict(L.PASS, null, L.FAIL, 'did_not_follow');
      return keyVerdict(L.PASS, null, L.UNTESTED, 'too_fast_to_sample');
    };
    return { keys: { immediateForwardReverse: judge(1), immediateReverseForward: judge(-1) }, details: { runs: runs.length } };
  }

  function movementAfterStop(trace, from, to) {
    const w = obj(trace);
    let n = 0;
    for (const x of Array.isArray(w.outside) ? w.outside : []) if (x && x.moving && String(x.kind).startsWith('handoff:') && x.t > from && x.t < to) n += 1;
    for (const e of Array.isArray(w.events) ? w.events : []) if (e && e.moving && finiteNum(e.t4) && e.t4 > from && e.t4 < to) n += 1;
    return n;
  }

  function stopHold(f, trace) {
    const both = (v, details) => ({ keys: { 'stopHold.stop': v, 'stopHold.noCatchUp': { ...v } }, details: details || {} });
    if (!f.on) return both(keyVerdict(L.FAIL, 'no_touch', L.UNTESTED, 'input_failed'));
    if (f.held.length < 3) return both(keyVerdict(L.FAIL, 'no_movement', L.UNTESTED, 'input_failed'));
    const last = f.held[f.held.length - 1].t;
    const holdMs = Math.round(f.holdEnd - last);
    if (holdMs < G.holdMs) return both(keyVerdict(L.FAIL, 'not_held_still', L.UNTESTED, 'input_failed'), { holdMs });
    const still = f.between(last + G.settleMs, f.holdEnd);
    if (still.length < 3) return both(keyVerdict(L.PASS, null, L.UNTESTED, f.readable ? 'hold_too_short' : 'state_not_readable'), { holdMs });
    const details = { holdMs, driftSec: Math.round(advanceOf(still) * 10000) / 10000 };
    const after = f.samples.filter((s) => s.t > last && s.t <= f.holdEnd);
    let settledAt = null;
    let stood = false;
    let movedAfter = false;
    for (let i = 1; i < after.length; i++) {
      const step = Math.abs(after[i].position - after[i - 1].position);
      if (step > STILL_STEP_SEC) settledAt = after[i].t;
      if (stood && step > G.positionEpsilonSec) movedAfter = true;
      if (step <= STILL_STEP_SEC) stood = true;
    }
    if (settledAt != null) details.settleMs = Math.round(settledAt - last);
    const stop = spanOf(still) <= G.positionEpsilonSec ? [L.PASS] : [L.FAIL, 'kept_moving'];
    let catchUp = [L.PASS];
    const handed = trace ? movementAfterStop(trace, last + 50, f.holdEnd) : 0;
    if (trace) details.movementAfterStop = handed;
    if (f.off) {
      const replay = f.posAt(f.off.t + 200) - f.posAt(f.off.t) - (f.wasPlaying ? 0.2 : 0);
      details.replaySec = r3(replay);
      if (Math.abs(replay) > G.releaseJumpSec) catchUp = [L.FAIL, 'replayed_after_release'];
    }
    if (handed) catchUp = [L.FAIL, 'movement_after_stop'];
    if (movedAfter) catchUp = [L.FAIL, 'moved_after_stopping'];
    return { keys: { 'stopHold.stop': keyVerdict(L.PASS, null, ...stop), 'stopHold.noCatchUp': keyVerdict(L.PASS, null, ...catchUp) }, details };
  }

  function visualPlatterSync(f) {
    const cw = f.moves.filter((j) => j.delta > 0).length;
    const ccw = f.moves.filter((j) => j.delta < 0).length;
    const input = cw >= 2 && ccw >= 2 ? [L.PASS, null] : [L.FAIL, cw + ccw ? 'one_direction_only' : 'no_movement'];
    return { keys: { visualPlatterSync: keyVerdict(...input, L.NOT_APPLICABLE, 'judged_by_eye') }, details: { cwMoves: cw, ccwMoves: ccw } };
  }

  const GESTURE_JUDGES = { touchHoldRelease, forwardScratch, immediateReversal, stopHold, visualPlatterSync };

  // run: {touch [{t, on}], jog [{t, delta, side}], samples [{t, position,
  // scratchActive, playing}], endedAt}; trace: the jog trace window, if any.
  function evaluateJogGesture(gesture, run, trace) {
    const judge = GESTURE_JUDGES[gesture];
    if (!judge) return null;
    const f = gestureFacts(run);
    if (f.nothing) {
      const keys = {};
      for (const k of GESTURES[gesture]) keys[k] = keyVerdict(L.UNTESTED, 'nothing_received', L.UNTESTED, 'nothing_received');
      return { gesture, keys, details: {} };
    }
    return { gesture, ...judge(f, trace || null) };
  }

  // One level from a gesture key's measured input and functional levels and
  // the DJ's answer.
  function gestureLevel(levels) {
    const v = obj(levels);
    const all = [v.input, v.functional, v.performance];
    if (all.includes(L.FAIL)) return L.FAIL;
    if (v.input === L.PASS && v.performance === L.PASS && (v.functional === L.PASS || v.functional === L.NOT_APPLICABLE)) return L.PASS;
    if (v.performance === L.UNSURE) return L.UNSURE;
    const applying = all.filter((x) => x && x !== L.NOT_APPLICABLE);
    if (applying.length && applying.every((x) => x === L.SKIPPED)) return L.SKIPPED;
    return L.UNTESTED;
  }

  // ---- tempo, audio level and loading ------------------------------------------------

  function evaluateTempoTest(inputs, marking) {
    const x = obj(inputs);
    const meta = obj(x.tempo);
    const raw = !finiteNum(x.top) || !finiteNum(x.bottom) || x.top === x.bottom ? null : x.top < x.bottom ? 'up_decreases' : 'up_increases';
    const decreases = raw === 'up_decreases';
    const observed = finiteNum(x.tempoTop) && finiteNum(x.tempoBottom) && x.tempoTop !== x.tempoBottom
      ? (x.tempoTop < x.tempoBottom ? 'up_slower' : 'up_faster') : null;
    const computed = raw ? (decreases !== !!x.invert ? 'up_slower' : 'up_faster') : null;
    const mapped = observed || computed;
    const factory = meta.lowEnd === 'minus' || meta.lowEnd === 'plus' ? { end: meta.lowEnd, source: 'definition' }
      : { end: x.invert ? 'plus' : 'minus', source: 'mapping' };
    const expected = raw ? (decreases === (factory.end === 'minus') ? 'up_slower' : 'up_faster') : null;
    const mark = marking === 'minus_top' || marking === 'plus_top' ? marking : null;
    const physical = raw && mark ? (decreases === (mark === 'minus_top') ? 'minus' : 'plus') : null;
    const markDir = mark ? (mark === 'minus_top' ? 'up_slower' : 'up_faster') : null;
    const checks = [];
    if (observed && expected) checks.push(observed === expected);
    if (physical) checks.push(physical === factory.end);
    if (markDir && mapped) checks.push(mapped === markDir);
    let result = 'inconclusive';
    if (raw && checks.length && checks.every(Boolean)) result = 'matches_factory';
    else if (checks.some((c) => !c)) result = 'inverted';
    let performance;
    if (!mark) performance = L.SKIPPED;
    else if (!physical) performance = L.UNTESTED;
    else performance = physical === factory.end && (!mapped || mapped === markDir) ? L.PASS : L.FAIL;
    return {
      result, rawDirection: raw, mappedDirection: mapped, mappedSource: observed ? 'studio' : computed ? 'mapping' : null,
      factoryLowEnd: factory.end, factorySource: factory.source, physicalLowEnd: physical, marking: mark || 'none', performance,
    };
  }

  // run: {softwareMoved (null when unreadable)}; hardwareChanged: the DJ's
  // answer (true, false or null for Not sure).
  function evaluateAudioLevel(run, hardwareChanged) {
    const sw = obj(run).softwareMoved;
    const hw = hardwareChanged === true || hardwareChanged === false ? hardwareChanged : null;
    if (hw === true && sw === true) return 'both';
    if (hw === true && sw === false) return 'hardware_only';
    if (hw === false && sw === true) return 'software_only';
    return 'inconclusive';
  }

  const LOAD_SAFETY_QUESTION = 'Did Vantz Tolve ask you before it replaced the playing track?';
  // run: {deck, before (the state before the press), pressed, after}.
  function evaluateLoadSafety(run) {
    const r = obj(run);
    const d = posInt(r.deck) || 1;
    if (!r.before) return verdict(L.UNTESTED, 'state_not_readable');
    if (!r.pressed) return verdict(L.UNTESTED, 'no_press');
    const playing = r.before[`deck${d}.playing`];
    const k = `deck${d}.trackId`;
    if (typeof playing !== 'boolean' || !hasKey(r.before, k) || !r.after || !hasKey(r.after, k)) return verdict(L.UNTESTED, 'state_not_readable');
    if (!playing) return verdict(L.UNTESTED, 'deck_not_playing');
    if (!same(r.before[k], r.after[k])) return verdict(L.UNTESTED, 'replaced_track', { question: LOAD_SAFETY_QUESTION });
    return verdict(L.PASS, 'kept_playing_track', { source: 'studio_state' });
  }

  // ---- combining levels -----------------------------------------------------------

  function combineEvidence(levels) {
    const v = (Array.isArray(levels) ? levels : []).filter(Boolean);
    if (v.includes(L.FAIL)) return L.FAIL;
    if (v.includes(L.PASS)) return L.PASS;
    if (v.includes(L.SKIPPED)) return L.SKIPPED;
    return L.UNTESTED;
  }

  function aggregateLevels(levels) {
    const v = (Array.isArray(levels) ? levels : []).filter(Boolean);
    if (!v.length) return L.NOT_APPLICABLE;
    if (v.includes(L.FAIL)) return L.FAIL;
    const rest = v.filter((x) => x !== L.NOT_APPLICABLE);
    if (!rest.length) return L.NOT_APPLICABLE;
    if (rest.every((x) => x === L.PASS)) return L.PASS;
    if (rest.every((x) => x === L.SKIPPED)) return L.SKIPPED;
    return L.UNTESTED;
  }

  const MODE_NAME_RE = /^[a-z][a-z0-9]{0,23}$/;
  const MAX_PAD_MODES = 16;
  // steps: the checklist; results: {control: result record}.
  function padModeSummary(steps, results) {
    const res = obj(results);
    const modes = new Map();
    for (const s of Array.isArray(steps) ? steps : []) {
      if (!s || s.type !== 'control' || !s.pad) continue;
      let mode = s.layer && MODE_NAME_RE.test(s.layer) ? s.layer : 'pads';
      if (!modes.has(mode) && modes.size >= MAX_PAD_MODES) mode = 'pads';
      if (!modes.has(mode)) modes.set(mode, []);
      modes.get(mode).push(res[s.control] || null);
    }
    const out = {};
    for (const [mode, list] of modes) {
      const total = list.length;
      const tested = list.filter((r) => r && (r.input === L.PASS || r.input === L.FAIL));
      const failed = list.filter((r) => r && [r.input, r.functional, r.performance].includes(L.FAIL)).length;
      const passed = list.filter((r) => r && r.input === L.PASS && (r.functional === L.PASS || r.performance === L.PASS)).length;
      const skipped = list.filter((r) => r && r.input === L.SKIPPED).length;
      const status = failed ? L.FAIL : passed === total ? L.PASS : skipped === total ? L.SKIPPED : L.UNTESTED;
      out[mode] = { status, padsTested: tested.length, padsPassed: passed, padsTotal: total };
    }
    return out;
  }

  // ---- the device gate ------------------------------------------------------------

  function identificationNames(definition) {
    const id = obj(obj(definition).identification);
    const list = [].concat(Array.isArray(id.midiInputNames) ? id.midiInputNames : [], Array.isArray(id.aliases) ? id.aliases : []);
    return [...new Set(list.filter((n) => typeof n === 'string').map((n) => n.trim().toLowerCase()).filter((n) => n.length >= 3))];
  }

  // Until a port of this controller has been seen, every port counts; from
  // then on only its ports do, so a keyboard cannot fail its checks.
  function createGate(names) {
    const wanted = Array.isArray(names) ? names : [];
    let seen = false;
    const matches = (port) => !!port && wanted.some((n) => String(port).toLowerCase().includes(n));
    return {
      matches,
      see(port) { if (matches(port)) seen = true; },
      accept(event) {
        if (!wanted.length) return true;
        const port = event && event.device;
        if (matches(port)) { seen = true; return true; }
        return !seen;
      },
      seen: () => seen,
    };
  }

  // ---- the session -----------------------------------------------------------------

  const TEXT = Object.freeze({
    NO_MONITOR: 'raw-monitor.js must be loaded before Test My Controller',
    CHECKING: 'Checking what Vantz Tolve did (up to 6 s)…',
    SETTLED_PASS: 'Already checked earlier in this test: it worked.',
    SETTLED_FAIL: 'Already checked earlier in this test: it did not work.',
    KEPT_TRACK: 'Vantz Tolve kept the playing track — that\'s right.',
    REPLACED_TRACK: 'Vantz Tolve replaced the playing track without asking.',
  });
  const ASKING_REASONS = ['state_not_readable', 'no_visible_change', 'inconclusive', 'no_movement', 'user_stopped'];
  const RANK = { PASS: 0, FAIL: 1, UNTESTED: 2, NOT_APPLICABLE: 3 };
  const MAX_GESTURE_ENTRIES = 20000;
  const MAX_PORTS = 8;
  const ANSWER_LEVELS = { yes: L.PASS, no: L.FAIL, skip: L.SKIPPED, unsure: L.UNSURE };

  function newTestSessionId() {
    const c = root.crypto;
    if (c && typeof c.randomUUID === 'function') return `cts-${c.randomUUID()}`;
    const b = new Uint8Array(16);
    if (c && typeof c.getRandomValues === 'function') c.getRandomValues(b);
    else for (let i = 0; i < 16; i++) b[i] = Math.floor(Math.random() * 256);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    return `cts-${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }
  const TEST_SESSION_ID_RE = /^cts-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

  function rowInputType(t) {
    const v = String(t || '').toLowerCase().replace(/[^a-z]/g, '');
    if (v === 'note' || v === 'noteon' || v === 'noteoff') return 'note';
    if (v === 'cc' || v === 'controlchange') return 'cc';
    if (v === 'pitchbend' || v === 'pb') return 'pitchbend';
    return v;
  }

  function defaultStudio() {
    return {
      read() {
        const studio = root.__vantzStudio;
        const engine = studio && studio.engine;
        const snap = engine && typeof engine.snapshot === 'function' ? engine.snapshot() : null;
        const api = root.VantzDeckActions;
        const acts = api && typeof api.getState === 'function' ? api.getState(snap || undefined) : null;
        return flattenStudioState(snap, acts);
      },
      rows() {
        const m = root.VantzMidiMapper;
        const p = m && typeof m.getProfile === 'function' ? m.getProfile() : null;
        return p && Array.isArray(p.mappings) ? p.mappings : [];
      },
    };
  }

  function createSession(opts) {
    const o = obj(opts);
    const R = root.VantzRawMonitor;
    if (!R) throw new Error(TEXT.NO_MONITOR);
    const definition = obj(o.definition);
    const packageId = isValidPackageId(o.packageId) ? o.packageId : isValidPackageId(definition.id) ? definition.id : null;
    const clock = typeof o.now === 'function' ? o.now
      : () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
    const timers = o.timers && typeof o.timers.setTimeout === 'function' ? o.timers
      : { setTimeout: (fn, ms) => root.setTimeout(fn, ms), clearTimeout: (id) => root.clearTimeout(id) };
    const ms = (v, d) => (finiteNum(v) && v >= 0 ? v : d);
    const T = {
      timeout: ms(o.timeoutMs, 20000), settle: ms(o.settleMs, 700), functionalSettle: ms(o.functionalSettleMs, 250), stateSettle: ms(o.stateSettleMs, 150),
      loadWait: ms(o.loadWaitMs, 6000), poll: ms(o.pollMs, 100) || 100, gestureTimeout: Math.max(1000, ms(o.gestureTimeoutMs, 120000)),
    };
    const studio = o.studio && typeof o.studio === 'object' ? o.studio : defaultStudio();
    const monitor = o.monitor || null;
    const extras = { output: o.output || null, audio: o.audio || null, env: o.env || null, packageId, requirements: o.requirements || null };
    let mapping = o.mapping || null;
    const callerSteps = Array.isArray(o.steps);
    let steps = callerSteps ? o.steps : buildChecklist(definition, extras);
    let plan = perfPlan(definition, extras, confirmIdsOf(steps));
    const testSessionId = typeof o.testSessionId === 'string' && TEST_SESSION_ID_RE.test(o.testSessionId) ? o.testSessionId : newTestSessionId();
    const startedAt = new Date().toISOString();
    root.VantzControllerTestSession = { id: testSessionId, packageId, startedAt };

    const results = {};
    const confirmations = {};
    const tempoInputs = {};
    const tempoResults = {};
    const perfAnswers = {};
    const perfWatched = {};
    const perfSettled = {};
    const audioRuns = {};
    const audioResults = {};
    const gestureRuns = {};
    const gestureAnswers = {};
    const traceWindows = {};
    const testerInfo = { notes: '', firmware: '', midiMode: null, driverMode: null };
    const portsSeen = [];
    let anyStepRun = false;

    // Client hints, when the browser has them and they answer in time.
    let clientHints = o.clientHints || null;
    try {
      const ua = root.navigator && root.navigator.userAgentData;
      if (!clientHints && ua && typeof ua.getHighEntropyValues === 'function') {
        Promise.resolve(ua.getHighEntropyValues(['fullVersionList', 'platformVersion'])).then((v) => { clientHints = v || null; }, () => {});
      }
    } catch (_) { /* no hints */ }

    const read = () => { try { return studio.read ? studio.read() || null : null; } catch (_) { return null; } };
    const runningRows = () => { try { const r = studio.rows ? studio.rows() : []; return Array.isArray(r) ? r : []; } catch (_) { return []; } };

    // ---- gate and listeners ----
    const gate = createGate(identificationNames(definition));
    const listeners = new Set();
    const definedInputs = Object.values(obj(definition.controls)).map((c) => obj(c).input).filter((i) => i && typeof i === 'object');
    function seePorts() {
      try { for (const p of monitor && monitor.getInputs ? monitor.getInputs() : []) gate.see(p && p.name); } catch (_) { /* no list */ }
    }
    seePorts();
    const offMonitor = monitor && typeof monitor.onEvent === 'function' ? monitor.onEvent((e) => {
      if (!e || !gate.accept(e)) return;
      if (e.device && portsSeen.length < MAX_PORTS && !portsSeen.includes(String(e.device).slice(0, 80))
        && definedInputs.some((i) => R.matchesInput(e, i))) portsSeen.push(String(e.device).slice(0, 80));
      for (const fn of [...listeners]) { try { fn(e); } catch (_) { /* a listener's fault stays its own */ } }
    }) : null;

    // ---- runs and waits ----
    let active = null;
    let runCounter = 0;
    function waitFor(run, setup) {
      return new Promise((resolve) => {
        let done = false;
        const ids = new Set();
        let listener = null;
        const finish = (v) => {
          if (done) return;
          done = true;
          for (const id of ids) timers.clearTimeout(id);
          ids.clear();
          if (listener) listeners.delete(listener);
          run.waits.delete(finish);
          if (run.onDone === ctx.done) run.onDone = null;
          resolve(v);
        };
        const ctx = {
          after(t, fn) { const id = timers.setTimeout(() => { ids.delete(id); if (!done) fn(); }, t); ids.add(id); return id; },
          clear(id) { if (ids.delete(id)) timers.clearTimeout(id); },
          listen(fn) { listener = (e) => { if (!done) fn(e); }; listeners.add(listener); },
          done: null,
          onDone(fn) { ctx.done = () => { if (!done) fn(); }; run.onDone = ctx.done; },
        };
        run.waits.add(finish);
        if (run.cancelled) { finish({ cancelled: true }); return; }
        setup(finish, ctx);
      });
    }
    const sleep = (run, t) => waitFor(run, (finish, ctx) => ctx.after(t, () => finish({ ok: true })));
    function cancelStep() {
      const run = active;
      active = null;
      if (!run) return;
      run.cancelled = true;
      for (const finish of [...run.waits]) finish({ cancelled: true });
    }
    function finishPhase() { if (active && active.onDone) { active.onDone(); return true; } return false; }

    // ---- what the mapping does with a control ----
    function actionsFor(controlName) {
      const control = obj(obj(definition.controls)[controlName]);
      const input = obj(control.input);
      const type = rowInputType(input.type);
      const out = [];
      if (type === 'note' || type === 'cc' || type === 'pitchbend') {
        for (const row of runningRows()) {
          if (!row || typeof row.action !== 'string') continue;
          if (rowInputType(row.type) !== type || (row.channel || 0) !== (input.channel || 0)) continue;
          if (type !== 'pitchbend' && row.number !== input.number) continue;
          out.push({ action: row.action, deck: posInt(Number(row.deck)) || null, invert: !!row.invert, source: 'running' });
        }
      }
      if (out.length) return out;
      for (const e of obj(mapping).entries || []) {
        if (!e || e.control !== controlName || e.when || typeof e.action !== 'string') continue;
        const p = obj(e.params);
        out.push({ action: e.action, deck: posInt(Number(p.deck)) || null, invert: !!p.invert, source: 'package' });
      }
      return out;
    }

    // ---- recording ----
    function featureFromActions(actions) {
      for (const { action: a } of actions) {
        if (a.startsWith('library.load') || a.includes('quickload')) return 'load';
        if (a.startsWith('library.')) return 'browser';
        if (a === 'mixer.pfl' || a.startsWith('mixer.headphone')) return 'headphones';
        if (a.startsWith('deck.pitch') || a.startsWith('deck.tempo') || a.startsWith('deck.keylock')) return 'pitch';
        if (a.startsWith('sampler')) return 'sampler';
        if (a.includes('stem')) return 'stems';
        if (a.startsWith('fx')) return 'fx';
        if (a.includes('loop')) return 'loops';
        if (a.startsWith('pad')) return 'pads';
        if (a === 'deck.jog') return 'jog';
        if (a === 'deck.scratch') return 'touch';
        if (a.startsWith('mixer.') || a.startsWith('deck.eq') || /filter|gain|volume/.test(a)) return 'mixer';
        if (/^deck\.(play|cue|sync|pause)/.test(a)) return 'transport';
      }
      return null;
    }

    function initialPerformance(step) { return step.question ? L.UNTESTED : L.NOT_APPLICABLE; }

    function record(step, status, observed, skipReason) {
      const s = obj(step);
      const r = {
        control: s.control, status, input: null, functional: L.UNTESTED, performance: initialPerformance(s), observed: observed || {},
        feature: s.feature || null, functionalReason: null, functionalSource: null, functionalChanged: [], question: null,
        functionalQuestion: null, functionalAnswered: false, pendingTempo: false, loadOther: false,
      };
      if (status === STATUS.SKIPPED) {
        const unsupported = skipReason === 'unsupported_input';
        r.input = unsupported ? L.UNTESTED : L.SKIPPED;
        r.functional = unsupported ? L.UNTESTED : L.SKIPPED;
        if (!unsupported && r.performance === L.UNTESTED) r.performance = L.SKIPPED;
        r.observed = { ...r.observed, reason: skipReason || 'user_skipped' };
      } else {
        r.input = status === STATUS.PASS ? L.PASS : L.FAIL;
        if (r.input === L.FAIL) r.functionalReason = 'input_failed';
      }
      results[s.control] = r;
      return r;
    }

    function finishResult(step, r) {
      const actions = actionsFor(step.control);
      if (!r.feature) r.feature = featureFromActions(actions);
      if (r.input !== L.PASS) return r;
      const names = actions.map((a) => a.action);
      r.question = step.tempoTest ? TEMPO_QUESTION : performanceQuestionFor(step, names);
      if (step.pad && r.functional === L.PASS) r.question = null;
      if (!r.question) r.performance = L.NOT_APPLICABLE;
      else if (r.performance === L.NOT_APPLICABLE) r.performance = L.UNTESTED;
      if (r.functional === L.UNTESTED && ASKING_REASONS.includes(r.functionalReason)) {
        if (step.pad && step.question) { r.question = null; r.performance = L.NOT_APPLICABLE; }
        r.functionalQuestion = functionalQuestionFor(step, names, r.feature);
      }
      return r;
    }

    function setFunctional(r, v) {
      r.functional = v.level;
      r.functionalReason = v.reason || null;
      r.functionalSource = v.level === L.PASS || v.level === L.FAIL ? v.source || 'studio_state' : null;
      r.functionalChanged = Array.isArray(v.changed) ? v.changed.slice(0, 6) : [];
    }

    const better = (a, b) => (!a ? b : !b ? a : RANK[b.level] < RANK[a.level] ? b : a);

    // ---- controls ----
    function capture(run, step) {
      const includeReleases = step.action === 'switch';
      return waitFor(run, (finish, ctx) => {
        ctx.listen((e) => { if (R.isMeaningful(e, { includeReleases })) finish({ event: e }); });
        ctx.after(T.timeout, () => finish({ timeout: true }));
      });
    }

    async function judgePress(run, step, r, before) {
      const actions = actionsFor(step.control);
      if (!actions.length) { setFunctional(r, verdict(L.NOT_APPLICABLE, 'not_mapped')); return; }
      const judged = actions.filter((a) => { const x = expectationFor(a.action); return x && !x.jog; });
      if (!judged.length || !before) { setFunctional(r, verdict(L.UNTESTED, 'state_not_readable')); return; }
      const judgeAll = (after) => {
        let best = null;
        for (const a of judged) {
          const v = evaluateFunctional(a.action, a.deck || step.deck, before, after);
          if (v && v.level === L.PASS) return v;
          best = better(best, v);
        }
        return best;
      };
      const waits = judged.some((a) => expectationFor(a.action).wait);
      let v;
      let after = null;
      if (!waits) {
        const slept = await sleep(run, T.functionalSettle);
        if (slept.cancelled) return 'cancelled';
        after = read();
        v = judgeAll(after);
      } else {
        if (run.hooks.onWait) { try { run.hooks.onWait({ text: TEXT.CHECKING, stop: true }); } catch (_) { /* display only */ } }
        const out = await waitFor(run, (finish, ctx) => {
          const started = clock();
          const poll = () => {
            after = read();
            const got = judgeAll(after);
            if (got && got.level === L.PASS) { finish({ v: got }); return; }
            if (clock() - started >= T.loadWait) { finish({ v: got }); return; }
            ctx.after(T.poll, poll);
          };
          ctx.onDone(() => finish({ stopped: true }));
          ctx.after(T.poll, poll);
        });
        if (out.cancelled) return 'cancelled';
        v = out.stopped ? verdict(L.UNTESTED, 'user_stopped') : out.v;
      }
      setFunctional(r, v || verdict(L.UNTESTED, 'state_not_readable'));
      if (actions.some((a) => a.action === 'library.load_deck')) {
        const deck = (actions.find((a) => a.action === 'library.load_deck') || {}).deck || step.deck;
        r.loadOther = otherDeckTrackChanged(before, after, deck);
      }
      return null;
    }

    async function runPress(run, step) {
      const before = read();
      const got = await capture(run, step);
      if (got.cancelled) return { cancelled: true };
      if (got.timeout) return { result: finishResult(step, record(step, STATUS.TIMEOUT, {})) };
      const ev = evaluatePress(step, got.event);
      const earlier = results[step.control];
      const r = record(step, ev.status, ev.observed);
      if (ev.status === STATUS.PASS && (await judgePress(run, step, r, before)) === 'cancelled') {
        // A cancelled wait records nothing: the earlier result stands.
        if (earlier) results[step.control] = earlier; else delete results[step.control];
        return { cancelled: true };
      }
      return { result: finishResult(step, r), event: got.event };
    }

    function lsbInputOf(step) {
      if (step.lsb && typeof step.lsb === 'object') return step.lsb;
      const i = obj(step.input);
      return i.type === 'cc' && Number.isInteger(i.number) && i.number < 32 ? { type: 'cc', channel: i.channel, number: i.number + 32 } : null;
    }

    function collectPhase(run, step) {
      const fourteen = step.action === 'range' && step.bits === 14 && obj(step.input).type !== 'pitchbend';
      // A 7-bit control's partner is no other control: it is ignored.
      const lsb = step.action === 'range' ? lsbInputOf(step) : null;
      const quiet = step.action === 'jog' ? Math.max(T.settle, 1200) : T.settle;
      return waitFor(run, (finish, ctx) => {
        const values = [];
        let msb = null;
        let low = 0;
        let quietTimer = null;
        const push = (v) => {
          values.push(v);
          if (quietTimer !== null) ctx.clear(quietTimer);
          quietTimer = ctx.after(quiet, () => finish({ values }));
        };
        ctx.listen((e) => {
          if (lsb && R.matchesInput(e, lsb)) {
            if (!fourteen) return;
            low = e.value;
            if (msb !== null) push(msb * 128 + low);
            return;
          }
          if (R.matchesInput(e, step.input)) {
            if (e.kind === 'note_off') return;
            if (e.kind === 'pitchbend') { if (finiteNum(e.value14)) push(e.value14); return; }
            if (fourteen) { msb = e.value; push(msb * 128 + low); return; }
            push(e.value);
            return;
          }
          if (!values.length && R.isMeaningful(e, {})) finish({ wrong: e });
        });
        ctx.onDone(() => finish(values.length ? { values } : { timeout: true }));
        ctx.after(T.timeout, () => { if (!values.length) finish({ timeout: true }); });
      });
    }

    async function runPhased(run, step) {
      const phases = Array.isArray(step.phases) ? step.phases : [];
      const start = read();
      const states = [];
      const settled = {};
      const turns = {};
      for (let i = 0; i < phases.length; i++) {
        const ph = phases[i];
        if (run.hooks.onPhase) { try { run.hooks.onPhase(ph, i); } catch (_) { /* display only */ } }
        const got = await collectPhase(run, step);
        if (got.cancelled) return { cancelled: true };
        if (got.wrong) return { result: finishResult(step, record(step, STATUS.WRONG_INPUT, { ...observedOf(got.wrong), phase: ph.id })), event: got.wrong };
        if (got.timeout) return { result: finishResult(step, record(step, STATUS.TIMEOUT, { phase: ph.id })) };
        settled[ph.id] = got.values[got.values.length - 1];
        turns[ph.id] = got.values;
        if (start) {
          const slept = await sleep(run, T.stateSettle);
          if (slept.cancelled) return { cancelled: true };
          states.push(read());
        } else states.push(null);
      }
      const ev = step.action === 'range' ? evaluateRange(step, settled)
        : step.action === 'encoder' ? evaluateEncoder(step, turns.cw, turns.ccw) : evaluateJog(step, turns.cw, turns.ccw);
      const r = record(step, ev.status, ev.observed);
      const actions = actionsFor(step.control);
      if (step.tempoTest) {
        const at = (id) => { const k = phases.findIndex((p) => p.id === id); const s = k >= 0 ? states[k] : null; return s ? s[`deck${step.deck}.pitchPercent`] : null; };
        const pitchRow = actions.find((a) => a.action === 'deck.pitch');
        tempoInputs[step.control] = { top: settled.top ?? null, center: settled.center ?? null, bottom: settled.bottom ?? null,
          tempoTop: at('top') ?? null, tempoBottom: at('bottom') ?? null, invert: pitchRow ? pitchRow.invert : false, tempo: copy(step.tempo) };
        if (ev.status === STATUS.PASS) r.pendingTempo = true;
      }
      if (ev.status === STATUS.PASS) {
        if (!actions.length) setFunctional(r, verdict(L.NOT_APPLICABLE, 'not_mapped'));
        else if (!start) setFunctional(r, verdict(L.UNTESTED, 'state_not_readable'));
        else if (step.action === 'jog') {
          const row = actions.find((a) => a.action === 'deck.jog');
          const ci = phases.findIndex((p) => p.id === 'cw');
          const cci = phases.findIndex((p) => p.id === 'ccw');
          setFunctional(r, evaluateJogFunctional((row && row.deck) || step.deck, start, states[ci], states[cci]));
        } else {
          const from = step.action === 'range' ? states[0] : start;
          const to = states[states.length - 1];
          let best = null;
          for (const a of actions) {
            const v = evaluateFunctional(a.action, a.deck || step.deck, from, to, { ignoreLoaded: true });
            if (!v) continue;
            if (v.level === L.PASS) { best = v; break; }
            if (!best || v.level === L.FAIL) best = v;
          }
          setFunctional(r, best || verdict(L.UNTESTED, 'state_not_readable'));
        }
      }
      return { result: finishResult(step, r) };
    }

    // ---- instructions ----
    function runInstruction(run, step) {
      return waitFor(run, (finish, ctx) => {
        ctx.onDone(() => finish({ done: true }));
        if (step.selectInput) ctx.listen((e) => { if (R.isMeaningful(e, {}) && R.matchesInput(e, step.selectInput)) finish({ done: true, pressed: true }); });
      });
    }

    // ---- measured gestures ----
    function deckControls(deck) {
      const touch = [];
      const jogs = [];
      for (const { name, control } of controlsOf(definition)) {
        if (deckOf(name, control) !== deck || !control.input) continue;
        if (isTouchControl(name, control)) touch.push(control);
        else if (control.kind === 'jog') {
          const side = /side|edge|outer|bend/i.test(String(control.jogRole || '')) || has(baseName(name), ['SIDE', 'EDGE', 'OUTER']);
          const enc = VOCABULARY.encodings.includes(control.encoding) && control.encoding !== 'auto' && control.encoding !== 'incdec' ? control.encoding
            : control.encoding === 'incdec' ? 'incdec' : 'offset64';
          jogs.push({ control, side, enc });
        }
      }
      return { touch, jogs };
    }

    async function runGesture(run, step) {
      const deck = step.deck || 1;
      const { touch, jogs } = deckControls(deck);
      const g = { touch: [], jog: [], samples: [], startedAt: clock(), endedAt: null };
      const keep = (list, x) => { list.push(x); if (list.length > MAX_GESTURE_ENTRIES) list.shift(); };
      const Trace = root.VantzJogTrace;
      let tracer = o.jogTrace || null;
      if (!tracer && Trace && typeof Trace.create === 'function') { try { tracer = Trace.create({ now: clock }); } catch (_) { tracer = null; } }
      if (tracer) { try { tracer.start({ deck }); } catch (_) { tracer = null; } }
      const pollEvery = Math.min(20, Math.max(5, T.poll));
      const out = await waitFor(run, (finish, ctx) => {
        ctx.listen((e) => {
          const t = clock();
          if (touch.some((c) => R.matchesInput(e, c.input))) { keep(g.touch, { t, on: e.kind !== 'note_off' && e.value > 0 }); return; }
          const j = jogs.find((x) => R.matchesInput(e, x.control.input));
          if (j) keep(g.jog, { t, delta: R.decodeRelative(e.value, j.enc) || 0, side: j.side });
        });
        const sample = () => {
          const s = read();
          const p = `deck${deck}.`;
          if (s && finiteNum(s[`${p}positionSec`])) keep(g.samples, { t: clock(), position: s[`${p}positionSec`], scratchActive: s[`${p}scratchActive`] === true, playing: s[`${p}playing`] === true });
          ctx.after(pollEvery, sample);
        };
        sample();
        ctx.onDone(() => finish({ done: true }));
        ctx.after(T.gestureTimeout, () => finish({ done: true }));
      });
      let window = null;
      if (tracer) { try { window = tracer.stop(); } catch (_) { window = null; } }
      if (out.cancelled) return { cancelled: true };
      g.endedAt = clock();
      const ev = evaluateJogGesture(step.gesture, g, window);
      gestureRuns[step.id] = { ...ev, deck, run: g };
      if (window) traceWindows[step.id] = { deck, raw: window };
      delete gestureAnswers[step.id];
      return { gesture: ev, ask: true };
    }

    // ---- load safety ----
    async function runLoadSafety(run, step) {
      const loadControls = controlsOf(definition).filter(({ name, control }) => actionOf(control) === 'press' && word(baseName(name), 'LOAD'));
      const decks = loadControls.map(({ name, control }) => deckOf(name, control)).filter(Boolean).sort((a, b) => a - b);
      const deck = decks[0] || 1;
      const input = (loadControls.find(({ name, control }) => deckOf(name, control) === deck) || loadControls[0] || {}).control;
      const k = `deck${deck}.trackId`;
      const w = { deck, before: read(), pressed: false, after: null };
      const out = await waitFor(run, (finish, ctx) => {
        ctx.listen((e) => {
          if (w.pressed || !input || !R.isMeaningful(e, {}) || !R.matchesInput(e, input.input)) return;
          w.pressed = true;
          const started = clock();
          const poll = () => {
            w.after = read();
            if ((w.after && w.before && !same(w.after[k], w.before[k])) || clock() - started >= T.loadWait) { finish({ done: true }); return; }
            ctx.after(T.poll, poll);
          };
          ctx.after(T.poll, poll);
        });
        // The state just before the press is what counts.
        const keepBefore = () => { if (!w.pressed) { w.before = read() || w.before; ctx.after(T.poll, keepBefore); } };
        ctx.after(T.poll, keepBefore);
        ctx.onDone(() => finish({ done: true }));
        ctx.after(Math.max(3 * T.timeout, 2 * T.loadWait), () => finish({ done: true }));
      });
      if (out.cancelled) return { cancelled: true };
      if (w.pressed && !w.after) w.after = read();
      const v = evaluateLoadSafety(w);
      perfWatched[step.id] = v;
      return { watched: v, ask: !!v.question };
    }

    // ---- audio level ----
    async function runAudioLevel(run, step) {
      const key = step.kind === 'headphone' ? 'headphone.volume' : 'masterVolume';
      const control = obj(obj(definition.controls)[step.control]);
      const first = read();
      let moved = first && finiteNum(first[key]) ? false : null;
      let inputSeen = false;
      const out = await waitFor(run, (finish, ctx) => {
        let quiet = null;
        ctx.listen((e) => {
          if (!control.input || !R.matchesInput(e, control.input)) return;
          inputSeen = true;
          if (quiet !== null) ctx.clear(quiet);
          quiet = ctx.after(Math.max(700, 1500), () => finish({ done: true }));
        });
        const poll = () => {
          const s = read();
          if (moved === false && s && finiteNum(s[key]) && !same(s[key], first[key])) moved = true;
          ctx.after(T.poll, poll);
        };
        ctx.after(T.poll, poll);
        ctx.onDone(() => finish({ done: true }));
        ctx.after(Math.max(T.timeout, 1000), () => finish({ done: true }));
      });
      if (out.cancelled) return { cancelled: true };
      audioRuns[step.id] = { softwareMoved: moved, inputSeen };
      delete audioResults[step.id];
      return { ask: true, softwareMoved: moved, inputSeen };
    }

    // ---- performance items ----
    function controlsMatching(deck, test) {
      return steps.filter((s) => s.type === 'control' && (deck == null || s.deck === deck) && test(s)).map((s) => results[s.control]).filter(Boolean);
    }
    function derived(item) {
      const d = item.deck;
      switch (item.derive) {
        case 'jogFunctional': {
          const ls = controlsMatching(d, (s) => s.action === 'jog').map((r) => (r.functional === L.PASS ? L.PASS
            : r.functional === L.FAIL && r.functionalReason === 'direction_reversed' ? L.FAIL : null));
          return ls.filter(Boolean);
        }
        case 'jogPerformance':
          return controlsMatching(d, (s) => s.action === 'jog').filter((r) => r.input === L.PASS).map((r) => r.performance)
            .filter((x) => x === L.PASS || x === L.FAIL);
        case 'bend':
          return controlsMatching(d, (s) => actionsFor(s.control).some((a) => a.action === 'deck.pitch_bend') || /BEND|NUDGE/.test(baseName(s.control)))
            .map((r) => r.performance).filter((x) => x === L.PASS || x === L.FAIL);
        case 'loadDest': {
          const ls = controlsMatching(null, (s) => word(baseName(s.control), 'LOAD'));
          if (ls.some((r) => r.loadOther)) return [L.FAIL];
          return ls.some((r) => r.functional === L.PASS && !r.loadOther) ? [L.PASS] : [];
        }
        case 'pfl':
          return controlsMatching(null, (s) => isPflName(s.control)).map((r) => r.performance).filter((x) => x === L.PASS || x === L.FAIL);
        case 'cueMix':
          return controlsMatching(null, (s) => isHeadphoneMixName(strippedName(s.control))).map((r) => r.performance).filter((x) => x === L.PASS || x === L.FAIL);
        case 'hpVolume': {
          const ls = controlsMatching(null, (s) => isHeadphoneVolumeName(strippedName(s.control))).map((r) => r.performance).filter((x) => x === L.PASS || x === L.FAIL);
          for (const s of steps) {
            const a = audioResults[s.id];
            if (s.type === 'audiolevel' && s.kind === 'headphone' && a && !a.skipped) ls.push(a.hardwareChanged ? L.PASS : L.FAIL);
          }
          return ls;
        }
        case 'audioLevel': {
          const list = Object.values(audioResults).filter((a) => a && !a.skipped);
          return list.length && list.every((a) => a.result === 'hardware_only' || a.result === 'software_only') ? [L.PASS] : [];
        }
        default: return [];
      }
    }
    function perfStep(id) { return steps.find((s) => s.id === id) || null; }
    function itemOf(id) { return plan.items.find((i) => i.stepId === id) || null; }

    function settleFromEvidence(step) {
      const item = itemOf(step.id) || step;
      const level = combineEvidence(derived(item));
      if (level !== L.PASS && level !== L.FAIL) return null;
      perfSettled[step.id] = level;
      return { settled: level, text: level === L.PASS ? TEXT.SETTLED_PASS : TEXT.SETTLED_FAIL };
    }

    async function runPerf(run, step) {
      if (step.gesture) return runGesture(run, step);
      if (step.derive) { const s = settleFromEvidence(step); if (s) return s; }
      if (step.key === 'playingDeckSafety') return runLoadSafety(run, step);
      return { ask: true };
    }

    // The level of one plan item (not a gesture: those keep their keys).
    function perfLevel(id) {
      const item = plan.items.find((i) => i.stepId === id || (`${i.area}:${i.deck || ''}:${i.key}` === id));
      if (!item) return L.UNTESTED;
      const evidence = item.derive ? derived(item) : [];
      if (item.from && confirmations[item.from]) evidence.push(confirmations[item.from].value);
      const w = item.stepId ? perfWatched[item.stepId] : null;
      if (w && (w.level === L.PASS || w.level === L.FAIL)) evidence.push(w.level);
      const answer = item.stepId ? perfAnswers[item.stepId] : null;
      if (answer === L.UNSURE && !evidence.some((x) => x === L.PASS || x === L.FAIL)) return L.UNSURE;
      if (answer && answer !== L.UNSURE) evidence.push(answer);
      return combineEvidence(evidence);
    }

    function gestureKeyLevels(stepId, key) {
      const step = perfStep(stepId);
      const gr = gestureRuns[stepId];
      const answers = gestureAnswers[stepId] || {};
      const q = step && Array.isArray(step.questions) ? step.questions.find((x) => (x.keys || []).includes(key)) : null;
      const performance = q && answers[q.id] ? answers[q.id] : L.UNTESTED;
      if (!gr) {
        const skipped = performance === L.SKIPPED;
        return { input: skipped ? L.SKIPPED : L.UNTESTED, functional: skipped ? L.SKIPPED : L.UNTESTED, performance };
      }
      const k = obj(gr.keys[key]);
      return { input: k.input || L.UNTESTED, functional: k.functional || L.UNTESTED, performance };
    }

    function performanceTests() {
      const out = { jog: {}, load: {}, headphones: {}, audio: {}, pads: {} };
      for (const area of ['load', 'headphones', 'audio']) for (const k of Object.keys(PERF_KEYS[area] || {})) out[area][k] = L.NOT_APPLICABLE;
      const jogDeck = (d) => {
        const key = String(d);
        if (!out.jog[key]) { out.jog[key] = {}; for (const k of Object.keys(PERF_KEYS.jog || {})) out.jog[key][k] = L.NOT_APPLICABLE; }
        return out.jog[key];
      };
      for (const item of plan.items) {
        if (item.area === 'jog') {
          const target = jogDeck(item.deck || 1);
          if (item.gesture) {
            for (const key of GESTURES[item.gesture]) {
              const lv = gestureKeyLevels(item.stepId, key);
              if (key.startsWith('stopHold.')) { target.stopHold = target.stopHold || {}; target.stopHold[key.slice(9)] = lv; } else target[key] = lv;
            }
          } else target[item.key] = perfLevel(item.stepId || `${item.area}:${item.deck || ''}:${item.key}`);
        } else if (out[item.area]) out[item.area][item.key] = perfLevel(item.stepId || `${item.area}:${item.deck || ''}:${item.key}`);
      }
      out.pads = padModeSummary(steps, results);
      return out;
    }

    // ---- answers ----
    function answer(control, value) {
      const r = results[control];
      const level = ANSWER_LEVELS[value];
      if (!r || r.input !== L.PASS || r.pendingTempo || !level || level === L.UNSURE) return false;
      r.performance = level;
      return true;
    }
    function answerFunctional(control, value) {
      const r = results[control];
      if (!r || !r.functionalQuestion || r.functionalAnswered) return false;
      if (value === 'yes') setFunctional(r, { level: L.PASS, source: 'tester_observed' });
      else if (value === 'no') setFunctional(r, { level: L.FAIL, reason: 'tester_said_no', source: 'tester_observed' });
      else if (value === 'skip') setFunctional(r, { level: L.UNTESTED, reason: 'tester_unsure' });
      else return false;
      r.functionalAnswered = true;
      return true;
    }
    function answerTempo(control, marking) {
      const r = results[control];
      const inputs = tempoInputs[control];
      if (!r || !inputs || r.input !== L.PASS) return null;
      const t = evaluateTempoTest(inputs, marking);
      tempoResults[control] = { control, ...inputs, ...t };
      r.performance = t.performance;
      r.pendingTempo = false;
      return t;
    }
    function answerConfirm(id, value) {
      const step = perfStep(id);
      const level = ANSWER_LEVELS[value];
      if (!step || step.type !== 'confirm' || !level || level === L.UNSURE) return false;
      confirmations[id] = { id, feature: step.feature, level: step.level, value: level };
      return true;
    }
    function answerPerf(id, value, questionId) {
      const step = perfStep(id);
      let level = ANSWER_LEVELS[value];
      if (!step || step.type !== 'perf' || !level) return false;
      if (step.gesture) {
        const a = gestureAnswers[id] = gestureAnswers[id] || {};
        const qs = (step.questions || []).map((q) => q.id);
        for (const q of questionId ? [questionId] : qs) if (qs.includes(q)) a[q] = level;
        return qs.every((q) => a[q]);
      }
      if (level === L.UNSURE && !step.unsure) return false;
      const w = perfWatched[id];
      if (w && w.question) {
        // The watched step asked whether the replacement was asked for.
        perfWatched[id] = { ...w, level: level === L.PASS ? L.PASS : level === L.FAIL ? L.FAIL : w.level, answered: true };
        if (level === L.PASS || level === L.FAIL) return true;
      }
      perfAnswers[id] = level;
      return true;
    }
    function answerAudioLevel(id, value) {
      const step = perfStep(id);
      if (!step || step.type !== 'audiolevel') return false;
      if (value === 'skip') { audioResults[id] = { skipped: true }; return true; }
      const hw = value === 'yes' ? true : value === 'no' ? false : value === 'unsure' ? null : undefined;
      if (hw === undefined) return false;
      const run = audioRuns[id] || { softwareMoved: null };
      audioResults[id] = { control: step.control, kind: step.kind, hardwareChanged: hw, softwareMoved: run.softwareMoved, result: evaluateAudioLevel(run, hw) };
      return true;
    }

    function skip(i, reason) {
      const step = steps[i];
      if (!step) return false;
      cancelStep();
      if (step.type === 'control') { record(step, STATUS.SKIPPED, {}, reason === 'unsupported_input' ? reason : 'user_skipped'); finishResult(step, results[step.control]); }
      else if (step.type === 'confirm') confirmations[step.id] = { id: step.id, feature: step.feature, level: step.level, value: L.SKIPPED };
      else if (step.type === 'perf') {
        if (step.gesture) { delete gestureRuns[step.id]; gestureAnswers[step.id] = {}; for (const q of step.questions || []) gestureAnswers[step.id][q.id] = L.SKIPPED; }
        else perfAnswers[step.id] = L.SKIPPED;
      } else if (step.type === 'audiolevel') audioResults[step.id] = { skipped: true };
      return true;
    }
    function skipBlock(blockId) {
      if (!blockId) return 0;
      let n = 0;
      steps.forEach((s, i) => { if (s.blockId === blockId && s.type !== 'instruction') { skip(i, 'user_skipped'); n += 1; } });
      return n;
    }

    // ---- running one step ----
    async function runStep(i, hooks) {
      cancelStep();
      const step = steps[i];
      if (!step) return null;
      anyStepRun = true;
      const run = { id: ++runCounter, cancelled: false, waits: new Set(), onDone: null, hooks: obj(hooks) };
      active = run;
      if (run.hooks.onEvent) {
        const tap = (e) => { if (active === run) { try { run.hooks.onEvent(e); } catch (_) { /* display only */ } } };
        listeners.add(tap);
        run.waits.add(() => listeners.delete(tap));
      }
      let out;
      try {
        if (step.type === 'instruction') out = await runInstruction(run, step);
        else if (step.type === 'confirm') out = { ask: true, id: step.id };
        else if (step.type === 'perf') out = await runPerf(run, step);
        else if (step.type === 'audiolevel') out = await runAudioLevel(run, step);
        else if (step.type === 'control') {
          if (step.action === 'unsupported') out = { result: finishResult(step, record(step, STATUS.SKIPPED, {}, 'unsupported_input')) };
          else if (['range', 'encoder', 'jog'].includes(step.action)) out = await runPhased(run, step);
          else out = await runPress(run, step);
        } else out = null;
      } finally {
        for (const f of [...run.waits]) f({ cancelled: true });
        if (active === run) active = null;
      }
      if (run.cancelled) return { cancelled: true, run: run.id };
      return { ...(out || {}), run: run.id };
    }

    // ---- levels ----
    function detectionLevels() {
      const names = identificationNames(definition);
      let port = portsSeen[0] || null;
      if (!port) { try { port = ((monitor && monitor.getInputs ? monitor.getInputs() : []).find((p) => p && gate.matches(p.name)) || {}).name || null; } catch (_) { port = null; } }
      let input = L.UNTESTED;
      if (names.length && port) input = gate.matches(port) ? L.PASS : L.FAIL;
      let functional = L.UNTESTED;
      try {
        const live = root.VantzControllerLive;
        const a = o.live && typeof o.live.getActive === 'function' ? o.live.getActive() : live && typeof live.getActive === 'function' ? live.getActive() : null;
        if (a && a.packageId) functional = a.packageId === packageId ? L.PASS : input === L.PASS ? L.FAIL : L.UNTESTED;
      } catch (_) { /* unknown */ }
      return { input, functional, performance: L.NOT_APPLICABLE };
    }

    function featureLevels() {
      const acc = {};
      const add = (f, lvl, v) => { if (!f) return; const a = acc[f] = acc[f] || { input: [], functional: [], performance: [] }; a[lvl].push(v); };
      for (const s of steps) {
        if (s.type === 'control') {
          const r = results[s.control];
          const f = (r && r.feature) || s.feature;
          add(f, 'input', r ? r.input : L.UNTESTED);
          add(f, 'functional', r ? r.functional : L.UNTESTED);
          add(f, 'performance', r ? r.performance : initialPerformance(s));
        } else if (s.type === 'confirm') {
          const c = confirmations[s.id];
          add(s.feature, LEVEL_NAMES.includes(s.level) ? s.level : 'performance', c ? c.value : L.UNTESTED);
        }
      }
      for (const item of plan.items) {
        if (item.gesture) for (const key of GESTURES[item.gesture]) add(item.feature, 'performance', gestureLevel(gestureKeyLevels(item.stepId, key)));
        else add(item.feature, 'performance', perfLevel(item.stepId || `${item.area}:${item.deck || ''}:${item.key}`));
      }
      const out = { detection: detectionLevels() };
      for (const f of FEATURES) {
        if (f.id === 'detection' || !acc[f.id]) continue;
        out[f.id] = { input: aggregateLevels(acc[f.id].input), functional: aggregateLevels(acc[f.id].functional), performance: aggregateLevels(acc[f.id].performance) };
      }
      return out;
    }

    function jogDiagnostics() {
      const Trace = root.VantzJogTrace;
      if (!Trace || typeof Trace.diagnostics !== 'function') return {};
      const byDeck = {};
      for (const w of Object.values(traceWindows)) (byDeck[w.deck] = byDeck[w.deck] || []).push(w.raw);
      const out = {};
      for (const d of Object.keys(byDeck).sort().slice(0, 4)) out[`deck${d}`] = Trace.diagnostics(byDeck[d]);
      return out;
    }

    function criticalChecks() {
      const spec = requirementsOf(definition, extras);
      if (!spec) return { total: 0, completed: 0, checks: [] };
      const tests = performanceTests();
      const diags = jogDiagnostics();
      const decks = spec.decks.length ? spec.decks : [1];
      const checks = [];
      for (const [key, c] of Object.entries(spec.checks)) {
        if (!(c.requiredForHardwareTest === true || c.requiredForVantzTolveVerified === true)) continue;
        const [area, ...rest] = key.split('.');
        const sub = rest.join('.');
        const perDeck = [];
        for (const d of area === 'jog' ? decks : [null]) {
          if (key === 'jog.latencyMeasured') {
            const dg = diags[`deck${d}`];
            perDeck.push(!dg ? 'MISSING' : dg.sampleCount > 0 && !dg.missingStages.length ? L.PASS : 'INCOMPLETE');
            continue;
          }
          let v = area === 'jog' ? obj(tests.jog[String(d)]) : obj(tests[area]);
          for (const part of sub.split('.')) v = v && typeof v === 'object' && !LEVEL[v] ? v[part] : undefined;
          if (v && typeof v === 'object') v = gestureLevel(v);
          if (!v) perDeck.push('MISSING');
          else perDeck.push(v === L.NOT_APPLICABLE ? L.UNTESTED : v);
        }
        const status = perDeck.every((x) => x === L.PASS) ? L.PASS : perDeck.includes(L.FAIL) ? L.FAIL : perDeck.find((x) => x !== L.PASS);
        checks.push({ key, label: c.label || key, status, hardwareTest: c.requiredForHardwareTest === true });
      }
      const hw = checks.filter((c) => c.hardwareTest);
      return { total: hw.length, completed: hw.filter((c) => c.status === L.PASS).length, checks };
    }

    function isComplete() {
      const levels = featureLevels();
      const covered = coverageOf(steps);
      for (const f of CORE_FEATURES) {
        if (f !== 'detection' && !covered[f]) continue;
        const l = levels[f];
        if (!l || !(l.input === L.PASS || l.input === L.NOT_APPLICABLE) || l.functional !== L.PASS) return false;
      }
      const anyFail = (list) => list.some((x) => x === L.FAIL);
      if (Object.values(results).some((r) => anyFail([r.input, r.functional, r.performance]))) return false;
      if (anyFail(Object.values(confirmations).map((c) => c.value))) return false;
      if (anyFail(Object.values(perfAnswers))) return false;
      if (Object.values(levels).some((l) => anyFail([l.input, l.functional, l.performance]))) return false;
      const walk = (v) => (v && typeof v === 'object' ? Object.values(v).some(walk) : v === L.FAIL);
      const t = performanceTests();
      return !walk({ jog: t.jog, load: t.load, headphones: t.headphones, audio: t.audio, pads: Object.values(t.pads).map((m) => m.status) });
    }

    function deviceDescriptor() {
      const ins = (() => { try { return monitor && monitor.getInputs ? monitor.getInputs() : []; } catch (_) { return []; } })();
      const outs = (() => { try { return monitor && monitor.getOutputs ? monitor.getOutputs() : []; } catch (_) { return []; } })();
      const input = ins.find((p) => p && gate.matches(p.name)) || ins.find((p) => p && portsSeen.includes(String(p.name).slice(0, 80)))
        || (portsSeen[0] ? { name: portsSeen[0] } : null);
      const outNames = identificationNames({ identification: { midiInputNames: obj(definition.identification).midiOutputNames } });
      const output = outs.find((p) => p && outNames.some((n) => String(p.name).toLowerCase().includes(n)))
        || (input && outs.find((p) => p && p.name === input.name)) || outs.find((p) => p && gate.matches(p.name)) || null;
      const d = obj(o.device);
      return { inputName: input ? input.name || null : null, outputName: output ? output.name || null : null, manufacturer: input ? input.manufacturer || null : null,
        usbVid: d.usbVid ?? null, usbPid: d.usbPid ?? null, sysexIdentity: d.sysexIdentity ?? null };
    }

    function setPackageExtras(x) {
      const e = obj(x);
      if (callerSteps || anyStepRun) return false;
      if (!mapping && e.mapping) mapping = e.mapping;
      if (e.output) extras.output = e.output;
      if (e.audio) extras.audio = e.audio;
      if (e.requirements) extras.requirements = e.requirements;
      const fresh = buildChecklist(definition, extras);
      steps.splice(0, steps.length, ...fresh);
      plan = perfPlan(definition, extras, confirmIdsOf(steps));
      return true;
    }

    const session = {
      get steps() { return steps; },
      results,
      confirmations,
      testSessionId,
      packageId,
      definition,
      runStep, cancelStep, finishPhase,
      confirmInstruction: finishPhase,
      skip, skipBlock,
      record: (i, status, observed) => { const s = steps[i]; return s && s.type === 'control' ? finishResult(s, record(s, status, observed)) : null; },
      answer, answerFunctional, answerTempo, answerConfirm, answerPerf, answerAudioLevel,
      featureLevels,
      tempoTests: () => Object.values(tempoResults),
      performanceTests,
      jogDiagnostics,
      criticalChecks,
      gestureRuns: () => gestureRuns,
      gestureAnswers: () => gestureAnswers,
      audioLevelTests: () => Object.entries(audioResults).map(([id, a]) => ({ id, ...a })),
      padModes: () => padModeSummary(steps, results),
      perfItems: () => plan.items,
      perfLevel,
      perfAnswers: () => perfAnswers,
      perfWatched: () => perfWatched,
      perfSettled: () => perfSettled,
      audioLevels: () => audioRuns,
      traceWindows: () => traceWindows,
      setTesterInfo(info) {
        const i = obj(info);
        for (const k of ['notes', 'firmware', 'midiMode', 'driverMode']) if (i[k] !== undefined) testerInfo[k] = i[k];
        return { ...testerInfo };
      },
      testerInfo: () => ({ ...testerInfo }),
      clientHints: () => clientHints,
      portsSeen: () => portsSeen.slice(),
      isComplete,
      deviceDescriptor,
      actionsFor,
      setPackageExtras,
      resultsList: () => steps.filter((s) => s.type === 'control' && results[s.control]).map((s) => results[s.control]),
      isStarted: () => anyStepRun,
      // The stored jog calibration, read only.
      calibration() {
        if (o.calibration) return o.calibration;
        const cal = root.VantzJogCalibration;
        try { return packageId && cal && typeof cal.getStoredOverride === 'function' ? cal.getStoredOverride(packageId) || null : null; } catch (_) { return null; }
      },
      stateKeyLabel,
      close() { cancelStep(); if (offMonitor) { try { offMonitor(); } catch (_) { /* gone */ } } listeners.clear(); },
      options: { appVersion: o.appVersion || null, versions: o.versions || null, env: o.env || null, startedAt },
    };
    return session;
  }

  function confirmIdsOf(steps) {
    return new Set((Array.isArray(steps) ? steps : []).filter((s) => s && s.type === 'confirm').map((s) => s.id));
  }

  const sessionExports = {
    SESSION_TEXT: TEXT, STATE_KEY_LABELS, ASKING_REASONS, LOAD_SAFETY_QUESTION,
    createSession, flattenStudioState, expectationFor, stateKeyLabel, evaluateFunctional, evaluateJogFunctional, otherDeckTrackChanged,
    evaluatePress, evaluateRange, evaluateEncoder, evaluateJog, evaluateJogGesture, gestureLevel, evaluateTempoTest, evaluateAudioLevel,
    evaluateLoadSafety, combineEvidence, aggregateLevels, padModeSummary, identificationNames, createGate, newTestSessionId,
  };

  root.VantzTestMyController = {
    STATUS, STATUS_LABELS, LEVEL, LEVEL_LABELS, LEVEL_NAMES, FEATURES, CORE_FEATURES, GROUPS, PAD_MODE_ORDER, MODE_LABELS, VOCABULARY,
    REQUIREMENTS, SCRATCH_REQUIREMENTS, GESTURES, GESTURE_LABELS, GESTURE_CONSTANTS, PERF_KEYS, AREA_LABELS, PRIORITY_PACKAGES, AUDIO_CONFLICT_PACKAGES,
    TEMPO_QUESTION,
    isValidControlName, isValidPackageId, hasJargon, normaliseLayer,
    buildChecklist, confirmSteps, perfPlan, coverageOf, requirementsOf, scratchDecksOf, groupOf, featureOf, isTempoControl, friendlyName, layerInfo,
    functionalQuestionFor, performanceQuestionFor,
    ...sessionExports,
  };
})(typeof window !== 'undefined' ? window : globalThis);

// ---- the report and the dialog ------------------------------------------------
// The report leaves the computer only when the DJ sends it, so every field is
// rebuilt here from whitelisted, typed values: a bad value is dropped or takes
// its default, never refused. The dialog walks a session's steps in plain
// words; message details live under "Technical details".
(function (root) {
  'use strict';

  const T = root.VantzTestMyController;
  const { LEVEL, FEATURES, VOCABULARY, PERF_KEYS, GESTURES, isValidControlName, isValidPackageId } = T;

  const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const own = (o, k) => isObj(o) && Object.prototype.hasOwnProperty.call(o, k);
  const LEVELS = Object.values(LEVEL);
  const levelOr = (v, fallback) => (LEVELS.includes(v) ? v : fallback);
  const intIn = (v, lo, hi) => (Number.isInteger(v) && v >= lo && v <= hi ? v : undefined);
  const numIn = (v, lo, hi) => (typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi ? v : undefined);
  const round = (v, digits) => { const f = 10 ** digits; return Math.round(v * f) / f; };
  const oneOf = (v, list) => (list.includes(v) ? v : undefined);
  const textMatch = (v, re) => (typeof v === 'string' && re.test(v) ? v : undefined);
  // Control characters (C0, DEL, C1), optionally sparing tabs and line breaks.
  const stripControls = (s, keepBreaks) => String(s).replace(keepBreaks ? /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g : /[\u0000-\u001f\u007f-\u009f]/g, '');
  const put = (out, key, v) => { if (v !== undefined && v !== null) out[key] = v; };

  const LIMITS = Object.freeze({ results: 2048, tempoTests: 16, audioLevelTests: 16, padModes: 16, jogDecks: 4, notes: 1000, calibrationControls: 16, flags: 16 });
  const VERSION_RE = /^[A-Za-z0-9.+-]{1,32}$/;
  const SESSION_ID_RE = /^cts-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
  const OBSERVED_TYPES = Object.freeze({ note: 'note', note_on: 'note', note_off: 'note', noteon: 'note', noteoff: 'note', cc: 'cc', control_change: 'cc',
    pitchbend: 'pitchbend', pitch_bend: 'pitchbend', sysex: 'sysex' });
  const STATUS_LEVEL = Object.freeze({ PASS: 'PASS', WRONG_INPUT: 'FAIL', TIMEOUT: 'FAIL', SKIPPED: 'SKIPPED' });

  function sanitizeVersions(v) {
    const out = {};
    for (const k of ['definition', 'mapping', 'output', 'audio']) put(out, k, textMatch(own(v, k) ? v[k] : undefined, VERSION_RE));
    return out;
  }

  // ---- the environment ----

  function userAgentFamily(ua) {
    const s = String(ua || '');
    if (s.includes('VantzTolveDesktop')) return 'vantz-desktop';
    if (/Edg(A|iOS)?\//.test(s)) return 'edge';
    if (/OPR\/|Opera/.test(s)) return 'opera';
    if (/Firefox\/|FxiOS\//.test(s)) return 'firefox';
    if (/Electron\//.test(s)) return 'electron';
    if (/Chrome\/|CriOS\//.test(s)) return 'chrome';
    if (/Safari\//.test(s)) return 'safari';
    return 'other';
  }

  function osOf(ua) {
    const s = String(ua || '');
    if (/Windows/.test(s)) return 'windows';
    if (/Android/.test(s)) return 'android';
    if (/iPhone|iPad|iPod/.test(s)) return 'ios';
    if (/CrOS/.test(s)) return 'chromeos';
    if (/Mac OS X|Macintosh/.test(s)) return 'macos';
    if (/Linux/.test(s)) return 'linux';
    return 'other';
  }

  const dotted = (v) => String(v).replace(/_/g, '.');
  const versionText = (v) => textMatch(v, /^\d{1,4}(\.\d{1,4}){0,3}$/);
  function osVersionOf(ua) {
    const s = String(ua || '');
    const m = /Windows NT (\d+(?:\.\d+)*)/.exec(s) || /(?:iPhone OS|CPU OS) (\d+(?:_\d+)*)/.exec(s)
      || /Mac OS X (\d+(?:[._]\d+)*)/.exec(s) || /Android (\d+(?:\.\d+)*)/.exec(s);
    return m ? versionText(dotted(m[1])) : undefined;
  }

  const browserVersionText = (v) => {
    const t = String(v || '');
    // A frozen version ("142.0.0.0") says only its major number.
    const frozen = /^(\d+)\.0\.0\.0$/.exec(t);
    return versionText(frozen ? frozen[1] : t);
  };
  const PREFERRED_BRANDS = ['Microsoft Edge WebView2', 'Microsoft Edge', 'Opera', 'Brave', 'Vivaldi', 'Google Chrome', 'Chromium'];
  const isPlaceholderBrand = (b) => /not.?a.?brand/i.test(b);

  function browserFromHints(hints) {
    const list = (Array.isArray(hints.fullVersionList) ? hints.fullVersionList : Array.isArray(hints.brands) ? hints.brands : [])
      .filter((b) => isObj(b) && typeof b.brand === 'string' && !isPlaceholderBrand(b.brand));
    if (!list.length) return null;
    const pick = PREFERRED_BRANDS.map((name) => list.find((b) => b.brand === name)).find(Boolean) || list[0];
    return { name: pick.brand, version: pick.version };
  }
  function osFromHints(hints) {
    const p = typeof hints.platform === 'string' ? hints.platform : '';
    const v = versionText(hints.platformVersion);
    const major = v ? Number(v.split('.')[0]) : NaN;
    if (p === 'Windows') {
      if (!Number.isFinite(major)) return null;
      return major >= 13 ? 'Windows 11' : major >= 1 ? 'Windows 10' : 'Windows 7 / 8 / 8.1';
    }
    if (p === 'macOS') return v ? `macOS ${v}` : 'macOS';
    if (p === 'Android') return v ? `Android ${v}` : 'Android';
    if (p === 'Chrome OS' || p === 'Chromium OS') return v ? `ChromeOS ${v}` : 'ChromeOS';
    if (p === 'Linux') return 'Linux';
    return null;
  }
  function browserFromAgent(s) {
    const rows = [['Microsoft Edge', /Edg(?:A|iOS)?\/([\d.]+)/], ['Opera', /OPR\/([\d.]+)/], ['Firefox', /(?:Firefox|FxiOS)\/([\d.]+)/],
      ['Google Chrome', /(?:Chrome|CriOS)\/([\d.]+)/], ['Safari', /Version\/([\d.]+).*Safari\//]];
    for (const [name, re] of rows) { const m = re.exec(s); if (m) return { name, version: m[1] }; }
    return null;
  }
  function osFromAgent(s) {
    let m;
    if ((m = /Windows NT (\d+(?:\.\d+)*)/.exec(s))) return m[1] === '10.0' ? 'Windows 10 or 11' : `Windows NT ${m[1]}`;
    if ((m = /(?:iPhone OS|CPU OS) (\d+(?:_\d+)*)/.exec(s))) return `iOS ${dotted(m[1])}`;
    if (/iPhone|iPad|iPod/.test(s)) return 'iOS';
    if (/Android 10; K\)/.test(s)) return 'Android';
    if ((m = /Android (\d+(?:\.\d+)*)/.exec(s))) return `Android ${m[1]}`;
    if (/CrOS/.test(s)) return 'ChromeOS';
    if (/Mac OS X|Macintosh/.test(s)) return 'macOS';
    if (/Linux/.test(s)) return 'Linux';
    return null;
  }

  // {browserName, browserVersion, operatingSystem, metadataSource}: from the
  // client hints when they answered, else from the user agent; what the
  // browser freezes or hides is left out.
  function clientMetadataOf(ua, hints) {
    const s = String(ua || '');
    const h = isObj(hints) ? hints : null;
    const hb = h && browserFromHints(h);
    const ho = h && osFromHints(h);
    const b = hb || browserFromAgent(s);
    const out = {};
    if (b) {
      put(out, 'browserName', textMatch(b.name, /^[A-Za-z0-9 .()_-]{1,48}$/));
      put(out, 'browserVersion', browserVersionText(b.version));
    }
    put(out, 'operatingSystem', textMatch(ho || osFromAgent(s), /^[A-Za-z0-9 .()_/-]{1,48}$/));
    if (Object.keys(out).length) out.metadataSource = hb || ho ? 'client-hints' : 'user-agent';
    return out;
  }

  // env: {userAgent, desktop, clientHints, midiMode, driverMode}.
  function sanitizeEnvironment(env) {
    const e = isObj(env) ? env : {};
    const ua = String(e.userAgent || '');
    const out = { os: oneOf(e.os, ['windows', 'macos', 'linux', 'chromeos', 'android', 'ios', 'other']) || osOf(ua),
      browserFamily: textMatch(e.browserFamily, /^[a-z0-9_-]{1,32}$/) || userAgentFamily(ua), desktop: e.desktop === true };
    put(out, 'osVersion', versionText(e.osVersion) || osVersionOf(ua));
    put(out, 'midiMode', oneOf(e.midiMode, ['standard', 'other', 'unknown']));
    put(out, 'driverMode', oneOf(e.driverMode, ['class_compliant', 'asio', 'manufacturer', 'unknown']));
    const meta = clientMetadataOf(ua, e.clientHints);
    for (const k of ['browserName', 'browserVersion', 'operatingSystem', 'metadataSource']) put(out, k, meta[k]);
    return out;
  }
  const platformOf = (env) => `${env.desktop ? 'desktop' : 'web'}-${env.os}`;

  // ---- results ----

  const rangeValue = (v) => intIn(v, 0, 16383);
  function sanitizeObserved(observed, record) {
    const o = isObj(observed) ? observed : {};
    const r = isObj(record) ? record : {};
    const out = {};
    put(out, 'type', OBSERVED_TYPES[o.type]);
    put(out, 'channel', intIn(o.channel, 0, 15));
    put(out, 'number', intIn(o.number, 0, 127));
    put(out, 'value', rangeValue(o.value));
    put(out, 'statusHex', textMatch(o.statusHex, /^0x[0-9A-F]{2}$/));
    if (isObj(o.values)) {
      const values = {};
      for (const k of ['min', 'center', 'max', 'top', 'bottom']) put(values, k, rangeValue(o.values[k]));
      if (Object.keys(values).length) out.values = values;
    }
    put(out, 'direction', oneOf(o.direction, ['normal', 'inverted']));
    if (typeof o.centerOk === 'boolean') out.centerOk = o.centerOk;
    put(out, 'reason', oneOf(o.reason, VOCABULARY.inputReasons));
    put(out, 'phase', oneOf(o.phase, VOCABULARY.phaseIds));
    put(out, 'encoding', oneOf(o.encoding, VOCABULARY.encodings));
    if (Array.isArray(o.candidates)) {
      const c = [...new Set(o.candidates.filter((x) => VOCABULARY.encodings.includes(x)))].slice(0, 4);
      if (c.length) out.candidates = c;
    }
    put(out, 'cwCount', intIn(o.cwCount, 0, 100000));
    put(out, 'ccwCount', intIn(o.ccwCount, 0, 100000));
    put(out, 'cwSum', intIn(o.cwSum, -1000000, 1000000));
    put(out, 'ccwSum', intIn(o.ccwSum, -1000000, 1000000));
    for (const k of ['cwSample', 'ccwSample']) {
      if (Array.isArray(o[k])) out[k] = o[k].filter((x) => rangeValue(x) !== undefined).slice(0, 8);
    }
    put(out, 'functionalReason', oneOf(r.functionalReason, VOCABULARY.functionalReasons));
    if (r.functional === 'PASS' || r.functional === 'FAIL') put(out, 'functionalSource', oneOf(r.functionalSource, VOCABULARY.functionalSources));
    return out;
  }

  function resultRow(r) {
    const input = levelOr(r.input, STATUS_LEVEL[r.status] || LEVEL.UNTESTED);
    const functional = levelOr(r.functional, LEVEL.UNTESTED);
    const performance = levelOr(r.performance, LEVEL.NOT_APPLICABLE);
    const failed = [input, functional, performance].includes(LEVEL.FAIL);
    return { control: r.control, result: failed ? 'fail' : input === LEVEL.PASS ? 'pass' : 'skip', input, functional, performance,
      observed: sanitizeObserved(r.observed, r) };
  }
  // One row per valid control name, the first wins, in the given order.
  function eachControl(list, limit, fn) {
    const out = [];
    const seen = new Set();
    for (const r of Array.isArray(list) ? list : []) {
      if (out.length >= limit) break;
      if (!isObj(r) || !isValidControlName(r.control) || seen.has(r.control)) continue;
      const row = fn(r);
      if (!row) continue;
      seen.add(r.control);
      out.push(row);
    }
    return out;
  }

  function sanitizeFeatureLevels(levels) {
    const out = {};
    for (const { id } of FEATURES) {
      const f = own(levels, id) && isObj(levels[id]) ? levels[id] : {};
      out[id] = { input: levelOr(f.input, LEVEL.UNTESTED), functional: levelOr(f.functional, LEVEL.UNTESTED), performance: levelOr(f.performance, LEVEL.UNTESTED) };
    }
    return out;
  }

  const orNull = (v) => (v === undefined ? null : v);
  function sanitizeTempoTests(list) {
    const raw = (p) => ({ raw: orNull(rangeValue(isObj(p) ? p.raw : p)) });
    return eachControl(list, LIMITS.tempoTests, (t) => ({
      control: t.control, top: raw(t.top), center: raw(t.center), bottom: raw(t.bottom),
      rawDirection: orNull(oneOf(t.rawDirection, VOCABULARY.rawDirections)), mappedDirection: orNull(oneOf(t.mappedDirection, VOCABULARY.mappedDirections)),
      factoryLowEnd: orNull(oneOf(t.factoryLowEnd, ['minus', 'plus'])), result: oneOf(t.result, VOCABULARY.tempoResults) || 'inconclusive',
    }));
  }

  function sanitizeAudioLevelTests(list) {
    const flag = (v) => (typeof v === 'boolean' ? v : null);
    return eachControl(list, LIMITS.audioLevelTests, (t) => (t.skipped ? null : {
      control: t.control, kind: oneOf(t.kind, ['master', 'headphone']) || null, hardwareChanged: flag(t.hardwareChanged), softwareMoved: flag(t.softwareMoved),
      result: oneOf(t.result, VOCABULARY.audioLevelResults) || 'inconclusive',
    }));
  }

  // ---- the device ----

  const deviceText = (v) => {
    if (typeof v !== 'string') return null;
    const t = stripControls(v, false).trim().slice(0, 80).trim();
    return t || null;
  };
  function usbId(v) {
    let n = v;
    if (typeof v === 'string') n = /^(0x)?[0-9a-f]{1,4}$/i.test(v.trim()) ? parseInt(v.trim().replace(/^0x/i, ''), 16) : NaN;
    return Number.isInteger(n) && n >= 0 && n <= 0xffff ? `0x${n.toString(16).padStart(4, '0')}` : null;
  }
  function sysexIdentity(v) {
    let bytes = v;
    if (typeof v === 'string') bytes = v.trim().split(/[\s,]+/).map((b) => (/^(0x)?[0-9a-f]{1,2}$/i.test(b) ? parseInt(b.replace(/^0x/i, ''), 16) : NaN));
    if (!Array.isArray(bytes) && !(bytes && typeof bytes.length === 'number' && typeof bytes !== 'string')) return null;
    bytes = Array.from(bytes);
    if (bytes.length < 3 || bytes.length > 64 || bytes[0] !== 0xf0 || bytes[bytes.length - 1] !== 0xf7) return null;
    if (!bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 0xff)) return null;
    return bytes.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
  }
  function sanitizeDevice(d) {
    const o = isObj(d) ? d : {};
    return { inputName: deviceText(o.inputName), outputName: deviceText(o.outputName), manufacturer: deviceText(o.manufacturer),
      usbVid: usbId(o.usbVid), usbPid: usbId(o.usbPid), sysexIdentity: sysexIdentity(o.sysexIdentity) };
  }

  // ---- performance tests ----

  const triple = (t) => (isObj(t)
    ? { input: levelOr(t.input, LEVEL.UNTESTED), functional: levelOr(t.functional, LEVEL.UNTESTED), performance: levelOr(t.performance, LEVEL.UNTESTED) }
    : undefined);
  const fixedArea = (src, keys) => {
    const out = {};
    for (const k of keys) out[k] = levelOr(own(src, k) ? src[k] : undefined, LEVEL.NOT_APPLICABLE);
    return out;
  };
  const MODE_RE = /^[a-z][a-z0-9]{0,23}$/;
  const GESTURE_KEYS = Object.values(GESTURES).flat();
  function sanitizeJogDeck(src) {
    const out = fixedArea(src, Object.keys(PERF_KEYS.jog));
    for (const key of GESTURE_KEYS) {
      const [head, tail] = key.split('.');
      const v = tail ? (own(src, head) && isObj(src[head]) ? triple(src[head][tail]) : triple(src[key])) : triple(own(src, key) ? src[key] : undefined);
      if (!v) continue;
      if (tail) (out[head] = isObj(out[head]) ? out[head] : {})[tail] = v;
      else out[key] = v;
    }
    return out;
  }
  function sanitizePads(pads) {
    const out = {};
    for (const [mode, p] of Object.entries(isObj(pads) ? pads : {})) {
      if (Object.keys(out).length >= LIMITS.padModes) break;
      if (!(mode === 'pads' || MODE_RE.test(mode)) || !isObj(p)) continue;
      const padsTested = intIn(p.padsTested, 0, 100000) || 0;
      const padsPassed = Math.min(intIn(p.padsPassed, 0, 100000) || 0, 100000);
      let status = levelOr(p.status, LEVEL.UNTESTED);
      if (status === LEVEL.PASS && (padsTested === 0 || padsPassed < padsTested)) status = LEVEL.UNTESTED;
      out[mode] = { status, padsTested, padsPassed };
    }
    return out;
  }
  function sanitizePerformanceTests(p) {
    const src = isObj(p) ? p : {};
    const jog = {};
    for (const d of ['1', '2', '3', '4']) if (own(src.jog, d) && isObj(src.jog[d])) jog[d] = sanitizeJogDeck(src.jog[d]);
    return { jog, load: fixedArea(src.load, Object.keys(PERF_KEYS.load)), headphones: fixedArea(src.headphones, Object.keys(PERF_KEYS.headphones)),
      audio: fixedArea(src.audio, Object.keys(PERF_KEYS.audio)), pads: sanitizePads(src.pads) };
  }

  // ---- calibration and jog timing ----

  const CAL_ENCODINGS = ['offset64', 'twos', 'signedbit', 'absolute'];
  const r2 = (v, lo, hi) => { const n = numIn(v, lo, hi); return n === undefined ? null : round(n, 2); };
  function sanitizeCalibration(c) {
    if (!isObj(c) || !isObj(c.controls)) return null;
    const controls = {};
    for (const [name, e] of Object.entries(c.controls)) {
      if (Object.keys(controls).length >= LIMITS.calibrationControls) break;
      if (!isValidControlName(name) || !isObj(e)) continue;
      const out = {
        ticksPerRevolution: r2(e.ticksPerRevolution, 1, 1000000), encoding: oneOf(e.encoding, CAL_ENCODINGS) || null,
        direction: oneOf(e.direction, ['normal', 'reversed']) || null,
        touch: isObj(e.touch) && isValidControlName(e.touch.control) ? { control: e.touch.control } : null,
        idleReleaseMs: r2(e.idleReleaseMs, 0, 60000), eventRateHz: r2(e.eventRateHz, 0, 100000), jitterPct: r2(e.jitterPct, 0, 1000),
        confidence: r2(e.confidence, 0, 1), samples: Number.isInteger(e.samples) ? r2(e.samples, 0, 10000) : null,
        platform: textMatch(e.platform, /^[a-z-]{1,24}$/) || null,
        measuredAt: textMatch(e.measuredAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?Z$/) || null,
        method: textMatch(e.method, /^[a-z-]{1,32}$/) || null,
      };
      controls[name] = out;
    }
    if (!Object.keys(controls).length) return null;
    return { deviceDefinitionVersion: textMatch(c.deviceDefinitionVersion, VERSION_RE) || null, mappingVersion: textMatch(c.mappingVersion, VERSION_RE) || null,
      calibrationVersion: intIn(c.calibrationVersion, 1, 99) || null, controls };
  }

  const STAGES = Object.freeze(['midiEventToHandler', 'midiToDecoder', 'decoderToDispatch', 'dispatchToJogEngine', 'jogEngineToAudioEngine', 'totalMeasuredSoftwarePath']);
  const FLAG_RE = new RegExp(`^(missing_stage:(${STAGES.join('|')})|no_samples|processing_after_stop|event_backlog|delayed_events)$`);
  const ms = (v) => { const n = numIn(v, 0, 600000); return n === undefined ? undefined : round(n, 3); };
  function sanitizeStage(s) {
    if (!isObj(s)) return null;
    const count = intIn(s.count, 1, 100000);
    const [minMs, medianMs, p95Ms, maxMs] = [s.minMs, s.medianMs, s.p95Ms, s.maxMs].map(ms);
    if (count === undefined || [minMs, medianMs, p95Ms, maxMs].includes(undefined)) return null;
    if (!(minMs <= medianMs && medianMs <= p95Ms && p95Ms <= maxMs)) return null;
    return { count, minMs, medianMs, p95Ms, maxMs };
  }
  function sanitizeJogDeckDiagnostics(d) {
    const out = { sampleCount: intIn(d.sampleCount, 0, 100000) || 0 };
    // The trace nests its stages; a flat record is read as well.
    const stages = isObj(d.stages) ? d.stages : d;
    for (const st of STAGES) out[st] = sanitizeStage(stages[st]);
    const b = isObj(d.backlogAfterStop) ? d.backlogAfterStop : {};
    out.backlogAfterStop = { movementHandoffs: orNull(intIn(b.movementHandoffs, 0, 100000)),
      lastMovementAfterInputMs: orNull(ms(b.lastMovementAfterInputMs)), handlerLagAfterLastEventMs: orNull(ms(b.handlerLagAfterLastEventMs)) };
    out.delayedEvents = intIn(d.delayedEvents, 0, 100000) || 0;
    out.audioHandoff = Array.isArray(d.audioHandoff) ? [...new Set(d.audioHandoff.filter((x) => x === 'shared_memory' || x === 'message_port'))] : [];
    out.missingStages = Array.isArray(d.missingStages) ? [...new Set(d.missingStages.filter((x) => STAGES.includes(x)))] : [];
    out.flags = Array.isArray(d.flags) ? [...new Set(d.flags.filter((x) => typeof x === 'string' && FLAG_RE.test(x)))].slice(0, LIMITS.flags) : [];
    return out;
  }
  // {deck1..deck4: diagnostics}; decks may also be given as 1..4.
  function sanitizeJogDiagnostics(diag) {
    if (!isObj(diag)) return null;
    const out = {};
    for (let d = 1; d <= LIMITS.jogDecks; d++) {
      const v = own(diag, `deck${d}`) ? diag[`deck${d}`] : own(diag, String(d)) ? diag[String(d)] : undefined;
      if (isObj(v)) out[`deck${d}`] = sanitizeJogDeckDiagnostics(v);
    }
    return Object.keys(out).length ? out : null;
  }

  // ---- tester texts ----

  const EMAIL_RE = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
  const LINK_RE = /\b(?:(?:https?|ftp|wss?):\/\/|www\.)\S*/gi;
  const PHONE_RE = /\+?[0-9](?:[\s.()[\]-]*[0-9]){8,}/g;
  function sanitizeNotes(text) {
    if (typeof text !== 'string') return undefined;
    const t = stripControls(text, true)
      .replace(EMAIL_RE, '[removed]')
      .replace(LINK_RE, '[link removed]')
      .replace(PHONE_RE, '[removed]')
      .replace(/(\r?\n){3,}/g, '\n\n')
      .trim()
      .slice(0, LIMITS.notes);
    return t || undefined;
  }
  function sanitizeFirmware(v) {
    if (typeof v !== 'string') return undefined;
    const t = v.trim().replace(/\s+/g, ' ');
    return textMatch(t, /^[A-Za-z0-9][A-Za-z0-9 .+_()-]{0,39}$/);
  }
  const sanitizeAppVersion = (v) => textMatch(v, /^[A-Za-z0-9.+_-]{1,32}$/);

  // ---- the report ----

  // input: {packageId, versions, results (in checklist order), featureLevels,
  // tempoTests, device, performanceTests, audioLevelTests, environment (see
  // sanitizeEnvironment), complete, calibration, jogDiagnostics, testerInfo
  // {notes, firmware, midiMode, driverMode}, appVersion, testSessionId,
  // rawAudit {available, events}}.
  function buildReportV2(input) {
    const x = isObj(input) ? input : {};
    const info = isObj(x.testerInfo) ? x.testerInfo : {};
    const environment = sanitizeEnvironment({ ...(isObj(x.environment) ? x.environment : {}), midiMode: info.midiMode, driverMode: info.driverMode });
    const report = {
      reportVersion: 2,
      packageId: isValidPackageId(x.packageId) ? x.packageId : null,
      versions: sanitizeVersions(x.versions),
      platform: platformOf(environment),
      userAgentFamily: userAgentFamily(isObj(x.environment) ? x.environment.userAgent : ''),
      results: eachControl(x.results, LIMITS.results, resultRow),
      featureLevels: sanitizeFeatureLevels(x.featureLevels),
      tempoTests: sanitizeTempoTests(x.tempoTests),
      device: sanitizeDevice(x.device),
      performanceTests: sanitizePerformanceTests(x.performanceTests),
      audioLevelTests: sanitizeAudioLevelTests(x.audioLevelTests),
      environment,
      complete: x.complete === true,
    };
    put(report, 'calibration', sanitizeCalibration(x.calibration));
    put(report, 'jogDiagnostics', sanitizeJogDiagnostics(x.jogDiagnostics));
    put(report, 'testerNotes', sanitizeNotes(info.notes));
    put(report, 'firmware', sanitizeFirmware(info.firmware));
    put(report, 'appVersion', sanitizeAppVersion(x.appVersion));
    put(report, 'controllerTestSessionId', textMatch(x.testSessionId, SESSION_ID_RE));
    const audit = isObj(x.rawAudit) ? x.rawAudit : {};
    report.rawAudit = { available: audit.available === true, events: intIn(audit.events, 0, 1000000) || 0 };
    return report;
  }

  // The smaller form older services take: five keys, nothing about the
  // device, the person or their music.
  function buildReport(input) {
    const x = isObj(input) ? input : {};
    const env = sanitizeEnvironment(x.environment);
    return {
      packageId: isValidPackageId(x.packageId) ? x.packageId : null,
      versions: sanitizeVersions(x.versions),
      platform: platformOf(env),
      userAgentFamily: userAgentFamily(isObj(x.environment) ? x.environment.userAgent : ''),
      results: eachControl(x.results, LIMITS.results, (r) => (own(STATUS_LEVEL, r.status)
        ? { control: r.control, status: r.status, observed: sanitizeObserved(r.observed) } : null)),
    };
  }

  const REPORT_URL = '/api/controllers/system/test-reports';
  async function submitReport(report, opts) {
    const f = isObj(opts) && typeof opts.fetch === 'function' ? opts.fetch : (typeof root.fetch === 'function' ? root.fetch.bind(root) : null);
    if (!f) throw new Error('Could not send the report.');
    let res;
    try {
      res = await f(REPORT_URL, { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(report) });
    } catch (err) {
      throw new Error((err && err.message) || 'Could not send the report.');
    }
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    if (!isObj(body)) body = {};
    if (res.status === 401) throw new Error('Sign in to send the report.');
    if (!res.ok) throw new Error(typeof body.error === 'string' && body.error ? body.error : `Could not send the report (${res.status}).`);
    return body;
  }


  // ---- plain texts for the dialog ----

  const isPlain = (text) => !T.hasJargon(text);
  const escapeHtml = VantzHtml.escape;

  const FIRST_CHECKS = Object.freeze({
    'hercules-djcontrol-inpulse-t7': Object.freeze({ model: 'Hercules DJControl Inpulse T7', checks: Object.freeze([
      'PLAY, CUE and SYNC on both decks, with a track loaded',
      'Motorized platters: they should spin while the deck plays and stop when you pause',
      'Scratch forwards and backwards, then rest your hand on the spinning platter and let go',
      'Tempo faders: fully up, centre, fully down, and which end is marked −',
      'Pads 1 to 8 in HOT CUE, LOOP, STEMS and SAMPLER mode on both decks',
      'Headphones: the PFL buttons, the headphone volume and the cue / mix knob through the T7\'s own headphone output',
    ]) }),
  });
  // Only packages with written guidance get a list; no list is made up.
  const firstChecksFor = (packageId) => (own(FIRST_CHECKS, packageId) ? FIRST_CHECKS[packageId] : null);

  const RESULT_TEXTS = Object.freeze({
    pass: 'Got it — your controller sent this control.',
    skipped: 'Skipped — reported as not tested.',
    unsupported: 'This control can\'t be checked in this window — it is reported as not tested.',
    timeout: 'Nothing was received from this control. Retry, Skip (not tested) or Next (recorded as failed).',
    opposite: 'This control works the opposite way to what Vantz Tolve expects. Retry once to be sure.',
    range_incomplete: 'This control didn\'t reach both ends. Move it all the way, then press Retry.',
    no_movement: 'This control didn\'t seem to move. Press Retry.',
    no_consistent_encoding: 'Vantz Tolve couldn\'t tell which way this was turned. Press Retry.',
    other: 'Vantz Tolve received a different control. Make sure you used the one named above, then press Retry.',
  });
  function plainResultText(result) {
    const r = isObj(result) ? result : {};
    const reason = isObj(r.observed) ? r.observed.reason : undefined;
    if (r.status === 'PASS') return RESULT_TEXTS.pass;
    if (r.status === 'SKIPPED') return reason === 'unsupported_input' ? RESULT_TEXTS.unsupported : RESULT_TEXTS.skipped;
    if (r.status === 'TIMEOUT') return RESULT_TEXTS.timeout;
    if (r.status !== 'WRONG_INPUT') return '';
    if (reason === 'direction_inverted' || reason === 'direction_mismatch') return RESULT_TEXTS.opposite;
    return RESULT_TEXTS[reason] && reason !== 'pass' ? RESULT_TEXTS[reason] : RESULT_TEXTS.other;
  }

  function tempoPlainText(t) {
    const x = isObj(t) ? t : {};
    const way = x.mappedDirection === 'up_slower' ? 'Up makes the track slower' : x.mappedDirection === 'up_faster' ? 'Up makes the track faster' : null;
    if (x.result === 'matches_factory') return `${way || 'This fader'} — that matches Vantz Tolve's Factory Mapping.`;
    if (x.result === 'inverted') return `${way || 'This fader'} — that is the opposite of Vantz Tolve's Factory Mapping; it is sent for review.`;
    return way ? `${way} — not clear whether that matches Vantz Tolve's Factory Mapping; it is reported as not clear.`
      : 'Not clear which way this fader works — that\'s fine, it is reported as not clear.';
  }

  const AUDIO_LEVEL_TEXTS = Object.freeze({
    hardware_only: 'Only your controller changed the sound — Vantz Tolve\'s own level stayed put.',
    software_only: 'Vantz Tolve\'s own level moved, but you didn\'t hear a change.',
    both: 'Both your controller and Vantz Tolve\'s own level changed — this may double the volume change. We\'ll look into it; nothing changes on your side.',
    inconclusive: 'Not clear — that\'s fine, it is reported as not clear.',
  });
  const audioLevelText = (result) => AUDIO_LEVEL_TEXTS[isObj(result) ? result.result : result] || AUDIO_LEVEL_TEXTS.inconclusive;

  const levelLabel = (v) => T.LEVEL_LABELS[v] || T.LEVEL_LABELS.UNTESTED;
  const tripleLevel = (t) => {
    if (!isObj(t)) return levelOr(t, LEVEL.UNTESTED);
    const v = [t.input, t.functional, t.performance];
    if (v.includes(LEVEL.FAIL)) return LEVEL.FAIL;
    if (t.input === LEVEL.PASS && t.performance === LEVEL.PASS && (t.functional === LEVEL.PASS || t.functional === LEVEL.NOT_APPLICABLE)) return LEVEL.PASS;
    if (t.performance === LEVEL.UNSURE) return LEVEL.UNSURE;
    return v.every((x) => x === LEVEL.SKIPPED) ? LEVEL.SKIPPED : LEVEL.UNTESTED;
  };

  // The summary's performance checks. Every text is escaped here: labels and
  // mode names come from package data.
  function performanceHtml(perf, labels) {
    const p = isObj(perf) ? perf : {};
    const names = isObj(labels) ? labels : {};
    const rows = [];
    const row = (label, level) => rows.push(`<tr><th scope="row">${escapeHtml(label)}</th><td data-level="${escapeHtml(level)}">${escapeHtml(levelLabel(level))}</td></tr>`);
    for (const [deck, keys] of Object.entries(isObj(p.jog) ? p.jog : {})) {
      for (const [key, v] of Object.entries(isObj(keys) ? keys : {})) {
        const nested = key === 'stopHold' && isObj(v) && !('input' in v);
        const entries = nested ? Object.entries(v).map(([k, t]) => [`stopHold.${k}`, t]) : [[key, v]];
        for (const [k, t] of entries) {
          const level = tripleLevel(t);
          if (level === LEVEL.NOT_APPLICABLE) continue;
          row(`Deck ${deck}: ${names[k] || PERF_KEYS.jog[k] || T.GESTURE_LABELS[k] || k}`, level);
        }
      }
    }
    for (const area of ['load', 'headphones', 'audio']) {
      for (const [key, v] of Object.entries(isObj(p[area]) ? p[area] : {})) {
        if (v === LEVEL.NOT_APPLICABLE) continue;
        row(`${T.AREA_LABELS[area]}: ${(PERF_KEYS[area] || {})[key] || key}`, v);
      }
    }
    for (const [mode, m] of Object.entries(isObj(p.pads) ? p.pads : {})) {
      if (!isObj(m)) continue;
      const label = mode === 'pads' ? 'Pads' : `Pads, ${T.MODE_LABELS[mode] || String(mode).toUpperCase()} mode`;
      row(`${label} (${Number(m.padsPassed) || 0} of ${Number(m.padsTested) || 0} working)`, m.status);
    }
    if (!rows.length) return '<p>No performance checks in this test.</p>';
    return `<table class="vt-tmc-perf"><tbody>${rows.join('')}</tbody></table>`;
  }

  const CRITICAL_WORDS = Object.freeze({ PASS: 'passed', FAIL: 'failed', UNSURE: 'unsure', SKIPPED: 'skipped', UNTESTED: 'not tested',
    NOT_APPLICABLE: 'not tested', INCOMPLETE: 'timing incomplete', MISSING: 'not run' });
  const fmtMs = (v) => (Number.isFinite(v) ? String(Math.round(v * 10) / 10) : '?');
  // checks: {total, completed, checks: [{key, label, status}]}; diagnostics:
  // the jog trace's {deck<n>: …}.
  function criticalHtml(checks, diagnostics) {
    const c = isObj(checks) ? checks : {};
    const list = Array.isArray(c.checks) ? c.checks : Array.isArray(c.items) ? c.items : [];
    if (!list.length) return '';
    const items = list.filter(isObj).map((k) => `<li data-status="${escapeHtml(k.status)}">${escapeHtml(k.label || k.key)}: ${escapeHtml(CRITICAL_WORDS[k.status] || 'not run')}</li>`);
    const timing = [];
    for (const [deck, d] of Object.entries(isObj(diagnostics) ? diagnostics : {})) {
      const stages = isObj(d) && isObj(d.stages) ? d.stages : d;
      const total = isObj(stages) && isObj(stages.totalMeasuredSoftwarePath) ? stages.totalMeasuredSoftwarePath : null;
      if (!total) continue;
      const n = /^deck(\d+)$/.exec(deck);
      timing.push(`<li>${escapeHtml(n ? `Deck ${n[1]}` : deck)}: ${escapeHtml(`${total.count} movements timed · software path median ${fmtMs(total.medianMs)} ms, 95% within ${fmtMs(total.p95Ms)} ms`)}</li>`);
    }
    return `<h3>${escapeHtml(`Critical verification: ${Number(c.completed) || 0} / ${Number(c.total) || 0} completed`)}</h3><ul class="vt-tmc-critical">${items.join('')}</ul>`
      + (timing.length ? `<ul class="vt-tmc-timing">${timing.join('')}</ul>` : '');
  }


  // ---- a session's report ----

  const desktopVersion = () => (root.VantzDesktopApp && typeof root.VantzDesktopApp.version === 'string' ? root.VantzDesktopApp.version : null);

  // Whether a DDJ-SB3 root audit capture runs in this page, and its size;
  // its messages never leave the page.
  function rawAuditOf() {
    const a = root.VantzDDJSB3Audit;
    if (!a) return { available: false, events: 0 };
    let events = 0;
    try {
      const s = typeof a.state === 'function' ? a.state() : a.state;
      const e = isObj(s) ? s.events : undefined;
      events = Array.isArray(e) ? e.length : Number.isInteger(e) ? e : 0;
    } catch (_) { events = 0; }
    return { available: true, events };
  }
  function storedCalibration(packageId) {
    const c = root.VantzJogCalibration;
    try { return c && typeof c.getStoredOverride === 'function' ? c.getStoredOverride(packageId) : null; } catch (_) { return null; }
  }
  const tryCall = (s, name, fallback) => { try { return typeof s[name] === 'function' ? s[name]() : fallback; } catch (_) { return fallback; } };

  // env: {userAgent, desktop}; the page's own when not given.
  function reportInputOf(session, env) {
    const s = isObj(session) ? session : {};
    const e = isObj(env) ? env : {};
    const opts = isObj(s.options) ? s.options : {};
    const nav = root.navigator || {};
    const given = isObj(opts.env) ? opts.env : {};
    return {
      packageId: s.packageId, versions: opts.versions,
      results: tryCall(s, 'resultsList', []), featureLevels: tryCall(s, 'featureLevels', {}), tempoTests: tryCall(s, 'tempoTests', []),
      device: tryCall(s, 'deviceDescriptor', {}), performanceTests: tryCall(s, 'performanceTests', {}), audioLevelTests: tryCall(s, 'audioLevelTests', []),
      environment: {
        userAgent: typeof e.userAgent === 'string' ? e.userAgent : String(nav.userAgent || ''),
        desktop: typeof e.desktop === 'boolean' ? e.desktop : typeof given.desktop === 'boolean' ? given.desktop : !!root.VantzDesktopApp,
        clientHints: tryCall(s, 'clientHints', null),
      },
      complete: tryCall(s, 'isComplete', false) === true,
      calibration: opts.calibration || storedCalibration(s.packageId),
      jogDiagnostics: tryCall(s, 'jogDiagnostics', null),
      testerInfo: tryCall(s, 'testerInfo', {}),
      appVersion: opts.appVersion || desktopVersion(),
      testSessionId: s.testSessionId,
      rawAudit: rawAuditOf(),
    };
  }

  // The session offers its report in both versions.
  if (typeof T.createSession === 'function' && !T.createSession.withReport) {
    const createBare = T.createSession;
    const createSession = (o) => {
      const session = createBare(o);
      session.report = (env) => buildReportV2(reportInputOf(session, env));
      session.reportV1 = (env) => buildReport(reportInputOf(session, env));
      return session;
    };
    createSession.withReport = true;
    T.createSession = createSession;
  }

  // ---- the dialog ----

  const INTRO_LEVELS = Object.freeze([
    'Signal — Vantz Tolve hears the control you use.',
    'Vantz Tolve — the studio does the right thing (we watch the decks, mixer and headphones).',
    'You — for some controls we ask a quick yes / no question about how it sounds or feels.',
  ]);
  const TEXTS = Object.freeze({
    connect: 'Vantz Tolve couldn\'t connect to your controller. Allow access when your browser asks, use Chrome or Edge, or use Vantz Tolve Desktop.',
    // The desktop program reads the controller itself: no browser to ask.
    connectDesktop: 'Vantz Tolve DJ couldn\'t open your controller. Check that it is plugged in and switched on and that no other program is using it, then press Start again.',
    stopAsk: 'Stop the test? Results so far will be lost.',
    waiting: 'Checking what Vantz Tolve did (up to 6 s)…',
    derivedPass: 'Already checked earlier in this test: it worked.',
    derivedFail: 'Already checked earlier in this test: it did not work.',
    notTested: '“Not tested” means it could not be checked — it never counts as a pass.',
    complete: 'Every main area of this controller was checked. Thank you!',
    incomplete: 'Some main areas were not fully checked — you can still send what you tested.',
    perfNote: 'Only what you saw or heard, or what Vantz Tolve showed, counts. Anything else stays “Not tested”.',
    tempoNote: 'This test never changes the factory definition; a mismatch is sent for review.',
    notesHint: 'Don\'t include personal information — no names, e-mail addresses or song titles. Up to 1000 characters.',
    copied: 'Report copied.',
    noCopy: 'Copy is not available here; open “Technical details” to select the text.',
    keptTrack: 'Vantz Tolve kept the playing track — that\'s right.',
    replacedTrack: 'Vantz Tolve replaced the playing track without asking.',
    sent: 'Thank you — your controller test was submitted. Your results will help improve this mapping for other Vantz Tolve DJs.',
  });
  const ADVANCE_MS = Object.freeze({ result: 900, answer: 700, derived: 1400, tempo: 2200, audioLevel: 2600 });
  const STYLE = `.vt-tmc-backdrop{position:fixed;inset:0;background:rgba(0,0,0,.55);z-index:10000;display:flex;align-items:center;justify-content:center}
.vt-tmc{background:#1d1f24;color:#eee;width:min(720px,94vw);max-height:92vh;overflow:auto;border-radius:10px;padding:18px 22px;font:14px/1.45 system-ui,sans-serif}
.vt-tmc header{display:flex;align-items:flex-start;gap:12px}.vt-tmc header>div{flex:1}.vt-tmc h2{margin:0 0 2px;font-size:19px}
.vt-tmc .vt-tmc-sub,.vt-tmc .vt-tmc-hint{opacity:.75}.vt-tmc button{margin:4px 6px 4px 0}.vt-tmc [hidden]{display:none!important}
.vt-tmc progress{width:100%}.vt-tmc pre{white-space:pre-wrap;font-size:12px;max-height:220px;overflow:auto;background:#111;padding:6px}
.vt-tmc table{border-collapse:collapse}.vt-tmc td,.vt-tmc th{padding:2px 10px 2px 0;text-align:left}
.vt-tmc-confirm{border:1px solid #c84;padding:8px;margin:8px 0}.vt-tmc textarea,.vt-tmc input[type=text]{width:100%;box-sizing:border-box}`;

  const plural = (n, one) => `${n} ${one}${n === 1 ? '' : 's'}`;

  function el(doc, tag, attrs, text) {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'className') e.className = v; else e.setAttribute(k, v === true ? '' : String(v));
    }
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function stepHeading(step, index, total) {
    const group = (T.GROUPS.find((g) => g.id === step.group) || { label: 'Other controls' }).label;
    let text = `Step ${index + 1} of ${total} · ${group}`;
    if (step.rawLayer || step.layer) {
      const info = T.layerInfo(step.rawLayer, step.layer);
      if (info.shiftOnly) text += ' · SHIFT held';
      else if (info.combination) text += ` · ${info.title} mode + SHIFT`;
      else if (info.mode) text += ` · ${info.mode} mode`;
    }
    if (step.type === 'perf') text += ' · Performance check';
    if (step.type === 'audiolevel') text += ' · Volume knob check';
    return text;
  }

  // opts: see the session; `fetch` sends the report, `timers` replaces the
  // page's own (tests).
  function open(opts) {
    const o = isObj(opts) ? opts : {};
    const doc = root.document;
    if (!doc || typeof doc.createElement !== 'function') throw new Error('Test My Controller needs a browser page');
    if (!o.monitor && !root.VantzRawMonitor) throw new Error('raw-monitor.js must be loaded before Test My Controller');
    if (!isObj(o.definition)) throw new Error('A device definition is required');
    const timers = isObj(o.timers) ? o.timers : { setTimeout: (f, ms) => root.setTimeout(f, ms), clearTimeout: (id) => root.clearTimeout(id) };
    const definition = o.definition;
    const packageId = typeof o.packageId === 'string' ? o.packageId : definition.id;
    const ownMonitor = !o.monitor;
    const monitor = o.monitor || root.VantzRawMonitor.createMonitor({});
    const session = T.createSession({
      definition, packageId, versions: o.versions, monitor, mapping: o.mapping, output: o.output, audio: o.audio, studio: o.studio, device: o.device,
      appVersion: o.appVersion || desktopVersion(), timeoutMs: o.timeoutMs, settleMs: o.settleMs, steps: o.steps,
    });
    const call = (name, ...args) => (typeof session[name] === 'function' ? session[name](...args) : undefined);
    // Opening the test answers the verification prompt for this package.
    const prompt = root.VantzVerifyPrompt;
    if (prompt && typeof prompt.markHandled === 'function' && isValidPackageId(packageId)) { try { prompt.markHandled(packageId); } catch (_) { /* the prompt's own fault */ } }
    const read = (name) => (typeof session[name] === 'function' ? session[name]() : session[name]);
    const steps = () => (Array.isArray(session.steps) ? session.steps : []);

    // A package the caller did not hand over completely is asked for once;
    // Start waits for it at most 4 s.
    let extrasReady = Promise.resolve();
    const live = root.VantzControllerLive;
    if ((!o.mapping || !o.output || !o.audio) && isValidPackageId(packageId) && live && typeof live.getPackage === 'function') {
      extrasReady = Promise.resolve().then(() => live.getPackage(packageId)).then((pkg) => {
        if (isObj(pkg) && isObj(pkg.definition) && pkg.definition.id === definition.id) {
          call('setPackageExtras', { mapping: pkg.mapping, output: pkg.output, audio: pkg.audio });
          renderSubtitle();
        }
      }).catch(() => {});
    }

    if (!doc.getElementById('vt-tmc-style')) {
      const style = el(doc, 'style', { id: 'vt-tmc-style' }, STYLE);
      (doc.head || doc.documentElement).appendChild(style);
    }
    const previousFocus = doc.activeElement;
    const backdrop = el(doc, 'div', { className: 'vt-tmc-backdrop' });
    const box = el(doc, 'div', { className: 'vt-tmc', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'vt-tmc-title', 'data-tmc': 'dialog' });
    const header = el(doc, 'header');
    const titles = el(doc, 'div');
    titles.append(el(doc, 'h2', { id: 'vt-tmc-title' }, 'Test My Controller'));
    const subtitle = el(doc, 'div', { className: 'vt-tmc-sub', 'data-tmc': 'subtitle' });
    titles.append(subtitle);
    const closeButton = el(doc, 'button', { type: 'button', 'aria-label': 'Close Test My Controller', 'data-tmc': 'close' }, '×');
    header.append(titles, closeButton);
    const body = el(doc, 'div', { 'data-tmc': 'body' });
    const confirmBox = el(doc, 'div', { className: 'vt-tmc-confirm', 'data-tmc': 'stop-ask', hidden: true });
    const details = el(doc, 'details', { 'data-tmc': 'details' });
    details.append(el(doc, 'summary', {}, 'Technical details'));
    const lastLine = el(doc, 'pre', { 'data-tmc': 'last-message' });
    const detailBody = el(doc, 'pre', { 'data-tmc': 'detail-body' });
    details.append(lastLine, detailBody);
    const footer = el(doc, 'footer', { 'data-tmc': 'buttons' });
    box.append(header, body, confirmBox, details, footer);
    backdrop.append(box);
    (o.container || doc.body).appendChild(backdrop);

    const state = { index: -1, run: 0, timer: null, closed: false, sent: false, started: false, finished: false, busy: false, report: null, answered: new Set() };

    function renderSubtitle() {
      const list = steps();
      const checks = list.filter((s) => s.type === 'control').length;
      const questions = list.filter((s) => s.type === 'confirm' || s.type === 'perf' || s.type === 'audiolevel').length;
      const name = [definition.manufacturer, definition.model].filter((v) => typeof v === 'string' && v).join(' ') || definition.displayName || 'Controller';
      subtitle.textContent = `${name} · ${plural(checks, 'check')} · ${plural(questions, 'question')}`;
    }

    const offEvent = typeof monitor.onEvent === 'function' ? monitor.onEvent((e) => {
      if (state.closed || !isObj(e)) return;
      const M = root.VantzRawMonitor;
      const text = M && typeof M.describe === 'function' ? M.describe(e) : String(e.kind || 'message');
      const bytes = Array.from(e.bytes || []);
      const hex = bytes.slice(0, 12).map((b) => Number(b).toString(16).toUpperCase().padStart(2, '0')).join(' ');
      lastLine.textContent = `Last message: ${text}  [${hex}${bytes.length > 12 ? ' …' : ''}]`;
    }) : null;

    function clearTimer() { if (state.timer !== null) { timers.clearTimeout(state.timer); state.timer = null; } }
    function advanceAfter(ms, run) {
      clearTimer();
      state.timer = timers.setTimeout(() => { state.timer = null; if (run === state.run && !state.closed) go(state.index + 1); }, ms);
    }
    function buttons(list) {
      footer.textContent = '';
      for (const b of list) {
        const btn = el(doc, 'button', { type: 'button', 'data-tmc': b.id, disabled: b.disabled }, b.label);
        if (b.skip) {
          // Focus never rests on Skip: it is easy to press by accident.
          btn.tabIndex = -1;
          btn.addEventListener('mousedown', (ev) => ev.preventDefault());
        }
        btn.addEventListener('click', b.onClick);
        footer.append(btn);
      }
    }
    function focusFirst() {
      const pick = box.querySelector('[data-tmc-answer]:not([disabled])') || footer.querySelector('button[data-tmc="done"]:not([disabled])')
        || footer.querySelector('button:not([data-tmc="skip"]):not([disabled])') || closeButton;
      try { pick.focus(); } catch (_) { /* detached */ }
    }
    const para = (text, attrs) => el(doc, 'p', attrs || {}, text);

    // ---- introduction ----

    function renderIntro(error) {
      state.index = -1;
      body.textContent = '';
      if (error) body.append(para(root.chrome && root.chrome.webview ? TEXTS.connectDesktop : TEXTS.connect, { 'data-tmc': 'connect-error', role: 'alert' }));
      body.append(para('This test checks each control of your controller on three levels:'));
      const ul = el(doc, 'ul');
      for (const t of INTRO_LEVELS) ul.append(el(doc, 'li', {}, t));
      body.append(ul);
      body.append(para('Before you start, load a track on each deck and have your headphones ready.'));
      body.append(para('Anything you skip is reported as not tested. Nothing is changed, and the results stay on this device unless you use “Send report”.'));
      const first = firstChecksFor(packageId);
      if (first) {
        const sec = el(doc, 'section', { 'data-tmc': 'first-checks' });
        sec.append(el(doc, 'h3', {}, `Recommended first checks for the ${first.model}`));
        const list = el(doc, 'ul');
        for (const c of first.checks) list.append(el(doc, 'li', {}, c));
        sec.append(list, para('Guidance only — what to try first on your unit, not a test result.'));
        body.append(sec);
      }
      if (error) detailBody.textContent = String((error && error.message) || error);
      buttons([{ id: 'start', label: 'Start', disabled: !steps().length, onClick: start }]);
      focusFirst();
    }

    async function start() {
      if (state.busy) return;
      state.busy = true;
      const startBtn = footer.querySelector('[data-tmc="start"]');
      if (startBtn) startBtn.disabled = true;
      await Promise.race([extrasReady, new Promise((resolve) => timers.setTimeout(resolve, 4000))]);
      try {
        if (typeof monitor.start === 'function') await monitor.start();
      } catch (err) {
        state.busy = false;
        if (!state.closed) renderIntro(err || new Error('The controller could not be opened.'));
        return;
      }
      state.busy = false;
      if (state.closed) return;
      state.started = true;
      renderSubtitle();
      go(0);
    }

    // ---- steps ----

    function go(i) {
      clearTimer();
      call('cancelStep');
      const list = steps();
      if (i >= list.length) { finish(); return; }
      state.index = Math.max(0, i);
      runCurrent();
    }

    function stepView(step) {
      body.textContent = '';
      const list = steps();
      body.append(el(doc, 'div', { 'data-tmc': 'step-heading' }, stepHeading(step, state.index, list.length)));
      const bar = el(doc, 'progress', { max: list.length, value: state.index });
      body.append(bar);
      body.append(el(doc, 'h3', { 'data-tmc': 'prompt' }, step.prompt || ''));
      if (step.type === 'control' && step.label && isPlain(step.label)) body.append(para(step.label, { 'data-tmc': 'label' }));
      const phase = para('', { 'data-tmc': 'phase' });
      body.append(phase);
      if (step.hint) body.append(para(step.hint, { className: 'vt-tmc-hint', 'data-tmc': 'hint' }));
      const outcome = para('', { 'data-tmc': 'outcome', role: 'status' });
      const badges = el(doc, 'div', { 'data-tmc': 'badges' });
      const ask = el(doc, 'div', { 'data-tmc': 'ask' });
      body.append(outcome, badges, ask);
      const technical = [`${step.id}`];
      if (step.type === 'control') {
        technical.push(`Control: ${step.control}${step.label ? ` (${step.label})` : ''}`);
        if (step.input) technical.push(`Expected: ${JSON.stringify(step.input)}`);
      }
      detailBody.textContent = technical.join('\n');
      return { phase, outcome, badges, ask };
    }

    const blockSize = (step) => steps().filter((s) => s.blockId && s.blockId === step.blockId).length;
    function skipButton(step) {
      const label = step.type === 'instruction' ? 'Skip these controls'
        : step.type !== 'control' && blockSize(step) > 1 ? 'Skip these questions' : 'Skip';
      return { id: 'skip', label, skip: true, onClick: () => skipCurrent(step) };
    }
    function skipCurrent(step) {
      clearTimer();
      state.run += 1;
      call('cancelStep');
      if (step.type === 'instruction' || (step.type !== 'control' && blockSize(step) > 1)) {
        call('skipBlock', step.blockId);
        const list = steps();
        let next = state.index + 1;
        while (next < list.length && list[next].blockId === step.blockId) next += 1;
        go(next);
        return;
      }
      call('skip', state.index, 'user_skipped');
      const v = stepView(step);
      v.outcome.textContent = RESULT_TEXTS.skipped;
      stepButtons(step, { retry: true });
      advanceAfter(ADVANCE_MS.result, state.run);
    }
    function stepButtons(step, o2) {
      const x = o2 || {};
      const list = [skipButton(step)];
      if (x.retry) list.push({ id: 'retry', label: 'Retry', onClick: () => { clearTimer(); runCurrent(); } });
      if (x.wait) list.push({ id: 'stop-waiting', label: 'Stop waiting', onClick: () => call('finishPhase') });
      list.push({ id: 'next', label: 'Next', onClick: () => go(state.index + 1) });
      if (x.done) list.push({ id: 'done', label: 'Done', onClick: x.done });
      buttons(list);
      focusFirst();
    }

    const isPhased = (step) => step.type === 'control' && ['range', 'encoder', 'jog'].includes(step.action);
    const isWatched = (step) => (step.type === 'perf' && (step.gesture || step.observe)) || step.type === 'audiolevel';

    function runCurrent() {
      const step = steps()[state.index];
      if (!step) { finish(); return; }
      const run = ++state.run;
      const view = stepView(step);
      const live2 = () => run === state.run && !state.closed;
      const done = step.type === 'instruction' ? () => call('confirmInstruction')
        : isPhased(step) || isWatched(step) ? () => call('finishPhase') : null;
      stepButtons(step, { done });
      const hooks = {
        onPhase: (p) => { if (live2()) view.phase.textContent = isObj(p) ? (p.prompt || '') : String(p || ''); },
        onEvent: () => {},
        onWait: (on) => {
          if (!live2()) return;
          view.outcome.textContent = on === false ? '' : TEXTS.waiting;
          stepButtons(step, { wait: on !== false, done });
        },
      };
      let answer;
      try { answer = call('runStep', state.index, hooks); } catch (err) { answer = Promise.reject(err); }
      Promise.resolve(answer).then((r) => { if (live2()) settled(step, r, view, run); }, (err) => {
        if (!live2()) return;
        view.outcome.textContent = 'This step could not run. Press Retry, Skip or Next.';
        detailBody.textContent += `\n${(err && err.message) || err}`;
        stepButtons(step, { retry: true });
      });
    }

    function resultOf(control) {
      const rs = read('results');
      if (rs instanceof Map) return rs.get(control);
      return isObj(rs) ? rs[control] : undefined;
    }

    function badgeRow(view, r) {
      view.badges.textContent = '';
      for (const [k, label] of [['input', 'Signal'], ['functional', 'Vantz Tolve'], ['performance', 'You']]) {
        view.badges.append(el(doc, 'span', { className: 'vt-tmc-badge', 'data-level': r[k] }, `${label}: ${levelLabel(r[k])} `));
      }
    }

    function answerButtons(view, question, choices, onAnswer) {
      view.ask.textContent = '';
      view.ask.append(para(question, { 'data-tmc': 'question' }));
      for (const [value, label] of choices) {
        const b = el(doc, 'button', { type: 'button', 'data-tmc-answer': value }, label);
        b.addEventListener('click', () => { state.answered.add(`${state.index}:${question}`); onAnswer(value); });
        view.ask.append(b);
      }
      focusFirst();
    }
    const YES_NO = [['yes', 'Yes'], ['no', 'No'], ['skip', 'Not sure']];
    const PASS_FAIL = [['yes', 'Pass'], ['no', 'Fail'], ['unsure', 'Unsure']];

    // What the control step still asks, in order: the tempo marking, what
    // the DJ saw, then how it sounded or felt.
    function pendingQuestion(step, r) {
      if (!isObj(r) || r.status !== 'PASS') return null;
      if (r.pendingTempo) return { kind: 'tempo', text: T.TEMPO_QUESTION };
      if (r.functionalQuestion && !r.functionalAnswered && r.functional === LEVEL.UNTESTED) return { kind: 'functional', text: r.functionalQuestion };
      if (r.question && r.performance === LEVEL.UNTESTED) return { kind: 'performance', text: r.question };
      return null;
    }

    function settled(step, r, view, run) {
      if (isObj(r) && r.cancelled) return;
      if (step.type === 'instruction') { go(state.index + 1); return; }
      if (step.type === 'control') { controlSettled(step, isObj(r) ? r.result : null, view, run, false); return; }
      stepButtons(step, { retry: isWatched(step) });
      // Settled from what the test already showed: nothing to ask.
      const watched = isObj(r) && isObj(r.watched) ? r.watched : null;
      if (isObj(r) && (r.settled || (watched && !r.ask && (watched.level === LEVEL.PASS || watched.level === LEVEL.FAIL)))) {
        const level = r.settled || watched.level;
        view.outcome.textContent = r.settled ? (r.text || (level === LEVEL.PASS ? TEXTS.derivedPass : TEXTS.derivedFail))
          : level === LEVEL.PASS ? TEXTS.keptTrack : TEXTS.replacedTrack;
        advanceAfter(ADVANCE_MS.derived, run);
        return;
      }
      if (step.type === 'confirm') {
        answerButtons(view, step.question, YES_NO, (v) => { call('answerConfirm', step.id, v); advanceAfter(ADVANCE_MS.answer, run); });
        return;
      }
      if (step.type === 'audiolevel') {
        answerButtons(view, step.question || 'Did the sound change?', [['yes', 'Yes'], ['no', 'No'], ['unsure', 'Not sure']], (v) => {
          call('answerAudioLevel', step.id, v);
          const levels = read('audioLevelTests');
          const res = Array.isArray(levels) ? levels.find((x) => isObj(x) && (x.id === step.id || x.control === step.control)) : null;
          view.ask.textContent = '';
          view.outcome.textContent = audioLevelText(res);
          advanceAfter(ADVANCE_MS.audioLevel, run);
        });
        return;
      }
      // perf
      const questions = Array.isArray(step.questions) && step.questions.length ? step.questions
        : [{ id: null, text: (watched && watched.question) || step.question }];
      const choices = step.gesture || step.unsure ? PASS_FAIL : YES_NO;
      let at = 0;
      const askNext = () => {
        const q = questions[at];
        answerButtons(view, q.text, choices, (v) => {
          call('answerPerf', step.id, v, q.id || undefined);
          at += 1;
          if (at < questions.length) askNext();
          else { view.ask.textContent = ''; advanceAfter(ADVANCE_MS.answer, run); }
        });
      };
      askNext();
    }

    function controlSettled(step, r0, view, run, answered) {
      const r = resultOf(step.control) || r0;
      if (!isObj(r)) { stepButtons(step, { retry: true }); return; }
      view.outcome.textContent = plainResultText(r);
      view.phase.textContent = '';
      badgeRow(view, r);
      detailBody.textContent = [`Control: ${step.control}${step.label ? ` (${step.label})` : ''}`, `Result: ${JSON.stringify(r.observed || {})}`].join('\n');
      const q = pendingQuestion(step, r);
      const waitForTrack = r.functionalReason === 'needs_track' || r.functionalReason === 'deck_playing';
      stepButtons(step, { retry: r.status !== 'PASS' || waitForTrack || !!q || answered });
      if (q && q.kind === 'tempo') {
        answerButtons(view, q.text, [['minus_top', '− is at the top'], ['plus_top', '− is at the bottom'], ['none', 'No marking / not sure']], (v) => {
          call('answerTempo', step.control, v);
          view.ask.textContent = '';
          badgeRow(view, resultOf(step.control) || r);
          const t = (read('tempoTests') || []).find((x) => isObj(x) && x.control === step.control);
          if (t) view.outcome.textContent = tempoPlainText(t);
          const next = pendingQuestion(step, resultOf(step.control));
          if (next) controlSettled(step, r0, view, run, true); else advanceAfter(ADVANCE_MS.tempo, run);
        });
        return;
      }
      if (q) {
        const choices = step.unsure ? PASS_FAIL : YES_NO;
        answerButtons(view, q.text, choices, (v) => {
          call(q.kind === 'functional' ? 'answerFunctional' : 'answer', step.control, v === 'unsure' ? 'skip' : v);
          view.ask.textContent = '';
          badgeRow(view, resultOf(step.control) || r);
          const next = pendingQuestion(step, resultOf(step.control));
          if (next && (next.kind !== q.kind)) controlSettled(step, r0, view, run, true); else advanceAfter(ADVANCE_MS.answer, run);
        });
        return;
      }
      if (answered) return;
      if ((r.status === 'PASS' || r.status === 'SKIPPED') && !waitForTrack) advanceAfter(ADVANCE_MS.result, run);
    }

    // ---- summary ----

    function environmentArg() {
      const nav = root.navigator || {};
      return { userAgent: String(nav.userAgent || ''), desktop: !!root.VantzDesktopApp };
    }
    function buildCurrentReport() {
      state.report = JSON.parse(JSON.stringify(call('report', environmentArg()) || {}));
      return state.report;
    }

    function finish() {
      clearTimer();
      state.run += 1;
      call('cancelStep');
      state.finished = true;
      state.index = steps().length;
      body.textContent = '';
      const report = buildCurrentReport();
      const rows = Array.isArray(report.results) ? report.results : [];
      const count = (fn) => rows.filter(fn).length;
      const passed = count((x) => x.result === 'pass');
      const failed = count((x) => x.result === 'fail');
      const skipped = count((x) => x.result === 'skip' && x.input === LEVEL.SKIPPED);
      const untested = rows.length - passed - failed - skipped;
      const answers = state.answered.size;
      body.append(el(doc, 'h3', { 'data-tmc': 'summary' }, 'Test finished'));
      body.append(para(`${passed} passed · ${failed} failed · ${skipped} skipped · ${untested} not tested · ${plural(answers, 'question')} answered`, { 'data-tmc': 'counts' }));
      body.append(para(TEXTS.notTested));
      body.append(para(report.complete ? TEXTS.complete : TEXTS.incomplete, { 'data-tmc': 'complete' }));
      const table = el(doc, 'table', { 'data-tmc': 'features' });
      const head = el(doc, 'tr');
      for (const h of ['Feature', 'Signal', 'Vantz Tolve', 'You']) head.append(el(doc, 'th', {}, h));
      table.append(head);
      for (const { id, label } of FEATURES) {
        const f = isObj(report.featureLevels) ? report.featureLevels[id] : null;
        if (!f) continue;
        const tr = el(doc, 'tr', { 'data-feature': id });
        tr.append(el(doc, 'td', {}, label), el(doc, 'td', {}, levelLabel(f.input)), el(doc, 'td', {}, levelLabel(f.functional)), el(doc, 'td', {}, levelLabel(f.performance)));
        table.append(tr);
      }
      body.append(table);
      const perf = el(doc, 'section', { 'data-tmc': 'performance' });
      perf.append(el(doc, 'h3', {}, 'Performance checks'), para(TEXTS.perfNote));
      const perfBody = el(doc, 'div');
      perfBody.innerHTML = performanceHtml(read('performanceTests') || report.performanceTests);
      perf.append(perfBody);
      const critical = el(doc, 'div', { 'data-tmc': 'critical' });
      critical.innerHTML = criticalHtml(read('criticalChecks'), read('jogDiagnostics'));
      perf.append(critical);
      body.append(perf);
      if (Array.isArray(report.tempoTests) && report.tempoTests.length) {
        const sec = el(doc, 'section', { 'data-tmc': 'tempo' });
        for (const t of report.tempoTests) sec.append(para(tempoPlainText(t)));
        sec.append(para(TEXTS.tempoNote));
        body.append(sec);
      }
      body.append(setupForm());
      const message = para('', { 'data-tmc': 'send-message', role: 'status' });
      body.append(message);
      renderTechnical();
      const tested = rows.some((x) => x.input === LEVEL.PASS || x.input === LEVEL.FAIL) || answers > 0;
      buttons([
        { id: 'copy', label: 'Copy report', onClick: () => copyReport(message) },
        { id: 'close-summary', label: 'Close', onClick: () => close() },
        { id: 'send', label: 'Send report', disabled: !tested || state.sent, onClick: () => send(message) },
      ]);
      focusFirst();
    }

    function renderTechnical() {
      const rows = Array.isArray(state.report.results) ? state.report.results : [];
      detailBody.textContent = '';
      detailBody.append(doc.createTextNode(rows.map((x) => `${x.control}: ${x.result} (signal ${x.input}, Vantz Tolve ${x.functional}, you ${x.performance}) ${JSON.stringify(x.observed)}`).join('\n')));
      const json = el(doc, 'pre', { 'data-tmc': 'report-json' }, JSON.stringify(state.report, null, 2));
      detailBody.append(doc.createTextNode('\n\nThe report “Send report” sends:\n'), json);
    }

    function setupForm() {
      const form = el(doc, 'fieldset', { 'data-tmc': 'setup' });
      form.append(el(doc, 'legend', {}, 'About your setup (optional)'));
      const info = read('testerInfo') || {};
      const field = (label, control) => { const l = el(doc, 'label'); l.append(el(doc, 'span', {}, label), el(doc, 'br'), control); form.append(l, el(doc, 'br')); return control; };
      const firmware = field('Firmware version', el(doc, 'input', { type: 'text', maxlength: 40, 'data-tmc-info': 'firmware' }));
      firmware.value = info.firmware || '';
      const select = (label, name, options, value) => {
        const s = el(doc, 'select', { 'data-tmc-info': name });
        s.append(el(doc, 'option', { value: '' }, '—'));
        for (const [v, text] of options) s.append(el(doc, 'option', { value: v }, text));
        s.value = value || '';
        return field(label, s);
      };
      const midiMode = select('Is your controller in its normal (default) mode?', 'midiMode', [['standard', 'Yes'], ['other', 'No'], ['unknown', 'Not sure']], info.midiMode);
      const driverMode = select('Which sound driver are you using?', 'driverMode', [['class_compliant', 'None installed (plug and play)'], ['asio', 'ASIO'],
        ['manufacturer', 'The controller maker\'s own driver'], ['unknown', 'Not sure']], info.driverMode);
      const notes = field('Notes for the Vantz Tolve team', el(doc, 'textarea', { rows: 4, maxlength: 1000, 'data-tmc-info': 'notes' }));
      notes.value = info.notes || '';
      form.append(para(TEXTS.notesHint, { className: 'vt-tmc-hint' }));
      const update = () => {
        call('setTesterInfo', { firmware: firmware.value, midiMode: midiMode.value || undefined, driverMode: driverMode.value || undefined, notes: notes.value });
        buildCurrentReport();
        renderTechnical();
      };
      for (const c of [firmware, midiMode, driverMode, notes]) { c.addEventListener('input', update); c.addEventListener('change', update); }
      return form;
    }

    async function copyReport(message) {
      const text = JSON.stringify(state.report, null, 2);
      try {
        if (!root.navigator || !root.navigator.clipboard || typeof root.navigator.clipboard.writeText !== 'function') throw new Error('no clipboard');
        await root.navigator.clipboard.writeText(text);
        message.textContent = TEXTS.copied;
      } catch (_) {
        message.textContent = TEXTS.noCopy;
      }
    }

    async function send(message) {
      const btn = footer.querySelector('[data-tmc="send"]');
      if (state.sent || !btn || btn.disabled) return;
      btn.disabled = true;
      // Exactly what Technical details shows.
      const report = JSON.parse(JSON.stringify(state.report));
      try {
        await submitReport(report, { fetch: o.fetch });
        state.sent = true;
        message.textContent = TEXTS.sent;
      } catch (err) {
        message.textContent = (err && err.message) || 'Could not send the report.';
        if (!state.closed) btn.disabled = false;
      }
    }

    // ---- closing ----

    function requestClose() {
      if (state.closed) return;
      if (!state.started || state.finished) { close(); return; }
      confirmBox.textContent = '';
      confirmBox.hidden = false;
      confirmBox.append(para(TEXTS.stopAsk, { 'data-tmc': 'stop-question' }));
      const stop = el(doc, 'button', { type: 'button', 'data-tmc': 'stop-yes' }, 'Stop the test');
      const keep = el(doc, 'button', { type: 'button', 'data-tmc': 'stop-no' }, 'Keep testing');
      stop.addEventListener('click', () => close());
      keep.addEventListener('click', () => { confirmBox.hidden = true; confirmBox.textContent = ''; focusFirst(); });
      confirmBox.append(stop, keep);
      keep.focus();
    }

    function close() {
      if (state.closed) return;
      state.closed = true;
      state.run += 1;
      clearTimer();
      call('cancelStep');
      call('close');
      if (offEvent) { try { offEvent(); } catch (_) { /* gone */ } }
      if (ownMonitor && typeof monitor.stop === 'function') { try { monitor.stop(); } catch (_) { /* already stopped */ } }
      doc.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      if (previousFocus && typeof previousFocus.focus === 'function') { try { previousFocus.focus(); } catch (_) { /* gone */ } }
    }

    function focusables() {
      return Array.from(box.querySelectorAll('button, [href], input, select, textarea, summary, [tabindex]'))
        .filter((e) => !e.disabled && e.tabIndex >= 0 && !e.closest('[hidden]') && e.getClientRects().length);
    }
    function onKey(ev) {
      if (state.closed) return;
      if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); requestClose(); return; }
      if (ev.key !== 'Tab') return;
      const list = focusables();
      if (!list.length) { ev.preventDefault(); return; }
      const at = list.indexOf(doc.activeElement);
      const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
      ev.preventDefault();
      list[next].focus();
    }
    doc.addEventListener('keydown', onKey, true);
    box.addEventListener('focusin', (ev) => {
      if (ev.target && ev.target.getAttribute && ev.target.getAttribute('data-tmc') === 'skip') focusFirst();
    });
    closeButton.addEventListener('click', requestClose);

    renderSubtitle();
    renderIntro(null);
    return { close, session, element: backdrop };
  }

  Object.assign(T, {
    REPORT_LIMITS: LIMITS, JOG_STAGES: STAGES, DIALOG_TEXTS: Object.freeze({ ...TEXTS, intro: INTRO_LEVELS, results: RESULT_TEXTS, audioLevels: AUDIO_LEVEL_TEXTS }),
    buildReport, buildReportV2, submitReport, sanitizeObserved, sanitizeDevice, sanitizeCalibration, sanitizePerformanceTests, sanitizeAudioLevelTests,
    sanitizeEnvironment, sanitizeNotes, sanitizeJogDiagnostics, userAgentFamily, clientMetadataOf, osVersionOf,
    firstChecksFor, plainResultText, tempoPlainText, audioLevelText, performanceHtml, criticalHtml, isPlain, escapeHtml, open,
  });
})(typeof window !== 'undefined' ? window : globalThis);
