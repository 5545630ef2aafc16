// Pieces every studio screen is built from: the top bar's controls, the
// internal mixer, the skin screens' mixer column, the workspace pages, the
// compact chrome of a sheet layout and the status line. The screens
// (console, neon, default desktop, mobile) compose these; the names in
// data-act and data-el are the ones the studio's controls and renders use.
(function (root) {
  'use strict';

  const esc = VantzHtml.escape;
  const DECKS = ['deck1', 'deck2', 'deck3', 'deck4'];
  const LETTERS = { deck1: 'A', deck2: 'B', deck3: 'C', deck4: 'D' };
  const View = () => root.VantzDeckView;
  const Registry = () => root.VantzSkinRegistry;

  const colourStyle = (id) => `--deck-colour: var(--${id}, ${View().DECK_COLOURS[id]})`;
  function btn(act, text, extra) { return `<button type="button" data-act="${act}"${extra || ''}>${text}</button>`; }
  function deckBtn(act, id, text, extra) { return btn(act, text, ` data-deck="${id}"${extra || ''}`); }

  // "Classic" for the classic skin, else the registry's short name.
  function skinShortName(skinId) {
    if (skinId === 'vantz-classic') return 'Classic';
    const reg = Registry();
    const skin = reg && reg.get(skinId);
    return skin ? skin.shortName : 'Library Console';
  }

  const PRODUCT = 'Vantz Tolve';
  function userText(studio) { return studio.userLabel || PRODUCT; }
  // Two letters: the initials of the first two words, else the first two letters.
  function userBadge(label) {
    const words = String(label || PRODUCT).replace(/^@/, '').trim().split(/\s+/).filter(Boolean);
    const text = words.length > 1 ? words[0][0] + words[1][0] : (words[0] || 'VT').slice(0, 2);
    return text.toUpperCase();
  }
  function userChip(studio) {
    return `<span class="studio-user"><span class="studio-user-badge" data-el="user-badge">${esc(userBadge(userText(studio)))}</span>`
      + `<span data-el="user-chip">${esc(userText(studio))}</span></span>`;
  }

  // ---- top bar pieces ---------------------------------------------------------

  function navButton(panel, label, studio) {
    const on = (studio.navWorkspace || studio.activePanel) === panel;
    return `<button type="button" class="nav-tab${on ? ' is-active' : ''}" data-act="set-panel" data-panel="${panel}" data-el="nav-${panel}" aria-pressed="${on}">${label}</button>`;
  }
  function skinsButton() {
    return '<button type="button" class="skins-btn" data-act="skins-menu-toggle" data-el="skins-menu-btn" aria-haspopup="menu" aria-expanded="false" '
      + 'title="Choose your console appearance">SKINS</button>';
  }
  function deckCountButtons(studio, words) {
    const four = studio.visible.length === 4;
    const [two, fourText] = words || ['2 Decks', '4 Decks'];
    return `<button type="button" data-act="decks-2" aria-pressed="${!four}" class="${four ? '' : 'is-on'}">${two}</button>`
      + `<button type="button" data-act="decks-4" aria-pressed="${four}" class="${four ? 'is-on' : ''}">${fourText}</button>`;
  }
  function markersSwitch() {
    let on = false;
    try { on = root.localStorage.getItem('vantz.showMarkers') === '1'; } catch (_) { on = false; }
    return `<label class="markers-switch" data-tip="Show the platter markers"><input type="checkbox" data-act="set-platter-markers"${on ? ' checked' : ''}> Markers</label>`;
  }
  // The control tips switch and the key card, for the screens without the
  // default desktop screen's "More ▾" menu.
  function tipsAndKeys(studio) {
    return btn('toggle-tips', studio.tipsHidden ? 'Tips Off' : 'Tips On', ' data-el="tips-toggle" data-tip="Show or hide the control tips"')
      + btn('shortcuts', 'Keys', ' data-tip="Keyboard shortcuts"');
  }
  // A top-bar drop-down whose button toggles it (top-more-toggle); a press
  // outside it or Escape closes it.
  function menuItem(act, text, extra) { return `<button type="button" role="menuitem" data-act="${act}"${extra || ''}>${text}</button>`; }
  function topMenu(items) {
    return `<div class="top-more" data-el="top-more">
  <button type="button" data-act="top-more-toggle" data-el="top-more-btn" aria-haspopup="menu" aria-expanded="false">More ▾</button>
  <div class="top-more-menu" data-el="top-more-menu" role="menu" hidden>
    ${items}
  </div>
</div>`;
  }
  // The guide, the feature tour, the announcements and the help centre.
  function guideItems() {
    return `${menuItem('guide-open', 'Guide')}${menuItem('tour-open', 'Tour')}
    ${menuItem('whats-new', 'What’s New <span class="count-badge" data-el="whats-new-count" hidden>0</span>')}
    ${menuItem('help-open', 'Help')}${menuItem('release-notes', 'Release notes')}`;
  }
  // The deck's pitch fader, bend buttons and tempo tools on a skin's deck
  // column. With four decks they open from the deck's TEMPO switch, so the
  // lower decks stay where they were.
  function deckTempo(id) {
    return `<div class="skin-tempo" data-el="skin-tempo">${View().pitchMarkup(id)}${View().bpmToolsMarkup(id)}</div>`;
  }
  function deckTempoSwitch(id) {
    return `<label class="skin-tempo-switch" data-tip="Show this deck's pitch fader and tempo tools"><input type="checkbox" data-el="skin-tempo-switch" data-deck="${id}"> TEMPO</label>`;
  }
  function dashboardLink() { return '<a class="dashboard-cta" href="/dashboard/">My Dashboard</a>'; }
  function logOut() { return btn('logout', 'Log Out', ' class="logout-btn"'); }
  function masterBpm() { return '<span class="master-bpm" data-el="master-bpm">— BPM</span>'; }
  function controllerChip() { return '<span class="studio-ctrl-status" data-el="controller-status">No Controller</span>'; }
  function statusLine(first) { return `<p class="studio-status" data-el="status" role="status" aria-live="polite">${esc(first || '')}</p>`; }

  // ---- mixer -------------------------------------------------------------------

  // The internal mixer: every channel strip (hidden decks idle), crossfader,
  // master, phones, talkback, meters.
  function internalMixer(studio, extra) {
    return `<section class="studio-mixer" data-el="mixer" data-mixer-mode="docked">${extra || ''}${root.VantzMixerView.mixerMarkup(studio.visible)}</section>`;
  }

  const KNOBS = [['trim', 'Trim', 0, 2, 1], ['high', 'Hi', -1, 1, 0], ['mid', 'Mid', -1, 1, 0], ['low', 'Low', -1, 1, 0], ['filter', 'Filter', -1, 1, 0]];
  // The skin screens' EQ block for decks 1 and 2, with meters A and B between.
  function eqBlock(prefix, readouts) {
    const column = (id) => {
      const head = readouts ? `<h4 class="${prefix}-eq-head">Deck ${id.slice(4)} · ${LETTERS[id]}</h4>` : '';
      const knobs = KNOBS.map(([k, label, min, max, value]) => `<label class="${prefix}-knob">${label}`
        + `<input type="range" min="${min}" max="${max}" step="0.01" value="${value}" data-act="skin-eq" data-knob="${k}" data-deck="${id}" data-el="skin-eq-${k}" aria-label="Deck ${id.slice(4)} ${label}">`
        + (readouts ? `<output data-el="skin-eq-${k}-out">${k === 'trim' ? '1.00' : '0.00'}</output>` : '') + '</label>').join('');
      return `<div class="${prefix}-eq-col" data-deck="${id}" style="${colourStyle(id)}">${head}${knobs}</div>`;
    };
    const meters = `<div class="${prefix}-eq-meters"><div class="ch-meter" data-el="skin-meter" data-deck="deck1"><span data-el="meter-fill"></span></div>`
      + `<div class="ch-meter" data-el="skin-meter" data-deck="deck2"><span data-el="meter-fill"></span></div><span>A</span><span>B</span></div>`;
    return `<div class="${prefix}-eq" data-el="mixcol-eq">${column('deck1')}${meters}${column('deck2')}</div>`;
  }

  // The mixer column of the console and neon screens: its tabs, the EQ
  // block, the samples and effects blocks, the slot the internal mixer moves
  // into and the crossfader's host.
  function mixerColumn(studio, prefix, opts) {
    const o = opts || {};
    const tab = (t, label) => `<button type="button" class="${prefix}-mixtab${t === 'mixer' ? ' is-active' : ''}" data-act="${prefix}-mixer-tab" data-tab="${t}" aria-pressed="${t === 'mixer'}">${label}</button>`;
    return `<section class="${prefix}-mixer-col" data-el="mixer-column" style="grid-area: mixer">
  <nav class="${prefix}-mixtabs">${tab('mixer', 'Mixer')}${tab('effects', 'Effects')}${tab('samples', 'Samples')}</nav>
  ${eqBlock(prefix, !o.noReadouts)}
  <div class="${prefix}-samples" data-el="mixcol-samples" hidden><div class="studio-sampler" data-el="sampler-panel">${studio._samplerPanelHtml()}</div></div>
  <div class="${prefix}-effects" data-el="mixcol-effects" hidden><div class="studio-fx" data-el="fx-list"></div></div>
  <div class="${prefix}-mixer-slot" data-el="mixer-slot"></div>
  ${o.crossfader || '<div class="mixcol-xf-host" data-el="xf-host"></div>'}
</section>`;
  }

  // ---- workspace pages -------------------------------------------------------------

  function effectsPage() {
    return `<section class="studio-page studio-page--effects" data-panel-view="effects" data-el="effects-page" aria-label="Effects">
  <header class="studio-page-head"><h2>Effects</h2><button type="button" data-act="panel-close">Back</button></header>
  <div class="studio-fx" data-el="fx-list"></div>
</section>`;
  }
  // In the mobile shell settings is a workspace panel, not a page over the others.
  function settingsPage(inWorkspace) {
    return `<section class="studio-page studio-page--settings"${inWorkspace ? '' : ' data-panel-view="settings"'} data-el="settings-panel" aria-label="Settings" tabindex="-1"></section>`;
  }

  // ---- the compact chrome of a sheet layout (phone or portrait tablet) --------------

  function sheetChrome(studio) {
    const decks = DECKS.map((id, i) => `<button type="button" data-act="mobile-ws" data-ws="${id}"${studio.visible.includes(id) ? '' : ' hidden'}>${i + 1}</button>`).join('');
    const nav = [['deck', 'Deck'], ['mixer', 'Mixer'], ['music', 'Library'], ['sampler', 'Sampler'], ['more', 'More']]
      .map(([ws, label]) => `<button type="button" data-act="mobile-ws" data-ws="${ws}">${label}</button>`).join('');
    return `<div class="sheet-chrome" data-el="sheet-chrome">
  <header class="sheet-head"><span class="sheet-brand">${PRODUCT}</span><nav class="sheet-decks">${decks}</nav>${btn('mobile-ws', 'Menu', ' data-ws="more"')}</header>
  <section class="sheet-more" data-el="sheet-more" data-ms-panel="more">${skinsButton()}${btn('set-panel', 'Settings', ' data-panel="settings"')}${btn('sync-all', 'Beat Sync All')}${btn('sync-off', 'Sync Off')}</section>
  <section class="sheet-sampler" data-el="sheet-sampler" data-ms-panel="sampler"></section>
  <nav class="sheet-bottom" data-el="sheet-bottom">${nav}</nav>
</div>`;
  }

  // The stems preparation queue of the console and neon libraries, from the
  // studio's stemsPrepView().
  function stemsPrepPanel(view) {
    const v = view || { entries: [], paused: false, autoOnLoad: false };
    const n = v.entries.length;
    const b = (act, label, on) => btn(act, label, on ? '' : ' disabled');
    const rows = v.entries.map((e) => `<li><span>${esc(e.name)}</span> <small>${esc(e.badge)}</small>`
      + btn('stems-prep-remove', '✕', ` data-id="${esc(e.id)}" aria-label="Remove from Stems Prep"`) + '</li>').join('');
    return `<header><b>⚡ Stems Prep</b> <span data-el="stems-prep-count">${n ? n + ' queued' + (v.paused ? ' · paused' : '') : 'Nothing queued'}</span>`
      + b('stems-prep-pause', 'Pause', n && !v.paused) + b('stems-prep-resume', 'Resume', v.paused) + b('stems-prep-clear', 'Clear', n)
      + `<label><input type="checkbox" data-act="stems-auto-on-load-toggle"${v.autoOnLoad ? ' checked' : ''}> Analyze Stems on Song Load</label></header>`
      + (rows ? `<ol>${rows}</ol>` : '');
  }

  // The tables of the console and neon libraries: the view tools, the stems
  // queue, the bar of the selection's bulk actions, the desktop table the
  // bridge draws into, then the studio's own table.
  function libraryTables() {
    return `<div class="lc-view-tools" data-el="lc-view-tools"></div>
    <div class="stems-prep" data-el="stems-prep"></div>
    <div class="lib-bulk lc-bulk" data-el="lib-bulk" hidden></div>
    <p class="lc-load-status" data-el="lib-load-status"></p>
    <div class="lc-track-table" data-el="lc-track-table"></div>
    <div class="lc-own" data-el="lc-own-table"></div>
    <p class="lib-empty lc-empty" data-el="lib-empty"></p>`;
  }

  // A layer on the document body (a menu, a card, a dialog) whose buttons go
  // through the studio's own dispatch; a click on its backdrop calls onBackdrop.
  function bodyLayer(studio, dataEl, cls, onBackdrop) {
    const doc = root.document;
    let el = doc.querySelector(`[data-el="${dataEl}"]`);
    if (el) return el;
    el = doc.createElement('div');
    el.className = cls;
    el.setAttribute('data-el', dataEl);
    el.hidden = true;
    el.addEventListener('click', (e) => {
      const t = e.target.closest('[data-act]');
      if (t) studio.onAction(t.getAttribute('data-act'), null, t, e);
      else if (e.target === el && onBackdrop) onBackdrop();
    });
    doc.body.appendChild(el);
    return el;
  }

  // The four decks of a skin screen in their grid areas.
  const areaStyle = (id) => `grid-area: ${id}; ${colourStyle(id)}`;

  root.VantzScreenParts = Object.freeze({
    DECKS, LETTERS, PRODUCT, KNOBS, esc, btn, deckBtn, colourStyle, areaStyle, skinShortName, userText, userBadge, userChip,
    navButton, skinsButton, deckCountButtons, markersSwitch, tipsAndKeys, menuItem, topMenu, guideItems, deckTempo, deckTempoSwitch, dashboardLink, logOut, masterBpm, controllerChip, statusLine,
    internalMixer, eqBlock, mixerColumn, effectsPage, settingsPage, sheetChrome, stemsPrepPanel, libraryTables, bodyLayer,
  });
})(typeof window !== 'undefined' ? window : globalThis);
