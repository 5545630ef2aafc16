// The default desktop screen, for a skin outside the three families: a top
// bar with the "More ▾" menu, the Beat Matching Tools strip, the Find Music
// rail and the decks, Up Next and the pads, the library, effects and
// settings pages, the floating mixer with its drag handle and mode bar, the
// dock ghost and the status bar.
(function (root) {
  'use strict';

  const P = () => root.VantzScreenParts;

  function moreMenu(studio) {
    const p = P();
    const tips = studio.tipsHidden ? 'Tips Off' : 'Tips On';
    const item = p.menuItem;
    return p.topMenu(`${item('toggle-tips', tips, ' data-el="tips-toggle" data-tip-short="Tips"')}${item('sync-off', 'Sync Off')}
    ${item('toggle-tempo-match', 'Tempo Match')}${item('toggle-beat-match', 'Beat Match')}
    ${p.guideItems()}${item('shortcuts', 'Keys')}
    <a role="menuitem" href="/">Site</a><a role="menuitem" href="/admin/" data-el="more-admin"${studio._isAdmin ? '' : ' hidden'}>Admin</a>
    ${root.VantzRuntimePerf && root.VantzRuntimePerf.allowed ? item('perf-open', 'Diagnostics') : ''}`);
  }

  function recWidget(studio) {
    return `<span class="rec-widget" data-el="rec-widget">${studio._recMarkup ? studio._recMarkup() : ''}<span class="rec-widget-timer" data-el="rec-widget-timer">0:00</span>`
      + '<span class="rec-widget-meter"><span data-el="rec-widget-meter"></span></span></span>';
  }

  // With four decks the rail names its grid area; the two-deck grid has none.
  function finderRail(area) {
    return `<aside class="find-music" data-el="find-music"${area ? ' style="grid-area: music"' : ''}>
  <header class="find-music-head"><h3>All Music</h3>
    <button type="button" data-act="find-music-collapse" data-el="find-music-collapse" aria-label="Collapse Find Music">▾</button></header>
  <div class="find-music-body" data-el="find-music-body">
    <p class="find-music-note">Full library · drag onto a platter to load · active target: <b data-el="find-music-target">DECK 1</b></p>
    <div class="find-music-search"><input type="search" placeholder="Search or browse all music…" data-act="finder-query" data-el="finder-query" aria-label="Search all music" autocomplete="off">
      <div class="finder-drop" data-el="finder-drop" hidden></div></div>
    <div class="find-music-acts"><button type="button" data-act="set-panel" data-panel="library">Library</button><button type="button" data-act="add-music-open">Add Music</button></div>
  </div>
</aside>`;
  }

  function upNext() {
    return `<aside class="up-next" data-el="up-next">
  <header><h3>Up Next <span class="count" data-el="up-next-count">0</span></h3>
    <button type="button" data-act="up-next-mode" data-el="up-next-mode">Compact</button></header>
  <p class="up-next-note">Recent Quick Load order — same songs as Find Music.</p>
  <div class="up-next-acts"><button type="button" data-act="up-next-full">Full list</button><button type="button" data-act="ql-clear">Clear order</button></div>
  <ol class="up-next-list" data-el="up-next-list"></ol>
</aside>`;
  }

  function floatingMixer(studio) {
    const p = P();
    const handle = `<div class="mixer-handle" data-el="mixer-handle">
  <span class="mixer-grip" data-act="mixer-drag" data-el="mixer-grip">Drag Mixer</span>
  <span class="mixer-mode-tag" data-el="mixer-mode-tag">Docked</span>
  ${p.btn('sync-all', 'Beat Sync All')}${p.btn('sync-off', 'Sync Off')}
  <button type="button" data-act="mixer-mode" data-mode="mini" data-el="mixer-collapse" aria-label="Collapse the mixer">▁</button>
</div>
<div class="mixer-modebar" data-el="mixer-modebar">
  <button type="button" data-act="mixer-mode" data-mode="docked">Docked</button>
  <button type="button" data-act="mixer-mode" data-mode="floating">Floating</button>
  <button type="button" data-act="mixer-mode" data-mode="mini">Mini</button>
  <button type="button" data-act="mixer-expand" data-el="mixer-expand">Expand</button>
  <button type="button" data-act="mixer-reset-pos">Reset Position</button>
  <button type="button" data-act="tablet-bank" data-el="tablet-bank" hidden>Decks 3–4</button>
</div>`;
    return p.internalMixer(studio, handle);
  }

  function markup(studio, ctx) {
    const p = P();
    const four = studio.visible.length === 4;
    const decks = studio.visible.map((id) => root.VantzDeckView.deckMarkup(id, ctx.effects)).join('');
    const beatTools = root.VantzMatchDisplays ? root.VantzMatchDisplays.markup() : '';
    const stage = four
      ? `<div class="desk-grid desk-grid--4" data-el="desk-grid">${decks}<div class="desk-mixer-area" data-el="mixer-dock" style="grid-area: mixer"></div>${finderRail(true)}</div>`
      : `<div class="desk-grid desk-grid--2" data-el="desk-grid">${finderRail()}<div class="desk-decks">${decks}</div></div><div class="desk-mixer-area" data-el="mixer-dock"></div>`;
    return `<div class="app-shell desk-shell${four ? ' classic-four-deck is-four-deck' : ''}" data-el="app-shell" data-screen="desktop">
${p.sheetChrome(studio)}
<header class="desk-top studio-top" data-el="top-bar">
  <img class="desk-logo" src="/online/assets/vantz-tolve-logo.png" alt="Vantz Tolve">
  <nav class="desk-nav">${p.navButton('performance', 'Performance', studio)}${p.navButton('library', 'Library', studio)}${p.navButton('effects', 'Effects', studio)}
    ${p.skinsButton()}${p.navButton('settings', 'Settings', studio)}${p.dashboardLink()}${p.logOut()}</nav>
  <div class="desk-actions">${recWidget(studio)}
    <span class="sync-all-wrap">${p.btn('sync-all', 'Beat Sync All')}<span class="help-dot" data-tip="Beat Sync All: every loaded deck follows the master deck's tempo and beats">?</span></span>
    <span class="deck-picker">Decks ${p.deckCountButtons(studio, ['2', '4'])}</span>
    ${p.btn('open-controllers', 'Controllers')}${p.markersSwitch()}${p.controllerChip()}${moreMenu(studio)}
    <a class="desk-account" href="/account/">Account</a>${p.userChip(studio)}</div>
</header>
<main class="desk-performance" data-el="performance" data-panel-view="performance">
  <div class="desk-beat-head"><button type="button" data-act="beat-tools-mode" data-el="beat-tools-mode">Collapse</button></div>
  ${beatTools}
  ${stage}
  <div class="desk-lower">${upNext()}<aside class="pads-side"><div class="studio-sampler" data-el="sampler-panel">${studio._samplerPanelHtml()}</div></aside></div>
</main>
<section class="studio-page studio-page--library" data-panel-view="library">${studio._libraryMarkup ? studio._libraryMarkup() : ''}</section>
${p.effectsPage()}
${p.settingsPage()}
<div class="floating-mixer-layer" data-el="mixer-float-layer">${floatingMixer(studio)}</div>
<div class="dock-ghost" data-el="dock-ghost" hidden>Release to dock the mixer</div>
<footer class="desk-statusbar"><span class="desk-hint">Online · Space D1 · Q/W cue · Library / Effects / Settings live</span>${p.statusLine()}</footer>
</div>`;
  }

  root.VantzDefaultScreen = Object.freeze({ markup });
})(typeof window !== 'undefined' ? window : globalThis);
