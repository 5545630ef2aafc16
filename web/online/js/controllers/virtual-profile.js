// The on-screen two-deck controller's map and its built-in profile. Each
// control sends the MIDI message a hardware controller would; deck n plays
// on channel n - 1, the mixer on 2, the browser on 3, the sampler on 4 and
// the effects on 5.
(function (root) {
  'use strict';

  const PROFILE_ID = 'vantz-virtual-2deck';
  const PAD_MODES = ['hotcue', 'sampler', 'loop', 'beatjump', 'custom'];

  function control(id, label, section, action, type, channel, number, extra) {
    return { id, label, section, action, type, channel, number, deck: null, padIndex: null, control: 'button', ui: 'button', ...(extra || {}) };
  }

  function deckControls(n) {
    const ch = n - 1;
    const section = 'Deck ' + n;
    const d = { deck: n };
    const notes = [
      ['play', 'Play/Pause', 'deck.play_toggle'], ['cue', 'Cue', 'deck.cue'], ['sync', 'Sync', 'deck.sync_toggle'],
      ['load', 'Load', 'library.load_deck'], ['eject', 'Eject', 'deck.eject'], ['keylock', 'Key Lock', 'deck.keylock_toggle'],
      ['slip', 'Slip', 'deck.slip_toggle'], ['quantize', 'Quantize', 'deck.quantize_toggle'],
      ['bend_up', 'Pitch Bend Up', 'deck.pitch_nudge', { delta: 0.2 }], ['bend_down', 'Pitch Bend Down', 'deck.pitch_nudge', { delta: -0.2 }],
      ['jog_touch', 'Jog Touch', 'deck.scratch'], ['loop_in', 'Loop In', 'deck.loop_in'], ['loop_out', 'Loop Out', 'deck.loop_out'],
      ['loop_toggle', 'Loop Toggle', 'deck.loop_toggle'],
    ];
    const out = notes.map(([name, label, action, extra], i) => control('d' + n + '_' + name, label, section, action, 'note', ch, i, { ...d, ...(extra || {}) }));
    const jog = { ...d, control: 'jog', ui: 'jog', relative: true, relativeEncoding: 'offset64' };
    out.push(control('d' + n + '_jog_cw', 'Jog Clockwise', section, 'deck.jog', 'cc', ch, 16, { ...jog, jogDelta: 4 }));
    out.push(control('d' + n + '_jog_ccw', 'Jog Counterclockwise', section, 'deck.jog', 'cc', ch, 16, { ...jog, jogDelta: -4 }));
    out.push(control('d' + n + '_scratch', 'Scratch', section, 'deck.scratch', 'note', ch, 14, d));
    out.push(control('d' + n + '_pitch', 'Pitch fader', section, 'deck.pitch', 'cc', ch, 1, { ...d, control: 'fader', ui: 'slider', rangeMin: -8, rangeMax: 8 }));
    out.push(control('d' + n + '_loop_size', 'Loop Size', section, 'deck.loop_size', 'cc', ch, 17, { ...d, control: 'knob', ui: 'slider' }));
    for (let i = 1; i <= 8; i++) out.push(control('d' + n + '_hotcue_' + i, 'Hot Cue ' + i, section, 'pad.hotcue', 'note', ch, 19 + i, { ...d, padIndex: i, control: 'pad', ui: 'pad' }));
    return out;
  }

  function mixerControls() {
    const rows = [
      ['mix_vol1', 'Deck 1 Volume', 'mixer.channel_fader', 1, 'fader'], ['mix_vol2', 'Deck 2 Volume', 'mixer.channel_fader', 2, 'fader'],
      ['mix_gain1', 'Deck 1 Gain', 'deck.gain', 1], ['mix_gain2', 'Deck 2 Gain', 'deck.gain', 2],
      ['mix_eqh1', 'Deck 1 EQ High', 'deck.eq_hi', 1], ['mix_eqm1', 'Deck 1 EQ Mid', 'deck.eq_mid', 1], ['mix_eql1', 'Deck 1 EQ Low', 'deck.eq_low', 1],
      ['mix_eqh2', 'Deck 2 EQ High', 'deck.eq_hi', 2], ['mix_eqm2', 'Deck 2 EQ Mid', 'deck.eq_mid', 2], ['mix_eql2', 'Deck 2 EQ Low', 'deck.eq_low', 2],
      ['mix_fil1', 'Deck 1 Filter', 'deck.filter', 1], ['mix_fil2', 'Deck 2 Filter', 'deck.filter', 2],
      ['mix_xf', 'Crossfader', 'mixer.crossfader', null, 'fader'], ['mix_master', 'Master Volume', 'mixer.master_volume', null],
      ['mix_hp_vol', 'Headphone Volume', 'mixer.headphone_volume', null], ['mix_hp_mix', 'Headphone Mix', 'mixer.headphone_mix', null],
    ];
    const out = rows.map(([id, label, action, deck, kind], i) => control(id, label, 'Mixer', action, 'cc', 2, i + 1, { deck, control: kind || 'knob', ui: 'slider' }));
    out.push(control('mix_cue1', 'Deck 1 cue', 'Mixer', 'mixer.pfl', 'note', 2, 1, { deck: 1 }));
    out.push(control('mix_cue2', 'Deck 2 cue', 'Mixer', 'mixer.pfl', 'note', 2, 2, { deck: 2 }));
    return out;
  }

  function browserControls() {
    const rows = [['lib_up', 'Browse up', 'library.browse_up'], ['lib_down', 'Browse down', 'library.browse_down'],
      ['lib_load1', 'Load Deck 1', 'library.load_deck', 1], ['lib_load2', 'Load Deck 2', 'library.load_deck', 2], ['lib_back', 'Back', 'library.back'],
      ['lib_preview', 'Preview', 'library.preview'], ['lib_ql', 'Add to Quick Load', 'library.quickload_add']];
    return rows.map(([id, label, action, deck], i) => control(id, label, 'Browser', action, 'note', 3, i + 1, { deck: deck || null }));
  }

  function padControls() {
    const out = PAD_MODES.map((mode, i) => control('padmode_' + mode, 'Pad mode: ' + mode, 'Performance Pads', 'pad.set_mode', 'note', 0, 40 + i, { padMode: mode }));
    for (const n of [1, 2]) {
      for (let i = 1; i <= 8; i++) {
        out.push(control('perf_d' + n + '_' + i, 'Deck ' + n + ' Pad ' + i, 'Performance Pads', 'pad.trigger', 'note', n - 1, 47 + i,
          { deck: n, padIndex: i, control: 'pad', ui: 'pad' }));
      }
    }
    return out;
  }

  function samplerControls() {
    const out = [];
    for (let i = 1; i <= 16; i++) out.push(control('sam_' + i, 'Sampler ' + i, 'Sampler', 'sampler.trigger', 'note', 4, i, { padIndex: i, control: 'pad', ui: 'pad' }));
    const rows = [['sam_bank_prev', 'Previous Bank', 'sampler.bank_prev'], ['sam_bank_next', 'Next Bank', 'sampler.bank_next'],
      ['sam_page_prev', 'Previous Page', 'sampler.page_prev'], ['sam_page_next', 'Next Page', 'sampler.page_next'], ['sam_stop_all', 'Stop All', 'sampler.stop_all']];
    rows.forEach(([id, label, action], i) => out.push(control(id, label, 'Sampler', action, 'note', 4, 20 + i)));
    out.push(control('sam_volume', 'Sampler Volume', 'Sampler', 'sampler.volume', 'cc', 4, 7, { control: 'knob', ui: 'slider' }));
    return out;
  }

  function effectControls() {
    const out = [];
    for (const n of [1, 2]) {
      const d = { deck: n };
      out.push(control('fx_d' + n + '_on', 'Deck ' + n + ' FX On/Off', 'Effects', 'fx.toggle', 'note', 5, n, d));
      out.push(control('fx_d' + n + '_sel', 'Deck ' + n + ' Effect Select', 'Effects', 'fx.select_next', 'note', 5, 10 + n, d));
      out.push(control('fx_d' + n + '_wet', 'Deck ' + n + ' Wet/Dry', 'Effects', 'fx.wet', 'cc', 5, 20 + n, { ...d, control: 'knob', ui: 'slider' }));
      for (let p = 1; p <= 3; p++) {
        out.push(control('fx_d' + n + '_p' + p, 'Deck ' + n + ' FX Param ' + p, 'Effects', 'fx.param', 'cc', 5, 30 + 3 * n + p,
          { ...d, control: 'knob', ui: 'slider', paramIndex: p }));
      }
    }
    return out;
  }

  const CONTROLS = Object.freeze([
    ...deckControls(1), ...deckControls(2), ...mixerControls(), ...browserControls(), ...padControls(), ...samplerControls(), ...effectControls(),
    control('shift', 'Shift', 'Shift', 'modifier.shift', 'note', 0, 127),
  ].map((c) => Object.freeze(c)));

  const OPTIONAL = ['rangeMin', 'rangeMax', 'paramIndex', 'padMode', 'delta'];

  // One row per control but Shift (a modifier of the bus, not an action);
  // the two jog buttons of a deck share one row on their CC, since two rows
  // on one message would count every movement twice.
  function buildProfile() {
    const mappings = [];
    const jogRows = new Set();
    for (const c of CONTROLS) {
      if (c.id === 'shift') continue;
      if (c.action === 'deck.jog') {
        const id = 'd' + c.deck + '_jog';
        if (jogRows.has(id)) continue;
        jogRows.add(id);
        mappings.push({ id, action: c.action, type: c.type, channel: c.channel, number: c.number, deck: c.deck, padIndex: null, control: c.control,
          relative: true, relativeEncoding: 'offset64', valueMin: 0, valueMax: 127 });
        continue;
      }
      const row = { id: c.id, action: c.action, type: c.type, channel: c.channel, number: c.number, deck: c.deck, padIndex: c.padIndex,
        control: c.control, relative: !!c.relative, valueMin: 0, valueMax: 127 };
      for (const k of OPTIONAL) if (c[k] !== undefined) row[k] = c[k];
      mappings.push(row);
    }
    return {
      schemaVersion: 1,
      profileId: PROFILE_ID,
      manufacturer: 'Vantz Tolve',
      model: 'Virtual 2-Deck Controller',
      displayName: 'Vantz Tolve Virtual 2-Deck Controller',
      transport: 'midi',
      platforms: ['web', 'desktop'],
      listTier: 'official',
      compatibility: 'under_testing',
      deviceMatch: { manufacturerAliases: ['Vantz Tolve'], nameAliases: ['Virtual 2-Deck', 'Vantz Virtual Controller', 'virtual-vantz'],
        usbVid: null, usbPid: null, midiInputs: [], midiOutputs: [] },
      capabilities: { decks: 2, jogWheels: true, mixer: true, performancePads: true, sampler: true, effects: true, ledFeedback: false,
        displayFeedback: false, audioInterface: 'separate-configuration' },
      mappings,
      scripts: [],
      metadata: { license: 'internal', mappingVersion: '1.0.0',
        notes: 'Virtual simulator profile for software testing without physical hardware. Does not grant Fully Supported status for any physical controller.' },
    };
  }

  root.VantzVirtualProfile = Object.freeze({ CONTROLS, buildProfile, PROFILE_ID });
})(typeof window !== 'undefined' ? window : globalThis);
