// The small card that asks the owner of a controller still awaiting hardware
// verification to run Test My Controller. It reads the live controller
// runtime only and never changes a mapping, a package or a status. It waits
// until the controller has been idle for a few seconds (a DJ who just plugged
// in may be about to play), never shows during a set or while the test is
// open, shows at most once per tab session, and "Not Now" silences it for one
// package for 30 days. Storage is always guarded: a failing read counts as
// empty, a failing write is ignored.
(function (root) {
  'use strict';

  const KEY_PREFIX = 'vantz.controller.verifyPrompt.';
  const SESSION_KEY = 'vantz.controller.verifyPrompt.session';
  const SNOOZE_DAYS = 30;
  const DAY_MS = 24 * 60 * 60 * 1000;
  const ELIGIBLE_STATUSES = Object.freeze(['hardware_verification_required', 'documentation_built']);
  const TITLE = 'Help Verify This Controller';
  const TEXT = 'Vantz Tolve already has a Factory Mapping for this controller, but we are looking for owners to confirm its controls on real hardware. Testing helps improve compatibility for everyone.';
  const MESSAGES = Object.freeze({
    NOT_AVAILABLE: 'Test My Controller isn\'t available in this build.',
    NEEDS_DEFINITION: 'Test My Controller needs this controller\'s definition (check your internet connection).',
  });
  const AUTO_START_EVERY_MS = 2000;
  const AUTO_START_TRIES = 90;
  const PACKAGE_ID = /^[a-z0-9._-]{1,128}$/;

  const escapeHtml = VantzHtml.escape;
  function safe(fn, fallback) {
    try { return fn(); } catch (_) { return fallback; }
  }
  function read(storage, key) {
    return safe(() => (storage && typeof storage.getItem === 'function' ? storage.getItem(key) : null), null);
  }
  function write(storage, key, value) {
    safe(() => { if (storage && typeof storage.setItem === 'function') storage.setItem(key, value); }, null);
  }
  function defaultStorage(name) { return safe(() => root[name] || null, null); }

  function isEligible(active) {
    return !!active && typeof active === 'object' && typeof active.packageId === 'string' && PACKAGE_ID.test(active.packageId) &&
      ELIGIBLE_STATUSES.includes(active.factoryStatus);
  }
  const storageKey = (packageId) => KEY_PREFIX + packageId;

  // The stored snooze: {until, at} or a bare number; anything else is none.
  function snoozedUntil(storage, packageId) {
    const raw = read(storage, storageKey(packageId));
    if (raw === null || raw === undefined) return null;
    const v = safe(() => JSON.parse(raw), null);
    const until = typeof v === 'number' ? v : v && typeof v === 'object' ? Number(v.until) : NaN;
    return Number.isFinite(until) ? until : null;
  }
  function isSnoozed(storage, packageId, now) {
    const until = snoozedUntil(storage, packageId);
    return until !== null && now < until;
  }
  function snooze(storage, packageId, now) {
    const until = now + SNOOZE_DAYS * DAY_MS;
    write(storage, storageKey(packageId), JSON.stringify({ until, at: now }));
    return until;
  }

  // In order: not eligible, already shown this session and snoozed say no;
  // a set playing or recording and an open test say wait; else show.
  function decide({ active, sessionShown, snoozed, performing, testing }) {
    if (!isEligible(active)) return { decision: 'no', reason: 'not_eligible' };
    if (sessionShown) return { decision: 'no', reason: 'session' };
    if (snoozed) return { decision: 'no', reason: 'snoozed' };
    if (performing) return { decision: 'wait', reason: 'performing' };
    if (testing) return { decision: 'wait', reason: 'testing' };
    return { decision: 'show', reason: 'eligible' };
  }

  function cardHtml(name) {
    return '<button type="button" class="vtp-close" data-vtp-act="close" aria-label="Close this suggestion" title="Close this suggestion">×</button>' +
      '<h3 class="vtp-title">' + escapeHtml(TITLE) + '</h3>' +
      (name ? '<div class="vtp-name">' + escapeHtml(name) + '</div>' : '') +
      '<p class="vtp-text">' + escapeHtml(TEXT) + '</p>' +
      '<div class="vtp-actions"><button type="button" data-vtp-act="test">Test My Controller</button>' +
      '<button type="button" data-vtp-act="later">Not Now</button></div>';
  }

  function create(o = {}) {
    const live = o.live || null;
    const storage = o.storage !== undefined ? o.storage : defaultStorage('localStorage');
    const session = o.session !== undefined ? o.session : defaultStorage('sessionStorage');
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const setT = o.setTimeout || ((fn, ms) => setTimeout(fn, ms));
    const clearT = o.clearTimeout || ((id) => clearTimeout(id));
    const idleDelayMs = Number.isFinite(o.idleDelayMs) ? o.idleDelayMs : 4000;
    const recheckMs = Number.isFinite(o.recheckMs) ? o.recheckMs : 5000;
    const doc = () => o.document !== undefined ? o.document : root.document || null;
    // Test My Controller's dialog is open while its element is in the page.
    const isTestOpen = typeof o.isTestOpen === 'function' ? o.isTestOpen
      : () => { const d = doc(); return !!(d && typeof d.querySelector === 'function' && safe(() => d.querySelector('[data-tmc="dialog"]'), null)); };
    const s = { running: false, unsubscribe: null, recheck: null, idle: null, idleFor: null, idleStart: 0, cardFor: null, name: null, element: null };

    const getActive = () => (live && typeof live.getActive === 'function' ? safe(() => live.getActive(), null) : null);
    const performing = () => (live && typeof live.isPerforming === 'function' ? safe(() => live.isPerforming() === true, false) : false);
    const sessionShown = () => read(session, SESSION_KEY) === '1';

    function clearIdle() { if (s.idle !== null) clearT(s.idle); s.idle = null; s.idleFor = null; }
    function scheduleRecheck() {
      if (s.recheck !== null || !s.running) return;
      s.recheck = setT(() => { s.recheck = null; evaluate(); }, recheckMs);
    }
    function removeCard() {
      if (s.element && s.element.parentNode) s.element.parentNode.removeChild(s.element);
      s.element = null;
      s.cardFor = null;
    }
    function hideCard() { if (s.element) s.element.hidden = true; }

    function showCard(packageId, name) {
      const d = doc();
      if (!d || !d.body) return { decision: 'no', reason: 'no_document' };
      write(session, SESSION_KEY, '1');
      s.cardFor = packageId;
      if (!s.element) {
        const el = d.createElement('aside');
        el.className = 'vtp-card';
        el.setAttribute('role', 'complementary');
        el.setAttribute('aria-label', TITLE);
        el.setAttribute('data-package-id', packageId);
        el.style.cssText = 'position:fixed;right:16px;bottom:16px;max-width:320px;z-index:900;background:#1d1f26;color:#f3f3f3;' +
          'padding:14px 16px;border-radius:10px;box-shadow:0 6px 24px rgba(0,0,0,.4);font:14px/1.4 system-ui,sans-serif;';
        el.innerHTML = cardHtml(name);
        el.addEventListener('click', (ev) => {
          const btn = ev.target && ev.target.closest ? ev.target.closest('[data-vtp-act]') : null;
          const act = btn && btn.getAttribute('data-vtp-act');
          if (act === 'test') testNow();
          else if (act === 'later') notNow();
          else if (act === 'close') dismiss();
        });
        d.body.appendChild(el);
        s.element = el;
      }
      s.element.hidden = false;
      return { decision: 'show', reason: 'shown' };
    }

    function evaluate() {
      const active = getActive();
      const busy = performing();
      const testing = safe(() => isTestOpen(), false);
      // A card already up stays with its controller: hidden during a set,
      // back when idle, gone when the controller changes or stops qualifying.
      if (s.cardFor) {
        if (!isEligible(active) || active.packageId !== s.cardFor) {
          removeCard();
        } else if (busy || testing) {
          hideCard();
          scheduleRecheck();
          return { decision: 'wait', reason: busy ? 'performing' : 'testing' };
        } else {
          return showCard(s.cardFor, s.name);
        }
      }
      const d = decide({ active, sessionShown: sessionShown(), snoozed: isEligible(active) && isSnoozed(storage, active.packageId, now()), performing: busy, testing });
      if (d.decision !== 'show') clearIdle();
      if (d.decision === 'wait') scheduleRecheck();
      if (d.decision !== 'show') return d;
      const id = active.packageId;
      if (s.idleFor !== id) {
        clearIdle();
        s.idleFor = id;
        s.idleStart = now();
      }
      const left = idleDelayMs - (now() - s.idleStart);
      if (left > 0) {
        if (s.idle === null && s.running) s.idle = setT(() => { s.idle = null; evaluate(); }, left);
        return { decision: 'wait', reason: 'idle' };
      }
      clearIdle();
      s.name = active.displayName || active.model || null;
      return showCard(id, s.name);
    }

    async function openTestFor(packageId) {
      if (typeof o.openTest === 'function') return o.openTest(packageId);
      const wf = root.VantzMappingWorkflows;
      if (wf && typeof wf.openTest === 'function') {
        // The workflows answer their failures rather than throw them.
        const r = await wf.openTest({ packageId });
        if (r && r.ok === false) throw new Error(r.error || MESSAGES.NOT_AVAILABLE);
        return r;
      }
      const tmc = root.VantzTestMyController;
      if (!tmc || typeof tmc.open !== 'function') throw new Error(MESSAGES.NOT_AVAILABLE);
      let parts = null;
      try { parts = live && typeof live.getPackage === 'function' ? await live.getPackage(packageId) : null; } catch (_) { parts = null; }
      if (!parts || !parts.definition) throw new Error(MESSAGES.NEEDS_DEFINITION);
      return tmc.open({ definition: parts.definition, packageId, versions: parts.package ? parts.package.versions : undefined,
        mapping: parts.mapping, output: parts.output, audio: parts.audio });
    }

    async function testNow() {
      const id = s.cardFor;
      if (!id) return null;
      markHandled(id);
      try {
        return await openTestFor(id);
      } catch (e) {
        const say = o.alert || root.alert;
        if (typeof say === 'function') safe(() => say((e && e.message) || MESSAGES.NOT_AVAILABLE), null);
        return null;
      }
    }
    function notNow() {
      const id = s.cardFor;
      if (!id) return;
      snooze(storage, id, now());
      removeCard();
    }
    function dismiss() { removeCard(); }
    // The test was opened some other way: nothing more to ask this session.
    function markHandled(packageId) {
      write(session, SESSION_KEY, '1');
      if (s.cardFor && (!packageId || packageId === s.cardFor)) removeCard();
      clearIdle();
    }

    return {
      start() {
        if (s.running) return;
        s.running = true;
        if (live && typeof live.onChange === 'function') s.unsubscribe = safe(() => live.onChange(() => evaluate()), null);
        evaluate();
      },
      stop() {
        s.running = false;
        if (typeof s.unsubscribe === 'function') safe(() => s.unsubscribe(), null);
        s.unsubscribe = null;
        if (s.recheck !== null) clearT(s.recheck);
        s.recheck = null;
        clearIdle();
        removeCard();
      },
      evaluate, testNow, notNow, dismiss, markHandled,
      isVisible: () => !!(s.element && !s.element.hidden),
      cardElement: () => s.element,
      packageId: () => s.cardFor,
    };
  }

  const api = {
    create, decide, isEligible, isSnoozed, snooze, snoozedUntil, storageKey, cardHtml,
    instance: null,
    markHandled(packageId) {
      if (api.instance) api.instance.markHandled(packageId);
      else write(defaultStorage('sessionStorage'), SESSION_KEY, '1');
    },
    ELIGIBLE_STATUSES, KEY_PREFIX, SESSION_KEY, SNOOZE_DAYS, TITLE, TEXT, MESSAGES,
  };
  root.VantzVerifyPrompt = api;

  // The studio starts its prompt once the live runtime exists, unless the
  // page drives it itself.
  if (root.document && !root.__VANTZ_VERIFY_PROMPT_MANUAL__) {
    let tries = 0;
    const attempt = () => {
      if (root.__VANTZ_VERIFY_PROMPT_MANUAL__ || api.instance) return;
      if (root.VantzControllerLive) {
        api.instance = create({ live: root.VantzControllerLive });
        api.instance.start();
        return;
      }
      if (++tries < AUTO_START_TRIES) setTimeout(attempt, AUTO_START_EVERY_MS);
    };
    setTimeout(attempt, 0);
  }
})(typeof window !== 'undefined' ? window : globalThis);
