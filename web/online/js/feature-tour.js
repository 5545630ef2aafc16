// The feature tour: a short video (English or Spanish) from "/videos/",
// opened once by itself for an account that has not seen it. Closing or
// finishing it marks it seen; Help opens it again.
(function (root) {
  'use strict';

  const VIDEOS = { en: '/videos/feature-tour-en.mp4', es: '/videos/feature-tour-es.mp4' };
  function language() {
    const lang = String((root.navigator && root.navigator.language) || 'en').toLowerCase();
    return lang.startsWith('es') ? 'es' : 'en';
  }

  let lang = null;
  function markSeen() {
    if (typeof root.fetch !== 'function') return;
    root.fetch('/api/me/feature-tour', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ seen: true, language: lang || language() }) }).catch(() => null);
  }

  // The video on show: its download (aborted when the tour closes or
  // changes language) and the blob address it plays from.
  let shown = null;
  function release() {
    if (!shown) return;
    shown.controller.abort();
    if (shown.url && root.URL && root.URL.revokeObjectURL) root.URL.revokeObjectURL(shown.url);
    shown = null;
  }

  function say(el, text) {
    const line = el.querySelector('[data-el="feature-tour-status"]');
    line.textContent = text;
    line.hidden = !text;
  }
  // A video that cannot play says why in place of a black box.
  function cannotShow(el, text) {
    el.querySelector('video').hidden = true;
    say(el, text);
  }
  const MEDIA_ERRORS = {
    2: 'its download broke off.',
    3: 'it could not be decoded.',
    4: 'this computer cannot play its format.',
  };

  // The video is fetched and played from a blob: the desktop window's media
  // player (GStreamer) has no source for the program's own scheme and plays
  // nothing it is given there, a blob it plays.
  async function load(el, src) {
    const mine = { controller: new AbortController(), url: null };
    shown = mine;
    try {
      const res = await root.fetch(src, { credentials: 'same-origin', signal: mine.controller.signal });
      if (!res.ok) {
        let why = `the web service answered ${res.status}.`;
        try {
          const body = await res.json();
          if (body && typeof body.error === 'string' && body.error) why = body.error;
        } catch (_) { /* not JSON: the status says it */ }
        if (shown === mine) cannotShow(el, 'The tour video could not be loaded: ' + why);
        return;
      }
      const blob = await res.blob();
      if (shown !== mine) return;
      mine.url = root.URL.createObjectURL(blob);
      el.querySelector('video').src = mine.url;
    } catch (e) {
      if (shown === mine && !(e && e.name === 'AbortError')) cannotShow(el, 'The tour video could not be loaded.');
    }
  }

  function close() {
    const el = root.document && root.document.querySelector('[data-el="feature-tour"]');
    if (!el || el.hidden) return false;
    const video = el.querySelector('video');
    if (video) video.pause();
    release();
    el.hidden = true;
    markSeen();
    return true;
  }

  function open(_studio, chosen) {
    const doc = root.document;
    if (!doc || !doc.body || typeof root.fetch !== 'function') return null;
    lang = chosen === 'es' || chosen === 'en' ? chosen : language();
    let el = doc.querySelector('[data-el="feature-tour"]');
    if (!el) {
      el = doc.createElement('div');
      el.className = 'feature-tour';
      el.setAttribute('data-el', 'feature-tour');
      el.setAttribute('role', 'dialog');
      el.setAttribute('aria-label', 'Feature tour');
      el.addEventListener('click', (e) => {
        const b = e.target.closest('[data-tour]');
        if (e.target === el || (b && b.getAttribute('data-tour') === 'close')) close();
        else if (b) open(null, b.getAttribute('data-tour'));
      });
      el.addEventListener('keydown', (e) => { if (e.key === 'Escape') close(); });
      doc.body.appendChild(el);
    }
    el.innerHTML = '<div class="feature-tour-card"><header><b>Take the tour</b><button type="button" data-tour="en">English</button><button type="button" data-tour="es">Español</button>'
      + '<button type="button" data-tour="close" aria-label="Close">✕</button></header>'
      + '<p class="feature-tour-status" data-el="feature-tour-status" role="status">Loading the tour video…</p>'
      + '<video controls preload="auto"></video></div>';
    const video = el.querySelector('video');
    video.addEventListener('ended', close);
    // A video replaced by another language's says nothing more.
    const current = () => el.querySelector('video') === video;
    video.addEventListener('loadeddata', () => { if (current()) say(el, ''); });
    video.addEventListener('error', () => {
      const code = video.error && video.error.code;
      if (current() && MEDIA_ERRORS[code]) cannotShow(el, 'The tour video cannot play here: ' + MEDIA_ERRORS[code]);
    });
    release();
    el.hidden = false;
    load(el, VIDEOS[lang]);
    return el;
  }

  // Opened by itself once, when the account's profile says the tour is unseen.
  async function maybeAutoOpen() {
    if (typeof root.fetch !== 'function') return false;
    try {
      const res = await root.fetch('/api/me/profile', { credentials: 'same-origin' });
      if (!res.ok) return false;
      const body = await res.json();
      const profile = (body && (body.profile || body.user)) || body || {};
      if (profile.featureTourSeen !== false) return false;
      open(null);
      return true;
    } catch (_) { return false; }
  }

  root.VantzFeatureTour = Object.freeze({ VIDEOS, open, close, maybeAutoOpen });
})(typeof window !== 'undefined' ? window : globalThis);
