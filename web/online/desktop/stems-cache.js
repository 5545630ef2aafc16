// Stems cache bridge: the web service's stems of a song are kept on this PC
// in the program's stems cache, so a song whose stems are saved here never
// goes to the service again, works offline and plays on the native decks
// from the saved files. It wraps the studio's stems client: answers from the
// cache, or passes the client's own request on unchanged and keeps what
// comes back. It never uploads anything by itself. It also draws the cache's
// line on the Audio Output card.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;

  const STEMS = ['vocals', 'drums', 'bass', 'other'];
  const SHA = /^[0-9a-f]{64}$/;
  const SUMMARY_MS = 5000;
  const OFFLINE_TEXT = 'This song\'s stems aren\'t saved on this PC yet: making them needs an internet connection';
  const { requestJson, wrapOnce, esc } = root.VantzDesktopBridge;

  const stats = { lookups: 0, hits: 0, misses: 0, saved: 0, saveErrors: 0, lastError: null };
  let summaryCache = null; // {at, value}
  let fetching = null;
  let wrapped = false;

  const q = (sha, stem) => '?sha=' + encodeURIComponent(sha) + (stem ? '&stem=' + encodeURIComponent(stem) : '');

  async function lookup(sha) {
    if (typeof sha !== 'string' || !SHA.test(sha)) return null;
    stats.lookups += 1;
    try {
      const r = await requestJson('/__desktop/stems/lookup' + q(sha), { cache: 'no-store' });
      return r && r.cached && r.entry ? r.entry : null;
    } catch (_) { return null; }
  }

  async function save(sha, stems, job) {
    const s = stems || {};
    const missing = STEMS.find((k) => !s[k] || !(s[k].byteLength > 0));
    if (missing) throw new Error('The service sent no ' + missing + ' stem.');
    for (const k of STEMS) {
      const res = await root.fetch('/__desktop/stems/part' + q(sha, k), { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: s[k] });
      if (!res.ok) {
        let body = {};
        try { body = await res.json(); } catch (_) { body = {}; }
        throw new Error((body && body.error) || 'HTTP ' + res.status);
      }
    }
    const r = await requestJson('/__desktop/stems/commit', { method: 'POST', body: { sha, job: job || {} } });
    stats.saved += 1;
    summaryCache = null;
    return r.entry;
  }

  async function readStems(sha) {
    try {
      const out = {};
      for (const k of STEMS) {
        const res = await root.fetch('/__desktop/stems/file' + q(sha, k), { cache: 'no-store' });
        if (!res.ok) throw new Error('HTTP ' + res.status);
        out[k] = await res.arrayBuffer();
      }
      return out;
    } catch (_) {
      throw new Error('The saved stems couldn\'t be read.');
    }
  }

  // What the studio is told of a song saved here: ready, nothing to send.
  function savedPrecheck(sha) {
    return { cached: true, savedOnThisPc: true, consentOnFile: false, cloudAvailable: true, cloudPreferred: true, fallbackLocal: false, tooLong: false, sha256: sha };
  }
  function savedJob(entry) {
    const j = (entry && entry.job) || {};
    const v = (k) => (j[k] === undefined ? null : j[k]);
    return { id: null, status: 'ready', provider: 'cloud', cached: true, savedOnThisPc: true, keyText: v('keyText'), tempoBpm: v('tempoBpm'),
      fileName: v('fileName'), durationSeconds: v('durationSeconds'), stems: { vocals: true, drums: true, bass: true, other: true } };
  }

  async function summary(force) {
    if (!force && summaryCache && Date.now() - summaryCache.at < SUMMARY_MS) return summaryCache.value;
    const value = await requestJson('/__desktop/stems', { cache: 'no-store' });
    summaryCache = { at: Date.now(), value };
    return value;
  }

  // ---- the client's wrappers ---------------------------------------------------------

  function wrapClient() {
    const client = root.VantzAiStems;
    if (!client) { setTimeout(wrapClient, 250); return; }
    wrapOnce(client, 'precheck', (own) => async function (opts) {
      const o = opts || {};
      const sha = o.sha256 || (o.file ? await client.sha256File(o.file) : '');
      const entry = await lookup(sha);
      if (entry) { stats.hits += 1; return savedPrecheck(sha); }
      return own.call(this, { ...o, sha256: sha });
    });
    wrapOnce(client, 'processFile', (own) => async function (opts) {
      const o = opts || {};
      if (!o.file) return own.call(this, o);
      const sha = await client.sha256File(o.file);
      const entry = await lookup(sha);
      if (entry) {
        stats.hits += 1;
        const job = savedJob(entry);
        if (typeof o.onProgress === 'function') { try { o.onProgress(job); } catch (_) { /* the caller's */ } }
        return { job, stems: await readStems(sha) };
      }
      stats.misses += 1;
      // A song the service holds is only claimed by its digest: consent
      // given earlier never uploads it if that claim fails.
      const next = o.precheck && o.precheck.cached ? { ...o, consent: false } : o;
      let r;
      try {
        r = await own.call(this, next);
      } catch (e) {
        if ((e && (e.code === 'desktop_offline' || e.status === 503)) && /offline/i.test(String((e && e.message) || ''))) {
          throw Object.assign(new Error(OFFLINE_TEXT), { code: e.code, status: e.status });
        }
        throw e;
      }
      try {
        await save(sha, r && r.stems, { fileName: (o.file && o.file.name) || null, durationSeconds: Number.isFinite(o.durationSec) ? o.durationSec : null, ...((r && r.job) || {}) });
      } catch (e) {
        stats.saveErrors += 1;
        stats.lastError = (e && e.message) || String(e);
      }
      return r;
    });
    wrapped = true;
  }

  // ---- the Audio Output card's line -----------------------------------------------------

  function size(bytes) {
    const b = Number(bytes) || 0;
    return b >= 1024 ** 3 ? (b / 1024 ** 3).toFixed(1) + ' GB' : Math.round(b / 1024 ** 2) + ' MB';
  }

  function lineHtml(s) {
    const songs = Number(s.songs) || 0;
    const caps = (Array.isArray(s.capChoicesMb) ? s.capChoicesMb : []).map((mb) =>
      `<option value="${esc(mb)}"${mb === s.capMb ? ' selected' : ''}>${esc(size(mb * 1024 * 1024))}</option>`).join('');
    return `<div class="vtd-audio-row vtd-stems-cache"><span class="vtd-audio-label">Stems saved on this PC</span>`
      + `<span title="${esc(s.folder || '')}">${songs} ${songs === 1 ? 'song' : 'songs'} · ${esc(size(s.bytes))}</span>`
      + ` up to <select data-vtd-stems-cap>${caps}</select>`
      + ` <button type="button" data-vtd-stems-clear${songs ? '' : ' disabled'}>Clear</button></div>`;
  }

  // Until the summary comes, an empty place the line takes once it does
  // (the card is not drawn again for it).
  function settingsHtml() {
    if (!summaryCache) {
      if (!fetching) fetching = summary(true).then(redraw, () => null).finally(() => { fetching = null; });
      return '<div class="vtd-stems-cache" hidden></div>';
    }
    return lineHtml(summaryCache.value || {});
  }

  function redraw() {
    if (!summaryCache || !root.document) return;
    const html = lineHtml(summaryCache.value || {});
    for (const el of root.document.querySelectorAll('.vtd-stems-cache')) el.outerHTML = html;
  }

  async function change(url, body) {
    try {
      const r = await requestJson(url, { method: 'POST', body });
      if (r && r.summary) { summaryCache = { at: Date.now(), value: r.summary }; redraw(); }
    } catch (_) { /* the old summary stays */ }
  }

  if (root.document) {
    root.document.addEventListener('change', (e) => {
      const el = e.target;
      if (el && el.matches && el.matches('[data-vtd-stems-cap]')) change('/__desktop/stems/cap', { mb: Number(el.value) });
    }, true);
    root.document.addEventListener('click', (e) => {
      const el = e.target && e.target.closest ? e.target.closest('[data-vtd-stems-clear]') : null;
      if (el) change('/__desktop/stems/clear', {});
    }, true);
  }

  root.VantzDesktopStems = {
    lookup, save, readStems, savedPrecheck, savedJob, summary, settingsHtml,
    stats: () => ({ ...stats, wrapped }),
  };
  wrapClient();
})(typeof window !== 'undefined' ? window : globalThis);
