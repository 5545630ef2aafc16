// What each deck control does: transport, hot cues, loops and stutter, the
// on-screen SHIFT layer, pitch, tempo tools and the deck's effect. Every
// action ends in one sentence on the studio's status line; an action on an
// empty deck does nothing or says what it needs. The controller entry points
// reach the same behaviour, so hardware and screen never drift apart.
(function (root) {
  'use strict';

  const View = () => root.VantzDeckView;
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const FLASH_MS = 400;
  const ZOOM_MS = 4000;
  const LOOP_OUT_MIN_SEC = 0.02;

  // The deck's on/off switches: runtime field and setter, the two sentences,
  // what an empty deck says (none: the switch works without a song), and
  // whether the workspace is saved.
  const TOGGLES = {
    quantize: { field: 'quantize', set: 'setQuantize', save: true,
      on: (l) => 'Quantize on — ' + l + ' snaps cue & seeks to the beat', off: (l) => 'Quantize off — ' + l },
    'auto-fader': { field: 'autoFaderEnabled', set: 'setAutoFader', save: true,
      on: (l) => 'Auto Fader on — ' + l + ' cuts on backward scratch', off: (l) => 'Auto Fader off — ' + l },
    keylock: { field: 'keyLock', set: 'setKeyLock', empty: 'Load a track to use Key Lock',
      on: (l) => 'Key Lock ON — ' + l + ': tempo changes keep the musical key', off: (l) => 'Key Lock off — ' + l + ': pitch follows tempo (natural vinyl)' },
    slip: { field: 'slip', set: 'setSlip', empty: 'Load a track to use Slip Mode',
      on: (l) => 'Slip ON — ' + l + ': scratch & stab cues freely, releases snap back in time', off: (l) => 'Slip off — ' + l },
  };

  const SHIFT_TEXT = (label) => 'SHIFT on (' + label + ') — hot cue: delete · CUE: back to start · SYNC: sync off';

  // Per-deck studio state beside the runtime's own.
  function ui(studio, id) {
    if (!studio.deckUi) studio.deckUi = {};
    if (!studio.deckUi[id]) {
      studio.deckUi[id] = {
        stutterBeats: View().DEFAULT_STUTTER_BEATS,
        shift: { held: false, latched: false, used: false, wasLatched: false },
        zoom: null, flashPad: 0, flashUntil: 0, loopIn: null, stutterByPointer: false, slipPad: false,
        swallowClick: false, rollSlip: null,
      };
    }
    return studio.deckUi[id];
  }
  function clearShift(studio) {
    for (const id of Object.keys(studio.deckUi || {})) Object.assign(studio.deckUi[id].shift, { held: false, latched: false, used: false, wasLatched: false });
  }
  function isShifted(studio, id, e) {
    const sh = ui(studio, id).shift;
    return !!(sh.held || sh.latched || (e && e.shiftKey));
  }
  const now = () => (root.performance && root.performance.now ? root.performance.now() : Date.now());
  const labelOf = (id) => View().DECK_LABELS[id] || id;
  const say = (studio, text) => { studio.statusMsg = text; };
  const save = (studio) => { if (typeof studio.scheduleSave === 'function') studio.scheduleSave(); };
  function bpmOf(d) {
    const b = d && (d.manualBpmOverride > 1 ? d.manualBpmOverride : d.bpm);
    return b > 0 ? b : null;
  }
  function position(d) {
    if (typeof d.predictedPositionSec === 'function') return d.predictedPositionSec();
    return typeof d.positionSec === 'function' ? d.positionSec() : Number(d.positionSec) || 0;
  }
  function zoomOn(studio, id, at) { ui(studio, id).zoom = { center: at, until: now() + ZOOM_MS }; }

  // ---- hot cues -------------------------------------------------------------

  // One pad press, on screen or from a controller.
  function hotCue(studio, id, pad, shifted) {
    const d = studio.engine.deck(id);
    const label = labelOf(id);
    if (!d || !d.loaded) { say(studio, 'Load a track before setting a hot cue'); return { ok: false, deferred: true, detail: 'no track' }; }
    const p = Number(pad);
    if (!Number.isInteger(p) || p < 1 || p > View().HOT_CUES) return { ok: false, error: 'Pad out of range' };
    const set = finite(d.hotCues[p - 1]);
    if (shifted && set) {
      d.hotCues[p - 1] = null;
      say(studio, 'Hot Cue ' + p + ' cleared — ' + label);
    } else if (set) {
      const target = d.quantize ? d.quantizeTime(d.hotCues[p - 1]) : d.hotCues[p - 1];
      d.seek(target);
      zoomOn(studio, id, target);
      say(studio, 'Hot Cue ' + p + ' — jumped' + (d.quantize ? ' (quantized)' : '') + ' (' + label + ')');
    } else {
      const at = position(d);
      d.hotCues[p - 1] = at;
      const u = ui(studio, id);
      u.flashPad = p;
      u.flashUntil = now() + FLASH_MS;
      zoomOn(studio, id, at);
      say(studio, 'Hot Cue ' + p + ' set — ' + label);
    }
    studio.engine.emit();
    save(studio);
    return { ok: true };
  }

  // ---- loops ----------------------------------------------------------------

  function toggleLoop(studio, id) {
    const d = studio.engine.deck(id);
    const label = labelOf(id);
    if (!d || !d.loaded) { say(studio, 'Load a track to use loops'); return { ok: false, deferred: true, detail: 'no track' }; }
    if (d.loopActive) {
      d.releaseBeatLoop();
      say(studio, 'Loop released — ' + label + (d.slip ? ' (snapped back in time)' : ''));
      return { ok: true, active: false };
    }
    if (!d.engageBeatLoop()) { say(studio, 'Could not start a loop on ' + label); return { ok: false, error: 'loop unavailable' }; }
    say(studio, 'Looping ' + View().loopLabel(d.loopBeats) + ' — ' + label + ' (click again to release)');
    return { ok: true, active: true };
  }

  function setLoopLength(studio, id, beats) {
    const d = studio.engine.deck(id);
    if (!d) return { ok: false };
    d.setBeatLoopLength(beats);
    say(studio, 'Loop length: ' + View().loopLabel(d.loopBeats) + (d.loopActive ? ' (live loop resized)' : ''));
    return { ok: true, beats: d.loopBeats };
  }

  // ---- stutter --------------------------------------------------------------

  function startStutter(studio, id) {
    const d = studio.engine.deck(id);
    if (!d || !d.loaded) return false;
    const u = ui(studio, id);
    if (!d.startStutter(View().stutterSeconds(u.stutterBeats, bpmOf(d)))) return false;
    say(studio, 'Stutter — ' + labelOf(id) + ' repeating, release to continue');
    return true;
  }
  function stopStutter(studio, id) {
    const d = studio.engine.deck(id);
    if (!d || !d.stutterActive) return false;
    d.stopStutter();
    say(studio, 'Stutter off — ' + labelOf(id));
    return true;
  }

  // ---- the sync group ---------------------------------------------------------

  // The controllers' sync group, passed the studio's engine (the deck action
  // API is bound only when the controllers start).
  function syncGroup(studio, op, id) {
    const g = root.VantzSyncGroup;
    if (!g || typeof g[op] !== 'function') return null;
    return safeCall(() => (id === undefined ? g[op](studio.engine) : g[op](id, studio.engine)));
  }

  // ---- the action table -----------------------------------------------------

  // Returns true when the action is a deck action (handled), false otherwise.
  function run(studio, act, id, el, e) {
    const engine = studio.engine;
    const d = id ? engine.deck(id) : null;
    const label = id ? labelOf(id) : '';
    const loaded = !!(d && d.loaded);
    const needs = (text) => { if (!loaded) { say(studio, text); return true; } return false; };
    const shifted = id ? isShifted(studio, id, e) : false;
    const keyboard = !!(e && e.type === 'click' && e.detail === 0);
    switch (act) {
      case 'toggle-play':
        if (!loaded) break;
        if (d.playing) { d.pause(); say(studio, label + ' paused'); break; }
        playThroughSyncGroup(studio, id);
        break;
      case 'cue':
        if (!loaded) break;
        if (shifted) { d.seek(0); say(studio, label + ': back to the start'); break; }
        d.cue();
        say(studio, label + ': cue');
        break;
      case 'restart':
        if (!loaded) break;
        d.seek(0);
        say(studio, label + ': back to the start');
        break;
      case 'restart-play':
        if (!loaded) break;
        d.seek(0);
        if (!d.playing) d.play();
        say(studio, label + ': restarted from the beginning');
        break;
      case 'eject': eject(studio, id); break;
      case 'sync': syncAction(studio, id, shifted); break;
      case 'sync-all': {
        const r = syncGroup(studio, 'all');
        say(studio, r && r.ok ? 'Beat Sync All — BPMs and beatgrids snapped to Master' : 'Load at least two tracks, then Beat Sync All');
        break;
      }
      case 'sync-off':
        syncGroup(studio, 'off');
        say(studio, 'Sync Off — decks keep their current tempo');
        break;
      case 'master':
        if (!loaded) break;
        engine.setMasterDeck(id);
        say(studio, label + ' is the tempo master');
        break;
      case 'quantize': case 'auto-fader': case 'keylock': case 'slip': {
        const row = TOGGLES[act];
        if (row.empty ? needs(row.empty) : !d) break;
        d[row.set](!d[row.field]);
        say(studio, d[row.field] ? row.on(label) : row.off(label));
        if (row.save) save(studio);
        break;
      }
      case 'hot-cue': {
        const u = ui(studio, id);
        if (u.swallowClick && !keyboard) { u.swallowClick = false; break; }
        hotCue(studio, id, Number(el && el.getAttribute('data-pad')), shifted);
        break;
      }
      case 'loop-len': toggleLoop(studio, id); break;
      case 'loop-half': case 'loop-double':
        if (!d) break;
        setLoopLength(studio, id, View().loopStep(d.loopBeats, act === 'loop-half' ? -1 : 1));
        break;
      case 'stutter':
        // A pointer press starts it and the release stops it; a click from
        // the keyboard toggles instead.
        if (!keyboard) break;
        if (needs('Load a track to use Stutter')) break;
        if (d.stutterActive) stopStutter(studio, id); else startStutter(studio, id);
        break;
      case 'stutter-rate': {
        if (!id) break;
        const u = ui(studio, id);
        u.stutterBeats = View().nextStutter(u.stutterBeats);
        say(studio, 'Stutter length: ' + View().stutterLabel(u.stutterBeats) + ' beat' + (u.stutterBeats === 1 ? '' : 's') + ' — ' + label);
        break;
      }
      case 'pitch-nudge':
        if (!d) break;
        d.nudgePitch(Number(el && el.getAttribute('data-delta')) || 0);
        say(studio, label + ': ' + View().pitchText(d.publicState()));
        break;
      case 'pitch-reset':
        if (!d) break;
        d.setPitch(0);
        say(studio, label + ': pitch 0');
        break;
      case 'bpm-analyze': bpmAnalyze(studio, d); break;
      case 'bpm-tap': {
        if (!loaded) { say(studio, 'Load a track to tap its tempo'); break; }
        const bpm = d.tapTempo();
        const taps = d._tapTimes.length;
        say(studio, taps >= 3 && bpm ? 'Tap tempo ' + bpm.toFixed(2) + ' BPM (' + taps + ' taps)' : 'Tap along… (' + taps + '/3+)');
        break;
      }
      case 'bpm-tap-apply': {
        const bpm = loaded ? d.applyTapTempo() : null;
        if (!bpm) { say(studio, 'Tap along… (' + (loaded ? d._tapTimes.length : 0) + '/3+)'); break; }
        say(studio, 'BPM set to ' + bpm.toFixed(2) + ' from tap tempo');
        save(studio);
        break;
      }
      case 'bpm-double': case 'bpm-half': {
        if (!loaded || !bpmOf(d)) { say(studio, label + ': no BPM yet'); break; }
        if (act === 'bpm-double' ? d.doubleBpm() : d.halveBpm()) say(studio, 'BPM set to ' + d.bpm.toFixed(2) + (act === 'bpm-double' ? ' (×2)' : ' (÷2)'));
        else say(studio, 'Enter a BPM between 30 and 300');
        break;
      }
      case 'bpm-clear-override':
        if (!loaded) break;
        d.clearBpmManualOverride();
        say(studio, 'Manual BPM override cleared — restored automatic detection');
        break;
      case 'bpm-manual-apply': {
        const field = studio.root.querySelector(`[data-el="bpm-manual"][data-deck="${id}"]`);
        const bpm = manualBpmValue(field ? field.value : '');
        if (bpm === null) { say(studio, 'Enter a BPM between 30 and 300'); break; }
        if (!loaded) { say(studio, 'Load a track to set its BPM'); break; }
        if (d.setBpmManual(bpm)) {
          say(studio, 'BPM set to ' + d.bpm + ' (manual)');
          if (field) field.value = '';
        }
        break;
      }
      case 'set-beat1': setBeat1(studio, id, d, shifted); break;
      case 'hp-cue': {
        if (!d) break;
        d.setHeadphoneCue(!d.headphoneCue);
        if (d.headphoneCue && engine.hpMode === 'off') {
          studio.hpOpen = true;
          say(studio, 'Deck cued — choose Headphone Out or Split Cue in the Mixer\'s Phones section to hear it');
        } else {
          // A native deck's cue is not in the page's split: its bridge says where it is.
          const D = root.VantzDesktopDecks;
          const note = d.headphoneCue && engine.hpMode === 'split' && D && typeof D.splitCueNote === 'function' ? D.splitCueNote(id) : '';
          say(studio, note || 'Headphone cue ' + (d.headphoneCue ? 'on' : 'off') + ' — ' + label);
        }
        break;
      }
      case 'deck-fx-toggle': {
        if (!d) break;
        const fx = el && el.getAttribute('data-fx');
        if (!fx || d.effectId === fx) { d.setEffect(null); say(studio, label + ' effect off'); break; }
        d.setEffect(fx, finite(d.effectWet) ? d.effectWet : 0.35);
        say(studio, label + ' → ' + effectName(fx));
        break;
      }
      case 'fx-set': {
        if (!d) break;
        const fx = el && el.getAttribute('data-fx');
        d.setEffect(fx, panelWet(studio, fx));
        say(studio, label + ' → ' + effectName(fx));
        break;
      }
      case 'fx-clear':
        if (!d) break;
        d.setEffect(null);
        say(studio, label + ' effect off');
        break;
      case 'shift':
        // Pointer presses are handled on press and release; Enter or Space toggles.
        if (keyboard && id) {
          const sh = ui(studio, id).shift;
          sh.latched = !sh.latched;
          say(studio, sh.latched ? SHIFT_TEXT(label) : 'SHIFT off (' + label + ')');
        }
        return true;
      case 'set-load-target':
        if (!id) break;
        studio.activeLoadDeck = id;
        say(studio, 'Load target → ' + label);
        break;
      case 'empty-load': {
        const input = studio.root.querySelector(`input[data-el="file"][data-deck="${id}"]`);
        if (input) input.click();
        break;
      }
      case 'wave-seek': waveSeek(studio, id, el, e); break;
      default: return false;
    }
    if (id) afterDeckButton(studio, id);
    return true;
  }

  // A latched SHIFT is used up by the next button on its deck; a held one stays.
  function afterDeckButton(studio, id) {
    const sh = ui(studio, id).shift;
    if (sh.held) sh.used = true;
    if (sh.latched && !sh.held) sh.latched = false;
  }

  function safeCall(fn) { try { return fn(); } catch (_) { return null; } }
  function effectName(key) {
    const fx = root.VantzFx && root.VantzFx.EFFECTS && root.VantzFx.EFFECTS[key];
    return fx ? fx.displayName : String(key);
  }
  function panelWet(studio, fx) {
    const w = studio.root.querySelector(`[data-el="fx-card-wet"][data-fx="${fx}"]`);
    const v = w ? Number(w.value) : NaN;
    return Number.isFinite(v) ? clamp(v, 0, 1) : 0.35;
  }
  // A manual BPM from the deck's field: a number from 30 to 300, else null.
  function manualBpmValue(text) {
    const s = String(text == null ? '' : text).trim();
    if (!s) return null;
    const v = Number(s);
    return Number.isFinite(v) && v >= 30 && v <= 300 ? v : null;
  }
  function bpmAnalyze(studio, d) {
    if (!d || !d.loaded) { say(studio, 'Load a track to analyze its BPM'); return; }
    say(studio, d.manualBpmOverride > 1 ? 'Reanalyzing BPM locally… (manual override stays in effect)' : 'Analyzing BPM locally…');
    Promise.resolve().then(() => d.analyzeBpm()).catch(() => null).then(() => studio.engine.emit());
  }
  function setBeat1(studio, id, d, shifted) {
    const label = labelOf(id);
    if (!d || !d.loaded) { say(studio, 'Load a track before setting Beat 1'); return; }
    if (shifted) {
      const had = d.resetDownbeat();
      say(studio, label + (had ? ': Beat 1 back to automatic' : ': Beat 1 is already automatic'));
      return;
    }
    if (!bpmOf(d)) { say(studio, label + ': needs a BPM before Beat 1 can be set'); return; }
    const at = d.setDownbeatHere();
    if (at === null) { say(studio, label + ': needs a BPM before Beat 1 can be set'); return; }
    say(studio, label + ': Beat 1 set at ' + View().clock(at) + ' — bars count from here (saved with the song; SHIFT + BEAT 1 resets)');
  }

  // Starting a deck goes through the sync group: with auto sync on play and
  // another deck playing, it starts locked to that deck.
  function playThroughSyncGroup(studio, id) {
    const r = syncGroup(studio, 'play', id) || {};
    const label = labelOf(id);
    say(studio, r.autoSynced ? 'Smart Play — ' + label + ' started in sync' : label + ' playing');
  }

  // What the group answered, in the words of the deck's status line.
  function syncText(r, label) {
    if (r && r.ok && r.syncOffAll) return 'Beat Sync off — all linked decks';
    if (r && r.ok && r.followerOff) return 'Beat Sync off — ' + label;
    if (r && r.ok && r.armed) return 'Sync reference — ' + label + '. Press SYNC on any other deck to join it.';
    if (r && r.ok && r.joined) return 'Beat Sync — ' + label + ' BPM and beats locked' + (r.resnapped ? ' / phase re-snapped' : '');
    return 'Beat Sync — could not lock ' + label + ' (check both decks have a BPM)';
  }

  function syncAction(studio, id, shifted) {
    const d = studio.engine.deck(id);
    if (!d || !d.loaded) { say(studio, 'Load a track before using Beat Sync'); return; }
    // SHIFT + SYNC on a deck that follows another: only this deck leaves.
    const followsOther = shifted && d.sync && root.VantzSyncGroup && root.VantzSyncGroup.sourceId(studio.engine) !== id;
    say(studio, syncText(syncGroup(studio, followsOther ? 'memberOff' : 'toggle', id), labelOf(id)));
  }

  function eject(studio, id) {
    const d = studio.engine.deck(id);
    if (!d) return;
    const label = labelOf(id);
    const reconnect = typeof studio._reconnection === 'function' ? studio._reconnection() : null;
    if (reconnect) safeCall(() => reconnect.clearDeck(id));
    const pending = studio._pendingDeckRestore;
    if (pending && typeof pending === 'object' && pending[id]) {
      delete pending[id];
      if (!d.loaded) { say(studio, label + ' cleared'); save(studio); return; }
    }
    if (!d.loaded) { say(studio, label + ' cleared'); save(studio); return; }
    studio.engine.unloadDeck(id);
    if (studio.deckTrackIds) studio.deckTrackIds[id] = null;
    say(studio, label + ' ejected');
    save(studio);
    if (typeof studio.renderLibrary === 'function') studio.renderLibrary();
  }

  function waveSeek(studio, id, el, e) {
    const d = studio.engine.deck(id);
    if (!d || !d.loaded || !el || !e || typeof el.getBoundingClientRect !== 'function') return;
    const box = el.getBoundingClientRect();
    if (!(box.width > 0)) return;
    const s = d.publicState();
    const zoom = View().waveWindow(ui(studio, id).zoom, s, now(), !!studio.waveBeatZoom);
    let at = View().waveSeekTarget((e.clientX - box.left) / box.width, s, zoom);
    if (d.quantize) at = d.quantizeTime(at);
    d.seek(at);
    say(studio, labelOf(id) + ': ' + View().clock(at));
  }

  // ---- pointer presses: SHIFT held, stutter held, slip stabs --------------

  // Each press remembers its pointer, so another finger's release (a pad
  // pressed while SHIFT is held on a touch screen) ends only its own press.
  const pointerOf = (e) => (e && e.pointerId !== undefined ? e.pointerId : null);

  function pointerDown(studio, act, id, el, e) {
    if (!id) return;
    const u = ui(studio, id);
    const pointer = pointerOf(e);
    if (act === 'shift') {
      Object.assign(u.shift, { held: true, used: false, wasLatched: u.shift.latched, pointer });
      u.shift.latched = false;
      studio.engine.emit();
      return;
    }
    if (act === 'stutter') {
      if (startStutter(studio, id)) { u.stutterByPointer = true; u.stutterPointer = pointer; studio.engine.emit(); } else say(studio, 'Load a track to use Stutter');
      afterDeckButton(studio, id);
      return;
    }
    if (act === 'hot-cue') {
      const d = studio.engine.deck(id);
      const p = Number(el && el.getAttribute('data-pad'));
      if (d && d.loaded && d.slip && finite(d.hotCues[p - 1]) && !isShifted(studio, id)) {
        hotCue(studio, id, p, false);
        u.slipPad = true;
        u.slipPointer = pointer;
        u.swallowClick = true;
        afterDeckButton(studio, id);
      }
    }
  }

  // A release anywhere ends what that pointer's press started; losing the
  // window (or a release without a pointer) ends every press.
  function pointerUp(studio, e) {
    const pointer = e && e.type !== 'blur' ? pointerOf(e) : null;
    const mine = (p) => pointer === null || p === null || p === undefined || p === pointer;
    for (const id of Object.keys(studio.deckUi || {})) {
      const u = studio.deckUi[id];
      if (u.shift.held && mine(u.shift.pointer)) {
        u.shift.held = false;
        if (u.shift.wasLatched) u.shift.latched = false;
        else if (!u.shift.used) { u.shift.latched = true; say(studio, SHIFT_TEXT(labelOf(id))); }
        u.shift.used = false;
        u.shift.wasLatched = false;
      }
      if (u.stutterByPointer && mine(u.stutterPointer)) { u.stutterByPointer = false; stopStutter(studio, id); }
      if (u.slipPad && mine(u.slipPointer)) {
        u.slipPad = false;
        const d = studio.engine.deck(id);
        if (d && d.slip) d.slipReturn();
      }
    }
    if (studio.engine) studio.engine.emit();
  }

  function bindWindow(studio) {
    if (studio.__deckControlsBound || typeof root.addEventListener !== 'function') return;
    studio.__deckControlsBound = true;
    for (const type of ['pointerup', 'pointercancel', 'blur']) root.addEventListener(type, (e) => pointerUp(studio, e));
  }

  // ---- continuous controls --------------------------------------------------

  function control(studio, act, id, value, el) {
    const d = id ? studio.engine.deck(id) : null;
    const w = clamp(Number(value) || 0, 0, 1);
    switch (act) {
      case 'pitch': if (d) d.setPitch(value); return true;
      case 'deck-fx-wet':
        if (!d) return true;
        if (d.effectId) d.setEffect(d.effectId, w); else { d.effectWet = w; studio.engine.emit(); }
        return true;
      case 'fx-wet': {
        // A card's wet slider sets every visible deck playing that effect.
        const fx = el && el.getAttribute('data-fx');
        for (const vid of studio.visible) {
          const vd = studio.engine.deck(vid);
          if (vd && fx && vd.effectId === fx) vd.setEffect(fx, w);
        }
        return true;
      }
      default: return false;
    }
  }

  // ---- controller entry points ---------------------------------------------

  function deckIdOf(studio, deck) {
    const id = typeof deck === 'number' || /^\d$/.test(String(deck)) ? 'deck' + deck : String(deck || '');
    return studio.engine.deck(id) ? id : null;
  }

  function controllerHotcue(studio, deck, pad, params) {
    const id = deckIdOf(studio, deck);
    const opts = params || {};
    const mode = opts.padMode || opts.mode || 'hotcue';
    const pressed = opts.pressed !== false && opts.value !== 0;
    if (mode === 'sampler') return typeof studio.controllerSampler === 'function' ? studio.controllerSampler(pad, opts) : { ok: false, deferred: true, detail: 'no sampler' };
    if (!id) return { ok: false, error: 'Deck ' + deck + ' is not available' };
    const d = studio.engine.deck(id);
    const label = labelOf(id);
    if (!d.loaded) {
      if (pressed) say(studio, 'Load a track to use the pads');
      return { ok: false, deferred: true, detail: 'no track' };
    }
    const p = Number(pad);
    switch (mode) {
      case 'hotcue':
        if (!pressed) return { ok: true };
        return hotCue(studio, id, p, isShifted(studio, id) || !!opts.shift);
      case 'hotcue_delete':
        if (!Number.isInteger(p) || p < 1 || p > 8) return { ok: false, error: 'Pad out of range' };
        if (pressed) { d.hotCues[p - 1] = null; say(studio, 'Hot Cue ' + p + ' cleared — ' + label); studio.engine.emit(); save(studio); }
        return { ok: true };
      case 'loop': {
        if (!pressed) return { ok: true };
        const beats = Number(opts.beats) > 0 ? Number(opts.beats) : 4;
        if (d.loopActive && d.loopBeats === beats) return toggleLoop(studio, id);
        d.setBeatLoopLength(beats);
        if (d.loopActive) { say(studio, 'Loop length: ' + View().loopLabel(d.loopBeats) + ' (live loop resized)'); return { ok: true, active: true }; }
        return toggleLoop(studio, id);
      }
      case 'roll': {
        const u = ui(studio, id);
        if (pressed) {
          u.rollSlip = !!d.slip;
          if (!d.slip) d.setSlip(true);
          const beats = Number(opts.beats) > 0 ? Number(opts.beats) : 0.25;
          d.startStutter(View().stutterSeconds(beats, bpmOf(d)));
          say(studio, 'Stutter — ' + label + ' repeating, release to continue');
        } else {
          d.stopStutter();
          if (u.rollSlip === false) d.setSlip(false);
          u.rollSlip = null;
          say(studio, 'Stutter off — ' + label);
        }
        return { ok: true };
      }
      case 'beatjump': {
        if (!pressed) return { ok: true };
        const beats = Number(opts.beats) || 0;
        const bpm = bpmOf(d) || 120;
        const at = clamp(position(d) + beats * 60 / bpm, 0, d.durationSec);
        d.seek(at);
        say(studio, 'Beat jump ' + (beats > 0 ? '+' : '') + beats + ' — ' + label);
        return { ok: true };
      }
      default:
        return { ok: false, deferred: true, detail: 'mode ' + mode };
    }
  }

  function controllerLoop(studio, action, params) {
    const opts = params || {};
    const id = deckIdOf(studio, opts.deck != null ? opts.deck : studio.activeLoadDeck);
    if (!id) return { ok: false, error: 'No such deck' };
    const d = studio.engine.deck(id);
    const label = labelOf(id);
    const u = ui(studio, id);
    if (!d.loaded) { say(studio, 'Load a track to use loops'); return { ok: false, deferred: true, detail: 'no track' }; }
    const snapped = () => { const at = position(d); return d.quantize ? d.quantizeTime(at) : at; };
    switch (action) {
      case 'deck.loop_toggle': return toggleLoop(studio, id);
      case 'deck.loop_in':
        u.loopIn = snapped();
        say(studio, 'Loop in — ' + label);
        return { ok: true, loopIn: u.loopIn };
      case 'deck.loop_out': {
        const loopIn = u.loopIn;
        u.loopIn = null;
        if (d.loopActive) return toggleLoop(studio, id);
        const out = snapped();
        if (loopIn !== null && out - loopIn > LOOP_OUT_MIN_SEC && typeof d.setLoop === 'function') {
          d.setLoop(loopIn, out);
          say(studio, 'Loop set — ' + label);
          return { ok: true, active: true, inSec: loopIn, outSec: out };
        }
        return toggleLoop(studio, id);
      }
      case 'deck.loop_size': {
        const ladder = View().LOOP_LADDER;
        let at = ladder.indexOf(d.loopBeats);
        if (at < 0) at = ladder.indexOf(View().DEFAULT_LOOP_BEATS);
        if (finite(opts.delta)) at += Math.round(opts.delta);
        else if (finite(opts.normalized)) at = Math.round(opts.normalized * 8);
        return setLoopLength(studio, id, ladder[clamp(at, 0, ladder.length - 1)]);
      }
      default: return { ok: false, deferred: true, detail: 'action ' + action };
    }
  }

  function controllerPfl(studio, deck) {
    const id = deckIdOf(studio, deck);
    if (!id) return { ok: false, error: 'No such deck' };
    const d = studio.engine.deck(id);
    d.setHeadphoneCue(!d.headphoneCue);
    say(studio, 'Headphone cue ' + (d.headphoneCue ? 'on' : 'off') + ' — ' + labelOf(id));
    return { ok: true, active: d.headphoneCue };
  }

  // Eject and the next effect from a controller, as the deck's own buttons do them.
  function controllerEject(studio, deck) {
    const id = deckIdOf(studio, deck);
    if (!id) return { ok: false, error: 'No such deck' };
    eject(studio, id);
    return { ok: true };
  }
  function controllerNextEffect(studio, deck) {
    const id = deckIdOf(studio, deck);
    if (!id) return { ok: false, error: 'No such deck' };
    const d = studio.engine.deck(id);
    const keys = ((root.VantzFx && typeof root.VantzFx.deckEffects === 'function' ? root.VantzFx.deckEffects() : []) || []).map((e) => e.key);
    if (!keys.length) return { ok: true, deferred: true, detail: 'no effects' };
    // Off, then every effect in the registry's order, then off again.
    const next = keys[keys.indexOf(d.effectId) + 1] || null;
    d.setEffect(next, finite(d.effectWet) ? d.effectWet : 0.35);
    say(studio, next ? labelOf(id) + ' → ' + effectName(next) : labelOf(id) + ' effect off');
    return { ok: true, fxId: next };
  }

  // The sampler from a controller: banks and pages, stop all, the volume,
  // else a pad (controller pads count from 1).
  function controllerSampler(studio, pad, params) {
    const opts = params || {};
    const e = root.VantzSampler;
    if (!e || typeof e.trigger !== 'function') return { ok: true, deferred: true, detail: 'no sampler' };
    const bankText = () => { say(studio, 'Sampler ' + (e.bank() ? e.bank().name : '')); return { ok: true, bank: e.bankIndex, page: e.page }; };
    const pageText = () => { say(studio, 'Sampler page ' + (e.page + 1)); return { ok: true, bank: e.bankIndex, page: e.page }; };
    switch (opts.action) {
      case 'sampler.bank_prev': e.bankPrev(); return bankText();
      case 'sampler.bank_next': e.bankNext(); return bankText();
      case 'sampler.page_prev': e.pagePrev(); return pageText();
      case 'sampler.page_next': e.pageNext(); return pageText();
      case 'sampler.stop_all':
        if (typeof e.stopPreview === 'function') e.stopPreview();
        e.stopAll();
        say(studio, 'Sampler stopped');
        return { ok: true };
      case 'sampler.volume': {
        const v = finite(opts.value) ? opts.value : opts.normalized;
        if (!finite(v)) return { ok: false, error: 'No value' };
        e.setVolume(v);
        say(studio, 'Sampler volume ' + Math.round(e.volume * 100) + ' %');
        return { ok: true, volume: e.volume };
      }
      default: {
        const svc = root.VantzSamplerService;
        const index = svc && typeof svc.normalizePadIndex === 'function' ? svc.normalizePadIndex(pad, { fromController: true })
          : Math.max(0, Math.trunc(Number(pad) || 0) - 1);
        const r = e.trigger(index, opts) || { ok: false };
        if (!r.ok) say(studio, 'Sampler: ' + (r.error || 'start failed'));
        else if (r.deferred) say(studio, r.detail);
        else say(studio, 'Sampler pad ' + (e.absoluteIndex(index) + 1) + ' — ' + r.detail);
        return r;
      }
    }
  }

  // What the deck view needs beside the snapshot.
  function viewState(studio, id, s, t) {
    const u = ui(studio, id);
    const sh = u.shift;
    const syncing = Object.values(studio.engine.decks ? Object.fromEntries(studio.engine.decks) : {}).filter((x) => x.sync);
    return {
      shifted: sh.held || sh.latched,
      flashPad: t < u.flashUntil ? u.flashPad : 0,
      zoom: u.zoom, now: t, stutterBeats: u.stutterBeats, beatZoom: !!studio.waveBeatZoom,
      target: studio.activeLoadDeck === id,
      syncRole: s && s.sync ? (syncing.length > 1 ? 'locked' : 'source') : null,
      beat1User: !!(s && s.downbeatSource === 'user'),
    };
  }

  const VantzDeckControls = Object.freeze({
    run, control, pointerDown, pointerUp, bindWindow, hotCue, toggleLoop, setLoopLength, manualBpmValue, syncText,
    controllerHotcue, controllerLoop, controllerPfl, controllerSampler, controllerEject, controllerNextEffect, viewState, isShifted, clearShift, ui,
  });

  root.VantzDeckControls = VantzDeckControls;
  if (typeof module !== 'undefined' && module.exports) module.exports = VantzDeckControls;
})(typeof window !== 'undefined' ? window : globalThis);
