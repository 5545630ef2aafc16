// Short notices the DJ confirms: before the first recording (unless told
// not to show it again), before connecting a cloud drive and before audio
// goes to the web service for stem separation. Each answers true on
// Continue and false on Cancel or a click outside.
(function (root) {
  'use strict';

  const REC_KEY = 'vantz.recMixNotice';
  const TEXTS = {
    record: { title: 'Before you record', body: 'Recordings stay on this computer. Record only music you have the rights to use, and get permission before you publish, broadcast or share a mix.', remember: true },
    cloud: { title: 'Connecting a cloud drive', body: 'You sign in on the drive\'s own page. Vantz Tolve reads the songs you choose and keeps copies only in this program\'s cache; your files in the drive are not changed.' },
    stems: { title: 'Separating stems online', body: 'The song\'s audio is sent to the stems service to be separated into vocals, drums, bass and other parts, and handled as the Privacy Policy says. Only songs you choose are sent.' },
  };
  const esc = VantzHtml.escape;

  let open = null;
  function ask(kind) {
    const t = TEXTS[kind];
    const doc = root.document;
    if (!t || !doc || !doc.body) return Promise.resolve(true);
    if (open) return open;
    open = new Promise((resolve) => {
      const layer = doc.createElement('div');
      layer.className = 'legal-notice';
      layer.setAttribute('data-el', 'legal-notice');
      layer.setAttribute('data-notice', kind);
      layer.setAttribute('role', 'dialog');
      layer.setAttribute('aria-modal', 'true');
      layer.innerHTML = `<div class="legal-notice-card"><h2>${esc(t.title)}</h2><p>${esc(t.body)}</p>`
        + (t.remember ? '<label><input type="checkbox" data-el="notice-remember"> Do not show this notice again</label>' : '')
        + '<div class="legal-notice-acts"><button type="button" data-answer="cancel">Cancel</button><button type="button" data-answer="continue">Continue</button></div></div>';
      const done = (yes) => {
        const box = layer.querySelector('[data-el="notice-remember"]');
        if (yes && box && box.checked) { try { root.localStorage.setItem(REC_KEY, '1'); } catch (_) { /* asked again next time */ } }
        layer.remove();
        open = null;
        resolve(yes);
      };
      layer.addEventListener('click', (e) => {
        const b = e.target.closest('[data-answer]');
        if (b) done(b.getAttribute('data-answer') === 'continue');
        else if (e.target === layer) done(false);
      });
      layer.addEventListener('keydown', (e) => { if (e.key === 'Escape') done(false); });
      doc.body.appendChild(layer);
      const go = layer.querySelector('[data-answer="continue"]');
      if (go) go.focus();
    });
    return open;
  }

  root.VantzLegalNotices = Object.freeze({
    REC_KEY,
    recordMixNotice() {
      let skip = false;
      try { skip = root.localStorage.getItem(REC_KEY) === '1'; } catch (_) { skip = false; }
      return skip ? Promise.resolve(true) : ask('record');
    },
    cloudConnectNotice() { return ask('cloud'); },
    stemsUploadNotice() { return ask('stems'); },
  });
})(typeof window !== 'undefined' ? window : globalThis);
