// VirtualDJ mapper and device files brought in by the DJ. A file is untrusted
// data: a small bounded XML reader of our own (no DTD, no entities beyond the
// five standard ones, no CDATA, no processing instructions), and VDJScript is
// never run: an action is split into words and looked up in a table. The
// importers never throw and never change their input.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  const LIMITS = Object.freeze({
    maxBytes: 2097152, maxDepth: 32, maxElements: 20000, maxAttributes: 64,
    maxAttributeLength: 4096, maxTextLength: 65536, maxActions: 1000,
  });
  const STATUS_LABELS = Object.freeze({ direct: 'DIRECT', partial: 'PARTIAL', review: 'NEEDS REVIEW', unsupported: 'UNSUPPORTED' });
  const SOURCE_LABEL = 'User-supplied VirtualDJ custom mapping';
  const NOTICE_AFFILIATION = 'Vantz Tolve is not affiliated with or endorsed by VirtualDJ or Atomix Productions. Only files you chose are read.';
  const TOO_LARGE = 'That file is too large (2 MB maximum).';
  const NOT_TRANSLATED = 'This control type (14-bit pair, absolute jog or touch strip) is not translated automatically. Set it with MIDI Learn.';
  const IGNORED_INFO = "The mapping's information link was ignored (links are never opened or imported).";

  // The hints name where VirtualDJ keeps its files; nothing is scanned.
  function likelyFolders(platform) {
    const p = String(platform || '').toLowerCase();
    const folders = ['Documents\\VirtualDJ\\Mappers\\', 'Documents\\VirtualDJ\\Devices\\'];
    return p === 'windows' ? folders : folders.map((f) => f.replace(/\\/g, '/'));
  }
  function hostPlatform() {
    const nav = root.navigator;
    const text = nav ? String((nav.userAgentData && nav.userAgentData.platform) || nav.platform || '') : '';
    if (/win/i.test(text)) return 'windows';
    return text ? 'other' : 'windows';
  }
  const LIKELY_FOLDERS = likelyFolders(hostPlatform());

  class ImportError extends Error {
    constructor(code, message) { super(message); this.name = 'ImportError'; this.code = code; }
  }
  const fail = (code, message) => { throw new ImportError(code, message); };

  // ---- the XML reader -------------------------------------------------------------------------

  function utf8Length(s) {
    let n = 0;
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff) { n += 4; i++; } else n += 3;
    }
    return n;
  }
  const allowedCodePoint = (cp) => cp === 0x9 || cp === 0xa || cp === 0xd || (cp >= 0x20 && cp <= 0xd7ff)
    || (cp >= 0xe000 && cp <= 0xfffd) || (cp >= 0x10000 && cp <= 0x10ffff);
  const NAMED = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

  // One pass: what a reference produces is never read again as a reference.
  function decode(raw) {
    if (raw.indexOf('&') < 0) return raw;
    return raw.replace(/&([^;&<\s]{0,12});?/g, (whole, name) => {
      if (!whole.endsWith(';')) fail('bad_entity', 'An "&" must start an entity such as &amp;.');
      if (Object.prototype.hasOwnProperty.call(NAMED, name)) return NAMED[name];
      const m = /^#(?:x([0-9a-fA-F]{1,6})|([0-9]{1,7}))$/.exec(name);
      if (!m) fail('bad_entity', 'Unknown entity "&' + name + ';".');
      const cp = m[1] !== undefined ? parseInt(m[1], 16) : parseInt(m[2], 10);
      if (!allowedCodePoint(cp)) fail('bad_entity', 'Invalid character reference "&' + name + ';".');
      return String.fromCodePoint(cp);
    });
  }

  const NAME_RE = /^[A-Za-z_][A-Za-z0-9_.:-]*/;

  function parseStrict(input, limits) {
    const lim = { ...LIMITS, ...(isObject(limits) ? limits : {}) };
    if (typeof input !== 'string') fail('not_text', 'That file is not a text file.');
    if (input.length > lim.maxBytes || utf8Length(input) > lim.maxBytes) fail('too_large', TOO_LARGE);
    let s = input.charCodeAt(0) === 0xfeff ? input.slice(1) : input;
    if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f\ufffe\uffff]/.test(s)) fail('bad_char', 'The file holds control characters: it is not a text mapping file.');
    // Declarations are refused before a single element is read.
    if (/<!DOCTYPE/i.test(s) || /<!ENTITY/i.test(s)) fail('dtd_not_allowed', 'Document type and entity declarations are not allowed.');
    if (s.indexOf('<![CDATA[') >= 0) fail('malformed', 'CDATA sections are not allowed.');
    // The XML declaration is not a processing instruction; it is skipped.
    const decl = /^\s*<\?xml(\s[^?]*)?\?>/.exec(s);
    if (decl) s = s.slice(decl[0].length);
    if (s.indexOf('<?') >= 0) fail('pi_not_allowed', 'Processing instructions are not allowed.');

    let i = 0;
    let elements = 0;
    let top = null;
    let closedRoot = false;
    const stack = [];
    const addText = (raw) => {
      if (!raw) return;
      if (raw.length > lim.maxTextLength) fail('too_large', 'A text block is longer than ' + lim.maxTextLength + ' characters.');
      const parent = stack[stack.length - 1];
      if (!parent) {
        if (raw.trim()) fail('malformed', 'Text outside the root element.');
        return;
      }
      parent.text += decode(raw);
    };
    while (i < s.length) {
      const lt = s.indexOf('<', i);
      if (lt < 0) { addText(s.slice(i)); break; }
      addText(s.slice(i, lt));
      if (s.startsWith('<!--', lt)) {
        const end = s.indexOf('-->', lt + 4);
        if (end < 0) fail('malformed', 'A comment is not closed.');
        i = end + 3;
        continue;
      }
      if (s[lt + 1] === '!') fail('malformed', 'Declarations are not allowed.');
      if (s[lt + 1] === '/') {
        const m = NAME_RE.exec(s.slice(lt + 2, lt + 2 + 200));
        const name = m ? m[0] : '';
        let j = lt + 2 + name.length;
        while (j < s.length && /\s/.test(s[j])) j++;
        if (!name || s[j] !== '>') fail('malformed', 'A closing tag is malformed.');
        const open = stack.pop();
        if (!open || open.name !== name) fail('malformed', 'Mismatched tag </' + name + '>.');
        if (!stack.length) closedRoot = true;
        i = j + 1;
        continue;
      }
      const m = NAME_RE.exec(s.slice(lt + 1, lt + 1 + 200));
      if (!m) fail('malformed', 'A "<" does not start a tag.');
      if (closedRoot || (top && !stack.length)) fail('malformed', 'Content after the root element.');
      if (stack.length >= lim.maxDepth) fail('too_deep', 'Elements are nested more than ' + lim.maxDepth + ' deep.');
      if (++elements > lim.maxElements) fail('too_large', 'The file has more than ' + lim.maxElements + ' elements.');
      const node = { name: m[0], attrs: Object.create(null), children: [], text: '' };
      let j = lt + 1 + m[0].length;
      let count = 0;
      let selfClosing = false;
      for (;;) {
        const ws = j;
        while (j < s.length && /\s/.test(s[j])) j++;
        if (j >= s.length) fail('malformed', 'A tag is not closed.');
        if (s[j] === '>') { j++; break; }
        if (s[j] === '/' && s[j + 1] === '>') { selfClosing = true; j += 2; break; }
        if (j === ws) fail('malformed', 'Attributes must be separated by spaces.');
        const an = NAME_RE.exec(s.slice(j, j + 200));
        if (!an) fail('malformed', 'An attribute is malformed.');
        j += an[0].length;
        while (j < s.length && /\s/.test(s[j])) j++;
        if (s[j] !== '=') fail('malformed', 'Attribute "' + an[0] + '" has no value.');
        j++;
        while (j < s.length && /\s/.test(s[j])) j++;
        const q = s[j];
        if (q !== '"' && q !== "'") fail('malformed', 'Attribute "' + an[0] + '" is not quoted.');
        const end = s.indexOf(q, j + 1);
        if (end < 0) fail('malformed', 'Attribute "' + an[0] + '" is not closed.');
        const raw = s.slice(j + 1, end);
        if (raw.indexOf('<') >= 0) fail('malformed', 'A "<" inside the value of "' + an[0] + '".');
        if (raw.length > lim.maxAttributeLength) fail('too_large', 'The value of "' + an[0] + '" is longer than ' + lim.maxAttributeLength + ' characters.');
        if (Object.prototype.hasOwnProperty.call(node.attrs, an[0])) fail('malformed', 'Attribute "' + an[0] + '" is given twice.');
        if (++count > lim.maxAttributes) fail('too_large', 'An element has more than ' + lim.maxAttributes + ' attributes.');
        node.attrs[an[0]] = decode(raw);
        j = end + 1;
      }
      const parent = stack[stack.length - 1];
      if (parent) parent.children.push(node); else top = node;
      if (!selfClosing) stack.push(node);
      else if (!stack.length) closedRoot = true;
      i = j;
    }
    if (!top) fail('malformed', 'The file has no root element.');
    if (stack.length) fail('malformed', 'Element <' + stack[stack.length - 1].name + '> is not closed.');
    return top;
  }

  // {ok, root} or {ok: false, error {code, message}}.
  function parseXml(text, limits) {
    try { return { ok: true, root: parseStrict(text, limits) }; } catch (e) {
      if (e instanceof ImportError) return { ok: false, error: { code: e.code, message: e.message } };
      return { ok: false, error: { code: 'malformed', message: 'The file could not be read.' } };
    }
  }

  // ---- mapper and device files ----------------------------------------------------------------

  const textOf = (v, max) => String(v === undefined || v === null ? '' : v).replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, max || 160);
  const attr = (node, name) => {
    const key = Object.keys(node.attrs).find((k) => k.toLowerCase() === name);
    return key === undefined ? undefined : node.attrs[key];
  };
  function rootOf(xml) {
    if (isObject(xml) && typeof xml.name === 'string' && Array.isArray(xml.children)) return { ok: true, root: xml };
    return parseXml(xml);
  }

  function readMapper(xml) {
    const parsed = rootOf(xml);
    if (!parsed.ok) return { ok: false, error: parsed.error };
    const r = parsed.root;
    if (r.name.toLowerCase() !== 'mapper') return { ok: false, error: { code: 'wrong_file', message: 'That is not a VirtualDJ Mapper file (its root is not <mapper>).' } };
    const maps = [];
    const notices = [];
    const other = new Set();
    for (const child of r.children) {
      const n = child.name.toLowerCase();
      if (n === 'map') {
        if (maps.length >= LIMITS.maxActions) return { ok: false, error: { code: 'too_large', message: 'The mapper has more than ' + LIMITS.maxActions + ' actions.' } };
        maps.push({ value: textOf(attr(child, 'value'), 64), action: String(attr(child, 'action') || '') });
      } else if (n === 'info') {
        if (!notices.includes(IGNORED_INFO)) notices.push(IGNORED_INFO);
      } else other.add(child.name);
    }
    if (other.size) notices.push('Ignored elements: ' + [...other].slice(0, 10).map((x) => textOf(x, 40)).join(', ') + '.');
    return { ok: true, device: textOf(attr(r, 'device'), 120), author: textOf(attr(r, 'author'), 120), version: textOf(attr(r, 'version'), 48), maps, notices };
  }

  const OUTPUT_ELEMENTS = ['led', 'ledsysex', 'bar', 'color', 'digit', 'text', 'init', 'exit', 'sysex', 'sysexin', 'audio'];
  const INPUT_ELEMENTS = ['button', 'toggle', 'slider', 'jog', 'fulljog', 'encoder', 'fullencoder', 'touchstrip'];
  function midiNumber(v, max) {
    if (v === undefined) return null;
    const t = String(v).trim();
    const n = /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^\d+$/.test(t) ? parseInt(t, 10) : NaN;
    return Number.isInteger(n) && n >= 0 && n <= max ? n : null;
  }
  const hexId = (v) => (typeof v === 'string' && /^0x[0-9a-f]{1,4}$/i.test(v.trim()) ? '0x' + v.trim().slice(2).toLowerCase().padStart(4, '0') : null);

  function readDevice(xml) {
    const parsed = rootOf(xml);
    if (!parsed.ok) return { ok: false, error: parsed.error };
    const r = parsed.root;
    if (r.name.toLowerCase() !== 'device') return { ok: false, error: { code: 'wrong_file', message: 'That is not a VirtualDJ Device file (its root is not <device>).' } };
    const type = String(attr(r, 'type') || 'MIDI').trim().toUpperCase();
    if (type !== 'MIDI') return { ok: false, error: { code: 'hid_unsupported', message: 'Only MIDI device files can be imported; this one describes a ' + textOf(type, 16) + ' device.' } };
    const controls = [];
    let ignoredOutputs = 0;
    const walk = (node, depth) => {
      for (const child of node.children) {
        const n = child.name.toLowerCase();
        if (OUTPUT_ELEMENTS.includes(n)) { ignoredOutputs++; continue; }
        if (INPUT_ELEMENTS.includes(n)) {
          const name = textOf(attr(child, 'name'), 64);
          if (!name) continue;
          const note = midiNumber(attr(child, 'note'), 127);
          const cc = midiNumber(attr(child, 'cc'), 127);
          const deck = midiNumber(attr(child, 'deck'), 99);
          const msb = attr(child, 'ccmsb');
          const lsb = attr(child, 'cclsb');
          const c = {
            name, kind: n,
            type: note !== null ? 'note' : cc !== null || msb !== undefined ? 'cc' : attr(child, 'pitch') !== undefined ? 'pitchbend' : null,
            number: note !== null ? note : cc !== null ? cc : midiNumber(msb, 127),
            channel: midiNumber(attr(child, 'channel'), 15) || 0,
            deck: deck >= 1 && deck <= 4 ? deck : null,
            fourteenBit: msb !== undefined || lsb !== undefined,
            otherSource: attr(child, 'aftertouch') !== undefined || attr(child, 'pitch') !== undefined,
            zero: midiNumber(attr(child, 'zero'), 16383),
          };
          controls.push(c);
        }
        if (depth < LIMITS.maxDepth) walk(child, depth + 1);
      }
    };
    walk(r, 1);
    return { ok: true, name: textOf(attr(r, 'name'), 120), author: textOf(attr(r, 'author'), 120), vid: hexId(attr(r, 'vid')), pid: hexId(attr(r, 'pid')), controls, ignoredOutputs };
  }

  // ---- translating an action ------------------------------------------------------------------

  const SLIDER_VERBS = {
    pitch: 'deck.pitch', pitch_slider: 'deck.pitch', level: 'mixer.channel_fader', volume: 'mixer.channel_fader', volume_slider: 'mixer.channel_fader',
    crossfader: 'mixer.crossfader', gain: 'deck.gain', gain_slider: 'deck.gain',
    eq_high: 'deck.eq_hi', eq_high_slider: 'deck.eq_hi', eq_hi: 'deck.eq_hi', eq_mid: 'deck.eq_mid', eq_med: 'deck.eq_mid', eq_mid_slider: 'deck.eq_mid',
    eq_low: 'deck.eq_low', eq_low_slider: 'deck.eq_low', filter: 'deck.filter', filter_slider: 'deck.filter',
    master_volume: 'mixer.master_volume', headphone_volume: 'mixer.headphone_volume',
  };
  const BUTTON_VERBS = {
    play_pause: 'deck.play_toggle', pfl: 'mixer.pfl', loop_in: 'deck.loop_in', loop_out: 'deck.loop_out', vinyl_mode: 'deck.vinyl_toggle',
    slip: 'deck.slip_toggle', key_lock: 'deck.keylock_toggle', keylock: 'deck.keylock_toggle',
  };
  const NO_DECK = new Set(['mixer.crossfader', 'mixer.master_volume', 'mixer.headphone_volume', 'sampler.trigger', 'library.scroll']);
  // The table, verb by verb, for readers and the import dialog.
  const DICT = Object.freeze(Object.assign({},
    ...Object.entries(SLIDER_VERBS).map(([v, a]) => ({ [v]: { action: a, expects: 'slider' } })),
    ...Object.entries(BUTTON_VERBS).map(([v, a]) => ({ [v]: { action: a, expects: 'button' } })),
    {
      cue_stop: { action: 'deck.cue', expects: 'button' }, sync: { action: 'deck.sync_toggle', expects: 'button' },
      pitch_bend: { action: 'deck.pitch_bend', expects: 'button' }, loop: { action: 'deck.loop_toggle', expects: 'button' },
      hot_cue: { action: 'pad.hotcue', expects: 'button' }, hotcue: { action: 'pad.hotcue', expects: 'button' },
      sampler_play: { action: 'sampler.trigger', expects: 'button' }, sampler_pad: { action: 'sampler.trigger', expects: 'button' },
      effect_active: { action: 'fx.toggle', expects: 'button' }, effect_activate: { action: 'fx.toggle', expects: 'button' },
      effect_slider: { action: 'fx.param', expects: 'slider' }, browser_scroll: { action: 'library.scroll', expects: 'encoder' },
      load: { action: 'library.load_deck', expects: 'button' },
      jogwheel: { action: 'deck.jog', expects: 'jog' }, jog: { action: 'deck.jog', expects: 'jog' }, jog_wheel: { action: 'deck.jog', expects: 'jog' },
    }));

  function translateAction(text) {
    const out = (status, extra) => ({ status, vantzAction: null, deck: null, params: {}, expects: null, note: '', ...extra });
    const t = String(text === undefined || text === null ? '' : text).replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
    if (!t) return out('unsupported', { note: 'The action is empty.' });
    if (/[?:(){};|=<>]/.test(t) || t.includes('&&') || ((t.match(/"/g) || []).length % 2) || ((t.match(/'/g) || []).length % 2)) {
      return out('review', { note: 'Conditional or scripted action: set it by hand or with MIDI Learn.' });
    }
    if (t.includes('&')) return out('review', { note: 'Several chained commands: set them by hand or with MIDI Learn.' });
    let words = t.split(/\s+/);
    let deck = null;
    if (words[0].toLowerCase() === 'deck') {
      const n = /^[1-4]$/.test(words[1] || '') ? Number(words[1]) : null;
      if (!n) return out('review', { note: 'Only "deck 1" to "deck 4" are carried over; this deck qualifier needs review.' });
      deck = n;
      words = words.slice(2);
    }
    let held = false;
    words = words.filter((w) => { if (w.toLowerCase() === 'while_pressed') { held = true; return false; } return true; });
    if (!words.length) return out('review', { deck, note: 'No command after the deck qualifier.' });
    const verb = words[0].toLowerCase();
    const params = words.slice(1);
    const entry = DICT[verb];
    if (!entry) return out('unsupported', { deck, note: 'No Vantz Tolve action for the VirtualDJ verb "' + textOf(verb, 40) + '".' });
    const r = out('direct', { vantzAction: entry.action, expects: entry.expects, deck: NO_DECK.has(entry.action) ? null : deck });
    const partial = (note) => { if (r.status === 'direct') r.status = 'partial'; if (note && !r.note) r.note = note; };
    if (entry.expects === 'slider' || entry.expects === 'jog') {
      if (params.length) return { ...r, status: 'unsupported', note: 'A fixed value is not carried over.' };
    } else if (entry.action === 'pad.hotcue' || entry.action === 'sampler.trigger') {
      const n = /^\d+$/.test(params[0] || '') ? Number(params[0]) : 0;
      if (n < 1 || n > 16) return { ...r, status: 'review', note: 'A pad number from 1 to 16 is needed.' };
      r.params.padIndex = n;
      if (params.length > 1) partial('Extra parameters are not carried over.');
    } else if (entry.action === 'library.scroll') {
      if (params[0] === '+1') { r.params.delta = 1; r.expects = 'button'; } else if (params[0] === '-1') { r.params.delta = -1; r.expects = 'button'; } else if (params.length) partial('The scroll amount is not carried over.');
    } else if (entry.action === 'library.load_deck') {
      if (params.length) return { ...r, status: 'unsupported', note: 'A named file is never imported.' };
    } else if (entry.action === 'deck.sync_toggle') {
      partial('VirtualDJ matches once; the studio joins the sync group.');
    } else if (entry.action === 'deck.pitch_bend') {
      partial('The bend amount and time are not carried over.');
    } else if (entry.action === 'fx.toggle') {
      partial('Effects are switched per deck instead of shared slots.');
    } else if (entry.action === 'deck.cue') {
      if (params.length) partial('The cue number is ignored.');
    } else if (entry.action === 'deck.loop_toggle') {
      if (params.length) partial('The loop size is not carried over.');
    } else if (params.length) partial('Parameters are not carried over.');
    if (entry.action === 'fx.param') partial('Effect parameters are set per deck instead of shared slots.');
    if (held) partial('Hold-while-pressed behaviour is not carried over.');
    return r;
  }

  // Kinds must fit; some control types are never translated automatically.
  function kindProblem(tr, control) {
    if (!control) return null;
    if (control.fourteenBit || control.otherSource || ['fulljog', 'fullencoder', 'touchstrip'].includes(control.kind)) return NOT_TRANSLATED;
    const k = control.kind;
    const fits = { button: ['button', 'toggle'], slider: ['slider'], jog: ['jog'], encoder: ['encoder', 'jog'] }[tr.expects] || [];
    return fits.includes(k) ? null : 'A ' + tr.expects + ' action on a ' + k + ' control needs review.';
  }
  const addressOf = (c) => (c && c.type ? c.type + ' ch' + c.channel + ' #' + (c.number === null ? 0 : c.number) : '');

  function reviewRow(map, tr, control, extra) {
    return {
      control: textOf(map.value, 64), vdjAction: textOf(map.action, 160), vantzAction: tr.vantzAction,
      deck: tr.deck !== null ? tr.deck : control && control.deck !== undefined ? control.deck : null,
      address: addressOf(control), appliesTo: null, status: tr.status, note: tr.note, missing: false, conflict: false, applied: false, ...extra,
    };
  }

  function summaryOf(mapper, device, review, more) {
    const statuses = { direct: 0, partial: 0, review: 0, unsupported: 0 };
    for (const r of review) statuses[r.status] = (statuses[r.status] || 0) + 1;
    return {
      mapperControls: mapper ? mapper.maps.length : 0, deviceControls: device ? device.controls.length : 0,
      ignoredOutputs: device ? device.ignoredOutputs : 0, statuses, conflicts: review.filter((r) => r.conflict).length,
      missing: review.filter((r) => r.missing).length, ...more,
    };
  }
  const failure = (errors, notices) => ({ ok: false, errors, profile: null, overlay: null, review: [], conflicts: [], summary: null, notices: [NOTICE_AFFILIATION, ...(notices || [])] });

  function readFiles(mapperXml, deviceXml, needMapper) {
    const errors = [];
    let mapper = null;
    let device = null;
    if (mapperXml !== undefined && mapperXml !== null && mapperXml !== '') {
      const m = readMapper(mapperXml);
      if (m.ok) mapper = m; else errors.push(m.error);
    } else if (needMapper) errors.push({ code: 'missing_mapper', message: needMapper });
    if (deviceXml !== undefined && deviceXml !== null && deviceXml !== '') {
      const d = readDevice(deviceXml);
      if (d.ok) device = d; else errors.push(d.error);
    }
    return { errors, mapper, device };
  }

  // Each map of the mapper on each device control of its name: the rows that
  // could be placed reach place(row, translation, control, deck); a map the
  // device file cannot place gets noDevice's row (without a device file) or a
  // missing row.
  function placeMaps(mapper, device, review, place, noDevice) {
    for (const map of mapper.maps) {
      const tr = translateAction(map.action);
      if (!device) { review.push(noDevice(map, tr)); continue; }
      const controls = device.controls.filter((c) => c.name.toLowerCase() === map.value.toLowerCase());
      if (!controls.length) { review.push(reviewRow(map, tr, null, { missing: true, note: 'The Device file has no control named "' + textOf(map.value, 64) + '".' })); continue; }
      for (const control of controls) {
        const row = reviewRow(map, tr, control);
        review.push(row);
        if (tr.status !== 'direct' && tr.status !== 'partial') continue;
        const problem = kindProblem(tr, control);
        if (problem) { row.status = 'review'; row.note = problem; continue; }
        row.deck = tr.vantzAction && NO_DECK.has(tr.vantzAction) ? null : (tr.deck !== null ? tr.deck : control.deck);
        place(row, tr, control, row.deck, map);
      }
    }
  }

  // ---- import onto a package ------------------------------------------------------------------

  const sameTarget = (params, deck, pad) => (params.deck === undefined || params.deck === null ? null : params.deck) === deck
    && (params.padIndex === undefined ? null : params.padIndex) === pad;
  const slug = (s) => String(s).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '') || 'control';

  function importVdjToPackage(args) {
    try {
      const a = isObject(args) ? args : {};
      const pkg = isObject(a.pkg) ? a.pkg : null;
      if (!pkg || !isObject(pkg.definition) || !isObject(pkg.mapping)) return failure([{ code: 'no_package', message: 'Connect the controller first: its Vantz Tolve definition is needed to import onto it.' }]);
      const files = readFiles(a.mapperXml, a.deviceXml, 'Choose the VirtualDJ Mapper file too: it holds the actions to import.');
      if (files.errors.length) return failure(files.errors, files.mapper ? files.mapper.notices : []);
      const { mapper, device } = files;
      const definition = pkg.definition;
      const defControls = isObject(definition.controls) ? definition.controls : {};
      const factory = Array.isArray(pkg.mapping.entries) ? pkg.mapping.entries.filter(isObject) : [];
      const byInput = (c) => Object.keys(defControls).find((name) => {
        const inp = isObject(defControls[name]) && isObject(defControls[name].input) ? defControls[name].input : null;
        return inp && inp.type === c.type && Number(inp.channel) === c.channel && (c.type === 'pitchbend' || Number(inp.number) === c.number);
      }) || null;
      const review = [];
      const conflicts = [];
      const changes = new Map(); // control name -> {action, params, row}
      const disputed = new Set();
      placeMaps(mapper, device, review, (row, tr, control, deck, map) => {
        const pad = tr.params.padIndex === undefined ? null : tr.params.padIndex;
        const target = control.type ? byInput(control) : null;
        if (!target) {
          row.conflict = true;
          row.note = textOf(map.value, 64) + ' (' + (row.address || 'no MIDI address') + ') is not a control in the Vantz Tolve definition for this controller. Not applied — if your controller really has it, add it with MIDI Learn.';
          conflicts.push({ key: row.address, control: row.control, action: tr.vantzAction, deck, definitionControl: null, definitionValue: null, imported: row.address, resolution: 'needs_review' });
          return;
        }
        row.appliesTo = target;
        const owners = factory.filter((e) => e.action === tr.vantzAction && sameTarget(e.params || {}, deck, pad));
        if (owners.some((e) => e.control === target)) { row.matched = true; row.note = row.note || 'Already does this in the Vantz Tolve Factory Mapping.'; return; }
        if (owners.length) {
          row.conflict = true;
          row.note = 'The Vantz Tolve Factory Mapping has this action on ' + owners[0].control + '. Not applied — review it.';
          disputed.add(target); owners.forEach((e) => disputed.add(e.control));
          conflicts.push({ key: row.address, control: row.control, action: tr.vantzAction, deck, definitionControl: owners[0].control, definitionValue: addressOf(defControls[owners[0].control] && defControls[owners[0].control].input ? { ...defControls[owners[0].control].input } : null), imported: target, resolution: 'needs_review' });
          return;
        }
        const defKind = String((defControls[target] && defControls[target].kind) || '').toLowerCase();
        if (defKind === 'jog' || defKind === 'touch' || (defControls[target] && defControls[target].jogRole)) { row.note = 'Jog controls keep the Vantz Tolve jog setup.'; return; }
        if (changes.has(target)) { row.status = 'review'; row.note = target + ' already takes another imported action.'; disputed.add(target); return; }
        const params = { ...(deck !== null ? { deck } : {}), ...tr.params };
        changes.set(target, { action: tr.vantzAction, params, row });
      }, (map, tr) => {
        const known = tr.vantzAction && factory.some((e) => e.action === tr.vantzAction && sameTarget(e.params || {}, tr.deck, tr.params.padIndex === undefined ? null : tr.params.padIndex));
        return reviewRow(map, tr, null, known
          ? { note: 'Already in the Vantz Tolve Factory Mapping.', matched: true }
          : { missing: true, note: tr.note || 'Choose the VirtualDJ Device file to place this action.' });
      });
      // A control a conflict disputes takes no change at all.
      const add = [];
      const remove = [];
      for (const [target, ch] of changes) {
        if (disputed.has(target)) { ch.row.status = 'review'; ch.row.conflict = true; ch.row.note = 'Not applied: another row of the file disputes ' + target + '.'; continue; }
        const own = factory.filter((e) => e.control === target);
        add.push({ id: own.length ? own[0].id : 'vdj-' + slug(target), control: target, action: ch.action, params: ch.params });
        own.slice(1).forEach((e) => remove.push(e.id));
        ch.row.applied = true;
      }
      const overlay = {
        overlaySchemaVersion: 1, kind: 'personal',
        basedOn: { packageId: String(pkg.packageId || definition.id || ''), mappingVersion: String(pkg.mapping.version || '1.0.0') },
        label: 'VirtualDJ import', add, remove,
      };
      const notices = [NOTICE_AFFILIATION, ...mapper.notices];
      if (!device) notices.push('Without the Device file only actions already in the factory mapping can be checked.');
      return { ok: true, errors: [], overlay, profile: null, review, conflicts, summary: summaryOf(mapper, device, review, { applied: add.length, removed: remove.length }), notices };
    } catch (e) {
      return failure([{ code: 'error', message: String((e && e.message) || e) }]);
    }
  }

  // ---- import onto a profile (controllers without a package) -----------------------------------

  function importVdj(args) {
    try {
      const a = isObject(args) ? args : {};
      const opts = isObject(a.options) ? a.options : {};
      const choices = isObject(opts.conflictChoices) ? opts.conflictChoices : {};
      const files = readFiles(a.mapperXml, a.deviceXml, 'Choose the VirtualDJ Mapper file: it holds the actions to import.');
      if (!files.device && !files.errors.length) files.errors.push({ code: 'missing_device', message: 'Choose the VirtualDJ Device file too: it holds the MIDI addresses.' });
      if (files.errors.length) return failure(files.errors, files.mapper ? files.mapper.notices : []);
      const { mapper, device } = files;
      const existing = isObject(a.existingProfile) ? clone(a.existingProfile) : null;
      const name = textOf(opts.name || (existing && (existing.displayName || existing.name)) || mapper.device || device.name || 'VirtualDJ import', 120);
      const profile = existing || {
        schemaVersion: 1, profileId: 'user-vdj-' + slug(name), displayName: name,
        manufacturer: textOf(opts.manufacturer || '', 120), model: textOf(opts.model || '', 120),
        deviceMatch: {}, mappings: [], scripts: [],
        metadata: { notes: 'Created from user-supplied virtualdj custom mapping. Not hardware verified by Vantz Tolve.', mappingSource: 'virtualdj_import' },
      };
      if (!Array.isArray(profile.mappings)) profile.mappings = [];
      profile.scripts = [];
      if (!isObject(profile.deviceMatch)) profile.deviceMatch = {};
      if (device.vid && !profile.deviceMatch.vid) profile.deviceMatch.vid = device.vid;
      if (device.pid && !profile.deviceMatch.pid) profile.deviceMatch.pid = device.pid;
      const keyOf = (type, ch, num) => type + ':' + ch + ':' + num + ':' + 'n';
      const trusted = new Map();
      for (const row of profile.mappings) if (isObject(row) && !row.shift) trusted.set(keyOf(row.type, row.channel, row.number), row);
      const importedKeys = new Set();
      const ids = new Set(profile.mappings.map((r) => isObject(r) && r.id).filter(Boolean));
      const review = [];
      const conflicts = [];
      let added = 0;
      let changed = 0;
      let jogSetupRequired = false;
      placeMaps(mapper, device, review, (row, tr, control, deck) => {
        if (!control.type || control.type === 'pitchbend') { row.status = 'review'; row.note = NOT_TRANSLATED; return; }
        const key = keyOf(control.type, control.channel, control.number);
        if (importedKeys.has(key)) { row.status = 'review'; row.conflict = true; row.note = 'Another imported row already uses ' + row.address + '.'; return; }
        const old = trusted.get(key);
        if (old) {
          if (old.action === tr.vantzAction && (old.deck || null) === deck) { row.matched = true; importedKeys.add(key); return; }
          const oldControl = String(old.control || '');
          if (oldControl === 'jog' || oldControl === 'platter' || oldControl === 'scratch_touch' || old.jogRole) { row.conflict = true; row.note = 'This address belongs to a jog or touch control and is never reassigned.'; return; }
          const c = { key: row.address, control: row.control, action: tr.vantzAction, deck, trusted: old.action, imported: tr.vantzAction, resolution: 'keep_vantz' };
          const choice = choices[row.address] || choices[key];
          const protectedRow = !(old.userMapped || old.learned);
          if (choice === 'imported' || !protectedRow) {
            c.resolution = 'use_imported';
            old.action = tr.vantzAction;
            if (deck !== null) old.deck = deck; else delete old.deck;
            Object.assign(old, tr.params);
            old.importedFrom = 'virtualdj'; old.sourceLabel = SOURCE_LABEL;
            row.applied = true; changed++;
          } else { row.conflict = true; row.note = 'Kept the Vantz Tolve value for this address.'; }
          if (protectedRow) conflicts.push(c);
          importedKeys.add(key);
          return;
        }
        const base = ['imp', deck !== null ? 'd' + deck : 'g', tr.vantzAction.replace(/[^A-Za-z0-9]+/g, '-').toLowerCase()];
        if (tr.params.padIndex) base.push('p' + tr.params.padIndex);
        let id = base.join('-');
        for (let n = 2; ids.has(id); n++) id = base.join('-') + '-' + n;
        ids.add(id);
        const newRow = { id, action: tr.vantzAction, type: control.type, channel: control.channel, number: control.number, ...(deck !== null ? { deck } : {}), control: control.kind === 'toggle' ? 'button' : control.kind === 'slider' ? 'fader' : control.kind, ...tr.params, importedFrom: 'virtualdj', sourceLabel: SOURCE_LABEL };
        if (tr.expects === 'slider') { newRow.valueMin = 0; newRow.valueMax = 127; }
        if (tr.vantzAction === 'deck.jog') {
          newRow.relative = true;
          if (control.zero === 0x40) newRow.relativeEncoding = 'offset64'; else { newRow.jogSetupRequired = true; jogSetupRequired = true; row.note = 'Jog value format is not stated in the file: run Jog Calibration before use.'; }
        }
        profile.mappings.push(newRow);
        importedKeys.add(key);
        row.applied = true; added++;
      });
      const notices = [NOTICE_AFFILIATION, ...mapper.notices];
      if (jogSetupRequired) notices.push('Jog value format is not stated in the file: run Jog Calibration before use.');
      if (!profile.manufacturer || !profile.model) notices.push('Choose the exact controller (manufacturer and model) before saving.');
      const lint = lintProfile(profile);
      return { ok: true, errors: lint.errors, profile, overlay: null, review, conflicts, summary: summaryOf(mapper, device, review, { newBindings: added, changes: changed }), notices };
    } catch (e) {
      return failure([{ code: 'error', message: String((e && e.message) || e) }]);
    }
  }

  // ---- the profile check (the community service stays the authority) ---------------------------

  const FORBIDDEN_KEYS = new Set(['script', 'code', 'js', 'eval', 'exec', 'shell', 'command', 'url', 'href', 'path', 'file']);
  const BAD_TEXT = [/<\s*script/i, /javascript\s*:/i, /\bdata\s*:/i, /\bfile\s*:/i, /https?:\/\//i, /\.\.\//, /\b[a-z]:[\\/]/i, /bearer\s+\S/i, /password/i, /[\u0000-\u001f\u007f]/];
  const ACTION_GROUPS = ['deck', 'mixer', 'pad', 'sampler', 'fx', 'library', 'transport'];
  function lintProfile(profile) {
    const errors = [];
    const p = isObject(profile) ? profile : null;
    if (!p) return { ok: false, errors: ['Profile must be an object'] };
    if (p.schemaVersion !== undefined && p.schemaVersion !== 1) errors.push('schemaVersion must be 1');
    const rows = Array.isArray(p.mappings) ? p.mappings : null;
    if (!rows) errors.push('mappings must be a list');
    else if (rows.length > 512) errors.push('at most 512 mappings');
    if (Array.isArray(p.scripts) && p.scripts.length) errors.push('scripts are not allowed');
    const seen = new Map();
    (rows || []).forEach((r, i) => {
      if (!isObject(r)) { errors.push('mappings[' + i + '] must be an object'); return; }
      if (!ACTION_GROUPS.includes(String(r.action || '').split('.')[0])) errors.push('mappings[' + i + '].action ' + textOf(r.action, 60) + ' is not allowed');
      if (!['note', 'note_off', 'cc', 'pitchbend', 'program'].includes(r.type)) errors.push('mappings[' + i + '].type is not allowed');
      if (!(Number.isInteger(r.channel) && r.channel >= 0 && r.channel <= 15)) errors.push('mappings[' + i + '].channel must be 0-15');
      if (!(Number.isInteger(r.number) && r.number >= 0 && r.number <= 127) && r.type !== 'pitchbend') errors.push('mappings[' + i + '].number must be 0-127');
      const k = r.type + ':' + r.channel + ':' + r.number + ':' + (r.shift ? 1 : 0);
      if (seen.has(k) && seen.get(k) !== r.action) errors.push('mappings[' + i + '] puts a second action on one address');
      seen.set(k, r.action);
    });
    const walk = (v, path, depth) => {
      if (depth > 12 || errors.length > 50) return;
      if (typeof v === 'string') { if (BAD_TEXT.some((re) => re.test(v))) errors.push(path + ' holds text that is not allowed'); return; }
      if (Array.isArray(v)) { v.forEach((x, i) => walk(x, path + '[' + i + ']', depth + 1)); return; }
      if (!isObject(v)) return;
      for (const key of Object.keys(v)) {
        const inSources = /\.sourceRefs\[\d+\]$/.test(path) || /\.source$/.test(path);
        if (FORBIDDEN_KEYS.has(key.toLowerCase()) && !(inSources && key === 'url')) { errors.push(path + '.' + key + ' is not allowed'); continue; }
        if (inSources && key === 'url') continue;
        walk(v[key], path + '.' + key, depth + 1);
      }
    };
    walk(p, '$', 0);
    return { ok: errors.length === 0, errors };
  }

  const api = {
    importVdj, importVdjToPackage, translateAction, parseXml, readMapper, readDevice, lintProfile, likelyFolders,
    DICT, LIMITS, STATUS_LABELS, SOURCE_LABEL, NOTICE_AFFILIATION, ImportError, LIKELY_FOLDERS,
  };
  root.VantzVdjImport = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
