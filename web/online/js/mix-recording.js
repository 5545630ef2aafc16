// Record Mix: the studio records its master mix to a WAV or MP3 file on the
// DJ's computer. The engine hands over the master in blocks; they are
// encoded and kept in memory, and one file is built when recording stops.
// Nothing is uploaded; only the length and format of a saved recording are
// reported. The desktop's recorder bridge takes over the actions while the
// native engine plays; the panel, states and texts stay these. Installed
// onto the studio controller's prototype.
(function (root) {
  'use strict';

  const STATE_LABELS = { idle: 'REC', armed: 'ARMED', recording: 'RECORDING', paused: 'PAUSED', finalizing: 'FINALIZING',
    ready: 'READY TO SAVE', saved: 'SAVED', error: 'ERROR' };
  const KBPS = [128, 192, 256, 320];
  const RUNNING = ['recording', 'paused', 'finalizing'];
  const RISKY_EXT = /\.(exe|bat|cmd|com|scr|msi|ps1|vbs|js|mjs|jar|sh|app|dll|apk)$/i;
  const DEFAULT_NAME = 'Vantz Tolve Mix';
  const RECOVERY_ID = 'current';
  const PANEL_POS_KEY = 'vantz.recPanelPos';

  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage off: keep going */ } },
  };
  const esc = VantzHtml.escape;
  const setText = (el, text) => { if (el && el.textContent !== text) el.textContent = text; };
  const show = (el, on) => { if (el && el.hidden === !!on) el.hidden = !on; };
  const mp3Ready = () => !!(root.VantzMp3 && root.VantzMp3.available());
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  function newRecord() {
    const kbps = Number(storage.get('vantz.recKbps'));
    return { state: 'idle', format: storage.get('vantz.recFormat') === 'wav' ? 'wav' : 'mp3', mp3Kbps: KBPS.includes(kbps) ? kbps : 256,
      sampleRate: 44100, encoder: null, parts: [], pcmFrames: 0, curPeak: 0, clipUntil: 0, blob: null, url: null, ext: 'mp3',
      name: '', storageText: '', panelOpen: false };
  }

  // ---- pure rules --------------------------------------------------------------

  function sanitizeName(raw) {
    let s = String(raw == null ? '' : raw).trim();
    s = s.replace(/[/\\:*?"<>|\u0000-\u001f\u007f]/g, '-');
    s = s.replace(/^\.+|\.+$/g, '');
    s = s.replace(RISKY_EXT, '');
    s = s.replace(/\s+/g, ' ').trim();
    return (s || DEFAULT_NAME).slice(0, 120);
  }
  function defaultName(date) {
    const d = date || new Date();
    const two = (n) => String(n).padStart(2, '0');
    return DEFAULT_NAME + ' - ' + d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + '-' + two(d.getMinutes());
  }
  function fmtTime(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }
  function wavHeader(frames, rate) {
    const data = frames * 4;
    const b = new DataView(new ArrayBuffer(44));
    const text = (at, t) => { for (let i = 0; i < t.length; i++) b.setUint8(at + i, t.charCodeAt(i)); };
    text(0, 'RIFF'); b.setUint32(4, 36 + data, true); text(8, 'WAVE'); text(12, 'fmt ');
    b.setUint32(16, 16, true); b.setUint16(20, 1, true); b.setUint16(22, 2, true); b.setUint32(24, rate, true);
    b.setUint32(28, rate * 4, true); b.setUint16(32, 4, true); b.setUint16(34, 16, true); text(36, 'data'); b.setUint32(40, data, true);
    return new Uint8Array(b.buffer);
  }
  // One block as interleaved 16-bit stereo.
  function pcm16(left, right) {
    const out = new Int16Array(left.length * 2);
    for (let i = 0; i < left.length; i++) {
      const l = Math.max(-1, Math.min(1, left[i]));
      const r = Math.max(-1, Math.min(1, right[i]));
      out[2 * i] = l < 0 ? l * 32768 : l * 32767;
      out[2 * i + 1] = r < 0 ? r * 32768 : r * 32767;
    }
    return out;
  }
  function freeText(bytes) {
    if (!(typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0)) return 'Not reported';
    const gb = bytes / 1e9;
    return '≈ ' + (gb < 10 ? gb.toFixed(1) : String(Math.round(gb))) + ' GB free';
  }
  function peakOf(left, right) {
    let p = 0;
    for (let i = 0; i < left.length; i++) { const a = Math.abs(left[i]); if (a > p) p = a; }
    for (let i = 0; i < right.length; i++) { const a = Math.abs(right[i]); if (a > p) p = a; }
    return p;
  }

  // ---- methods on the studio ----------------------------------------------------------

  const methods = {
    recSanitizeName: (raw) => sanitizeName(raw),
    recDefaultName: () => defaultName(),
    recFmtTime: (seconds) => fmtTime(seconds),

    recSetState(state) { this.rec.state = STATE_LABELS[state] ? state : 'idle'; this.recUpdateUi(); },

    recElapsedMs() { const r = this.rec; return r.sampleRate > 0 ? r.pcmFrames / r.sampleRate * 1000 : 0; },

    _recNameField() { return this.root ? this.root.querySelector('[data-el="rec-name"]') : null; },

    recOpenPanel() {
      const r = this.rec;
      r.panelOpen = true;
      if (r.state === 'idle') r.state = 'armed';
      const field = this._recNameField();
      if (field && !field.value.trim()) field.value = r.name || this.recDefaultName();
      if (r.format === 'mp3' && !mp3Ready()) r.format = 'wav';
      r.storageText = r.storageText || 'Not reported';
      const est = root.navigator && root.navigator.storage && root.navigator.storage.estimate;
      if (typeof est === 'function') {
        Promise.resolve().then(() => root.navigator.storage.estimate()).then((e) => {
          r.storageText = freeText(e && Number.isFinite(e.quota) ? e.quota - (e.usage || 0) : null);
          this.recUpdateUi();
        }).catch(() => null);
      }
      this._recSyncFormatUi();
      this.recUpdateUi();
      root.VantzMixRecording.restorePanelPos(this.root && this.root.querySelector('[data-el="rec-panel"]'));
      this.statusMsg = 'Record Mix';
    },

    recClosePanel() {
      const r = this.rec;
      r.panelOpen = false;
      if (['armed', 'saved', 'error'].includes(r.state)) r.state = 'idle';
      this.recUpdateUi();
      this.statusMsg = 'Record Mix closed';
    },

    // The notice about the rights to recorded music, once it exists, must be
    // accepted before a recording starts.
    async _recNoticeAccepted() {
      const notices = root.VantzLegalNotices;
      if (!notices || typeof notices.recordMixNotice !== 'function') return true;
      try { return !!(await notices.recordMixNotice(this)); } catch (_) { return false; }
    },
    async _recReadyEngine() {
      const engine = this.engine;
      try {
        if (!engine.ready && typeof engine.init === 'function') await engine.init(this.visible.length);
        if (typeof engine.resume === 'function') await engine.resume();
      } catch (_) { /* whoever records says whether it runs */ }
    },
    // The name typed in the panel, else the last one, else the default; made safe.
    _recChosenName() {
      const field = this._recNameField();
      return this.recSanitizeName(field && field.value.trim() ? field.value : (this.rec.name || this.recDefaultName()));
    },

    async recStart() {
      const r = this.rec;
      if (r.state === 'recording' || r.state === 'finalizing') return false;
      if (!(await this._recNoticeAccepted())) return false;
      await this._recReadyEngine();
      const engine = this.engine;
      let rate = 0;
      try { rate = engine.startMixCapture((l, rr) => this._recBlock(l, rr)) || 0; } catch (_) { rate = 0; }
      if (!rate) {
        try { engine.stopMixCapture(); } catch (_) { /* nothing running */ }
        this._say('Could not start recording');
        this.recSetState('error');
        return false;
      }
      this._recRelease();
      r.parts = [];
      r.pcmFrames = 0;
      r.curPeak = 0;
      r.clipUntil = 0;
      r.sampleRate = rate;
      r.encoder = null;
      let note = '';
      if (r.format === 'mp3' && mp3Ready()) {
        try { r.encoder = root.VantzMp3.createStereoEncoder(rate, r.mp3Kbps); } catch (_) { r.encoder = null; }
      }
      if (r.format === 'mp3' && !r.encoder) note = 'MP3 encoder unavailable — recording as WAV';
      r.ext = r.encoder ? 'mp3' : 'wav';
      r.name = this._recChosenName();
      this.recSetState('recording');
      this._say(note || 'Recording master mix (' + r.ext.toUpperCase() + ') — stays on your computer');
      return true;
    },

    // A block of the master while recording (the capture's callback).
    _recBlock(left, right) {
      const r = this.rec;
      if (r.state !== 'recording') return;
      const peak = peakOf(left, right);
      r.curPeak = peak;
      if (peak >= 0.985) r.clipUntil = now() + 1200;
      try {
        r.parts.push(r.encoder ? r.encoder.encode(left, right) : pcm16(left, right));
        r.pcmFrames += left.length;
      } catch (_) {
        try { this.engine.stopMixCapture(); } catch (_e) { /* already off */ }
        const built = this._recBuild();
        this._say(built ? 'Recording stopped on an error — you can still save what was captured' : 'Recording error while encoding');
        this.recSetState('error');
      }
    },

    recPause() {
      if (this.rec.state !== 'recording') return false;
      this.recSetState('paused');
      this._say('Recording paused');
      return true;
    },
    recResume() {
      if (this.rec.state !== 'paused') return false;
      this.recSetState('recording');
      this._say('Recording resumed');
      return true;
    },

    recStop() {
      const r = this.rec;
      if (r.state !== 'recording' && r.state !== 'paused') return Promise.resolve(false);
      this.recSetState('finalizing');
      try { this.engine.stopMixCapture(); } catch (_) { /* already off */ }
      return new Promise((resolve) => setTimeout(() => {
        if (this._recBuild()) {
          this._say('Recording ready — choose where to save');
          this.recSetState('ready');
          resolve(true);
        } else {
          this._say(r.blob ? 'Finalizing hit an error — you can still save the captured mix' : 'Could not finalize recording');
          this.recSetState('error');
          resolve(false);
        }
      }, 20));
    },

    // The file from the parts: MP3 parts and the encoder's flush, or the
    // header and the PCM blocks. False when it could not be built.
    _recBuild() {
      const r = this.rec;
      try {
        if (r.encoder) {
          const tail = r.encoder.flush();
          r.encoder = null;
          if (tail && tail.length) r.parts.push(tail);
          r.blob = new root.Blob(r.parts, { type: 'audio/mpeg' });
        } else if (r.ext === 'mp3') {
          r.blob = new root.Blob(r.parts, { type: 'audio/mpeg' });
        } else {
          r.blob = new root.Blob([wavHeader(r.pcmFrames, r.sampleRate)].concat(r.parts), { type: 'audio/wav' });
        }
        return true;
      } catch (_) {
        return false;
      }
    },

    _recRelease() {
      const r = this.rec;
      if (r.url && root.URL && typeof root.URL.revokeObjectURL === 'function') { try { root.URL.revokeObjectURL(r.url); } catch (_) { /* gone */ } }
      r.url = null;
      r.blob = null;
    },

    recCancel() {
      const r = this.rec;
      try { this.engine.stopMixCapture(); } catch (_) { /* already off */ }
      this._recRelease();
      r.parts = [];
      r.encoder = null;
      r.pcmFrames = 0;
      r.curPeak = 0;
      this._deleteStaleRecording();
      this._say('Recording cancelled');
      this.recSetState('armed');
      return true;
    },

    async recSave() {
      const r = this.rec;
      if (!r.blob) {
        if (!r.parts.length) { this._say('No recording data to save yet'); return false; }
        this._recBuild();
      }
      const file = r.name ? r.name + '.' + r.ext : this.recSanitizeName('') + '.' + r.ext;
      const type = r.ext === 'mp3' ? 'audio/mpeg' : 'audio/wav';
      if (typeof root.showSaveFilePicker === 'function') {
        try {
          const handle = await root.showSaveFilePicker({ suggestedName: file, types: [{ description: r.ext.toUpperCase() + ' audio', accept: { [type]: ['.' + r.ext] } }] });
          const out = await handle.createWritable();
          await out.write(r.blob);
          await out.close();
          return this._recSaved(file);
        } catch (e) {
          if (e && e.name === 'AbortError') { this._say('Save cancelled'); return false; }
        }
      }
      try {
        if (!r.url) r.url = root.URL.createObjectURL(r.blob);
        const a = root.document.createElement('a');
        a.href = r.url;
        a.download = file;
        a.style.display = 'none';
        root.document.body.appendChild(a);
        a.click();
        a.remove();
      } catch (_) {
        this._say('Could not save the recording');
        return false;
      }
      return this._recSaved(file);
    },

    _recSaved(file) {
      this._say('Saved ' + file + ' to your computer');
      this.recSetState('saved');
      this._recPingUsage();
      this._deleteStaleRecording();
      return true;
    },

    // Says a recording was saved: its length and format, never audio.
    _recPingUsage() {
      const r = this.rec;
      const body = { durationSec: Math.round(this.recElapsedMs() / 1000), format: r.ext, at: new Date().toISOString() };
      try {
        Promise.resolve(root.fetch('/api/me/recording-usage', { method: 'POST', credentials: 'same-origin', keepalive: true,
          headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })).catch(() => null);
      } catch (_) { /* a usage report is never worth a failure */ }
    },

    // Recordings are not carried across page loads.
    _deleteStaleRecording() {
      const db = root.VantzLocalDb;
      if (db && typeof db.del === 'function') { try { Promise.resolve(db.del('recordingMetadata', RECOVERY_ID)).catch(() => null); } catch (_) { /* storage off */ } }
    },

    setRecFormat(format) {
      const r = this.rec;
      if (RUNNING.includes(r.state)) { this._recSyncFormatUi(); return false; }
      if (format === 'mp3' && !mp3Ready()) {
        r.format = 'wav';
        this._say('MP3 encoder unavailable — using WAV');
      } else {
        r.format = format === 'wav' ? 'wav' : 'mp3';
        this._say('Recording format ' + r.format.toUpperCase());
      }
      storage.set('vantz.recFormat', r.format);
      this._recSyncFormatUi();
      return true;
    },

    setRecKbps(kbps) {
      const r = this.rec;
      const n = Number(kbps);
      if (RUNNING.includes(r.state) || !KBPS.includes(n)) { this._recSyncFormatUi(); return false; }
      r.mp3Kbps = n;
      storage.set('vantz.recKbps', String(n));
      this._say('MP3 ' + n + ' kbps');
      this._recSyncFormatUi();
      return true;
    },

    _recSyncFormatUi() {
      const q = (sel) => (this.root ? this.root.querySelector(sel) : null);
      const r = this.rec;
      const locked = RUNNING.includes(r.state);
      const doc = root.document;
      const fmt = q('[data-el="rec-format-select"]');
      if (fmt) {
        if (fmt !== doc.activeElement && fmt.value !== r.format && [...fmt.options].some((o) => o.value === r.format)) fmt.value = r.format;
        if (fmt.disabled !== locked) fmt.disabled = locked;
      }
      const kb = q('[data-el="rec-bitrate"]');
      if (kb) {
        if (kb !== doc.activeElement && kb.value !== String(r.mp3Kbps)) kb.value = String(r.mp3Kbps);
        if (kb.disabled !== locked) kb.disabled = locked;
      }
      show(q('[data-el="rec-bitrate-row"]'), r.format === 'mp3');
    },

    _recMarkup() {
      const r = this.rec;
      const kbps = KBPS.map((k) => `<option value="${k}"${k === r.mp3Kbps ? ' selected' : ''}>${k} kbps</option>`).join('');
      return `<button type="button" class="studio-rec" data-act="rec-open" data-el="rec-view">${esc(STATE_LABELS[r.state] || 'REC')}</button>
<div class="rec-panel" data-el="rec-panel" data-state="${esc(r.state)}"${r.panelOpen ? '' : ' hidden'} role="dialog" aria-label="Record Mix">
  <header class="rec-head" data-el="rec-head"><b>Record Mix</b> <span class="rec-chip" data-el="rec-chip"></span>
    <button type="button" data-act="rec-close" aria-label="Close">×</button></header>
  <label class="rec-row">Name <input type="text" data-el="rec-name" data-act="rec-name" maxlength="120" value="${esc(r.name)}"></label>
  <label class="rec-row">Format <select data-el="rec-format-select" data-act="rec-format-select">
    <option value="mp3"${r.format === 'mp3' ? ' selected' : ''}>MP3</option><option value="wav"${r.format === 'wav' ? ' selected' : ''}>WAV · 16-bit</option></select></label>
  <label class="rec-row" data-el="rec-bitrate-row">Bit rate <select data-el="rec-bitrate" data-act="rec-bitrate">${kbps}</select></label>
  <div class="rec-levelwrap" data-el="rec-levelwrap"><div class="rec-level" data-el="rec-level"></div><span class="rec-clip" data-el="rec-clip">CLIP</span></div>
  <div class="rec-meta"><span data-el="rec-time"></span> <span data-el="rec-size"></span> <span data-el="rec-quality"></span> <span data-el="rec-storage"></span></div>
  <div class="rec-actions">
    <button type="button" data-act="rec-start">Start Recording</button><button type="button" data-act="rec-pause">Pause</button>
    <button type="button" data-act="rec-resume">Resume</button><button type="button" data-act="rec-stop">Stop</button>
    <button type="button" data-act="rec-save">Save</button><button type="button" data-act="rec-cancel">Cancel</button>
  </div>
  <p class="rec-note">Your mix is recorded on this computer and saved where you choose; it is never uploaded.</p>
</div>`;
    },

    // Every render: writes only what changed, and nothing inside a closed panel.
    recUpdateUi() {
      const el = this.root && this.root.querySelector('[data-el="rec-panel"]');
      const r = this.rec;
      const q = (sel) => (this.root ? this.root.querySelector(sel) : null);
      setText(q('[data-el="rec-view"]'), r.state === 'idle' ? 'REC' : STATE_LABELS[r.state]);
      if (!el) return;
      show(el, r.panelOpen);
      // A closed panel is brought up to date when it opens; only the level's
      // fall goes on meanwhile.
      if (!r.panelOpen) { if (r.state === 'recording') r.curPeak *= 0.9; return; }
      if (el.getAttribute('data-state') !== r.state) el.setAttribute('data-state', r.state);
      setText(q('[data-el="rec-chip"]'), STATE_LABELS[r.state]);
      const running = RUNNING.includes(r.state);
      const seconds = r.sampleRate > 0 ? r.pcmFrames / r.sampleRate : 0;
      const time = q('[data-el="rec-time"]');
      setText(time, fmtTime(seconds));
      show(time, running);
      let bytes;
      if (r.blob) bytes = r.blob.size;
      else if (r.ext === 'wav' || (!r.encoder && r.format === 'wav')) bytes = 44 + r.pcmFrames * 4;
      else bytes = r.mp3Kbps * 1000 / 8 * seconds;
      setText(q('[data-el="rec-size"]'), (bytes / (1024 * 1024)).toFixed(1) + ' MB');
      const wav = running || r.blob ? r.ext === 'wav' : r.format === 'wav';
      // A recorder elsewhere (the desktop's) may name its own quality.
      setText(q('[data-el="rec-quality"]'), r.qualityText || (wav ? '16-bit PCM · lossless' : r.mp3Kbps + ' kbps'));
      setText(q('[data-el="rec-storage"]'), r.storageText || 'Not reported');
      const level = q('[data-el="rec-level"]');
      const pct = r.state === 'recording' ? Math.round(Math.min(1, r.curPeak) * 100) + '%' : '0%';
      if (level && level.style.width !== pct) level.style.width = pct;
      if (r.state === 'recording') r.curPeak *= 0.9;
      const clip = q('[data-el="rec-clip"]');
      const lit = now() < r.clipUntil;
      if (clip && clip.classList.contains('is-lit') !== lit) clip.classList.toggle('is-lit', lit);
      const captured = r.parts.length > 0 || !!r.blob;
      const btn = (act, on, label) => {
        const b = q(`[data-act="${act}"]`);
        show(b, on);
        if (b && label) setText(b, label);
      };
      btn('rec-start', ['idle', 'armed', 'saved', 'error'].includes(r.state), r.state === 'saved' || r.state === 'error' ? 'Record Again' : 'Start Recording');
      btn('rec-pause', r.state === 'recording');
      btn('rec-resume', r.state === 'paused');
      btn('rec-stop', r.state === 'recording' || r.state === 'paused');
      btn('rec-save', r.state === 'ready' || (r.state === 'error' && captured));
      btn('rec-cancel', ['recording', 'paused', 'ready'].includes(r.state) || (r.state === 'error' && captured));
      this._recSyncFormatUi();
    },

    _onRecAction(act) {
      switch (act) {
        case 'rec-open': if (this.rec.panelOpen) this.recClosePanel(); else this.recOpenPanel(); return true;
        case 'rec-close': this.recClosePanel(); return true;
        case 'rec-start': this.recStart(); return true;
        case 'rec-pause': this.recPause(); return true;
        case 'rec-resume': this.recResume(); return true;
        case 'rec-stop': this.recStop(); return true;
        case 'rec-cancel': this.recCancel(); return true;
        case 'rec-save': this.recSave(); return true;
        default: return false;
      }
    },

    _onRecControl(act, value) {
      if (act === 'rec-format-select') return this.setRecFormat(String(value)) || true;
      if (act === 'rec-bitrate') return this.setRecKbps(value) || true;
      if (act === 'rec-name') { this.rec.name = String(value || '').slice(0, 120); return true; }
      return false;
    },
  };

  // The panel is dragged by its header and kept fully on screen.
  function placePanel(el, left, top) {
    const w = el.offsetWidth || 0;
    const h = el.offsetHeight || 0;
    const x = Math.max(0, Math.min((root.innerWidth || 0) - w, left));
    const y = Math.max(0, Math.min((root.innerHeight || 0) - h, top));
    el.style.left = x + 'px';
    el.style.top = y + 'px';
    el.style.right = 'auto';
    el.style.bottom = 'auto';
    return { left: x, top: y };
  }
  function bindPanelDrag() {
    const doc = root.document;
    if (!doc || typeof doc.addEventListener !== 'function' || bindPanelDrag.done) return;
    bindPanelDrag.done = true;
    doc.addEventListener('pointerdown', (e) => {
      const head = e.target && e.target.closest ? e.target.closest('[data-el="rec-head"]') : null;
      if (!head || (e.target.closest && e.target.closest('button'))) return;
      const panel = head.closest('[data-el="rec-panel"]');
      const box = panel.getBoundingClientRect();
      const dx = e.clientX - box.left;
      const dy = e.clientY - box.top;
      const move = (m) => placePanel(panel, m.clientX - dx, m.clientY - dy);
      const up = () => {
        doc.removeEventListener('pointermove', move);
        doc.removeEventListener('pointerup', up);
        const b = panel.getBoundingClientRect();
        storage.set(PANEL_POS_KEY, JSON.stringify({ left: Math.round(b.left), top: Math.round(b.top) }));
      };
      doc.addEventListener('pointermove', move);
      doc.addEventListener('pointerup', up);
    });
  }

  function install(StudioController) {
    for (const [name, fn] of Object.entries(methods)) StudioController.prototype[name] = fn;
    bindPanelDrag();
  }

  root.VantzMixRecording = Object.freeze({ install, methods, newRecord, sanitizeName, defaultName, fmtTime, wavHeader, pcm16, freeText,
    STATE_LABELS, restorePanelPos(el) {
      let pos = null;
      try { pos = JSON.parse(storage.get(PANEL_POS_KEY) || 'null'); } catch (_) { pos = null; }
      if (el && pos && Number.isFinite(pos.left) && Number.isFinite(pos.top)) placePanel(el, pos.left, pos.top);
    } });
})(typeof window !== 'undefined' ? window : globalThis);
