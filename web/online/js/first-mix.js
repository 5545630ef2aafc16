// The guided first mix: a small step panel that can put two demo songs from
// the web service on decks 1 and 2 and ticks the steps of a first blend. Its
// progress lives on the account (saved 1.5 s after a change); the demo songs
// are library rows of their own source and are never stored.
(function (root) {
  'use strict';

  const DEMOS = [{ id: 'demo-groove', name: 'Demo Groove', deck: 'deck1' }, { id: 'demo-lift', name: 'Demo Lift', deck: 'deck2' }];
  const STEPS = [['load', 'Load the two demo songs'], ['play', 'Start deck 1'], ['sync', 'Press SYNC on deck 2'], ['start2', 'Start deck 2'],
    ['fade', 'Move the crossfader to deck 2'], ['done', 'Finish your first mix']];
  const DEMO_SOURCE = 'vantz-demo';
  const COLLAPSED_KEY = 'vantz.firstMix.collapsed';
  const SAVE_MS = 1500;
  const esc = VantzHtml.escape;

  let state = null;
  let saveTimer = null;
  let studioRef = null;

  async function load() {
    if (typeof root.fetch !== 'function') return null;
    try {
      const res = await root.fetch('/api/online/first-mix', { credentials: 'same-origin' });
      if (!res.ok) return null;
      const body = await res.json();
      const f = body && body.firstMix;
      state = f && typeof f === 'object' ? { done: !!f.done, tracks: Array.isArray(f.tracks) ? f.tracks : [], completedAt: f.completedAt || null, hidden: !!f.hidden } : null;
    } catch (_) { state = null; }
    return state;
  }

  function save() {
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => {
      if (!state || typeof root.fetch !== 'function') return;
      root.fetch('/api/online/first-mix', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(state) }).catch(() => null);
    }, SAVE_MS);
  }

  function panel() {
    const doc = root.document;
    let el = doc.querySelector('[data-el="first-mix"]');
    if (!el) {
      el = doc.createElement('aside');
      el.className = 'first-mix';
      el.setAttribute('data-el', 'first-mix');
      el.addEventListener('click', (e) => {
        const b = e.target.closest('[data-fm]');
        if (!b) return;
        const act = b.getAttribute('data-fm');
        if (act === 'load') loadDemoSongs(studioRef);
        else if (act === 'hide') hide(true);
        else if (act === 'collapse') { el.classList.toggle('is-collapsed'); try { root.localStorage.setItem(COLLAPSED_KEY, el.classList.contains('is-collapsed') ? '1' : '0'); } catch (_) { /* kept for the page */ } }
      });
      doc.body.appendChild(el);
    }
    return el;
  }

  function draw() {
    if (!state) return;
    const el = panel();
    const done = new Set(state.tracks);
    const rows = STEPS.map(([k, label]) => `<li class="${done.has(k) ? 'is-done' : ''}">${done.has(k) ? '✓' : '○'} ${esc(label)}</li>`).join('');
    el.innerHTML = '<header><b>Your first mix</b><button type="button" data-fm="collapse" aria-label="Collapse">▾</button><button type="button" data-fm="hide">Hide</button></header>'
      + `<ol>${rows}</ol><button type="button" data-fm="load">Load demo songs</button>`;
    let collapsed = false;
    try { collapsed = root.localStorage.getItem(COLLAPSED_KEY) === '1'; } catch (_) { collapsed = false; }
    el.classList.toggle('is-collapsed', collapsed || done.size >= 5);
  }

  function markStep(key) {
    if (!state || state.tracks.includes(key)) return;
    state.tracks.push(key);
    if (key === 'done') { state.done = true; state.completedAt = new Date().toISOString(); }
    draw();
    save();
  }

  const isDemoSong = (t) => !!(t && t.source === DEMO_SOURCE);

  // The blend's steps, each ticked once the ones before it are, as the DJ
  // plays the demo songs: deck 1 playing, SYNC on deck 2, deck 2 playing,
  // the crossfader over on deck 2's side, then deck 1 stopped.
  function onDemo(d, demo) { return !!(d && d.loaded && (d.trackId === DEMO_SOURCE + '-' + demo.id || d.title === demo.name)); }
  function follow(studio) {
    if (!state || state.done || !studio || !studio.engine) return;
    const e = studio.engine;
    const [d1, d2] = DEMOS.map((demo) => (typeof e.deck === 'function' ? e.deck(demo.deck) : null));
    if (!onDemo(d1, DEMOS[0]) || !onDemo(d2, DEMOS[1])) return;
    const xf = Number(e.crossfader);
    const onDeck2 = d2.crossfaderAssign === 'left' ? xf <= 0.1 : d2.crossfaderAssign === 'right' ? xf >= 0.9 : true;
    const reached = { load: true, play: !!d1.playing, sync: !!d2.sync, start2: !!d2.playing, fade: !!d2.playing && onDeck2, done: !!d2.playing && onDeck2 && !d1.playing };
    for (const [key] of STEPS) {
      if (state.tracks.includes(key)) continue;
      if (!reached[key]) break;
      markStep(key);
    }
  }
  let following = null;
  function followEngine(studio) {
    const e = studio && studio.engine;
    if (!e || typeof e.onChange !== 'function' || following === e) return;
    following = e;
    e.onChange(() => follow(studio));
  }

  // A demo song's file, from the web service's demo route; null for any
  // other song or when the service does not answer.
  async function demoFile(track) {
    const demo = DEMOS.find((d) => track && track.id === DEMO_SOURCE + '-' + d.id);
    if (!isDemoSong(track) || !demo || typeof root.fetch !== 'function') return null;
    try {
      const res = await root.fetch('/api/online/demo-audio/' + encodeURIComponent(demo.id), { credentials: 'same-origin' });
      return res.ok ? new root.File([await res.blob()], demo.name + '.wav', { type: 'audio/wav' }) : null;
    } catch (_) { return null; }
  }

  async function loadDemoSongs(studio) {
    if (!studio || typeof root.fetch !== 'function') return 0;
    let loaded = 0;
    for (const demo of DEMOS) {
      try {
        const track = { id: DEMO_SOURCE + '-' + demo.id, name: demo.name, fileName: demo.name + '.wav', source: DEMO_SOURCE, availability: 'ready' };
        track.file = await demoFile(track);
        if (!track.file) continue;
        if (!studio.libraryTracks.some((t) => t.id === track.id)) studio.libraryTracks.push(track);
        if (await studio.loadTrackToDeck(track, demo.deck)) loaded++;
      } catch (_) { /* the next demo */ }
    }
    if (loaded === DEMOS.length) markStep('load');
    return loaded;
  }

  function hide(byUser) {
    const el = root.document && root.document.querySelector('[data-el="first-mix"]');
    if (el) el.hidden = true;
    if (byUser && state) { state.hidden = true; save(); }
  }

  root.VantzFirstMix = {
    DEMOS, STEPS, DEMO_SOURCE,
    load,
    isDemoSong,
    demoFile,
    async wantsToShow() {
      if (!state) await Promise.race([load(), new Promise((r) => setTimeout(r, 3000))]);
      return !!(state && !state.done && !state.hidden);
    },
    show(studio) { studioRef = studio; if (!state) return; draw(); panel().hidden = false; followEngine(studio); },
    hide,
    markStep,
    loadDemoSongs,
    state: () => (state ? { ...state, tracks: state.tracks.slice() } : null),
  };
})(typeof window !== 'undefined' ? window : globalThis);
