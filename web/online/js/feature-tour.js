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

  function close() {
    const el = root.document && root.document.querySelector('[data-el="feature-tour"]');
    if (!el || el.hidden) return false;
    const video = el.querySelector('video');
    if (video) video.pause();
    el.hidden = true;
    markSeen();
    return true;
  }

  function open(_studio, chosen) {
    const doc = root.document;
    if (!doc || !doc.body) return null;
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
      + `<video controls preload="metadata" src="${VIDEOS[lang]}"></video></div>`;
    const video = el.querySelector('video');
    video.addEventListener('ended', close);
    el.hidden = false;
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
