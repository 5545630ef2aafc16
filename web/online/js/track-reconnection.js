// Deck reconnection: what a deck's song came from, why its source went away,
// and the per-deck manager that gets it back. The rules (classification,
// matching a re-picked file, retry delays, labels and explanations) are plain
// functions; TrackReconnectionManager, one per studio, runs the attempts.
// Every attempt carries the deck's generation and an abort signal: a newer
// load, a clear, a manual attempt or a remount advances the generation, and
// an older attempt then finishes without touching the deck or the manager.
(function (root) {
  'use strict';

  const STATES = Object.freeze({
    CONNECTED: 'connected', RECONNECTING: 'reconnecting', RECONNECT_REQUIRED: 'reconnect-required',
    LOCATING_FILE: 'locating-file', OFFLINE: 'offline', FAILED: 'failed',
  });
  const LABELS = {
    connected: 'Track restored', reconnecting: 'Reconnecting…', 'reconnect-required': 'Reconnect needed',
    'locating-file': 'Choose file…', offline: 'Offline', failed: 'Failed',
  };
  const SOURCE_TYPES = Object.freeze({
    LOCAL_HANDLE: 'local-handle', LOCAL_FILE: 'local-file', SESSION_IMPORT: 'session-import',
    DIRECTORY_CHILD: 'directory-child', CLOUD: 'cloud', SAMPLE_LIBRARY: 'sample-library', UNKNOWN: 'unknown',
  });
  const DEFAULT_RETRY_DELAYS_MS = Object.freeze([1000, 3000, 8000]);
  const MAX_AUTO_ATTEMPTS = 4;
  const SAME_FILE_SCORE = 55;

  const RETRYABLE = new Set(['network-offline', 'network-error', 'remote-5xx', 'source-unavailable', 'object-url-invalid']);
  const STOPPING = new Set(['remote-missing', 'auth-expired', 'decode-failure']);
  const USER_PAUSES = new Set(['user-pause', 'track-end', 'cue', 'loop', 'crossfader-mute', 'master-volume-zero']);
  const AUDIO_EXT = /\.(mp3|wav|flac|ogg|m4a|aac|aiff|aif)$/i;

  const lower = (s) => String(s == null ? '' : s).toLowerCase();
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const now = () => Date.now();

  // First match wins; the order is the rule.
  function classifyDisconnectReason(error, options) {
    const opts = options || {};
    if (opts.offline) return 'network-offline';
    const e = error && typeof error === 'object' ? error : { message: error };
    const status = Number(e.status);
    if (status === 401 || status === 403) return 'auth-expired';
    if (status === 404) return 'remote-missing';
    if (status >= 500 && status <= 599) return 'remote-5xx';
    const name = String(e.name || '');
    const msg = lower(e.message);
    if (name === 'NotAllowedError' || /permission|not allowed|denied/.test(msg)) return 'permission-denied';
    if (name === 'NotFoundError' || /not found|no such file|could not be found/.test(msg)) return 'file-missing';
    if (/network|fetch failed|failed to fetch|offline|timed out|timeout/.test(msg)) return 'network-error';
    if (/decode|encoding|unsupported|corrupt/.test(msg)) return 'decode-failure';
    if (/revok|invalid.*url|object url/.test(msg)) return 'object-url-invalid';
    return 'source-unavailable';
  }

  const isUserIntentionalPause = (reason) => USER_PAUSES.has(reason);
  const isRetryableReason = (reason) => RETRYABLE.has(reason);
  const shouldStopRetrying = (reason) => STOPPING.has(reason);

  function isSupportedAudioFile(file) {
    if (!file) return false;
    if (/^audio\//i.test(String(file.type || ''))) return true;
    return AUDIO_EXT.test(String(file.name || ''));
  }

  function isAbortError(e) {
    if (!e) return false;
    if (e.name === 'AbortError') return true;
    const msg = lower(e.message);
    return msg === 'aborted' || msg.startsWith('abort');
  }
  function throwIfAborted(signal) {
    if (signal && signal.aborted) {
      const e = new Error('aborted');
      e.name = 'AbortError';
      throw e;
    }
  }

  function inferSourceType(track, file, handle) {
    const t = track || {};
    const source = String(t.source || '');
    if (t.cloudProvider || t.cloudFileId || source.startsWith('cloud')) return SOURCE_TYPES.CLOUD;
    if (t.sampleId || source === 'sample-library') return SOURCE_TYPES.SAMPLE_LIBRARY;
    if (source === 'directory') return SOURCE_TYPES.DIRECTORY_CHILD;
    if (source === 'file-handle' || handle || t.handle) return SOURCE_TYPES.LOCAL_HANDLE;
    if (source === 'session-import') return SOURCE_TYPES.SESSION_IMPORT;
    if (file || t.file) return SOURCE_TYPES.LOCAL_FILE;
    return SOURCE_TYPES.UNKNOWN;
  }

  function captureLoopState(deck) {
    const d = deck || {};
    return { enabled: !!d.loopActive, start: finite(d.loopInSec) ? d.loopInSec : 0, end: finite(d.loopOutSec) ? d.loopOutSec : 0,
      beats: finite(d.loopBeats) ? d.loopBeats : 4 };
  }
  function captureHotCues(deck) {
    return Array.isArray(deck && deck.hotCues) ? deck.hotCues.map((c) => (c && typeof c === 'object' ? { ...c } : c)) : [];
  }

  // The deck as it is now; refreshed whenever a disconnect is reported.
  function deckState(deck) {
    const d = deck || {};
    let position = 0;
    try { position = typeof d.positionSec === 'function' ? d.positionSec() : Number(d.offsetSec) || 0; } catch (_) { position = Number(d.offsetSec) || 0; }
    return {
      positionSec: finite(position) ? position : 0, wasPlaying: !!d.playing, cuePointSec: Number(d.cuePointSec) || 0,
      hotCues: captureHotCues(d), pitchPercent: Number(d.pitchPercent) || 0, gain: finite(d.gain) ? d.gain : 1,
      eq: { high: Number(d.eq && d.eq.high) || 0, mid: Number(d.eq && d.eq.mid) || 0, low: Number(d.eq && d.eq.low) || 0 },
      filter: Number(d.filter) || 0, keyLock: !!d.keyLock, sync: !!d.sync, bpm: finite(d.bpm) ? d.bpm : null,
      firstBeatSeconds: Number(d.firstBeatSeconds) || 0, loopState: captureLoopState(d),
    };
  }

  function snapshotFromLoad(input) {
    const o = input || {};
    const t = o.track || {};
    const file = o.file || (t.file && typeof t.file === 'object' ? t.file : null);
    const handle = o.handle || t.handle || null;
    return {
      deckId: o.deckId, sourceType: inferSourceType(t, file, handle),
      displayName: t.name || t.title || (file && file.name) || '', fileName: t.fileName || (file && file.name) || '',
      size: Number((file && file.size) || t.size) || 0, mimeType: (file && file.type) || t.type || '',
      lastModified: Number((file && file.lastModified) || t.lastModified) || 0,
      trackId: t.id || null, cloudProvider: t.cloudProvider || null, cloudFileId: t.cloudFileId || null,
      cloudResourceKey: t.cloudResourceKey || null, sampleId: t.sampleId || null, directoryHandleId: t.directoryHandleId || null,
      relativePath: t.relativePath || null, handleKind: t.handleKind || null,
      file, handle,
      ...deckState(o.deck),
      retryCount: 0, lastError: null, lastReason: null, lastSuccessAt: now(), connectionState: STATES.CONNECTED,
      generation: 0, mismatchPending: null, resumeBlocked: false, awaitingSource: false,
    };
  }

  // A copy that can be stored: no File, handle or peaks.
  function toPersistedMeta(snap) {
    if (!snap) return null;
    const { file, handle, peaks, bandPeaks, ...rest } = snap;
    if (rest.mismatchPending) {
      const { file: _f, ...pending } = rest.mismatchPending;
      rest.mismatchPending = pending;
    }
    return JSON.parse(JSON.stringify(rest));
  }

  // How much a picked file looks like the one the deck had.
  function filesLikelySame(file, expected) {
    const f = file || {};
    const e = expected || {};
    const a = lower(f.name);
    const b = lower(e.fileName || e.displayName);
    let score = 0;
    if (a && b && a === b) score += 40;
    else if (a && b && (a.includes(b) || b.includes(a))) score += 15;
    const size = Number(f.size) || 0;
    if (size && size === (Number(e.size) || 0)) score += 40;
    if (f.type && f.type === e.mimeType) score += 10;
    const time = Number(f.lastModified) || 0;
    if (time && time === (Number(e.lastModified) || 0)) score += 10;
    return { score, same: score >= SAME_FILE_SCORE };
  }

  // The wait after attempt n before attempt n + 1; null after the last.
  function nextRetryDelayMs(attempt, delays) {
    const list = delays || DEFAULT_RETRY_DELAYS_MS;
    const n = Math.floor(Number(attempt));
    return n >= 1 && n <= list.length ? list[n - 1] : null;
  }

  const statusLabel = (state) => LABELS[state] || LABELS['reconnect-required'];

  function explanationFor(reason, fileName) {
    const name = fileName || 'This track';
    switch (reason) {
      case 'permission-denied': return name + ' needs folder or file permission again.';
      case 'file-missing': return name + ' could not be found. Choose the file again.';
      case 'network-offline': return 'You are offline. Playback source will retry when connection returns.';
      case 'network-error': case 'remote-5xx': return 'Temporary network problem reaching the music source.';
      case 'auth-expired': return 'Cloud access expired. Reauthorize, then reconnect.';
      case 'remote-missing': return name + ' is no longer available on the server.';
      case 'decode-failure': return 'The audio could not be decoded from the current source.';
      default: return name + ' disconnected from its music source.';
    }
  }

  const errorText = (e) => (e && typeof e === 'object' ? String(e.message || e.name || 'Source unavailable') : String(e || 'Source unavailable'));
  const isRemote = (snap) => snap.sourceType === SOURCE_TYPES.CLOUD || snap.sourceType === SOURCE_TYPES.SAMPLE_LIBRARY;

  class TrackReconnectionManager {
    // hooks: getDeck(deckId), onChange(deckId, snapshot), onVisible(),
    // resolveSource(snapshot, {signal, userGesture, attempt}) -> File | null,
    // restoreDeck(deckId, file, snapshot, {auto, signal, generation}) -> {ok, resumeBlocked, aborted, error},
    // pickAudioFile(snapshot) -> File | null; for tests also setTimeout,
    // clearTimeout and online() (the browser's online flag).
    constructor(hooks) {
      this.hooks = hooks || {};
      this.snaps = new Map();
      this.timers = new Map();
      this.aborts = new Map();
      this.delays = DEFAULT_RETRY_DELAYS_MS;
      this._win = null;
      this._onlineListener = () => this.onOnline();
      this._visibleListener = () => {
        const doc = this._win && this._win.document;
        if (!doc || doc.visibilityState !== 'hidden') this._hook('onVisible');
      };
    }

    _hook(name, ...args) {
      const fn = this.hooks[name];
      if (typeof fn !== 'function') return undefined;
      try { return fn(...args); } catch (_) { return undefined; }
    }
    _setTimer(fn, ms) { return (this.hooks.setTimeout || root.setTimeout)(fn, ms); }
    _clearTimer(id) { (this.hooks.clearTimeout || root.clearTimeout)(id); }
    _online() {
      if (typeof this.hooks.online === 'function') return !!this.hooks.online();
      return !(root.navigator && root.navigator.onLine === false);
    }
    _changed(deckId) { this._hook('onChange', deckId, this.snaps.get(deckId) || null); }

    // Timers and the attempt in flight of one deck stop.
    _stop(deckId) {
      const timer = this.timers.get(deckId);
      if (timer !== undefined) { this._clearTimer(timer); this.timers.delete(deckId); }
      const ctl = this.aborts.get(deckId);
      if (ctl) { try { ctl.abort(); } catch (_) { /* already over */ } this.aborts.delete(deckId); }
    }
    _signal(deckId) {
      const ctl = typeof root.AbortController === 'function' ? new root.AbortController() : { signal: { aborted: false }, abort() { this.signal.aborted = true; } };
      this.aborts.set(deckId, ctl);
      return ctl.signal;
    }
    // The attempt of generation `gen` is still the deck's own.
    _current(deckId, gen, signal) {
      const snap = this.snaps.get(deckId);
      return !!snap && snap.generation === gen && !(signal && signal.aborted);
    }

    get(deckId) { return this.snaps.get(deckId) || null; }
    all() { return Array.from(this.snaps.values()); }
    decksNeedingAttention() { return this.all().filter((s) => s.connectionState !== STATES.CONNECTED); }
    persistedMetas() { return this.all().map(toPersistedMeta); }

    registerConnected(input) {
      const o = input || {};
      const old = this.snaps.get(o.deckId);
      this._stop(o.deckId);
      const snap = snapshotFromLoad(o);
      snap.generation = (old ? old.generation : 0) + 1;
      this.snaps.set(o.deckId, snap);
      this._changed(o.deckId);
      return snap;
    }

    clearDeck(deckId) {
      const had = this.snaps.has(deckId);
      this._stop(deckId);
      this.snaps.delete(deckId);
      if (had) this._changed(deckId);
    }

    // Only while the deck still holds the snapshot's song.
    refreshLiveSnapshot(deckId, deck) {
      const snap = this.snaps.get(deckId);
      const d = deck || this._hook('getDeck', deckId);
      if (!snap || !d || !d.loaded || (snap.trackId && d.trackId && d.trackId !== snap.trackId)) return snap || null;
      Object.assign(snap, deckState(d));
      return snap;
    }

    // A remount: nothing in flight survives, and reconnecting decks wait
    // for their source instead of spending attempts.
    invalidateInflightAttempts() {
      for (const [deckId, snap] of this.snaps) {
        this._stop(deckId);
        snap.generation++;
        if (snap.connectionState === STATES.RECONNECTING) snap.awaitingSource = true;
        this._changed(deckId);
      }
    }

    reportDisconnect(deckId, error, options) {
      const opts = options || {};
      const reason = opts.reason || classifyDisconnectReason(error, { offline: opts.offline });
      if (isUserIntentionalPause(reason)) return null;
      let snap = this.snaps.get(deckId);
      if (!snap) {
        if (!opts.track) return null;
        snap = snapshotFromLoad({ deckId, track: opts.track, deck: opts.deck });
        this.snaps.set(deckId, snap);
      }
      if (reason === 'autoplay-gesture-required') {
        snap.resumeBlocked = true;
        this._changed(deckId);
        return snap;
      }
      this.refreshLiveSnapshot(deckId, opts.deck);
      this._stop(deckId);
      snap.lastReason = reason;
      snap.lastError = error ? errorText(error) : snap.lastError;
      snap.generation++;
      snap.mismatchPending = null;
      if (reason === 'network-offline' || (opts.offline && isRetryableReason(reason))) {
        snap.connectionState = STATES.OFFLINE;
      } else if (reason === 'remote-missing' || reason === 'auth-expired') {
        snap.connectionState = STATES.RECONNECT_REQUIRED;
      } else if (reason === 'decode-failure') {
        snap.connectionState = STATES.FAILED;
      } else {
        snap.connectionState = STATES.RECONNECTING;
        snap.retryCount = 0;
        snap.awaitingSource = !!opts.awaitSource;
        if (!snap.awaitingSource) this._startSequence(deckId);
      }
      this._changed(deckId);
      return snap;
    }

    _startSequence(deckId) {
      const snap = this.snaps.get(deckId);
      if (!snap) return;
      const gen = snap.generation;
      Promise.resolve().then(() => this._attempt(deckId, 1, gen));
    }

    _next(deckId, attempt, gen) {
      const snap = this.snaps.get(deckId);
      if (!snap || snap.generation !== gen) return;
      const wait = attempt < MAX_AUTO_ATTEMPTS ? nextRetryDelayMs(attempt, this.delays) : null;
      if (wait === null) {
        snap.connectionState = STATES.RECONNECT_REQUIRED;
        this._changed(deckId);
        return;
      }
      this.timers.set(deckId, this._setTimer(() => {
        this.timers.delete(deckId);
        this._attempt(deckId, attempt + 1, gen);
      }, wait));
    }

    async _attempt(deckId, attempt, gen) {
      const snap = this.snaps.get(deckId);
      if (!snap || snap.generation !== gen) return;
      if (isRemote(snap) && !this._online()) {
        snap.connectionState = STATES.OFFLINE;
        this._changed(deckId);
        return;
      }
      snap.connectionState = STATES.RECONNECTING;
      snap.retryCount = attempt;
      snap.awaitingSource = false;
      const signal = this._signal(deckId);
      this._changed(deckId);
      let file = null;
      try {
        file = await this.hooks.resolveSource(snap, { signal, userGesture: false, attempt });
        if (!this._current(deckId, gen, signal)) return;
        if (!file) { this._next(deckId, attempt, gen); return; }
        await this._restoreWith(deckId, file, { auto: true, gen, signal });
      } catch (e) {
        if (!this._current(deckId, gen, signal) || isAbortError(e)) return;
        const reason = classifyDisconnectReason(e);
        snap.lastError = errorText(e);
        snap.lastReason = reason;
        if (reason === 'remote-missing' || reason === 'auth-expired') { snap.connectionState = STATES.RECONNECT_REQUIRED; this._changed(deckId); return; }
        if (reason === 'decode-failure') { snap.connectionState = STATES.FAILED; this._changed(deckId); return; }
        this._next(deckId, attempt, gen);
      } finally {
        if (this.aborts.get(deckId) && this.aborts.get(deckId).signal === signal) this.aborts.delete(deckId);
      }
    }

    // Restores the deck with a file, unless it does not look like the one
    // the deck had (then the DJ decides) or it is not audio.
    async _restoreWith(deckId, file, o) {
      const snap = this.snaps.get(deckId);
      if (!isSupportedAudioFile(file)) {
        snap.lastError = 'Unsupported audio type';
        snap.connectionState = STATES.RECONNECT_REQUIRED;
        this._changed(deckId);
        return { ok: false, error: snap.lastError };
      }
      const like = filesLikelySame(file, snap);
      if (!like.same && !o.force) {
        snap.mismatchPending = { selectedName: file.name || '', expectedName: snap.fileName || snap.displayName || '', file, score: like.score };
        snap.connectionState = STATES.LOCATING_FILE;
        this._changed(deckId);
        return { ok: false, mismatch: true };
      }
      let result;
      try {
        result = (await this.hooks.restoreDeck(deckId, file, snap, { auto: !!o.auto, signal: o.signal, generation: o.gen })) || {};
      } catch (e) {
        if (isAbortError(e)) result = { aborted: true };
        else result = { ok: false, error: errorText(e) };
      }
      if (!this._current(deckId, o.gen, o.signal) || result.aborted) return { ok: false, aborted: true };
      snap.mismatchPending = null;
      if (result.ok || (result.resumeBlocked && !result.error)) {
        Object.assign(snap, { fileName: file.name || snap.fileName, size: Number(file.size) || snap.size, mimeType: file.type || snap.mimeType,
          lastModified: Number(file.lastModified) || snap.lastModified, file, connectionState: STATES.CONNECTED, retryCount: 0,
          lastSuccessAt: now(), lastError: null, resumeBlocked: !!result.resumeBlocked, awaitingSource: false });
        this._changed(deckId);
        return { ok: true, resumeBlocked: !!result.resumeBlocked };
      }
      snap.lastError = result.error || 'Restore failed';
      snap.connectionState = STATES.RECONNECT_REQUIRED;
      this._changed(deckId);
      return { ok: false, error: snap.lastError };
    }

    // A fresh generation for work the DJ asked for.
    _begin(deckId, state) {
      const snap = this.snaps.get(deckId);
      if (!snap) return null;
      this._stop(deckId);
      snap.generation++;
      snap.mismatchPending = null;
      snap.awaitingSource = false;
      snap.connectionState = state;
      this._changed(deckId);
      return { snap, gen: snap.generation, signal: this._signal(deckId) };
    }

    async _manual(deckId, state, find) {
      const run = this._begin(deckId, state);
      if (!run) return { ok: false };
      const { snap, gen, signal } = run;
      try {
        const file = await find(snap, signal);
        if (!this._current(deckId, gen, signal)) return { ok: false, aborted: true };
        if (!file) {
          snap.connectionState = STATES.RECONNECT_REQUIRED;
          this._changed(deckId);
          return { ok: false };
        }
        return await this._restoreWith(deckId, file, { auto: false, gen, signal });
      } catch (e) {
        if (!this._current(deckId, gen, signal) || isAbortError(e)) return { ok: false, aborted: true };
        snap.lastError = errorText(e);
        snap.lastReason = classifyDisconnectReason(e);
        snap.connectionState = snap.lastReason === 'decode-failure' ? STATES.FAILED : STATES.RECONNECT_REQUIRED;
        this._changed(deckId);
        return { ok: false, error: snap.lastError };
      }
    }

    manualReconnect(deckId) {
      return this._manual(deckId, STATES.RECONNECTING,
        (snap, signal) => this.hooks.resolveSource(snap, { signal, userGesture: true, attempt: 0 }));
    }

    chooseFileAgain(deckId) {
      return this._manual(deckId, STATES.LOCATING_FILE, (snap) => this.hooks.pickAudioFile(snap));
    }

    async acceptMismatch(deckId) {
      const snap = this.snaps.get(deckId);
      const pending = snap && snap.mismatchPending;
      if (!pending || !pending.file) return { ok: false };
      const run = this._begin(deckId, STATES.RECONNECTING);
      return this._restoreWith(deckId, pending.file, { auto: false, force: true, gen: run.gen, signal: run.signal });
    }

    rejectMismatch(deckId) {
      const snap = this.snaps.get(deckId);
      if (!snap) return;
      this._stop(deckId);
      snap.generation++;
      snap.mismatchPending = null;
      snap.connectionState = STATES.RECONNECT_REQUIRED;
      this._changed(deckId);
    }

    // Back online: offline decks try again, and so do cloud or sample decks
    // that stopped on a reason worth retrying.
    onOnline() {
      for (const [deckId, snap] of this.snaps) {
        const again = snap.connectionState === STATES.OFFLINE
          || (isRemote(snap) && snap.connectionState === STATES.RECONNECT_REQUIRED && isRetryableReason(snap.lastReason));
        if (!again) continue;
        this._stop(deckId);
        snap.generation++;
        snap.connectionState = STATES.RECONNECTING;
        snap.retryCount = 0;
        snap.awaitingSource = false;
        this._changed(deckId);
        this._startSequence(deckId);
      }
    }

    bindWindowEvents(win) {
      this.unbindWindowEvents();
      if (!win || typeof win.addEventListener !== 'function') return;
      this._win = win;
      win.addEventListener('online', this._onlineListener);
      const doc = win.document;
      if (doc && typeof doc.addEventListener === 'function') doc.addEventListener('visibilitychange', this._visibleListener);
    }
    unbindWindowEvents() {
      const win = this._win;
      if (!win) return;
      win.removeEventListener('online', this._onlineListener);
      if (win.document && typeof win.document.removeEventListener === 'function') win.document.removeEventListener('visibilitychange', this._visibleListener);
      this._win = null;
    }
    dispose() {
      for (const deckId of Array.from(this.snaps.keys())) this._stop(deckId);
      this.unbindWindowEvents();
      this.snaps.clear();
    }
  }

  root.VantzTrackReconnection = {
    STATES, SOURCE_TYPES, DEFAULT_RETRY_DELAYS_MS, MAX_AUTO_ATTEMPTS,
    classifyDisconnectReason, isUserIntentionalPause, isRetryableReason, shouldStopRetrying, isSupportedAudioFile,
    inferSourceType, snapshotFromLoad, toPersistedMeta, filesLikelySame, nextRetryDelayMs, statusLabel, explanationFor,
    isAbortError, throwIfAborted, captureLoopState, captureHotCues, TrackReconnectionManager,
  };
})(typeof window !== 'undefined' ? window : globalThis);
