// Shared logic of every mapping editor: the safe actions per control kind,
// parameter cleaning, jog detection, the overlay draft over a package, save
// routing and the client of the web service's controller system.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const safe = (f) => { try { return f(); } catch (_) { return undefined; } };
  const int = (v, lo, hi) => { const n = Number(v); return Number.isInteger(n) && n >= lo && n <= hi ? n : undefined; };
  const num = (v, lo, hi) => { const n = Number(v); return Number.isFinite(n) && n >= lo && n <= hi ? n : undefined; };

  // The parameter and condition keys an overlay entry may carry (the live
  // runtime refuses an overlay with any other).
  const PARAM_KEYS = ['deck', 'padIndex', 'padMode', 'beats', 'stem', 'fxId', 'paramIndex', 'delta', 'scale', 'rangeMin', 'rangeMax',
    'rangeSteps', 'sensitivity', 'momentary', 'triggerOnRelease', 'invert'];
  const WHEN_KEYS = ['padMode', 'shift', 'deckLayer', 'vinylMode', 'fxMode', 'samplerBank'];
  const STEMS = ['vocals', 'drums', 'bass', 'other'];
  const PAD_MODES = ['hotcue', 'loop', 'roll', 'sampler', 'stems', 'beatjump', 'fx', 'slicer'];
  const GROUPS = [['deck', 'Deck'], ['eq', 'EQ & filter'], ['mixer', 'Mixer'], ['pads', 'Pads'], ['sampler', 'Sampler'], ['effects', 'Effects'],
    ['library', 'Browser / load'], ['transport', 'Transport'], ['stems', 'Stems']].map(([id, label]) => ({ id, label }));
  const JOG_KINDS = ['jog', 'platter', 'wheel'];
  const BUTTON_KINDS = ['button', 'pad', 'switch'];

  // Text from a device, a file, the service or the user never becomes markup.
  const escapeHtml = VantzHtml.escape;
  function cleanText(v, max) {
    const s = String(v === null || v === undefined ? '' : v).replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
    return max ? s.slice(0, max) : s;
  }

  function getActions() {
    const api = root.VantzDeckActions;
    const list = api && typeof api.listActions === 'function' ? safe(() => api.listActions()) : null;
    return Array.isArray(list) ? list.filter((a) => isObject(a) && typeof a.id === 'string') : [];
  }
  const actionById = (id) => getActions().find((a) => a.id === id) || null;
  const actionLabel = (id) => { const a = actionById(id); return a ? a.label : String(id || ''); };
  const groupOf = (id) => { const a = actionById(id); return a ? a.group : String(id || '').split('.')[0]; };

  function actionClass(id) {
    if (id === 'deck.jog') return 'jog';
    if (id === 'deck.scratch') return 'touch';
    if (id === 'library.scroll' || id === 'deck.pitch_nudge') return 'relative';
    const a = actionById(id);
    if (a && Array.isArray(a.params) && a.params.includes('value')) return 'continuous';
    return 'button';
  }

  const kindOf = (control) => String(isObject(control) ? control.kind || '' : control || '').toLowerCase();
  function isJogControl(control) {
    if (!isObject(control)) return JOG_KINDS.includes(kindOf(control)) || kindOf(control) === 'touch';
    return JOG_KINDS.includes(kindOf(control)) || kindOf(control) === 'touch' || control.jogRole === 'platterTouch';
  }
  const isTouch = (c) => kindOf(c) === 'touch' || (isObject(c) && c.jogRole === 'platterTouch');

  // What the audio profile says the hardware does itself stays off the list.
  function hardwareBlocked(audio) {
    const out = new Set(['deck.motor_state']);
    const owned = [];
    const collect = (v) => { if (typeof v === 'string') owned.push(v.toLowerCase()); else if (Array.isArray(v)) v.forEach(collect); else if (isObject(v)) Object.keys(v).forEach((k) => { if (v[k] === true) owned.push(k.toLowerCase()); else collect(v[k]); }); };
    if (isObject(audio)) collect(audio.hardwareControls || audio.hardwareControlled || audio.controlsInHardware || []);
    const text = owned.join(' | ').replace(/[_-]/g, ' ');
    if (/master ?volume/.test(text)) out.add('mixer.master_volume');
    if (/headphones? ?volume/.test(text)) out.add('mixer.headphone_volume');
    return out;
  }

  function allowedActionsForControl(control, opts) {
    const blocked = hardwareBlocked(isObject(opts) ? opts.audio : null);
    const kind = kindOf(control);
    return getActions().filter((a) => {
      if (blocked.has(a.id)) return false;
      const cls = actionClass(a.id);
      if (isTouch(control)) return cls === 'touch';
      if (JOG_KINDS.includes(kind)) return cls === 'jog';
      if (cls === 'jog' || cls === 'touch') return false;
      if (kind === 'knob' || kind === 'fader') return cls === 'continuous';
      if (kind === 'encoder') return cls === 'continuous' || cls === 'relative';
      if (BUTTON_KINDS.includes(kind)) return cls === 'button' || a.id === 'deck.loop_size';
      return true;
    });
  }
  const isActionAllowed = (control, action, opts) => allowedActionsForControl(control, opts).some((a) => a.id === action);

  function sanitizeParams(raw) {
    const p = isObject(raw) ? raw : {};
    const out = {};
    const put = (k, v) => { if (v !== undefined) out[k] = v; };
    put('deck', int(p.deck, 1, 8));
    put('padIndex', int(p.padIndex, 1, 64));
    if (typeof p.padMode === 'string' && /^[a-z0-9_]{1,32}$/.test(p.padMode)) out.padMode = p.padMode;
    if (typeof p.stem === 'string' && /^[a-z0-9_]{1,16}$/.test(p.stem)) out.stem = p.stem;
    if (typeof p.fxId === 'string' && /^[A-Za-z0-9_.-]{1,32}$/.test(p.fxId)) out.fxId = p.fxId;
    put('beats', num(p.beats, -1024, 1024));
    put('paramIndex', int(p.paramIndex, 0, 64));
    put('delta', num(p.delta, -16384, 16384));
    for (const k of ['scale', 'rangeMin', 'rangeMax']) put(k, num(p[k], -1000, 1000));
    if (Array.isArray(p.rangeSteps)) {
      const steps = p.rangeSteps.map((v) => num(v, 0, 1000)).filter((v) => v !== undefined).slice(0, 16);
      if (steps.length) out.rangeSteps = steps;
    }
    put('sensitivity', num(p.sensitivity, 0, 100));
    for (const k of ['momentary', 'triggerOnRelease', 'invert']) if (typeof p[k] === 'boolean') out[k] = p[k];
    return out;
  }
  function normalizeWhen(raw) {
    if (!isObject(raw)) return null;
    const out = {};
    for (const k of WHEN_KEYS) {
      const v = raw[k];
      if (typeof v === 'boolean' || (Number.isInteger(v) && v >= 0 && v <= 64) || (typeof v === 'string' && /^[a-z0-9_]{1,32}$/.test(v))) out[k] = v;
    }
    return Object.keys(out).length ? out : null;
  }

  const UPPER_WORDS = new Set(['PFL', 'FX', 'EQ']);
  function controlLabel(name, control, layerLabel) {
    const c = isObject(control) ? control : {};
    let label = cleanText(c.label || '');
    if (!label) {
      label = String(name || '').replace(/^DECK(\d+)_/, 'Deck $1 ').replace(/^MIXER_/, 'Mixer ').replace(/[_.]+/g, ' ').trim().split(/\s+/)
        .map((w) => (UPPER_WORDS.has(w.toUpperCase()) ? w.toUpperCase() : w.charAt(0).toUpperCase() + w.slice(1).toLowerCase())).join(' ');
    }
    return layerLabel ? label + ' · ' + cleanText(layerLabel) : label;
  }
  const plural = (n, one) => n + ' ' + one + (Math.abs(n) === 1 ? '' : 's');
  // The parameters of an entry in words, in the order the editor shows them.
  function describeParams(action, params) {
    const p = isObject(params) ? params : {};
    const bits = [];
    if (p.deck) bits.push('Deck ' + p.deck);
    if (p.padIndex) bits.push('Pad ' + p.padIndex);
    if (p.padMode) bits.push(p.padMode === 'hotcue_delete' ? 'delete hot cue' : p.padMode);
    if (p.stem) bits.push(p.stem);
    if (p.fxId) bits.push(effectLabel(p.fxId));
    if (p.paramIndex !== undefined) bits.push('parameter ' + p.paramIndex);
    if (p.beats !== undefined) bits.push(plural(p.beats, 'beat'));
    if (p.delta !== undefined) bits.push('step ' + p.delta);
    if (p.scale !== undefined && action === 'library.scroll') bits.push(plural(p.scale, 'row') + ' per step');
    if (p.sensitivity !== undefined) bits.push('feel ' + p.sensitivity);
    if (p.rangeMin !== undefined && p.rangeMax !== undefined) bits.push('range ' + p.rangeMin + '..' + p.rangeMax);
    if (Array.isArray(p.rangeSteps) && p.rangeSteps.length) bits.push('ranges ' + p.rangeSteps.join('/'));
    if (p.momentary === true) bits.push('while held');
    if (p.invert === true) bits.push('reversed');
    return bits.join(' · ');
  }
  function describeEntry(entry) {
    const e = isObject(entry) ? entry : {};
    const params = describeParams(e.action, e.params);
    let text = actionLabel(e.action) + (params ? ' · ' + params : '');
    if (isObject(e.when)) text += ' (when ' + Object.keys(e.when).map((k) => k + ' ' + e.when[k]).join(', ') + ')';
    return text;
  }

  // ---- editor fields and defaults ---------------------------------------------------------

  const EFFECTS = ['echo', 'reverb', 'flanger'];
  const effectLabel = (id) => String(id).replace(/[_.-]+/g, ' ').replace(/\b\w/g, (c) => c.toUpperCase());
  const LAYER_LABELS = { hotcue: 'Hot Cue', loop: 'Loop', roll: 'Roll', sampler: 'Sampler', beatjump: 'Beat Jump', fx: 'FX', slicer: 'Slicer', stems: 'Stems', shift: 'Shift' };
  const layerLabel = (layer) => (typeof layer === 'string' && layer ? LAYER_LABELS[layer.toLowerCase()]
    || layer.replace(/[_-]+/g, ' ').trim().replace(/\b\w/g, (c) => c.toUpperCase()) : '');
  const paramsOf = (id) => { const a = actionById(id); return a && Array.isArray(a.params) ? a.params : []; };
  const optionsOf = (values, label) => values.map((v) => ({ value: v, label: label ? label(v) : String(v) }));
  const deckCount = (n) => Math.min(8, Math.max(2, Number.isInteger(Number(n)) ? Number(n) : 2));
  // The effect ids the factory mapping itself uses join the built-in three.
  function effectIdsOf(mapping) {
    const out = EFFECTS.slice();
    for (const e of isObject(mapping) && Array.isArray(mapping.entries) ? mapping.entries : []) {
      const id = isObject(e) && isObject(e.params) ? sanitizeParams({ fxId: e.params.fxId }).fxId : undefined;
      if (id && !out.includes(id)) out.push(id);
    }
    return out;
  }
  const isButtonLike = (control) => BUTTON_KINDS.includes(kindOf(control)) || !kindOf(control);

  // The fields the editor shows for an action on a control: {key, label,
  // type (select, number or checkbox), options | min, max, step}.
  function paramFieldsFor(action, control, options) {
    const o = isObject(options) ? options : {};
    const params = paramsOf(action);
    const fields = [];
    if (params.includes('deck')) {
      const n = deckCount(o.decks);
      fields.push({ key: 'deck', label: 'Deck', type: 'select', options: Array.from({ length: n }, (_, i) => ({ value: i + 1, label: 'Deck ' + (i + 1) })) });
    }
    if (params.includes('padIndex')) fields.push({ key: 'padIndex', label: 'Pad', type: 'number', min: 1, max: 16, step: 1 });
    if (action === 'pad.hotcue') {
      fields.push({ key: 'padMode', label: 'Hot cue action', type: 'select', options: [{ value: 'hotcue', label: 'Set or jump to the hot cue' }, { value: 'hotcue_delete', label: 'Delete the hot cue' }] });
    } else if (action === 'pad.trigger') {
      fields.push({ key: 'padMode', label: 'Pad mode', type: 'select', options: optionsOf(PAD_MODES.filter((m) => m !== 'hotcue'), layerLabel) });
      fields.push({ key: 'beats', label: 'Beats', type: 'number', min: -64, max: 64, step: 0.0625 });
    } else if (action === 'pad.set_mode') {
      fields.push({ key: 'padMode', label: 'Pad mode', type: 'select', options: optionsOf(PAD_MODES, layerLabel) });
    }
    if (params.includes('stem')) fields.push({ key: 'stem', label: 'Stem', type: 'select', options: optionsOf(STEMS, effectLabel) });
    if (params.includes('fxId')) {
      const ids = Array.isArray(o.effects) ? o.effects : effectIdsOf(o.mapping);
      fields.push({ key: 'fxId', label: 'Effect', type: 'select', options: optionsOf(ids, effectLabel) });
    }
    if (params.includes('paramIndex')) fields.push({ key: 'paramIndex', label: 'Parameter', type: 'number', min: 0, max: 8, step: 1 });
    if (action === 'deck.pitch_bend' || action === 'deck.pitch_nudge') fields.push({ key: 'delta', label: 'Step', type: 'number', min: -64, max: 64, step: 1 });
    if (action === 'deck.loop_size' && isButtonLike(control)) fields.push({ key: 'delta', label: 'Step (−1 halves, +1 doubles)', type: 'number', min: -8, max: 8, step: 1 });
    if (action === 'deck.jog') fields.push({ key: 'sensitivity', label: 'Jog feel', type: 'number', min: 0.05, max: 4, step: 0.05 });
    if (action === 'library.scroll') fields.push({ key: 'scale', label: 'Rows per step', type: 'number', min: 1, max: 20, step: 1 });
    if (action === 'deck.pitch_bend' || action === 'fx.hold' || action === 'pad.trigger') fields.push({ key: 'momentary', label: 'Only while held', type: 'checkbox' });
    return fields;
  }

  const numberIn = (name, re) => { const m = re.exec(String(name || '').toUpperCase()); return m ? Number(m[1]) : undefined; };
  // Starting values of an action's fields. `previous` is the entry the control
  // ran before: its parameters carry over while the action stays the same, its
  // deck and pad always. A tempo fader keeps its range steps.
  function defaultParamsFor(action, control, context) {
    const c = isObject(control) ? control : {};
    const ctx = isObject(context) ? context : {};
    const prevEntry = isObject(ctx.previous) ? ctx.previous : null;
    const prev = prevEntry && isObject(prevEntry.params) ? sanitizeParams(prevEntry.params) : {};
    const same = !!prevEntry && prevEntry.action === action;
    const out = same ? { ...prev } : {};
    const params = paramsOf(action);
    const fields = paramFieldsFor(action, c, ctx).map((f) => f.key);
    const name = ctx.name || '';
    if (params.includes('deck')) out.deck = prev.deck || int(c.deck, 1, 8) || int(numberIn(name, /DECK_?(\d)/), 1, 8) || 1;
    else delete out.deck;
    if (params.includes('padIndex')) out.padIndex = prev.padIndex || int(numberIn(name, /PAD_?(\d+)/), 1, 16) || 1;
    const keep = (key, fallback) => { if (out[key] === undefined) out[key] = fallback; };
    const whenMode = isObject(ctx.when) && typeof ctx.when.padMode === 'string' ? ctx.when.padMode : null;
    if (action === 'pad.hotcue') { if (out.padMode !== 'hotcue' && out.padMode !== 'hotcue_delete') out.padMode = 'hotcue'; }
    if (action === 'pad.trigger') {
      const modes = PAD_MODES.filter((m) => m !== 'hotcue');
      const layer = typeof c.hardwareLayer === 'string' ? c.hardwareLayer.toLowerCase() : '';
      if (!modes.includes(out.padMode)) out.padMode = modes.includes(whenMode) ? whenMode : modes.includes(layer) ? layer : 'loop';
      keep('beats', 1);
      if (out.padMode === 'roll') out.momentary = true;
    }
    if (action === 'pad.set_mode' && !PAD_MODES.includes(out.padMode)) out.padMode = 'hotcue';
    if (fields.includes('stem') && !STEMS.includes(out.stem)) out.stem = 'vocals';
    if (fields.includes('fxId')) keep('fxId', 'echo');
    if (fields.includes('paramIndex')) keep('paramIndex', 0);
    if (action === 'deck.pitch_bend') { keep('delta', 4); keep('momentary', true); }
    if (action === 'deck.pitch_nudge') keep('delta', 1);
    if (fields.includes('delta') && action === 'deck.loop_size') keep('delta', 1);
    if (action === 'fx.hold') keep('momentary', true);
    if (action === 'deck.jog') keep('sensitivity', 0.4);
    if (action === 'library.scroll') keep('scale', 1);
    if (Array.isArray(prev.rangeSteps) && (isObject(c.tempo) || /TEMPO|PITCH/.test(String(name).toUpperCase()))) out.rangeSteps = prev.rangeSteps.slice();
    return sanitizeParams(out);
  }

  // ---- the editor model ---------------------------------------------------------------------

  const EDITOR_GROUPS = [['transport', 'Transport'], ['mixer', 'Mixer'], ['jog', 'Jog wheels'], ['pads', 'Pads'], ['loops', 'Loops'], ['stems', 'Stems'],
    ['sampler', 'Sampler'], ['browser', 'Browser / load'], ['effects', 'Effects'], ['headphones', 'Headphones'], ['other', 'Other controls']];
  const ACTION_GROUP = { deck: 'transport', eq: 'mixer', mixer: 'mixer', pads: 'pads', sampler: 'sampler', effects: 'effects', library: 'browser', transport: 'transport', stems: 'stems' };
  const entriesList = (v) => (Array.isArray(v) ? v.filter(isObject) : []);
  const isModeButton = (name, control, entries) => kindOf(control) !== 'pad'
    && (/PAD_?MODE/.test(String(name).toUpperCase()) || entriesList(entries).some((e) => e.action === 'pad.set_mode'));
  const isPadControl = (name, control) => kindOf(control) === 'pad' || /(^|_)PADS?_?\d/.test(String(name).toUpperCase());

  function editorGroupOf(name, control, entries) {
    const n = String(name).toUpperCase();
    if (isJogControl(control) || /JOG|PLATTER|WHEEL/.test(n)) return 'jog';
    if (/HEADPHONE|PFL|PHONES|CUE_MIX|HEADMIX/.test(n)) return 'headphones';
    if (isPadControl(name, control) || /PAD_?MODE/.test(n)) return 'pads';
    if (/STEM/.test(n)) return 'stems';
    if (/SAMPLER/.test(n)) return 'sampler';
    if (/LOOP/.test(n)) return 'loops';
    if (/BROWSE|LIBRARY|LOAD|QUICKLOAD|BACK/.test(n)) return 'browser';
    if (/FX|EFFECTS?|BEATFX/.test(n)) return 'effects';
    if (/MIXER|EQ|FILTER|GAIN|TRIM|FADER|VOLUME|MASTER|CROSSFADER/.test(n)) return 'mixer';
    if (/PLAY|CUE|SYNC|TEMPO|PITCH|SHIFT|KEYLOCK|SLIP|QUANTIZE|VINYL|CENSOR|REVERSE/.test(n)) return 'transport';
    const first = entriesList(entries)[0];
    return (first && ACTION_GROUP[groupOf(first.action)]) || 'other';
  }
  // The pads are shown by the hardware layer they send in, the mode buttons as
  // a row of their own.
  function padSectionOf(name, control, entries) {
    if (isModeButton(name, control, entries)) return { id: 'modes', label: 'Pad mode buttons' };
    const layer = isObject(control) && typeof control.hardwareLayer === 'string' && control.hardwareLayer ? control.hardwareLayer : null;
    if (layer) return { id: 'layer:' + layer.toLowerCase(), label: layerLabel(layer) + ' pads', layer };
    return { id: 'pads', label: 'Pads' };
  }
  // A pad that sends the same message in every pad mode: the software's pad
  // mode decides what it does, so it may carry pad-mode rules. A pad the
  // hardware sends per layer counts too once its mapping already reads the
  // software mode on it.
  function isSoftwareModePad(name, control, entries) {
    if (!isPadControl(name, control) || isModeButton(name, control, entries) || isJogControl(control)) return false;
    const layer = isObject(control) && control.hardwareLayer;
    return !layer || entriesList(entries).some((e) => isObject(e.when) && typeof e.when.padMode === 'string');
  }

  // {groups: [{id, label, controls, sections}], byName}: every control of the
  // definition and the overlay, grouped in the editor's order.
  function buildEditorModel(options) {
    const o = isObject(options) ? options : {};
    const draft = isObject(o.draft) && typeof o.draft.allControls === 'function' ? o.draft : null;
    const controls = draft ? draft.allControls() : { ...(isObject(o.definition) && isObject(o.definition.controls) ? o.definition.controls : {}), ...(isObject(o.controls) ? o.controls : {}) };
    const all = draft ? null : entriesList(o.entries);
    const added = draft ? draft.controls() : isObject(o.controls) ? o.controls : {};
    const entriesOf = (n) => (draft ? draft.entriesFor(n) : all.filter((e) => e.control === n));
    const groups = EDITOR_GROUPS.map(([id, label]) => ({ id, label, controls: [] }));
    const byName = {};
    for (const name of Object.keys(controls)) {
      const control = isObject(controls[name]) ? controls[name] : {};
      const entries = entriesOf(name);
      const group = editorGroupOf(name, control, entries);
      const layer = control.hardwareLayer ? layerLabel(control.hardwareLayer) : '';
      const item = {
        name, label: controlLabel(name, control, layer), kind: kindOf(control) || 'control', group,
        jog: isJogControl(control), added: Object.prototype.hasOwnProperty.call(added, name),
        softwareModePad: isSoftwareModePad(name, control, entries),
      };
      if (group === 'pads') item.section = padSectionOf(name, control, entries);
      byName[name] = item;
      groups.find((g) => g.id === group).controls.push(item);
    }
    for (const g of groups) {
      if (g.id !== 'pads') continue;
      const sections = [];
      for (const item of g.controls) {
        let s = sections.find((x) => x.id === item.section.id);
        if (!s) sections.push(s = { id: item.section.id, label: item.section.label, controls: [] });
        s.controls.push(item);
      }
      // Mode buttons close the pads group.
      sections.sort((a, b) => (a.id === 'modes') - (b.id === 'modes'));
      g.sections = sections;
      g.controls = sections.flatMap((s) => s.controls);
    }
    return { groups: groups.filter((g) => g.controls.length), byName };
  }

  // ---- jog detection -------------------------------------------------------------------

  const relativeLooking = (v) => Number.isInteger(v) && v !== 0 && v !== 64 && (v <= 15 || v >= 113 || Math.abs(v - 64) <= 15);
  function looksRelativeStream(values, opts) {
    const min = isObject(opts) && opts.touch ? 3 : 4;
    if (!Array.isArray(values) || values.length < min || !values.every(relativeLooking)) return false;
    let repeats = 0;
    for (let i = 1; i < values.length; i++) if (values[i] === values[i - 1]) repeats++;
    if (repeats * 3 >= values.length - 1) return true;
    return values.length >= 6 && new Set(values).size <= 3;
  }
  function detectJogLike(messages) {
    const list = Array.isArray(messages) ? messages.filter(isObject) : [];
    const streams = new Map();
    const pressed = new Set();
    for (const m of list) {
      if (m.type === 'note' && m.value > 0) pressed.add(m.channel);
      if (m.type !== 'cc') continue;
      const key = m.channel + ':' + m.number;
      if (!streams.has(key)) streams.set(key, { channel: m.channel, number: m.number, values: [] });
      streams.get(key).values.push(m.value);
    }
    for (const s of streams.values()) {
      if (looksRelativeStream(s.values)) return { jogLike: true, reason: 'relative-stream', channel: s.channel, number: s.number };
    }
    for (const s of streams.values()) {
      if (pressed.has(s.channel) && looksRelativeStream(s.values, { touch: true })) return { jogLike: true, reason: 'touch-rotate', channel: s.channel, number: s.number };
    }
    return { jogLike: false };
  }

  // ---- overlays and drafts ---------------------------------------------------------------

  function stable(v) {
    if (Array.isArray(v)) return '[' + v.map(stable).join(',') + ']';
    if (isObject(v)) return '{' + Object.keys(v).sort().filter((k) => v[k] !== undefined).map((k) => JSON.stringify(k) + ':' + stable(v[k])).join(',') + '}';
    return JSON.stringify(v === undefined ? null : v);
  }
  const sameEntry = (a, b) => !!a && !!b && a.control === b.control && a.action === b.action
    && stable(a.params || {}) === stable(b.params || {}) && stable(a.when || null) === stable(b.when || null);
  const copy = (v) => JSON.parse(JSON.stringify(v));

  function applyOverlay(entries, overlay) {
    let out = (Array.isArray(entries) ? entries : []).filter(isObject).map(copy);
    if (!isObject(overlay)) return out;
    if (Array.isArray(overlay.remove)) { const gone = new Set(overlay.remove); out = out.filter((e) => !gone.has(e.id)); }
    for (const add of Array.isArray(overlay.add) ? overlay.add : []) {
      if (!isObject(add) || typeof add.id !== 'string' || !add.id) continue;
      const i = out.findIndex((e) => e.id === add.id);
      if (i >= 0) out[i] = copy(add); else out.push(copy(add));
    }
    return out;
  }
  // A personal fork already holds the community mapping it was made from.
  function effectiveEntries(mapping, community, personal) {
    let entries = isObject(mapping) && Array.isArray(mapping.entries) ? mapping.entries : [];
    const fork = isObject(personal) && isObject(personal.basedOn) && isObject(personal.basedOn.community);
    if (community && !fork) entries = applyOverlay(entries, community);
    return personal ? applyOverlay(entries, personal) : applyOverlay(entries, null);
  }
  function diffToOverlay(factory, entries) {
    const byId = new Map((factory || []).map((e) => [e.id, e]));
    const ids = new Set((entries || []).map((e) => e.id));
    return {
      add: (entries || []).filter((e) => !sameEntry(e, byId.get(e.id))).map(copy),
      remove: (factory || []).filter((e) => !ids.has(e.id)).map((e) => e.id),
    };
  }
  const overlayIsEmpty = (o) => !isObject(o) || ((!Array.isArray(o.add) || !o.add.length) && (!Array.isArray(o.remove) || !o.remove.length)
    && (!isObject(o.controls) || !Object.keys(o.controls).length));

  const slugPart = (s) => String(s || '').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
  const CONTROL_NAME_RE = /^[A-Z][A-Z0-9_.]{0,63}$/;

  function createDraft(opts) {
    const o = isObject(opts) ? opts : {};
    const definition = isObject(o.definition) ? o.definition : { controls: {} };
    const mapping = isObject(o.mapping) ? o.mapping : { entries: [] };
    const base = isObject(o.base) ? o.base : null;
    const factory = (Array.isArray(mapping.entries) ? mapping.entries : []).filter(isObject).map(copy);
    const factoryControls = isObject(definition.controls) ? definition.controls : {};
    let entries = applyOverlay(factory, base);
    let added = base && isObject(base.controls) ? copy(base.controls) : {};
    const touched = new Set();
    const initial = () => stable({ entries, added });
    const start = initial();

    const controlOf = (name) => (Object.prototype.hasOwnProperty.call(factoryControls, name) ? factoryControls[name]
      : Object.prototype.hasOwnProperty.call(added, name) ? added[name] : null);
    const usedIds = () => new Set(factory.map((e) => e.id).concat(entries.map((e) => e.id)));
    function newId(control, hint) {
      let id = ('u-' + slugPart(control) + (hint ? '-' + String(hint).slice(0, 12) : '')).slice(0, 56);
      const used = usedIds();
      if (!used.has(id)) return id;
      for (let n = 2; ; n++) if (!used.has(id + '-' + n)) return id + '-' + n;
    }
    const jogRefusal = 'Jog wheels and jog touch keep the Vantz Tolve setup (how the wheel is read never changes here). Use Calibrate Jog to set up the wheel.';

    function assign(control, spec, options) {
      const c = controlOf(control);
      if (!c) return { ok: false, error: 'Unknown control ' + control };
      if (isJogControl(c)) return { ok: false, error: jogRefusal };
      const s = isObject(spec) ? spec : {};
      if (!isActionAllowed(c, s.action, { audio: o.audio })) return { ok: false, error: '“' + actionLabel(s.action) + '” can\'t run on this ' + (kindOf(c) || 'control') + '.' };
      const when = normalizeWhen(s.when);
      const key = stable(when);
      const entryId = isObject(options) && options.entryId;
      const at = entries.findIndex((e) => (entryId ? e.id === entryId : e.control === control && stable(e.when || null) === key));
      const entry = { id: at >= 0 ? entries[at].id : newId(control, (s.params && s.params.padMode) || (when && when.padMode)), control, action: s.action, params: sanitizeParams(s.params) };
      if (when) entry.when = when;
      const was = at >= 0 ? entries[at] : null;
      if (was && isObject(was.legacy)) {
        const legacy = {};
        for (const k of ['layer', 'deckPage']) if (was.legacy[k] !== undefined) legacy[k] = was.legacy[k];
        if (was.legacy.feedback !== undefined && was.action === s.action) legacy.feedback = was.legacy.feedback;
        if (Object.keys(legacy).length) entry.legacy = legacy;
      }
      if (at >= 0) entries[at] = entry; else entries.push(entry);
      entries = entries.filter((e) => e === entry || !(e.control === control && stable(e.when || null) === key));
      touched.add(control);
      return { ok: true, entry: copy(entry) };
    }
    function clear(id) {
      const e = entries.find((x) => x.id === id);
      if (!e) return { ok: false, error: 'Unknown entry ' + id };
      if (isJogControl(controlOf(e.control))) return { ok: false, error: jogRefusal };
      entries = entries.filter((x) => x.id !== id);
      touched.add(e.control);
      return { ok: true };
    }
    function clearControl(control) {
      if (isJogControl(controlOf(control))) return { ok: false, error: jogRefusal };
      entries = entries.filter((e) => !(e.control === control && !e.when));
      touched.add(control);
      return { ok: true };
    }
    function resetControl(control) {
      entries = entries.filter((e) => e.control !== control).concat(factory.filter((e) => e.control === control).map(copy));
      if (Object.prototype.hasOwnProperty.call(added, control)) delete added[control];
      touched.add(control);
      return { ok: true };
    }
    function addConditional(control, when, spec) {
      if (!normalizeWhen(when)) return { ok: false, error: 'Choose a pad mode' };
      return assign(control, { ...(isObject(spec) ? spec : {}), when }, null);
    }
    function addControl(name, control) {
      if (typeof name !== 'string' || !CONTROL_NAME_RE.test(name) || Object.prototype.hasOwnProperty.call(factoryControls, name)) return { ok: false, error: 'That control name can\'t be used.' };
      added[name] = copy(control);
      touched.add(name);
      return { ok: true, name };
    }
    function toOverlay(meta) {
      const m = isObject(meta) ? meta : {};
      const diff = diffToOverlay(factory, entries);
      const overlay = {
        overlaySchemaVersion: 1,
        kind: m.kind === 'community' ? 'community' : 'personal',
        basedOn: { packageId: o.packageId, mappingVersion: mappingVersion() },
        label: cleanText(m.label || '', 128),
      };
      if (isObject(m.community) && m.community.id) overlay.basedOn.community = { id: m.community.id, version: m.community.version };
      if (Object.keys(added).length) overlay.controls = copy(added);
      overlay.add = diff.add.map((e) => {
        const out = { id: e.id, control: e.control, action: e.action, params: e.params || {} };
        if (e.when) out.when = e.when;
        if (isObject(e.legacy)) out.legacy = e.legacy;
        return out;
      });
      overlay.remove = diff.remove;
      return overlay;
    }
    const mappingVersion = () => String(mapping.version || 'x').match(/^\d+\.\d+\.\d+/) ? mapping.version : '1.0.0';

    return {
      assign, clear, clearControl, resetControl, addConditional, addControl, toOverlay,
      changes: () => diffToOverlay(factory, entries),
      entries: () => entries.map(copy),
      entriesFor: (control) => entries.filter((e) => e.control === control).map(copy),
      factoryFor: (control) => factory.filter((e) => e.control === control).map(copy),
      controls: () => copy(added),
      allControls: () => ({ ...copy(factoryControls), ...copy(added) }),
      controlOf,
      isDirty: () => initial() !== start,
      touched: () => Array.from(touched),
      packageId: () => o.packageId,
      mappingVersion,
    };
  }

  function findControlByInput(controls, msg) {
    if (!isObject(controls) || !isObject(msg)) return null;
    for (const name of Object.keys(controls)) {
      const inp = isObject(controls[name]) ? controls[name].input : null;
      if (isObject(inp) && inp.type === msg.type && (inp.channel || 0) === msg.channel && inp.number === msg.number) return name;
    }
    return null;
  }

  // One capture into the draft; the definition itself never changes.
  function learnIntoDraft(draft, msg, target, now) {
    const m = isObject(msg) ? msg : {};
    const t = isObject(target) ? target : {};
    if (m.type !== 'note' && m.type !== 'cc') return { ok: false, error: 'Only note and CC messages can be learned here.' };
    if (!(Number.isInteger(m.channel) && m.channel >= 0 && m.channel <= 15 && Number.isInteger(m.number) && m.number >= 0 && m.number <= 127)) {
      return { ok: false, error: 'That MIDI message is out of range.' };
    }
    const cls = actionClass(t.action);
    const all = draft.allControls();
    let name = findControlByInput(all, m);
    const params = sanitizeParams({ deck: t.deck, padIndex: t.padIndex, delta: t.delta, momentary: t.momentary, rangeMin: t.rangeMin, rangeMax: t.rangeMax,
      padMode: t.padMode, stem: t.stem, beats: t.beats, fxId: t.fxId, sensitivity: cls === 'jog' ? 0.4 : undefined });
    if (name) {
      const c = all[name];
      if (isJogControl(c)) {
        const same = draft.entriesFor(name).some((e) => e.action === t.action && (!t.deck || (e.params || {}).deck === t.deck));
        if (same && (cls === 'jog' || cls === 'touch')) return { ok: true, unchanged: true, control: name };
        return { ok: false, error: (c.label || name) + ' is a jog wheel control: it keeps the Vantz Tolve jog setup. Use Calibrate Jog to set it up.' };
      }
      const prev = draft.entriesFor(name).find((e) => !e.when);
      const merged = { ...(prev && prev.action === t.action ? prev.params : {}), ...params };
      const r = draft.assign(name, { action: t.action, params: merged });
      return r.ok ? { ok: true, control: name, entry: r.entry, kind: c.kind } : r;
    }
    if (cls === 'jog' || cls === 'touch') return { ok: false, jogSetup: true, error: 'This jog message isn\'t in the Vantz Tolve definition. Set up the jog wheel instead.' };
    const baseName = 'USER_' + m.type.toUpperCase() + '_' + (m.channel + 1) + '_' + m.number;
    name = baseName;
    for (let n = 2; Object.prototype.hasOwnProperty.call(all, name); n++) name = baseName + '_' + n;
    const want = String(t.control || '').toLowerCase();
    const kind = m.type === 'note' ? (want === 'pad' ? 'pad' : 'button') : (['fader', 'encoder', 'button'].includes(want) ? want : 'knob');
    const control = { kind, input: { type: m.type, channel: m.channel, number: m.number }, label: cleanText(t.label || name, 120),
      source: { sourceType: 'user-capture', verification: 'user_capture', capturedAt: new Date(Number.isFinite(now) ? now : Date.now()).toISOString() } };
    const deck = int(t.deck, 1, 8);
    if (deck) control.deck = deck;
    if (kind === 'knob' || kind === 'fader') control.range = { min: 0, max: 127 };
    const made = draft.addControl(name, control);
    if (!made.ok) return made;
    const r = draft.assign(name, { action: t.action, params });
    if (!r.ok) { draft.resetControl(name); return r; }
    return { ok: true, control: name, entry: r.entry, kind, added: true };
  }

  // ---- saving ----------------------------------------------------------------------------

  const isDraftPackage = (id) => typeof id === 'string' && id.indexOf('user-draft:') === 0;
  function deviceKeyFor(device) {
    const d = isObject(device) ? device : {};
    const name = cleanText(d.name || '');
    const maker = cleanText(d.manufacturer || '');
    const full = maker && name.toLowerCase().indexOf(maker.toLowerCase()) < 0 ? maker + ' ' + name : name || maker;
    return slugPart(full).slice(0, 60).replace(/-+$/, '') || 'controller';
  }

  // A personal draft for a controller no package describes: a definition of
  // the learned messages and a personal overlay over it.
  const PREFIX = { mixer: 'MIXER_', library: 'LIBRARY_', sampler: 'SAMPLER_', fx: 'FX_', effects: 'FX_' };
  const ENCODINGS = ['offset64', 'twos', 'signbit', 'auto', 'incdec'];
  function draftControlName(row) {
    const action = String(row.action || '');
    const deck = int(row.deck, 1, 8);
    const verb = (action.split('.')[1] || action).toUpperCase().replace(/[^A-Z0-9]+/g, '_');
    const head = deck ? 'DECK' + deck + '_' : PREFIX[groupOf(action)] || PREFIX[action.split('.')[0]] || 'GLOBAL_';
    const pad = int(row.padIndex, 1, 64);
    return (head + verb + (pad ? '_' + pad : '')).replace(/_+/g, '_').slice(0, 60);
  }
  function draftControl(row, label) {
    const word = String(row.control || '').toLowerCase();
    const kind = word === 'platter' || word === 'jog' ? 'jog' : word === 'scratch_touch' ? 'touch' : word || (row.type === 'note' ? 'button' : 'knob');
    const c = { kind, input: { type: row.type === 'note' ? 'note' : 'cc', channel: row.channel || 0, number: row.number }, label };
    const deck = int(row.deck, 1, 8);
    if (deck) c.deck = deck;
    if (kind === 'jog') {
      c.relative = true;
      c.requiresCalibration = true;
      if (ENCODINGS.includes(row.relativeEncoding)) c.encoding = row.relativeEncoding;
    } else if (kind === 'touch') c.jogRole = 'platterTouch';
    else if (kind === 'encoder') c.relative = true;
    else if (kind === 'knob' || kind === 'fader') c.range = { min: 0, max: 127 };
    return c;
  }
  function buildUserDraft(options) {
    const o = isObject(options) ? options : {};
    const device = isObject(o.device) ? o.device : {};
    const rows = (Array.isArray(o.rows) ? o.rows : []).filter((r) => isObject(r) && typeof r.action === 'string' && !r.twin && r.action !== 'deck.motor_state');
    const key = deviceKeyFor(device);
    const packageId = 'user-draft:' + key;
    const controls = {};
    const byMessage = new Map();
    const add = [];
    rows.forEach((row, i) => {
      const msg = (row.type === 'note' ? 'note' : 'cc') + ':' + (row.channel || 0) + ':' + row.number;
      let name = byMessage.get(msg);
      if (!name) {
        const base = draftControlName(row);
        name = base;
        for (let n = 2; controls[name]; n++) name = (base.slice(0, 57) + '_' + n);
        controls[name] = draftControl(row, actionLabel(row.action));
        byMessage.set(msg, name);
      }
      add.push({ id: 'u-' + (i + 1), control: name, action: row.action, params: sanitizeParams({ deck: row.deck, padIndex: row.padIndex, delta: row.delta, momentary: row.momentary,
        rangeMin: row.rangeMin, rangeMax: row.rangeMax, sensitivity: row.sensitivity }) });
    });
    const decks = Math.max(2, ...rows.map((r) => int(r.deck, 1, 8) || 0));
    const manufacturer = cleanText(device.manufacturer || '') || 'Unknown';
    const definition = {
      deviceDefinitionSchemaVersion: 1, id: ('user-draft-' + key).slice(0, 80), version: '0.1.0', manufacturer,
      model: cleanText(device.name || '') || 'Custom MIDI controller', transport: ['midi'], decks,
      identification: { midiInputNames: device.name ? [cleanText(device.name)] : [], aliases: device.manufacturer ? [manufacturer] : [] },
      controls, verification: { status: 'user_draft' },
      notes: 'Personal draft made with Vantz Tolve MIDI Learn on the user\'s own controller. Not reviewed by Vantz Tolve.',
    };
    const overlay = { overlaySchemaVersion: 1, kind: 'personal', basedOn: { packageId, mappingVersion: '1.0.0' }, label: cleanText(o.label || '', 128), add, remove: [] };
    return { packageId, definition, overlay };
  }

  function buildSaveRequests(o) {
    const s = isObject(o) ? o : {};
    const body = { packageId: s.packageId, name: s.name, description: s.description || '', overlay: s.overlay, basedOn: isObject(s.overlay) ? s.overlay.basedOn : undefined };
    if (s.definition && isDraftPackage(s.packageId)) body.definition = s.definition;
    const reqs = [s.existingId && !s.saveAsNew
      ? { step: 'private', method: 'PUT', path: '/me/mappings/' + encodeURIComponent(s.existingId), body }
      : { step: 'private', method: 'POST', path: '/me/mappings', body }];
    if (s.share) {
      const c = isObject(s.community) ? s.community : null;
      if (c && c.id && c.ownerIsMe) reqs.push({ step: 'share', method: 'POST', path: '/community/' + encodeURIComponent(c.id) + '/versions', body: { ...body } });
      else reqs.push({ step: 'share', method: 'POST', path: '/community', body: { ...body, basedOn: { ...(body.basedOn || {}), ...(c && c.id ? { community: { id: c.id, version: c.version } } : {}) } } });
    }
    return reqs;
  }

  // Nothing is shared that was not saved first.
  async function runSaveRequests(api, requests) {
    const out = { saved: false, shared: false, sharedTried: false, item: null, community: null, results: [] };
    for (const req of requests) {
      const r = await api.request(req.method, req.path, req.body);
      out.results.push({ step: req.step, ...r });
      if (req.step === 'private') {
        if (!r.ok) { out.failed = r; return out; }
        out.saved = true;
        out.item = r.json && (r.json.item || r.json) || null;
      } else {
        out.sharedTried = true;
        if (r.ok) { out.shared = true; out.community = r.json && (r.json.item || r.json.community || r.json) || null; } else out.shareFailed = r;
      }
    }
    return out;
  }

  function extractErrors(json) {
    const j = isObject(json) ? json : {};
    let list = Array.isArray(j.errors) ? j.errors : isObject(j.validation) && Array.isArray(j.validation.errors) ? j.validation.errors : Array.isArray(j.details) ? j.details : null;
    if (!list) return typeof j.error === 'string' && j.error ? [j.error.slice(0, 300)] : [];
    return list.slice(0, 20).map((e) => {
      if (isObject(e)) return String(e.path ? e.path + ': ' + (e.message || e.code || '') : e.message || e.code || '');
      return String(e);
    }).filter(Boolean).map((s) => s.slice(0, 300));
  }

  function createSystemApi(options) {
    const o = isObject(options) ? options : {};
    const base = o.base || '/api/controllers/system';
    const fetchFn = o.fetch || ((...a) => root.fetch(...a));
    const timeoutMs = o.timeoutMs || 15000;
    async function request(method, path, body) {
      const ctl = typeof root.AbortController === 'function' ? new root.AbortController() : null;
      const timer = ctl ? setTimeout(() => ctl.abort(), timeoutMs) : null;
      try {
        const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
        if (ctl) init.signal = ctl.signal;
        if (body !== undefined) { init.headers['Content-Type'] = 'application/json'; init.body = JSON.stringify(body); }
        const res = await fetchFn(base + path, init);
        let json = null;
        try { json = await res.json(); } catch (_) { json = null; }
        const errors = res.ok ? [] : extractErrors(json);
        return { ok: !!res.ok, status: res.status, json, error: res.ok ? null : errors[0] || 'HTTP ' + res.status, errors, unauthorized: res.status === 401, offline: false };
      } catch (_) {
        return { ok: false, status: 0, json: null, error: 'offline', errors: [], unauthorized: false, offline: true };
      } finally { if (timer) clearTimeout(timer); }
    }
    const q = (v) => encodeURIComponent(String(v));
    return {
      request,
      listMine: (packageId) => request('GET', '/me/mappings?packageId=' + q(packageId || '')),
      createMine: (body) => request('POST', '/me/mappings', body),
      updateMine: (id, body) => request('PUT', '/me/mappings/' + q(id), body),
      deleteMine: (id) => request('DELETE', '/me/mappings/' + q(id)),
      getSelection: (packageId) => request('GET', '/me/selection/' + q(packageId)),
      putSelection: (packageId, body) => request('PUT', '/me/selection/' + q(packageId), body),
      listCommunity: (query) => request('GET', '/community' + (query ? '?' + new URLSearchParams(query).toString() : '')),
      share: (body) => request('POST', '/community', body),
      shareVersion: (id, body) => request('POST', '/community/' + q(id) + '/versions', body),
      install: (id) => request('POST', '/community/' + q(id) + '/install', {}),
      rate: (id, stars) => request('POST', '/community/' + q(id) + '/rate', { stars }),
      report: (id, reason) => request('POST', '/community/' + q(id) + '/report', { reason: cleanText(reason, 1000) }),
      issueReport: (body) => request('POST', '/issue-reports', body),
      directory: () => request('GET', '/directory'),
    };
  }
  let defaultApiInstance = null;
  const defaultApi = () => defaultApiInstance || (defaultApiInstance = createSystemApi());

  // ---- the live runtime's selection -------------------------------------------------------

  const getLive = () => (isObject(root.VantzControllerLive) ? root.VantzControllerLive : null);
  function liveActive() {
    const live = getLive();
    const a = live && typeof live.getActive === 'function' ? safe(() => live.getActive()) : null;
    return isObject(a) && a.source === 'package' ? a : null;
  }
  function personalSelection(item) {
    const it = isObject(item) ? item : {};
    const sel = { kind: 'personal', id: String(it.id || ''), name: cleanText(it.name || '', 128) };
    if (it.version !== undefined && it.version !== null) sel.version = String(it.version);
    const c = isObject(it.basedOn) && isObject(it.basedOn.community) ? it.basedOn.community : null;
    if (c && c.id) sel.community = c.version !== undefined ? { id: String(c.id), version: String(c.version) } : { id: String(c.id) };
    return sel;
  }
  // The saved mapping switched on as the DJ's own choice, with the words for the outcome.
  async function selectPersonal(packageId, item, controllerName, live) {
    const l = live || getLive();
    const name = cleanText((item && item.name) || '', 128);
    const r = l && typeof l.select === 'function'
      ? await Promise.resolve(l.select(packageId, { ...personalSelection(item), overlay: item && item.overlay }, { userInitiated: true, overlay: item && item.overlay })).catch((e) => ({ ok: false, reason: String(e && e.message || e) }))
      : { ok: false, reason: 'no live controller' };
    if (r && r.applied) return { ok: true, applied: true, message: 'Using “' + name + '” on ' + cleanText(controllerName || 'your controller') + '.' };
    if (r && r.deferred) return { ok: true, deferred: true, message: 'Saved. “' + name + '” will be used when your decks stop.' };
    return { ok: false, message: 'Saved “' + name + '”. It couldn\'t be switched on right now (' + cleanText((r && (r.reason || r.error)) || 'not connected') + ') — choose it from the controller screen.' };
  }
  function restoreFactory(packageId, live) {
    const l = live || getLive();
    return l && typeof l.select === 'function' ? l.select(packageId, { kind: 'factory' }, { userInitiated: true }) : Promise.resolve({ ok: false, applied: false });
  }

  // What an edit starts from: the saved personal mapping (updated in place; a
  // missing one falls back to factory), else factory.
  async function resolveSelectionBase(packageId, api, live) {
    const l = live || getLive();
    const sel = l && typeof l.getSelection === 'function' ? safe(() => l.getSelection(packageId)) : null;
    if (isObject(sel) && sel.kind === 'personal' && sel.id && api && typeof api.request === 'function') {
      const r = await api.request('GET', '/me/mappings?packageId=' + encodeURIComponent(packageId));
      const items = r && r.ok && r.json && Array.isArray(r.json.items) ? r.json.items : [];
      const item = items.find((i) => isObject(i) && i.id === sel.id);
      if (item && isObject(item.overlay)) {
        const c = isObject(item.basedOn) && isObject(item.basedOn.community) ? item.basedOn.community : null;
        return { kind: 'personal', overlay: item.overlay, existingId: item.id, existingName: item.name || '', community: c ? { id: c.id, version: c.version, ownerIsMe: false } : null };
      }
      return { kind: 'factory' };
    }
    if (isObject(sel) && sel.kind === 'community' && sel.id && api && typeof api.request === 'function') {
      const item = await communityItem(packageId, sel.id, api);
      if (item) {
        return { kind: 'community', overlay: item.overlay,
          community: { id: item.id, version: item.version !== undefined ? item.version : sel.version, ownerIsMe: item.isMine === true, name: cleanText(item.name || sel.name || '', 120) } };
      }
    }
    // Without the community mapping's own overlay editing starts from factory,
    // rather than record a fork of changes it never held.
    return { kind: 'factory' };
  }
  // The community mapping a selection names, read from this package's list
  // (normalised by the community client when the page has it).
  async function communityItem(packageId, id, api) {
    const r = await api.request('GET', '/community?' + new URLSearchParams({ packageId }).toString());
    const body = r && r.ok && r.json;
    const list = Array.isArray(body) ? body : isObject(body) ? (Array.isArray(body.items) ? body.items : Array.isArray(body.community) ? body.community : []) : [];
    const cd = root.VantzCommunityData;
    const normalise = isObject(cd) && typeof cd.normalizeSystemItem === 'function' ? (it) => safe(() => cd.normalizeSystemItem(it)) : null;
    for (const raw of list) {
      if (!isObject(raw) || String(raw.id) !== String(id)) continue;
      const it = (normalise && normalise(raw)) || raw;
      const overlay = isObject(it.overlay) ? it.overlay : isObject(raw.overlay) ? raw.overlay : null;
      if (!overlay) return null;
      const mine = it.isMine === true || raw.isMine === true || raw.ownerIsMe === true || raw.mine === true;
      return { id: String(raw.id), version: it.version !== undefined ? it.version : raw.version, name: it.name || raw.name || '', isMine: mine, overlay };
    }
    return null;
  }

  // A learned mapping is ready to share once a test came after its save.
  const sessionMemory = new Map();
  let counter = 0;
  const session = {
    markSaved(pkg) { const m = sessionMemory.get(pkg) || {}; m.saved = ++counter; sessionMemory.set(pkg, m); },
    markTested(pkg) { const m = sessionMemory.get(pkg) || {}; m.tested = ++counter; sessionMemory.set(pkg, m); },
    readyToShare(pkg) { const m = sessionMemory.get(pkg); return !!(m && m.saved && m.tested && m.tested > m.saved); },
  };

  // ---- labels ----------------------------------------------------------------------------

  // The page's own words for a package's verification: a service or a
  // package can never put a higher-sounding label on the screen.
  const VERIFIED = ['vantz_verified', 'fully_verified', 'staff_verified', 'verified'];
  function statusLabel(source) {
    const s = isObject(source) ? source : { factoryStatus: source };
    const overlay = isObject(s.statusOverlay) ? s.statusOverlay : {};
    const verification = isObject(s.verification) ? s.verification.status : s.verification;
    const keys = [overlay.status, overlay.verificationStatus, s.verificationStatus, verification, s.status, s.factoryStatus]
      .filter((k) => typeof k === 'string').map((k) => k.toLowerCase());
    if (keys.some((k) => VERIFIED.includes(k))) return 'Vantz Tolve Verified';
    if (keys.includes('hardware_tested')) return 'Hardware Tested';
    return 'Hardware Verification Required';
  }
  function selectionLabel(selection) {
    const sel = isObject(selection) ? selection : {};
    const name = cleanText(sel.name || '', 120);
    if (sel.kind === 'community') return name || 'Community Mapping';
    if (sel.kind === 'personal') return name || 'My Mapping';
    return 'Vantz Tolve Factory Mapping';
  }

  // ---- a small modal and toast kit ----------------------------------------------------------

  const doc = () => (root.document && typeof root.document.createElement === 'function' ? root.document : null);
  // Every text goes in as text; attributes are set one by one, never as markup.
  function el(tag, attrs, text) {
    const e = doc().createElement(tag);
    for (const k of Object.keys(attrs || {})) {
      const v = attrs[k];
      if (v === undefined || v === null || v === false) continue;
      e.setAttribute(k, v === true ? '' : String(v));
    }
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function button(label, onClick, attrs) {
    const b = el('button', { type: 'button', ...(attrs || {}) }, label);
    if (typeof onClick === 'function') b.addEventListener('click', onClick);
    return b;
  }
  // A dialog opened from another one lies above it, and Escape closes the top one.
  const openModals = [];
  const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
  // A modal over the page: title, optional subtitle, a body and a row of
  // buttons. Escape closes it unless the caller says otherwise; `close`
  // resolves `closed` once with its result.
  function modal(options) {
    const o = isObject(options) ? options : {};
    const d = doc();
    if (!d) throw new Error('A page is needed to show this dialog.');
    const cls = o.className || 'vt-mapping-modal';
    const back = el('div', { class: cls, role: 'dialog', 'aria-modal': 'true', 'aria-label': o.label || o.title || 'Dialog' });
    back.style.cssText = 'position:fixed;inset:0;z-index:' + (1001 + openModals.length) + ';display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,.55)';
    const box = el('div', { class: cls + '__box' });
    box.style.cssText = 'max-width:min(760px,96vw);max-height:92vh;overflow:auto;background:#1b1e24;color:#e8eaee;border-radius:10px;padding:16px 18px;box-shadow:0 10px 40px rgba(0,0,0,.5)';
    const title = el('h2', { class: cls + '__title' }, o.title || '');
    const subtitle = el('p', { class: cls + '__sub' }, o.subtitle || '');
    if (!o.subtitle) subtitle.hidden = true;
    const body = el('div', { class: cls + '__body' });
    const footer = el('div', { class: cls + '__actions' });
    footer.style.cssText = 'display:flex;flex-wrap:wrap;gap:8px;justify-content:flex-end;margin-top:12px';
    box.append(title, subtitle, body, footer);
    back.appendChild(box);
    let done = false;
    let settle;
    const closed = new Promise((resolve) => { settle = resolve; });
    const before = d.activeElement;
    function close(result) {
      if (done) return;
      done = true;
      const at = openModals.indexOf(back);
      if (at >= 0) openModals.splice(at, 1);
      d.removeEventListener('keydown', onKey, true);
      back.remove();
      if (before && typeof before.focus === 'function') safe(() => before.focus());
      settle(result);
    }
    function onKey(ev) {
      if (ev.key !== 'Escape' || o.escape === false || !back.isConnected || openModals[openModals.length - 1] !== back) return;
      ev.stopPropagation();
      if (typeof o.onEscape === 'function') o.onEscape(close); else close(undefined);
    }
    d.addEventListener('keydown', onKey, true);
    openModals.push(back);
    (o.container || d.body || d.documentElement).appendChild(back);
    const addButton = (label, onClick, attrs) => { const b = button(label, onClick, attrs); footer.appendChild(b); return b; };
    const focusFirst = () => { const f = box.querySelector(FOCUSABLE); if (f) f.focus(); };
    return { element: back, box, title, subtitle, body, footer, addButton, close, closed, focusFirst, isOpen: () => !done };
  }
  // A polite note at the foot of the page; actions close it when chosen.
  function toast(text, options) {
    const o = isObject(options) ? options : {};
    const d = doc();
    if (!d || !d.body) return null;
    const t = el('div', { class: o.className || 'vt-mapping-toast', role: 'status' });
    t.style.cssText = 'position:fixed;left:50%;bottom:24px;transform:translateX(-50%);z-index:1001;background:#252932;color:#e8eaee;padding:10px 14px;border-radius:8px;display:flex;gap:10px;align-items:center';
    t.appendChild(el('span', {}, text));
    const timer = setTimeout(() => t.remove(), Number.isFinite(o.ms) ? o.ms : 6000);
    for (const a of Array.isArray(o.actions) ? o.actions : []) {
      t.appendChild(button(a.label, () => { clearTimeout(timer); t.remove(); if (typeof a.onClick === 'function') a.onClick(); }));
    }
    d.body.appendChild(t);
    return t;
  }
  const ui = { el, button, modal, toast, escapeHtml };

  // ---- Test My Controller from the editors ----------------------------------------------------

  const testTool = () => (isObject(root.VantzTestMyController) && typeof root.VantzTestMyController.open === 'function' ? root.VantzTestMyController : null);
  const testAvailable = () => !!testTool();
  function resultsOf(session) {
    if (!isObject(session)) return [];
    const list = typeof session.resultsList === 'function' ? safe(() => session.resultsList())
      : typeof session.results === 'function' ? safe(() => session.results()) : session.results;
    if (Array.isArray(list)) return list.filter(isObject);
    return isObject(list) ? Object.values(list).filter(isObject) : [];
  }
  // A control counts as checked once it has a result other than a skip.
  const checked = (r) => typeof r.status === 'string' && r.status && r.status !== 'SKIPPED';
  // Resolves {ok, tested, results} when the test dialog is closed (its own
  // close, the handle's close, or its element leaving the page).
  async function openTest(options) {
    const o = isObject(options) ? options : {};
    const tool = testTool();
    if (!tool) return { ok: false, tested: false, results: [], error: 'Test My Controller isn\'t available in this build.' };
    const live = o.live || getLive();
    let definition = isObject(o.definition) ? o.definition : null;
    let pkg = null;
    if (!definition && o.packageId && live && typeof live.getPackage === 'function') {
      pkg = await Promise.resolve(safe(() => live.getPackage(o.packageId))).catch(() => null);
      if (isObject(pkg) && isObject(pkg.definition)) definition = pkg.definition;
    }
    if (!definition) return { ok: false, tested: false, results: [], error: 'Test My Controller needs this controller\'s definition (check your internet connection).' };
    const packageId = o.packageId || definition.id;
    let handle;
    try {
      handle = await tool.open({
        definition, packageId, versions: o.versions || (pkg && isObject(pkg.package) ? pkg.package.versions : undefined),
        mapping: o.mapping || (pkg && pkg.mapping) || undefined, output: o.output || (pkg && pkg.output) || undefined, audio: o.audio || (pkg && pkg.audio) || undefined,
        container: o.container, appVersion: appVersion(),
      });
    } catch (_) { handle = null; }
    if (!isObject(handle)) return { ok: false, tested: false, results: [], error: 'Could not open Test My Controller.' };
    await new Promise((resolve) => {
      let over = false;
      let observer = null;
      let poll = null;
      let wrapped = false;
      const finish = () => { if (over) return; over = true; if (observer) observer.disconnect(); if (poll) clearInterval(poll); resolve(); };
      if (typeof handle.close === 'function') {
        const close = handle.close;
        // A frozen handle still ends the wait through its element.
        safe(() => { handle.close = (...a) => { try { return close.apply(handle, a); } finally { finish(); } }; wrapped = handle.close !== close; });
      }
      const element = handle.element;
      if (!element || typeof element.isConnected !== 'boolean') { if (!wrapped) finish(); return; }
      const d = doc();
      if (d && typeof root.MutationObserver === 'function') {
        observer = new root.MutationObserver(() => { if (!element.isConnected) finish(); });
        observer.observe(d.documentElement || d.body, { childList: true, subtree: true });
      } else poll = setInterval(() => { if (!element.isConnected) finish(); }, 500);
      if (!element.isConnected) finish();
    });
    const results = resultsOf(handle.session);
    const tested = results.some(checked);
    if (tested && packageId) session.markTested(packageId);
    return { ok: true, tested, results };
  }

  // The Linux desktop program reports itself as the desktop platform it stands in for.
  function detectPlatform() {
    const app = root.VantzDesktopApp;
    // The desktop program names its own system (Linux here, as its diagnostics do).
    if (isObject(app) && typeof app.platform === 'string') return ['macos', 'linux'].includes(app.platform) ? app.platform : 'windows';
    if (root.chrome && root.chrome.webview) return 'windows';
    if (root.webkit && root.webkit.messageHandlers) return 'windows';
    return 'web';
  }
  function appVersion() {
    const app = root.VantzDesktopApp;
    if (isObject(app) && typeof app.version === 'string' && app.version) return app.version;
    const doc = root.document;
    const s = doc && typeof doc.querySelector === 'function' ? safe(() => doc.querySelector('script[src*="/online/js/studio.js"]')) : null;
    const v = s ? safe(() => new URL(s.getAttribute('src'), 'http://x/').searchParams.get('v')) : null;
    return v || 'web';
  }

  const api = {
    PARAM_KEYS, WHEN_KEYS, STEMS, PAD_MODES, GROUPS,
    getActions, actionById, actionLabel, actionClass, groupOf, allowedActionsForControl, isActionAllowed, isJogControl,
    sanitizeParams, normalizeWhen, controlLabel, describeEntry, describeParams, paramFieldsFor, defaultParamsFor, effectIdsOf,
    padSectionOf, isSoftwareModePad, buildEditorModel, EDITOR_GROUPS, applyOverlay, effectiveEntries, diffToOverlay, overlayIsEmpty, createDraft, findControlByInput,
    learnIntoDraft, buildUserDraft, deviceKeyFor, isDraftPackage, detectJogLike, looksRelativeStream, buildSaveRequests, runSaveRequests,
    extractErrors, createSystemApi, defaultApi, getLive, liveActive, personalSelection, selectPersonal, restoreFactory, resolveSelectionBase, session, detectPlatform, appVersion, cleanText, escapeHtml,
    statusLabel, selectionLabel, ui, openTest, testAvailable,
  };
  root.VantzMappingWorkflows = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
