// The "Supported controllers" view: reads the web service's controller-system
// directory (or, when that fails or is empty, the older directory), turns each
// entry into a plain record the page trusts, filters and groups them, and
// draws one card per controller. The status chip's label always comes from
// this page's own table, so a service can never show a new, higher-sounding
// status; the older directory never reads above "Factory Mapping Available".
// Every text from the service is escaped before it becomes markup.
(function (root) {
  'use strict';

  const SYSTEM_URL = '/api/controllers/system/directory';
  const LEGACY_URL = '/api/controllers/directory';

  const STATUS = Object.freeze({
    no_factory_mapping: Object.freeze({ key: 'no_factory_mapping', rank: 0, label: 'No Factory Mapping', detail: 'Use MIDI Learn or a community mapping' }),
    factory_mapping_available: Object.freeze({ key: 'factory_mapping_available', rank: 1, label: 'Factory Mapping Available', detail: 'Hardware Verification Required' }),
    hardware_tested: Object.freeze({ key: 'hardware_tested', rank: 2, label: 'Hardware Tested', detail: 'Vantz Tolve ran the test matrix on a real unit' }),
    vantz_verified: Object.freeze({ key: 'vantz_verified', rank: 3, label: 'Vantz Tolve Verified', detail: 'Verified by Vantz Tolve on real hardware' }),
  });
  const FEATURE_LEVELS = Object.freeze({
    documentation_built: 'Documentation built', synthetic_verified: 'Synthetic tests pass', real_hardware_partial: 'Real hardware: partial',
    real_hardware_verified: 'Real hardware: verified', research_needed: 'Research needed', not_applicable: 'Not applicable',
  });
  // Test My Controller's features, in its order, with the names a card uses.
  const FEATURES = Object.freeze([
    ['detection', 'detection'], ['transport', 'transport'], ['mixer', 'mixer'], ['jog', 'jog'], ['touch', 'touch'], ['motor', 'motor'],
    ['pitch', 'tempo'], ['tempo', 'tempo'], ['pads', 'pads'], ['loops', 'loops'], ['stems', 'stems'], ['sampler', 'sampler'], ['fx', 'FX'],
    ['browser', 'browser'], ['load', 'load'], ['headphones', 'headphones'], ['leds', 'LEDs'], ['audio', 'audio'],
  ]);
  const AREAS = Object.freeze([
    ['transport', 'transport'], ['mixer', 'mixer'], ['jog', 'jog'], ['touch', 'touch'], ['pads', 'pads'], ['fx', 'FX'],
    ['browser', 'browse / load'], ['headphones', 'headphones'], ['leds', 'LEDs'], ['audio', 'audio routing'],
  ]);
  const COVERAGE = ['complete', 'partial', 'not_applicable', 'research_needed'];
  const JOG_LABELS = Object.freeze({ motorized_platter: 'Motorized platter', platter: 'Jog platter', wheel: 'Jog wheel', none: 'No jog' });
  const CLASS_LABELS = Object.freeze({
    'all-in-one-controller': 'DJ controller', 'motorized-controller': 'Motorized DJ controller', 'dj-mixer-controller': 'DJ mixer / mixer controller',
    'modular-controller': 'Modular controller', 'media-player-controller': 'Media player (controller mode)', 'pad-controller': 'Pad controller',
  });
  const CATEGORIES = ['hardware', 'generic', 'virtual', 'placeholder'];
  const PLATFORMS = Object.freeze([['web', 'Web'], ['windows', 'Windows'], ['macos', 'macOS']]);
  const PLATFORM_STATUS = ['factory_mapping_available', 'no_factory_mapping', 'not_available', 'not_tested'];
  // The first non-zero kind says "controls", the ones after it only the count.
  const SOURCE_KINDS = Object.freeze([
    ['manufacturer', 'from the manufacturer\'s document'], ['openReference', 'from open technical references'],
    ['hardwareCapture', 'from hardware captures'], ['community', 'from community references'],
    ['profileOnly', 'recorded in the earlier Vantz Tolve profile'], ['unsourced', 'without a cited source'],
  ]);
  const PIONEER_GROUP = 'Pioneer DJ / AlphaTheta';
  const SOFTWARE_GROUP = 'Generic, virtual and MIDI Learn';

  const TEXT = Object.freeze({
    TITLE: 'Supported controllers',
    LOADING: 'Loading supported controllers…',
    NO_FETCH: 'fetch is not available',
    NO_CONTAINER: 'VantzControllerDirectory.render needs a container element',
    FALLBACK: 'Showing the previous controller list because the controller directory could not be loaded. Community counts are not available.',
    NO_MATCH: 'No controllers match these filters.',
    CLOSING: 'Every controller here is mapped from manufacturer documents and cited exact-model technical references, then needs a real unit to be verified. Community tests and user reports never change a controller\'s status. Not listed? Use MIDI Learn or a community mapping.',
    LEGEND: Object.freeze({
      factory_mapping_available: 'Built by Vantz Tolve from manufacturer documents and cited exact-model technical references. Hardware Verification Required.',
      hardware_tested: 'Vantz Tolve ran the full test matrix on a real unit.',
      vantz_verified: 'Verified by Vantz Tolve on real hardware.',
    }),
    loadFailed: (message) => 'The controller list could not be loaded (' + message + '). Check your connection and try again.',
  });

  const escapeHtml = VantzHtml.escape;
  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  // A text field cut to its length; anything that is not a text or a number is absent.
  function cut(v, max) {
    if (typeof v === 'number' && Number.isFinite(v)) v = String(v);
    if (typeof v !== 'string') return null;
    const s = v.replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
    return s ? s.slice(0, max) : null;
  }
  const bool = (v) => (typeof v === 'boolean' ? v : null);
  const nonNegInt = (v) => (Number.isInteger(v) && v >= 0 ? v : null);
  // A count is a non-negative integer, a list's length or an object's `count`.
  function count(v) {
    if (Array.isArray(v)) return v.length;
    if (isObject(v)) return nonNegInt(v.count);
    return nonNegInt(v);
  }
  const oneOf = (v, list) => (list.includes(v) ? v : null);

  function normalizeStatus(raw) {
    const key = isObject(raw) && Object.prototype.hasOwnProperty.call(STATUS, raw.key) ? raw.key : null;
    const row = STATUS[key || 'factory_mapping_available'];
    const detail = key && isObject(raw) ? cut(raw.detail, 160) : null;
    return { key: row.key, rank: row.rank, label: row.label, detail: detail || row.detail };
  }

  function normalizePlatform(raw) {
    if (!isObject(raw)) return { available: false, status: null, label: null, note: null };
    return { available: raw.available === true, status: oneOf(raw.status, PLATFORM_STATUS), label: cut(raw.label, 80), note: cut(raw.note, 160) };
  }

  function normalizeCoverage(raw) {
    if (!isObject(raw)) return null;
    const out = {};
    for (const [area] of AREAS) out[area] = oneOf(raw[area], COVERAGE);
    return out;
  }

  function normalizeSourceQuality(raw) {
    if (!isObject(raw) || nonNegInt(raw.controls) === null) return null;
    const out = { basis: oneOf(raw.basis, ['manufacturer', 'openReference', 'profileOnly']), controls: raw.controls };
    for (const [kind] of SOURCE_KINDS) out[kind] = nonNegInt(raw[kind]) || 0;
    const conf = isObject(raw.byConfidence) ? raw.byConfidence : {};
    out.byConfidence = {};
    for (const k of ['AUTHORITATIVE', 'HIGH', 'MEDIUM', 'UNSTATED']) out.byConfidence[k] = nonNegInt(conf[k]) || 0;
    return out;
  }

  function featureLevelOf(v) {
    const level = isObject(v) ? (typeof v.status === 'string' ? v.status : v.level) : v;
    return typeof level === 'string' && Object.prototype.hasOwnProperty.call(FEATURE_LEVELS, level) ? level : null;
  }
  function normalizeVerification(raw) {
    if (!isObject(raw)) return null;
    const levels = {};
    if (isObject(raw.featureLevels)) {
      for (const [id] of FEATURES) {
        const level = featureLevelOf(raw.featureLevels[id]);
        if (level) levels[id] = level;
      }
    }
    const at = typeof raw.lastReportAt === 'string' || typeof raw.lastReportAt === 'number' ? new Date(raw.lastReportAt) : null;
    let candidate = null;
    if (raw.candidate === 'investigate' || raw.investigate === true) candidate = 'investigate';
    else if (raw.candidate === true || raw.candidate === 'candidate' || raw.candidateHardwareTested === true) candidate = 'candidate';
    return {
      reports: count(raw.reports), testers: count(raw.testers),
      lastReportAt: at && !Number.isNaN(at.getTime()) ? at.toISOString() : null, candidate, featureLevels: levels,
    };
  }

  function normalizeJog(raw) {
    const type = isObject(raw) && Object.prototype.hasOwnProperty.call(JOG_LABELS, raw.type) ? raw.type : 'none';
    const roles = isObject(raw) && isObject(raw.roles) ? raw.roles : {};
    return {
      type,
      roles: { platterVinyl: cut(roles.platterVinyl, 80), platterNonVinyl: cut(roles.platterNonVinyl, 80), wheelSide: cut(roles.wheelSide, 80) },
      label: (isObject(raw) && cut(raw.label, 80)) || JOG_LABELS[type],
    };
  }

  function normalizeSystem(e) {
    if (!isObject(e)) return null;
    const fm = isObject(e.factoryMapping) ? e.factoryMapping : {};
    const platforms = isObject(e.platforms) ? e.platforms : {};
    const transport = isObject(e.transport) ? e.transport : {};
    const pads = isObject(e.pads) ? e.pads : null;
    const leds = isObject(e.leds) ? e.leds : null;
    const audio = isObject(e.builtInAudio) ? e.builtInAudio : null;
    const communityCounts = [count(e.community), count(e.communityMappings)].filter((n) => n !== null);
    return {
      source: 'controller-system',
      packageId: cut(e.packageId, 80),
      manufacturer: cut(e.manufacturer, 120),
      model: cut(e.model, 120),
      displayName: cut(e.displayName, 200),
      category: oneOf(e.category, CATEGORIES) || 'hardware',
      origin: oneOf(e.origin, ['native', 'migrated']),
      listTier: cut(e.listTier, 32),
      compatibility: cut(e.compatibility, 80),
      factoryStatus: cut(e.factoryStatus, 80),
      factoryStatusLabel: cut(e.factoryStatusLabel, 160),
      matchable: e.matchable === true,
      cacheKey: cut(e.cacheKey, 128),
      versions: isObject(e.versions) ? { definition: cut(e.versions.definition, 32), mapping: cut(e.versions.mapping, 32),
        output: cut(e.versions.output, 32), audio: cut(e.versions.audio, 32) } : null,
      status: normalizeStatus(e.status),
      factoryMapping: { available: fm.available === true, entries: nonNegInt(fm.entries), version: cut(fm.version, 32) },
      community: communityCounts.length ? Math.max(...communityCounts) : null,
      platforms: { web: normalizePlatform(platforms.web), windows: normalizePlatform(platforms.windows), macos: normalizePlatform(platforms.macos) },
      transport: { midi: transport.midi === true, hid: transport.hid === true },
      jog: normalizeJog(e.jog),
      touch: bool(e.touch), touchLabel: cut(e.touchLabel, 80),
      motorized: bool(e.motorized),
      pads: pads ? { present: bool(pads.present), count: nonNegInt(pads.count), perDeck: nonNegInt(pads.perDeck),
        modes: Array.isArray(pads.modes) ? pads.modes.map((m) => cut(m, 80)).filter(Boolean) : [], label: cut(pads.label, 80) } : null,
      leds: leds ? { supported: bool(leds.supported), outputs: count(leds.outputs), label: cut(leds.label, 80) } : null,
      builtInAudio: audio ? { present: bool(audio.present), outputs: isObject(audio.outputs) ? audio.outputs : null, label: cut(audio.label, 80) } : null,
      audioProfile: oneOf(e.audioProfile, ['complete', 'partial', 'none']),
      decks: nonNegInt(e.decks),
      hardwareClass: Object.prototype.hasOwnProperty.call(CLASS_LABELS, e.hardwareClass) ? e.hardwareClass : null,
      coverage: normalizeCoverage(e.coverage),
      sourceQuality: normalizeSourceQuality(e.sourceQuality),
      verification: normalizeVerification(e.verification),
    };
  }

  const says = (text, ...words) => typeof text === 'string' && words.some((w) => text.toLowerCase().includes(w));
  function normalizeLegacy(e) {
    if (!isObject(e)) return null;
    const mapped = e.mappingStatus === 'mapped' || e.mappingStatus === 'community';
    const hid = e.transport === 'hid';
    const id = cut(e.profileId, 80);
    const webAvailable = !hid && !!cut(e.browserSupport, 160) && !says(e.browserSupport, 'not available', 'unsupported');
    const windowsAvailable = !!cut(e.desktopSupport, 160) && !says(e.desktopSupport, 'not available');
    const tested = Array.isArray(e.operatingSystemsTested) ? e.operatingSystemsTested : [];
    const macAvailable = tested.some((s) => typeof s === 'string' && s.toLowerCase() === 'macos');
    const status = normalizeStatus({ key: mapped ? 'factory_mapping_available' : 'no_factory_mapping' });
    const jogType = e.motorizedPlatters === true ? 'motorized_platter' : (e.jogWheelSupport === true || (typeof e.jogWheelSupport === 'string' && !!e.jogWheelSupport && !says(e.jogWheelSupport, 'no'))) ? 'wheel' : 'none';
    const integrated = says(e.audioInterfaceStatus, 'integrated');
    return {
      source: 'legacy',
      packageId: id,
      manufacturer: cut(e.manufacturer, 120),
      model: cut(e.model, 120),
      displayName: cut(e.displayName, 200),
      category: id === 'vantz-virtual-2deck' ? 'virtual' : hid ? 'placeholder' : e.listTier === 'midi_learn' ? 'generic' : 'hardware',
      origin: null,
      listTier: cut(e.listTier, 32),
      compatibility: cut(e.compatibility, 80),
      factoryStatus: null, factoryStatusLabel: null, matchable: false, cacheKey: null, versions: null,
      // Set here, never read from the entry: the older list cannot claim more.
      status,
      factoryMapping: { available: mapped, entries: null, version: cut(e.mappingVersion, 32) },
      community: null,
      platforms: {
        web: { available: webAvailable, status: null, label: cut(e.browserSupport, 80), note: null },
        windows: { available: windowsAvailable, status: null, label: cut(e.desktopSupport, 80), note: null },
        macos: { available: macAvailable, status: macAvailable ? null : 'not_tested', label: macAvailable ? 'Tested' : 'Not yet tested', note: null },
      },
      transport: { midi: !hid, hid },
      jog: { type: jogType, roles: {}, label: JOG_LABELS[jogType] },
      touch: bool(e.touchSensitive), touchLabel: null,
      motorized: bool(e.motorized) !== null ? e.motorized : bool(e.motorizedPlatters),
      pads: typeof e.padsSupport === 'boolean' ? { present: e.padsSupport, count: null, perDeck: null, modes: [], label: null } : null,
      leds: typeof e.ledFeedback === 'boolean' ? { supported: e.ledFeedback, outputs: null, label: null } : null,
      builtInAudio: typeof e.audioInterfaceStatus === 'string' ? { present: integrated, outputs: null, label: null } : null,
      audioProfile: null,
      decks: nonNegInt(e.supportedDecks),
      hardwareClass: null, coverage: null, sourceQuality: null, verification: null,
    };
  }

  // --- Texts of a card ---

  const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

  function sourceQualityText(sq) {
    if (!isObject(sq) || nonNegInt(sq.controls) === null) return '—';
    const parts = [];
    for (const [kind, phrase] of SOURCE_KINDS) {
      const n = nonNegInt(sq[kind]) || 0;
      if (n) parts.push((parts.length ? n : plural(n, 'control', 'controls')) + ' ' + phrase);
    }
    return parts.length ? parts.join(' · ') : plural(sq.controls, 'control', 'controls') + ' in the definition';
  }

  function featureLevelsText(levels) {
    if (!isObject(levels)) return '';
    const full = [];
    const partly = [];
    for (const [id, name] of FEATURES) {
      const level = featureLevelOf(levels[id]);
      const list = level === 'real_hardware_verified' ? full : level === 'real_hardware_partial' ? partly : null;
      if (list && !list.includes(name)) list.push(name);
    }
    const parts = [];
    if (full.length) parts.push('Real hardware: ' + full.join(', '));
    if (partly.length) parts.push('Partly: ' + partly.join(', '));
    return parts.join(' · ');
  }

  function verificationText(c) {
    const status = c.status || STATUS.factory_mapping_available;
    const v = c.verification;
    const tested = status.key === 'hardware_tested' || status.key === 'vantz_verified';
    if (!v) {
      if (tested) return status.detail;
      return status.key === 'no_factory_mapping' ? '—' : 'Required (not yet tested on a real unit)';
    }
    const parts = [];
    if (tested) parts.push(status.detail);
    if (!v.reports) {
      parts.push(c.factoryMapping && c.factoryMapping.available ? 'No hardware reports yet — Hardware Verification Required' : 'No hardware reports');
    } else {
      const testers = v.testers || 0;
      parts.push(plural(v.reports, 'hardware report', 'hardware reports') + ' from ' + plural(testers, 'tester', 'testers') +
        (v.lastReportAt ? ' · last ' + v.lastReportAt.slice(0, 10) : ''));
    }
    if (v.candidate === 'candidate' && status.key === 'factory_mapping_available') parts.push('awaiting Vantz Tolve review');
    if (v.candidate === 'investigate') parts.push('reports disagree — under investigation');
    return parts.join(' · ');
  }

  function audioProfileText(v) {
    return v === 'complete' ? 'Complete (hardware check required)' : v === 'partial' ? 'Partial (hardware check required)' : 'None in the package';
  }

  function coverageText(cov) {
    const by = { complete: [], partial: [], research_needed: [] };
    for (const [area, name] of AREAS) if (by[cov[area]]) by[cov[area]].push(name);
    const parts = [];
    if (by.complete.length) parts.push('Complete: ' + by.complete.join(', '));
    if (by.partial.length) parts.push('Partial: ' + by.partial.join(', '));
    if (by.research_needed.length) parts.push('Not mapped yet: ' + by.research_needed.join(', '));
    return parts.join(' · ') || '—';
  }

  function platformBadge(p, name) {
    if (p.available) return name;
    const label = (p.label || '').toLowerCase();
    if (p.status === 'not_tested' || label.includes('test')) return name + ': not yet tested';
    if (label.includes('desktop')) return name + ': desktop only';
    return name + ': no';
  }
  const yesNo = (v) => (v === true ? 'Yes' : v === false ? 'No' : 'Unknown');
  function padsText(p) {
    if (!p) return 'Unknown';
    if (p.label) return p.label;
    if (p.count !== null) return p.perDeck !== null ? p.count + ' (' + p.perDeck + ' per deck)' : String(p.count);
    return p.present === true ? 'Yes' : 'No';
  }

  // The card's facts as [label, text] rows, in the card's order.
  function cardFacts(c) {
    const fm = c.factoryMapping || {};
    const rows = [];
    rows.push(['Factory mapping', fm.available ? (fm.entries !== null && fm.entries !== undefined ? 'Available (' + plural(fm.entries, 'assignment', 'assignments') + ')' : 'Available') : 'None']);
    const levels = c.verification ? featureLevelsText(c.verification.featureLevels) : '';
    rows.push(['Hardware verification', verificationText(c), levels]);
    if (c.sourceQuality) rows.push(['Sources', sourceQualityText(c.sourceQuality)]);
    if (c.hardwareClass) rows.push(['Type', CLASS_LABELS[c.hardwareClass]]);
    if (c.coverage) rows.push(['Mapped', coverageText(c.coverage)]);
    rows.push(['Community mappings', c.community === null || c.community === undefined ? '—' : String(c.community)]);
    const platforms = c.platforms || {};
    rows.push(['Compatibility', PLATFORMS.map(([k, name]) => platformBadge(platforms[k] || {}, name)).join(' · ')]);
    const t = c.transport || {};
    rows.push(['Connection', t.midi && t.hid ? 'MIDI + HID' : t.hid ? 'HID' : t.midi ? 'MIDI' : 'Unknown']);
    rows.push(['Jog', (c.jog && c.jog.label) || JOG_LABELS.none]);
    rows.push(['Touch', c.touch === true ? 'Yes' : c.touchLabel || (c.touch === false ? 'No' : 'Unknown (not measured)')]);
    rows.push(['Motorized', yesNo(c.motorized)]);
    rows.push(['Pads', padsText(c.pads)]);
    rows.push(['LED feedback', c.leds ? c.leds.label || yesNo(c.leds.supported) : 'Unknown']);
    rows.push(['Built-in audio', c.builtInAudio ? c.builtInAudio.label || yesNo(c.builtInAudio.present) : 'Unknown']);
    rows.push(['Audio profile', audioProfileText(c.audioProfile)]);
    return rows;
  }

  function cardHtml(c) {
    const status = c.status || normalizeStatus(null);
    const facts = cardFacts(c).map(([label, text, below]) =>
      '<div class="vcd-fact"><dt>' + escapeHtml(label) + '</dt><dd>' + escapeHtml(text) +
      (below ? '<div class="vcd-fact-below">' + escapeHtml(below) + '</div>' : '') + '</dd></div>').join('');
    return '<article class="vcd-card" data-package-id="' + escapeHtml(c.packageId || '') + '">' +
      '<header><div class="vcd-manufacturer">' + escapeHtml(c.manufacturer || '') + '</div>' +
      '<h4 class="vcd-model">' + escapeHtml(c.model || c.displayName || '') + '</h4>' +
      '<div class="vcd-status" data-status="' + escapeHtml(status.key) + '"><span class="vcd-chip">' + escapeHtml(status.label) +
      '</span> <span class="vcd-detail">' + escapeHtml(status.detail) + '</span></div></header>' +
      '<dl class="vcd-facts">' + facts + '</dl></article>';
  }

  // --- Filters, groups and order ---

  function brandOf(c) {
    if (c.category !== 'hardware') return SOFTWARE_GROUP;
    const m = (c.manufacturer || '').trim();
    if (!m) return 'Other';
    return /pioneer|alphatheta/i.test(m) ? PIONEER_GROUP : m;
  }
  const hasAudio = (c) => (c.builtInAudio && c.builtInAudio.present === true) || c.audioProfile === 'complete' || c.audioProfile === 'partial';
  const text = (v) => (v || '').toLowerCase();

  // f: {search, manufacturer (a brand group), status, platform, motorized,
  // pads, audio, community, showSoftware}. Every "has" filter reads only what
  // the entry states: missing or unknown never matches.
  function filterList(controllers, f = {}) {
    const search = text(typeof f.search === 'string' ? f.search.trim() : '');
    const visible = (Array.isArray(controllers) ? controllers : []).filter((c) => c && (c.category === 'hardware' || f.showSoftware || search));
    const active = !!(search || f.manufacturer || f.status || f.platform || f.motorized || f.pads || f.audio || f.community);
    const shown = visible.filter((c) => {
      if (search && ![c.manufacturer, c.model, c.displayName].some((v) => text(v).includes(search))) return false;
      if (f.manufacturer && brandOf(c) !== f.manufacturer) return false;
      if (f.status && c.status.key !== f.status) return false;
      if (f.platform && !(c.platforms && c.platforms[f.platform] && c.platforms[f.platform].available === true)) return false;
      if (f.motorized && c.motorized !== true) return false;
      if (f.pads && !(c.pads && c.pads.present === true)) return false;
      if (f.audio && !hasAudio(c)) return false;
      if (f.community && !(c.community > 0)) return false;
      return true;
    });
    const groups = new Map();
    for (const c of shown) {
      const brand = brandOf(c);
      const key = brand.toLowerCase();
      if (!groups.has(key)) groups.set(key, { brand, controllers: [] });
      groups.get(key).controllers.push(c);
    }
    const cmp = (a, b) => (a || '').localeCompare(b || '', undefined, { sensitivity: 'base' });
    const list = Array.from(groups.values());
    for (const g of list) g.controllers.sort((a, b) => b.status.rank - a.status.rank || cmp(a.manufacturer, b.manufacturer) || cmp(a.model, b.model));
    list.sort((a, b) => (a.brand === SOFTWARE_GROUP) - (b.brand === SOFTWARE_GROUP) || cmp(a.brand, b.brand));
    return { groups: list, shown: shown.length, total: visible.length, filtered: active };
  }

  // --- Loading ---

  async function getJson(fetchFn, url) {
    const res = await fetchFn(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    if (!res || !res.ok) return { error: 'HTTP ' + (res ? res.status : 0) };
    return { body: await res.json() };
  }

  function featureLegend(list) {
    const out = [];
    for (const row of Array.isArray(list) ? list : []) {
      if (isObject(row) && Object.prototype.hasOwnProperty.call(FEATURE_LEVELS, row.key)) out.push({ key: row.key, label: cut(row.label, 80) || FEATURE_LEVELS[row.key] });
    }
    return out.length ? out : Object.keys(FEATURE_LEVELS).map((key) => ({ key, label: FEATURE_LEVELS[key] }));
  }
  const statusLegend = () => Object.values(STATUS).map((s) => ({ key: s.key, label: s.label, detail: s.detail }));

  async function load(opts = {}) {
    const fetchFn = opts.fetch || (typeof root.fetch === 'function' ? root.fetch.bind(root) : null);
    if (typeof fetchFn !== 'function') throw new Error(TEXT.NO_FETCH);
    const log = opts.console || root.console;
    let reason;
    try {
      const got = await getJson(fetchFn, opts.url || SYSTEM_URL);
      const list = got.body && Array.isArray(got.body.controllers) ? got.body.controllers.map(normalizeSystem).filter(Boolean) : [];
      if (got.error) reason = got.error;
      else if (!list.length) reason = 'empty directory';
      else {
        return { source: 'controller-system', controllers: list, legend: { status: statusLegend(), featureLevels: featureLegend(got.body.featureLevelLegend) },
          fallbackReason: null, note: cut(got.body.note, 400), communityCountsAvailable: got.body.communityCountsAvailable === true,
          verificationReportsAvailable: got.body.verificationReportsAvailable === true };
      }
    } catch (e) {
      reason = (e && e.message) || String(e);
    }
    if (log && typeof log.warn === 'function') log.warn('[controller-directory] using the legacy directory:', reason);
    let legacy;
    try {
      legacy = await getJson(fetchFn, opts.legacyUrl || LEGACY_URL);
    } catch (e) {
      throw new Error(TEXT.loadFailed((e && e.message) || String(e)));
    }
    if (legacy.error) throw new Error(TEXT.loadFailed(legacy.error));
    const list = legacy.body && Array.isArray(legacy.body.controllers) ? legacy.body.controllers.map(normalizeLegacy).filter(Boolean) : [];
    return { source: 'legacy', controllers: list, legend: { status: statusLegend(), featureLevels: featureLegend(null) }, fallbackReason: reason,
      note: cut(legacy.body && legacy.body.notes, 400), communityCountsAvailable: false, verificationReportsAvailable: false };
  }

  // --- The view ---

  function isElement(v) { return !!v && typeof v === 'object' && v.nodeType === 1 && typeof v.querySelector === 'function'; }

  // One view per container: a new render replaces the one before it.
  const views = typeof WeakMap === 'function' ? new WeakMap() : null;

  // The view's own look, added once per document: no page stylesheet names it.
  const STYLE = '.vcd-directory{font:14px/1.4 system-ui,sans-serif}.vcd-filters{display:flex;flex-wrap:wrap;gap:6px 12px;align-items:center;margin:8px 0}' +
    '.vcd-legend{list-style:none;padding:0;margin:8px 0}.vcd-legend li{margin:2px 0}' +
    '.vcd-chip{display:inline-block;padding:1px 8px;border-radius:10px;background:#444;color:#fff;font-weight:600;font-size:12px}' +
    '[data-status="factory_mapping_available"] .vcd-chip{background:#2f5f9e}[data-status="hardware_tested"] .vcd-chip{background:#2e7d4f}' +
    '[data-status="vantz_verified"] .vcd-chip{background:#8a6d1d}.vcd-group>.vcd-brand{margin:16px 0 6px}' +
    '.vcd-card{border:1px solid rgba(127,127,127,.35);border-radius:8px;padding:10px 12px;margin:0 0 10px}' +
    '.vcd-card h4{margin:0 0 4px}.vcd-manufacturer{opacity:.75;font-size:12px}.vcd-detail{opacity:.8}' +
    '.vcd-facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px;margin:8px 0 0}.vcd-fact{display:contents}' +
    '.vcd-facts dt{opacity:.75}.vcd-facts dd{margin:0}.vcd-fact-below{opacity:.8;font-size:12px}.vcd-banner{padding:6px 10px;border-radius:6px;background:rgba(200,150,0,.18)}';
  function addStyle(doc) {
    if (!doc || !doc.head || doc.getElementById('vcd-style')) return;
    const el = doc.createElement('style');
    el.id = 'vcd-style';
    el.textContent = STYLE;
    doc.head.appendChild(el);
  }

  function render(container, opts = {}) {
    if (!isElement(container)) throw new Error(TEXT.NO_CONTAINER);
    addStyle(container.ownerDocument);
    if (views && views.has(container)) views.get(container).destroy();
    const doc = container.ownerDocument;
    const state = { data: null, error: null, filters: { search: '', manufacturer: '', status: '', platform: '', motorized: false, pads: false, audio: false, community: false }, gen: 0, destroyed: false };
    container.classList.add('vcd-directory');
    container.innerHTML = '<h3 class="vcd-title"></h3><p class="vcd-summary"></p><div class="vcd-banner" hidden></div>' +
      '<div class="vcd-body"><p class="vcd-loading"></p></div><p class="vcd-closing"></p>';
    const q = (sel) => container.querySelector(sel);
    q('.vcd-title').textContent = opts.title || TEXT.TITLE;
    q('.vcd-closing').textContent = TEXT.CLOSING;
    q('.vcd-loading').textContent = TEXT.LOADING;

    function paintFilters() {
      const d = state.data;
      const brands = Array.from(new Set(d.controllers.filter((c) => c.category === 'hardware').map(brandOf)))
        .sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' }));
      const option = (v, label) => '<option value="' + escapeHtml(v) + '">' + escapeHtml(label) + '</option>';
      const box = (k, label) => '<label><input type="checkbox" data-filter="' + k + '"> ' + escapeHtml(label) + '</label>';
      const legend = ['factory_mapping_available', 'hardware_tested', 'vantz_verified'].map((k) =>
        '<li data-status="' + k + '"><span class="vcd-chip">' + escapeHtml(STATUS[k].label) + '</span> ' + escapeHtml(TEXT.LEGEND[k]) + '</li>').join('');
      q('.vcd-body').innerHTML =
        '<div class="vcd-filters">' +
        '<input type="search" data-filter="search" placeholder="Search controllers" aria-label="Search controllers">' +
        '<select data-filter="manufacturer" aria-label="Manufacturer">' + option('', 'All manufacturers') + brands.map((b) => option(b, b)).join('') + '</select>' +
        '<select data-filter="status" aria-label="Status">' + option('', 'Any status') +
        Object.values(STATUS).slice().reverse().map((s) => option(s.key, s.label)).join('') + '</select>' +
        '<select data-filter="platform" aria-label="Platform">' + option('', 'Any platform') + PLATFORMS.map(([k, n]) => option(k, n)).join('') + '</select>' +
        box('motorized', 'Motorized') + box('pads', 'Pads') + box('audio', 'Audio interface') + box('community', 'Community mappings available') +
        '</div><ul class="vcd-legend">' + legend + '</ul><p class="vcd-shown"></p><div class="vcd-list"></div>';
    }

    function paintList() {
      const d = state.data;
      const hardware = d.controllers.filter((c) => c.category === 'hardware');
      const makers = new Set(hardware.map((c) => brandOf(c).toLowerCase()));
      q('.vcd-summary').textContent = plural(hardware.length, 'controller', 'controllers') + ' from ' + plural(makers.size, 'manufacturer', 'manufacturers') +
        ' · status comes from Vantz Tolve\'s factory status for each controller';
      const result = filterList(d.controllers, { ...state.filters, showSoftware: opts.showSoftware === true || opts.showSoftware === '1' });
      q('.vcd-shown').textContent = result.filtered ? 'Showing ' + result.shown + ' of ' + result.total : '';
      q('.vcd-list').innerHTML = result.shown ? result.groups.map((g) =>
        '<section class="vcd-group"><h4 class="vcd-brand">' + escapeHtml(g.brand) + '</h4>' + g.controllers.map(cardHtml).join('') + '</section>').join('')
        : '<p class="vcd-empty">' + escapeHtml(TEXT.NO_MATCH) + '</p>';
    }

    // One delegated listener per event kind; the search box is never redrawn,
    // so typing keeps its caret.
    function onInput(ev) {
      const el = ev.target;
      const key = el && el.getAttribute && el.getAttribute('data-filter');
      if (!key || !state.data) return;
      state.filters[key] = el.type === 'checkbox' ? el.checked : el.value;
      paintList();
    }
    container.addEventListener('input', onInput);
    container.addEventListener('change', onInput);

    async function refresh() {
      const gen = ++state.gen;
      try {
        const data = await load({ fetch: opts.fetch, url: opts.url, legacyUrl: opts.legacyUrl });
        if (gen !== state.gen || state.destroyed) return state.data;
        state.data = data;
        state.error = null;
        const banner = q('.vcd-banner');
        banner.hidden = data.source !== 'legacy';
        banner.textContent = data.source === 'legacy' ? TEXT.FALLBACK : '';
        paintFilters();
        for (const [k, v] of Object.entries(state.filters)) {
          const el = container.querySelector('[data-filter="' + k + '"]');
          if (el) { if (el.type === 'checkbox') el.checked = !!v; else el.value = v; }
        }
        paintList();
      } catch (e) {
        if (gen !== state.gen || state.destroyed) return state.data;
        state.error = e.message;
        const p = doc.createElement('p');
        p.className = 'vcd-error';
        p.textContent = e.message;
        q('.vcd-body').replaceChildren(p);
      }
      return state.data;
    }

    const ready = refresh();
    const view = {
      refresh,
      ready,
      data: () => state.data,
      // The load error's text after a failed load, else null.
      error: () => state.error,
      destroy() {
        if (state.destroyed) return;
        state.destroyed = true;
        if (views && views.get(container) === view) views.delete(container);
        container.removeEventListener('input', onInput);
        container.removeEventListener('change', onInput);
        container.innerHTML = '';
        container.classList.remove('vcd-directory');
      },
    };
    if (views) views.set(container, view);
    return view;
  }

  // Every element that asks for the directory gets one, once.
  const mounted = typeof WeakSet === 'function' ? new WeakSet() : null;
  function autoMount(doc) {
    try {
      for (const el of Array.from(doc.querySelectorAll('[data-vantz-controller-directory]'))) {
        if (!mounted || mounted.has(el)) continue;
        mounted.add(el);
        try {
          render(el, { showSoftware: el.getAttribute('data-show-software') === '1', title: el.getAttribute('data-title') || undefined }).ready.catch(() => {});
        } catch (_) { /* one element's fault never stops the others */ }
      }
    } catch (_) { /* a page without the element list is not an error */ }
  }

  const api = {
    render, load, normalizeSystem, normalizeLegacy, normalizeStatus, filterList, cardHtml, cardFacts, brandOf,
    sourceQualityText, verificationText, featureLevelsText, audioProfileText, STATUS, TEXT, SYSTEM_URL, LEGACY_URL, autoMount,
  };
  root.VantzControllerDirectory = api;
  const doc = root.document;
  if (doc && typeof doc.querySelectorAll === 'function') {
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', () => autoMount(doc));
    else autoMount(doc);
  }
})(typeof window !== 'undefined' ? window : globalThis);
