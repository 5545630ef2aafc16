// The skins the studio can wear: their records, the mapping of withdrawn
// ids, the families the screens and the mixer placement key on, the colour
// themes and the UI scale. A skin changes only the presentation; it never
// touches audio, the library or playback.
(function (root) {
  'use strict';

  const STORAGE_KEY = 'vantz.skin';
  const DEFAULT_ID = 'vantz-library-console';
  const SKIN_ROOT = '/online/skins/';
  const ASSET_VERSION = '1';

  // Every skin lays out two or four decks.
  const LAYOUTS = ['2-deck', '4-deck'];
  const CITY_DECK_ART = ['gold', 'blue', 'green', 'purple'];

  function city(id, shortName, menuDescription, description) {
    return { id, name: shortName, displayName: 'Vantz Tolve ' + shortName, shortName, status: 'approved', description, menuDescription, city: true };
  }

  const RECORDS = [
    { id: 'vantz-library-console', name: 'Library Console', displayName: 'Vantz Tolve Library Console', shortName: 'Library Console', status: 'default',
      description: 'The library-first console: two or four decks around a centre mixer column, with the music library docked below.',
      menuDescription: 'Library-focused professional console', reference: 'reference/console-reference.webp' },
    { id: 'vantz-classic', name: 'Classic', displayName: 'Vantz Tolve Classic', shortName: 'Vantz Tolve Classic', status: 'approved',
      description: 'The traditional turntable workspace in warm gold, with the mixer in the centre column and room for four decks.',
      menuDescription: 'Traditional turntable workspace' },
    { id: 'vantz-neon-nights', name: 'Neon Nights', displayName: 'Vantz Tolve Neon Nights', shortName: 'Neon Nights', status: 'beta',
      description: 'A high-energy neon performance view with performance pads, Beat Match Assist and an FX rack between the decks.',
      menuDescription: 'High-energy neon performance view', reference: 'reference.webp' },
    city('vantz-city-new-york', 'New York', 'NYC nights — Brooklyn Bridge artwork on every deck',
      'The library console dressed for New York nights, with bridge-and-river artwork on every deck.'),
    city('vantz-city-st-louis', 'St. Louis', 'Gateway City — Arch sunset artwork on every deck',
      'The library console in Gateway City colours, with arch-at-sunset artwork on every deck.'),
    city('vantz-city-detroit', 'Detroit', 'Motor City — RenCen riverfront artwork on every deck',
      'The library console in Motor City colours, with riverfront towers on every deck.'),
    city('vantz-city-dallas', 'Dallas', 'Big D — Reunion Tower artwork on every deck',
      'The library console under Big D skies, with a tower-and-skyline picture on every deck.'),
    city('vantz-city-los-angeles', 'Los Angeles', 'LA nights — palm & skyline artwork on every deck',
      'The library console for LA nights, with palms and skyline on every deck.'),
    city('vantz-city-atlanta', 'Atlanta', 'ATL — Midtown skyline artwork on every deck',
      'The library console in ATL colours, with the Midtown skyline on every deck.'),
  ];

  // Ids of skins that were withdrawn, each opening as a live one.
  const WITHDRAWN = Object.freeze({
    'vantz-st-louis-nights': 'vantz-classic',
    'vantz-city-chicago': 'vantz-library-console',
    'vantz-city-miami': 'vantz-library-console',
    'vantz-city-houston': 'vantz-library-console',
    'vantz-city-philadelphia': 'vantz-library-console',
    'vantz-city-washington-dc': 'vantz-library-console',
  });

  const THEMES = Object.freeze([
    { id: 'warmTolve', label: 'Warm Tolve' }, { id: 'dark', label: 'Dark' }, { id: 'highContrast', label: 'High Contrast' },
    { id: 'midnightBlue', label: 'Midnight Blue' }, { id: 'forestNight', label: 'Forest Night' }, { id: 'crimsonStage', label: 'Crimson Stage' },
    { id: 'arcticSlate', label: 'Arctic Slate' }, { id: 'amberForge', label: 'Amber Forge' }, { id: 'graphiteTeal', label: 'Graphite Teal' },
    { id: 'rosewood', label: 'Rosewood' },
  ].map(Object.freeze));
  const DEFAULT_THEME = 'warmTolve';
  const UI_SCALE = Object.freeze({ min: 0.85, max: 1.25, step: 0.05, fallback: 1 });

  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage full or off: keep going */ } },
  };

  function complete(r) {
    const base = SKIN_ROOT + r.id + '/';
    const preview = r.preview || (r.city ? base + 'thumbnail.webp' : base + 'preview.webp');
    const skin = {
      id: r.id, name: r.name || r.shortName, displayName: r.displayName || r.name, shortName: r.shortName || r.name,
      status: r.status || 'approved', description: r.description || '', menuDescription: r.menuDescription || '',
      layouts: LAYOUTS.slice(), cssHref: r.cssHref === undefined ? base + 'skin.css?v=' + ASSET_VERSION : r.cssHref,
      preview, reference: r.reference ? base + r.reference : null,
    };
    if (r.city) {
      skin.art = { library: base + 'library.webp', mixer: base + 'mixer.webp' };
      CITY_DECK_ART.forEach((colour, i) => { skin.art['deck' + (i + 1)] = base + 'deck-' + colour + '.webp'; });
    }
    return Object.freeze(skin);
  }

  const skins = RECORDS.map(complete);

  function list() { return skins.slice(); }
  function get(id) { return skins.find((s) => s.id === id) || null; }
  function mapWithdrawn(id) { return Object.prototype.hasOwnProperty.call(WITHDRAWN, id) ? WITHDRAWN[id] : id; }
  // The withdrawn mapping, then the skin, else the default, else the first.
  function resolve(id) { return get(mapWithdrawn(String(id || ''))) || get(DEFAULT_ID) || skins[0] || null; }

  // A host program (or a test) may add a skin of its own; a known id is kept.
  function register(record) {
    if (!record || typeof record.id !== 'string' || !record.id || get(record.id)) return get(record && record.id);
    const skin = complete({ cssHref: null, preview: null, ...record });
    skins.push(skin);
    return skin;
  }

  function queryParam(name) {
    try { return new URLSearchParams(root.location.search).get(name); } catch (_) { return null; }
  }

  // The address's "skin" first, then the stored one; an unknown id counts as
  // none, a withdrawn one is mapped and the mapped id written back.
  function readStored() {
    for (const raw of [queryParam('skin'), storage.get(STORAGE_KEY)]) {
      if (!raw) continue;
      const mapped = mapWithdrawn(raw);
      if (!get(mapped)) continue;
      if (mapped !== raw) writeStored(mapped);
      return mapped;
    }
    return DEFAULT_ID;
  }
  function writeStored(id) { const skin = resolve(id); if (skin) storage.set(STORAGE_KEY, skin.id); return skin ? skin.id : null; }

  // ---- families ---------------------------------------------------------------

  const isLibraryConsole = (id) => id === 'vantz-library-console' || String(id || '').startsWith('vantz-city-');
  const isLibraryConsoleLayout = (id) => isLibraryConsole(id) || id === 'vantz-classic';
  const isDockedMixer = (id) => isLibraryConsoleLayout(id) || id === 'vantz-neon-nights';
  // "console", "neon" or "other": which studio screen a skin gets.
  function screenFamily(id) {
    if (isLibraryConsoleLayout(id)) return 'console';
    if (id === 'vantz-neon-nights') return 'neon';
    return 'other';
  }
  function swatch(id) {
    if (id === 'vantz-neon-nights') return '#3ecfff';
    if (id === 'vantz-classic') return '#c4a35a';
    return '#d4af37';
  }
  // The menu's line under a skin's name.
  function blurb(skin) {
    if (!skin) return 'Console appearance';
    if (skin.menuDescription) return skin.menuDescription;
    const d = String(skin.description || '');
    if (!d) return 'Console appearance';
    return d.length > 78 ? d.slice(0, 75) + '…' : d;
  }
  function statusLabel(status) {
    const labels = { approved: 'Approved', beta: 'Beta', default: 'Default' };
    return labels[status] || (status ? String(status) : 'Available');
  }

  // ---- the document --------------------------------------------------------------

  const LINK_ID = 'vantz-skin-stylesheet';
  function ensureStylesheet(skin) {
    const doc = root.document;
    if (!doc || !doc.head) return null;
    let link = doc.getElementById(LINK_ID);
    if (!skin || !skin.cssHref) { if (link) link.remove(); return null; }
    if (!link) {
      link = doc.createElement('link');
      link.id = LINK_ID;
      link.rel = 'stylesheet';
      doc.head.appendChild(link);
    }
    if (link.getAttribute('href') !== skin.cssHref) link.setAttribute('href', skin.cssHref);
    return link;
  }
  const SKIN_CLASSES = { 'vantz-classic': 'skin-classic', 'vantz-library-console': 'skin-library-console', 'vantz-neon-nights': 'skin-neon-nights' };
  function applyDocument(id) {
    const skin = resolve(id);
    const doc = root.document;
    if (!skin || !doc) return skin;
    const html = doc.documentElement;
    html.setAttribute('data-skin', skin.id);
    html.classList.remove('skin-st-louis-nights');
    for (const [sid, cls] of Object.entries(SKIN_CLASSES)) html.classList.toggle(cls, sid === skin.id);
    ensureStylesheet(skin);
    return skin;
  }
  // The skin the document wears now (the mounted one), else the stored one.
  function current() {
    const doc = root.document;
    const on = doc && doc.documentElement && doc.documentElement.getAttribute('data-skin');
    return on && get(on) ? on : readStored();
  }

  function normaliseTheme(id) { return THEMES.some((t) => t.id === id) ? id : DEFAULT_THEME; }
  // A scale on the 0.05 steps between the bounds, as the CSS variable's text.
  function normaliseScale(v) {
    const n = Number(v);
    if (!Number.isFinite(n)) return String(UI_SCALE.fallback);
    const stepped = Math.round(Math.min(UI_SCALE.max, Math.max(UI_SCALE.min, n)) / UI_SCALE.step) * UI_SCALE.step;
    return String(Math.round(stepped * 100) / 100);
  }
  const scalePercent = (v) => Math.round(Number(normaliseScale(v)) * 100) + '%';

  root.VantzSkinRegistry = {
    STORAGE_KEY, DEFAULT_ID, WITHDRAWN, THEMES, DEFAULT_THEME, UI_SCALE,
    list, get, resolve, register, readStored, writeStored, ensureStylesheet, applyDocument, statusLabel, current,
    mapWithdrawn, isLibraryConsole, isLibraryConsoleLayout, isDockedMixer, screenFamily, swatch, blurb,
    normaliseTheme, normaliseScale, scalePercent,
  };
})(typeof window !== 'undefined' ? window : globalThis);
