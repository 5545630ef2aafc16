// The quick-start guide, the daily challenge and the welcome-back card: the
// steps the DJ's own actions tick, the visit streak, and when the guide or
// the card shows after a restore. None of it touches playback. The rules are
// plain functions (days are local calendar days); the studio's methods are
// installed on its controller.
(function (root) {
  'use strict';

  const STEPS = [
    { key: 'music', icon: '♪', title: 'Add your music', text: 'Connect a music folder or add songs with Add Music.' },
    { key: 'load', icon: '⤓', title: 'Load a deck', text: 'Press a deck button on a song, or drag it onto a platter.' },
    { key: 'play', icon: '▶', title: 'Press play', text: 'Start a deck with its play button or the Space key.' },
    { key: 'scratch', icon: '◎', title: 'Scratch the record', text: 'Grab the platter and move it back and forth.' },
    { key: 'sync', icon: '⇄', title: 'Beatmatch', text: 'Press SYNC on the second deck to lock it to the first.' },
    { key: 'mix', icon: '⇆', title: 'Mix it', text: 'Ride the crossfader or put an effect on a deck.' },
    { key: 'pads', icon: '▦', title: 'Pads, loops & stems', text: 'Set a hot cue, start a loop or hit a sampler pad.' },
    { key: 'record', icon: '●', title: 'Record your set', text: 'Open Record Mix and capture what you play.' },
  ];
  const CHALLENGES = [
    ['scratch', 'Baby scratch', 'Push the record forward and back in time with the beat.'],
    ['sync', 'Beatmatch two tracks', 'Load two songs and lock their beats with SYNC.'],
    ['mix', 'Ride the crossfader', 'Move from deck A to deck B over eight bars.'],
    ['pads', 'Hot-cue drop', 'Set a hot cue on the drop and jump to it on the one.'],
    ['record', 'Record 60 seconds', 'Record a minute of mixing and listen back.'],
    ['pads', 'Loop it', 'Loop four beats, then let it run out.'],
    ['mix', 'Bass swap', 'Trade the low end between two decks at a phrase.'],
    ['scratch', 'Backspin', 'Spin the record back to end a song.'],
    ['pads', 'Acapella swap', 'Play only the vocals of one song over another.'],
    ['play', 'Cue on the one', 'Start a deck right on the first beat of a bar.'],
    ['mix', 'Filter sweep', 'Sweep a deck\'s filter into the next song.'],
    ['sync', 'Tempo by ear', 'Match two tempos with the pitch fader alone.'],
    ['pads', 'Drums-only intro', 'Open a song on its drums, then bring the rest in.'],
    ['record', 'One clean transition', 'Record one smooth change from one song to the next.'],
  ].map(([step, title, how]) => Object.freeze({ step, title, how }));
  const DAY_MS = 86400000;
  const QUIET_MS = 20 * 3600 * 1000;
  const GUIDE_DELAY_MS = 900;
  const KEYS = { guideSeen: 'vantz.guideSeen.v3', guideShown: 'vantz.guideLastShown', welcomeOff: 'vantz.welcomeOff.v1', welcomeShown: 'vantz.welcomeLastShown' };
  // Which action ticks which step.
  const ACTION_STEPS = { 'toggle-play': 'play', 'restart-play': 'play', sync: 'sync', 'sync-all': 'sync', xf: 'mix', 'deck-fx-toggle': 'mix', 'fx-set': 'mix',
    'hot-cue': 'pads', 'loop-len': 'pads', 'sampler-pad': 'pads', 'rec-open': 'record', 'add-music-open': 'music' };

  const esc = VantzHtml.escape;
  const store = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, String(v)); } catch (_) { /* storage off: the guide forgets */ } },
    json(k) { try { const v = JSON.parse(root.localStorage.getItem(k) || 'null'); return v && typeof v === 'object' ? v : null; } catch (_) { return null; } },
  };

  // The local calendar day: days since 1970-01-01 of the local date.
  function localDay(ms) {
    const d = new Date(ms);
    return Math.floor(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / DAY_MS);
  }

  // One visit more: a new day continues the streak after yesterday, else starts it again.
  function countVisit(record, nowMs) {
    const r = record && typeof record === 'object' ? record : {};
    const today = localDay(nowMs);
    const out = { visits: (Number(r.visits) || 0) + 1, firstAt: Number(r.firstAt) || nowMs, lastAt: nowMs, lastDay: today,
      streak: Number(r.streak) || 0, best: Number(r.best) || 0, days: Number(r.days) || 0 };
    if (r.lastDay !== today) {
      out.streak = r.lastDay === today - 1 ? out.streak + 1 : 1;
      out.days += 1;
    } else if (!out.streak) out.streak = 1;
    out.best = Math.max(out.best, out.streak);
    return out;
  }
  // The streak shown: 0 unless the last visit was today or yesterday.
  function shownStreak(record, nowMs) {
    if (!record) return 0;
    const today = localDay(nowMs);
    return record.lastDay === today || record.lastDay === today - 1 ? Number(record.streak) || 0 : 0;
  }
  function challengeOf(nowMs) { return CHALLENGES[((localDay(nowMs) % 14) + 14) % 14]; }
  function recently(key, nowMs) { const at = Number(store.get(key)); return at > 0 && nowMs - at < QUIET_MS; }

  function welcomeName(user) {
    if (!user) return '';
    const name = user.name ? String(user.name) : '';
    const username = user.username ? String(user.username) : '';
    if (name && name.toLowerCase() !== username.toLowerCase()) return name;
    if (username) return '@' + username;
    return name;
  }

  const methods = {
    _guideKey(prefix) {
      let key = this.userKey && this.userKey !== 'local' ? this.userKey : store.get('vantz.studioUserKey');
      if (!key) key = 'local';
      return prefix + key;
    },
    quickStartProgress() { return store.json(this._guideKey('vantz.quickstart.v1.')) || {}; },

    // A step done by the DJ's own action: today's challenge first, then the
    // step when it is new.
    markQuickStartStep(key, nowMs) {
      const step = STEPS.find((s) => s.key === key);
      if (!step) return false;
      const now = nowMs || Date.now();
      const ch = challengeOf(now);
      const chKey = this._guideKey('vantz.challenge.v1.');
      const done = store.json(chKey);
      if (ch.step === key && !(done && done.day === localDay(now) && done.done)) {
        store.set(chKey, JSON.stringify({ day: localDay(now), done: true }));
        this._guideToast('🏆 Daily challenge done: ' + ch.title + '. New one tomorrow.');
        if (root.document && root.CustomEvent) root.document.dispatchEvent(new root.CustomEvent('vantz:challenge', { detail: { ...ch, day: localDay(now) } }));
      }
      const progress = this.quickStartProgress();
      if (progress[key]) return false;
      progress[key] = now;
      store.set(this._guideKey('vantz.quickstart.v1.'), JSON.stringify(progress));
      const count = STEPS.filter((s) => progress[s.key]).length;
      const complete = count === STEPS.length;
      this._guideToast(complete ? '🎉 Quick start complete — you\'ve got the basics down. Keep mixing!' : '✓ ' + step.title + ' — quick start ' + count + ' of ' + STEPS.length);
      if (root.document && root.CustomEvent) root.document.dispatchEvent(new root.CustomEvent('vantz:quickstart', { detail: { done: count, total: STEPS.length, complete } }));
      return true;
    },
    // The guide speaks beside the status line, so an action's own sentence stays there.
    _guideToast(text) {
      this._guideSaid = text;
      const doc = root.document;
      if (!doc || !doc.body) return;
      const el = this._bodyCard('guide-toast', 'guide-toast');
      el.setAttribute('role', 'status');
      el.textContent = text;
      el.hidden = false;
      clearTimeout(this._guideToastTimer);
      this._guideToastTimer = setTimeout(() => { el.hidden = true; }, 4000);
    },
    _markGuideStepFor(act) {
      const step = ACTION_STEPS[act];
      if (!step) return;
      if (step === 'play') {
        const playing = this.visible.some((id) => { const d = this.engine.deck(id); return d && d.playing; });
        if (!playing) return;
      }
      this.markQuickStartStep(step);
    },

    _onboardingOff() {
      const cfg = root.__onlineStatus && root.__onlineStatus.config;
      return !!(cfg && (cfg.onboarding === false || cfg.onboardingEnabled === false));
    },

    // After each restore: count the visit, then the first mix, else the
    // guide once, else the welcome-back card.
    async _showGuideOrWelcome(nowMs) {
      const now = nowMs || Date.now();
      const key = this._guideKey('vantz.engage.v1.');
      const visit = countVisit(store.json(key), now);
      store.set(key, JSON.stringify(visit));
      this._visit = visit;
      if (this._onboardingOff()) return 'off';
      const fm = root.VantzFirstMix;
      if (fm && typeof fm.wantsToShow === 'function') {
        let wants = false;
        try { wants = !!(await fm.wantsToShow(this)); } catch (_) { wants = false; }
        if (wants) { try { fm.show(this); } catch (_) { /* the first mix is optional */ } return 'first-mix'; }
      }
      if (store.get(KEYS.guideSeen) !== '1' && !recently(KEYS.guideShown, now)) {
        clearTimeout(this._guideTimer);
        this._guideTimer = setTimeout(() => {
          // Marked seen in the meantime: it stays closed.
          if (store.get(KEYS.guideSeen) !== '1' && !recently(KEYS.guideShown, Date.now())) this.openGuide();
        }, GUIDE_DELAY_MS);
        return 'guide';
      }
      if (visit.visits >= 2 && store.get(KEYS.welcomeOff) !== '1' && !recently(KEYS.welcomeShown, now) && !this._guideOpen) {
        this.showWelcomeBack(now);
        return 'welcome';
      }
      return null;
    },

    _bodyCard(dataEl, cls) {
      return root.VantzScreenParts.bodyLayer(this, dataEl, cls, dataEl === 'guide' ? () => this.closeGuide() : null);
    },

    openGuide() {
      const now = Date.now();
      const progress = this.quickStartProgress();
      const count = STEPS.filter((s) => progress[s.key]).length;
      const ch = challengeOf(now);
      const chDone = store.json(this._guideKey('vantz.challenge.v1.'));
      const visit = this._visit || store.json(this._guideKey('vantz.engage.v1.'));
      const el = this._bodyCard('guide', 'guide-layer');
      el.setAttribute('role', 'dialog');
      el.setAttribute('aria-label', 'Quick start');
      const steps = STEPS.map((s) => `<li class="guide-step${progress[s.key] ? ' is-done' : ''}" data-step="${s.key}"><span class="guide-icon">${s.icon}</span>`
        + `<b>${esc(s.title)}</b><small>${esc(s.text)}</small>${progress[s.key] ? '<span class="guide-tick">✓</span>' : ''}</li>`).join('');
      const allDone = count === STEPS.length;
      el.innerHTML = `<div class="guide-card"><header><h2>Quick start</h2><span class="guide-count">${count} of ${STEPS.length}</span>`
        + `<button type="button" data-act="guide-close" aria-label="Close">✕</button></header><ol class="guide-steps">${steps}</ol>`
        + `<section class="guide-challenge"><h3>Today's challenge</h3><p><b>${esc(ch.title)}</b> — ${esc(ch.how)}${chDone && chDone.day === localDay(now) && chDone.done ? ' ✓' : ''}</p>`
        + `<p class="guide-streak">Streak: ${shownStreak(visit, now)} day(s)</p></section>`
        + `<label class="guide-again"><input type="checkbox" data-el="guide-dont-show"${allDone ? ' checked' : ''}> Don't show this again</label>`
        + '<button type="button" data-act="guide-close">Let\'s mix</button></div>';
      el.hidden = false;
      this._guideOpen = true;
      store.set(KEYS.guideShown, now);
      const close = el.querySelector('[data-act="guide-close"]');
      if (close) close.focus();
      return el;
    },

    closeGuide() {
      const el = root.document && root.document.querySelector('[data-el="guide"]');
      if (!el || el.hidden) { this._guideOpen = false; return false; }
      const box = el.querySelector('[data-el="guide-dont-show"]');
      if (box && box.checked) store.set(KEYS.guideSeen, '1');
      el.hidden = true;
      this._guideOpen = false;
      return true;
    },

    showWelcomeBack(nowMs) {
      const now = nowMs || Date.now();
      const user = root.__onlineStatus && root.__onlineStatus.user;
      const name = welcomeName(user);
      const el = this._bodyCard('welcome-back', 'welcome-back');
      el.setAttribute('role', 'status');
      el.innerHTML = `<p><b>${esc(name ? 'Welcome back, ' + name : 'Welcome back')}</b> · streak ${shownStreak(this._visit, now)} day(s)</p>`
        + `<p>Today's challenge: ${esc(challengeOf(now).title)}</p>`
        + '<button type="button" data-act="welcome-close">Close</button><button type="button" data-act="welcome-off">Don\'t show again</button>';
      el.hidden = false;
      store.set(KEYS.welcomeShown, now);
      return el;
    },

    _onGuideAction(act) {
      const open = (name, fn) => { const g = root[name]; if (g && typeof g[fn] === 'function') { try { g[fn](this); } catch (_) { /* optional */ } } };
      switch (act) {
        case 'guide-open': this.openGuide(); return true;
        case 'guide-close': this.closeGuide(); return true;
        case 'welcome-close': case 'welcome-off': {
          if (act === 'welcome-off') store.set(KEYS.welcomeOff, '1');
          const el = root.document.querySelector('[data-el="welcome-back"]');
          if (el) el.hidden = true;
          return true;
        }
        case 'tour-open': open('VantzFeatureTour', 'open'); return true;
        case 'help-open': open('VantzHelpCenter', 'open'); return true;
        case 'whats-new': open('VantzAnnouncements', 'openWhatsNew'); return true;
        case 'release-notes': open('VantzHelpCenter', 'openReleaseNotes'); return true;
        case 'perf-open': if (root.VantzRuntimePerf) root.VantzRuntimePerf.openPanel(); return true;
        default: return false;
      }
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._guideInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._guideInstalled = true;
  }

  root.VantzStudioGuide = Object.freeze({ STEPS, CHALLENGES, KEYS, localDay, countVisit, shownStreak, challengeOf, welcomeName, install });
})(typeof window !== 'undefined' ? window : globalThis);
