// The console screen of the library-console skins (the library console, the
// city skins and Classic): a top bar, the decks around a centre mixer column,
// the music library docked below, the internal mixer and the status bar.
(function (root) {
  'use strict';

  const P = () => root.VantzScreenParts;

  // One deck column: the console's own controls first (the shared deck
  // render and the tests find the first of each name), then the standard
  // controls out of sight.
  function deckColumn(studio, id, effects) {
    const p = P();
    const b = (act, text, extra) => p.deckBtn(act, id, text, extra);
    const letter = p.LETTERS[id];
    const stems = root.VantzDeckStemsPanel ? root.VantzDeckStemsPanel.stemsSectionMarkup(id) : '';
    const cues = [1, 2, 3, 4].map((n) => b('hot-cue', String(n), ` data-pad="${n}" data-el="pad" class="lc-cue" title="Hot Cue ${n} — click to set"`)).join('');
    return `<section class="lc-deck studio-deck" data-el="deck" data-deck="${id}" data-letter="${letter}" style="${p.areaStyle(id)}">
  <div class="lc-wave deck-wave" data-el="wave-box">
    <canvas class="deck-wave-canvas lc-wave-canvas" data-act="wave-seek" data-deck="${id}" data-el="wave" width="600" height="52"></canvas>
    <span class="deck-wave-badge" data-el="wave-badge" hidden>BEATS</span>
  </div>
  <div class="lc-deck-info">
    <span class="lc-letter">${letter}</span>
    <span class="lc-stems-badge" data-el="skin-stems-badge">STEMS</span>
    <span class="lc-bpm"><b data-el="bpm">—</b> BPM</span>
    <span class="lc-key">Key <b data-el="key">—</b></span>
    ${b('set-beat1', 'Set Beat 1', ' data-el="beat1"')}
  </div>
  <div class="lc-times"><span data-el="skin-elapsed">00:00.0</span><span data-el="skin-remaining">-00:00.0</span></div>
  <div class="deck-progress lc-progress"><span data-el="progress"></span></div>
  <div class="lc-cues">${cues}</div>
  <div class="lc-loops">
    ${b('loop-half', '◀', ' title="Halve the loop"')}${b('loop-len', '4 BEATS', ' data-el="loop" data-needs-track')}${b('loop-double', '▶', ' title="Double the loop"')}
    ${b('slip', 'SLIP', ' data-el="slip"')}${b('stems-panel-toggle', 'STEMS', ' data-el="stems-btn"')}${p.deckTempoSwitch(id)}
  </div>
  <div class="lc-transport">
    ${b('sync', 'SYNC', ' data-el="sync" data-needs-track')}${b('cue', 'CUE', ' data-el="cue" class="deck-cue" data-needs-track')}
    ${b('restart', '⏮', ' title="Back to the start" data-needs-track')}${b('restart-play', '⏮▶', ' title="Restart and play" data-needs-track')}
    ${b('toggle-play', '▶', ' data-el="skin-play" class="deck-play" title="Play / pause" data-needs-track')}
    ${b('empty-load', 'LOAD', ' data-el="load" class="deck-load"')}
    <input type="file" accept="audio/*,.mp3,.wav,.flac,.aif,.aiff,.m4a,.mp4,.aac,.ogg,.oga,.opus,.wma" hidden data-el="file" data-act="file-chosen" data-deck="${id}">
    ${b('master', 'MASTER', ' data-el="master" data-needs-track')}${b('quantize', 'QUANTIZE', ' data-el="quantize"')}
    ${b('keylock', 'KEY LOCK', ' data-el="keylock"')}${b('stutter', 'STUTTER', ' data-el="stutter" data-needs-track')}
    ${b('shift', 'SHIFT', ' data-el="shift" class="deck-shift-btn"')}
  </div>
  <div class="skin-stems-box" data-el="skin-stems-box" hidden>${stems}</div>
  <div class="lc-platter deck-platter" data-el="platter" data-deck="${id}">
    <div class="deck-vinyl" data-el="vinyl" data-act="platter" data-deck="${id}"><span class="deck-vinyl-label"></span></div>
    <span class="deck-platter-index" data-el="platter-index" hidden></span>
    <span class="deck-platter-rotor" data-el="platter-rotor" hidden></span>
    <span class="deck-scratch-badge" data-el="scratch-badge" hidden>SCRATCH</span>
    <div class="lc-song"><p class="deck-title" data-el="title">Track</p><p class="deck-artist" data-el="artist">Unknown Artist</p><p class="deck-album" data-el="album">—</p></div>
  </div>
  ${p.deckTempo(id)}
  <div class="deck-jog-readout" data-el="jog-readout" hidden><pre data-el="jog-readout-text"></pre>${b('jog-diag-zero', 'Zero at 12 o\'clock')}</div>
  ${root.VantzDeckView.standardCopyMarkup(id, effects)}
</section>`;
  }

  function library(studio) {
    const rail = [['all', '♪', 'All tracks'], ['crates', '▤', 'Crates'], ['favorites', '★', 'Favourites'], ['cloud', '☁', 'Cloud drives']]
      .map(([v, icon, label]) => `<button type="button" data-act="lib-view" data-view="${v}" title="${label}" aria-label="${label}">${icon}</button>`).join('')
      + '<button type="button" data-act="set-panel" data-panel="settings" title="Settings" aria-label="Settings">⚙</button>';
    return `<section class="lc-library studio-library" data-el="lc-library" data-library-stage="1">
  <nav class="lc-rail" data-el="lc-rail">${rail}</nav>
  <aside class="lc-side" data-el="lc-side"><header class="lc-side-head"><h3>Crates</h3>
    <button type="button" data-act="crate-new" title="New crate" aria-label="New crate">+</button></header>
    <div data-el="lc-side-list"></div></aside>
  <div class="lc-main">
    <div class="lc-access lib-access" data-el="lib-access">
      <strong>Your music</strong>
      <button type="button" class="lc-connect-folder" data-act="lib-connect-folder">Connect Music Folder</button>
      <button type="button" data-act="add-music-open">Add Music</button>
      <button type="button" data-act="lib-view" data-view="cloud">Cloud Drives</button>
      <span class="lc-access-text" data-el="lib-status-text">No music folder connected — click Connect Music Folder to add songs</span>
      <span data-el="lib-status-actions"></span>
    </div>
    <div class="lc-tools">
      <input type="search" placeholder="Search tracks, artists, albums…" data-act="lib-query" data-el="lib-query" aria-label="Search the library">
      <button type="button" data-act="lc-export">Export</button>
      <button type="button" data-act="lib-view" data-view="quickload" data-el="lc-prepare">Prepare</button>
      <button type="button" data-act="lib-view" data-view="folders">Folders</button>
      ${root.VantzLibraryPanel.selectButton(studio._libSelecting)}${root.VantzLibraryPanel.analyzeButton(!!studio._bpmPass)}
    </div>
    ${P().libraryTables()}
  </div>
</section>`;
  }

  function markup(studio, ctx) {
    const p = P();
    const four = studio.visible.length === 4;
    const decks = studio.visible.map((id) => deckColumn(studio, id, ctx.effects)).join('');
    const short = p.skinShortName(ctx.skinId);
    return `<div class="app-shell lc-shell${four ? ' lc-four-deck is-four-deck' : ''}" data-el="app-shell" data-screen="console">
${p.sheetChrome(studio)}
<header class="lc-top studio-top" data-el="top-bar">
  <div class="lc-brand"><span class="studio-brand">VANTZ TOLVE ONLINE DJ CONSOLE</span><span class="lc-skin" data-el="skin-short">${p.esc(short)}</span></div>
  <nav class="lc-nav">${p.navButton('performance', 'Performance', studio)}${p.navButton('library', 'Library', studio)}${p.navButton('effects', 'Effects', studio)}
    ${p.skinsButton()}${p.navButton('settings', 'Settings', studio)}${p.dashboardLink()}${p.logOut()}</nav>
  <div class="lc-centre">${p.deckCountButtons(studio)}${p.markersSwitch()}${p.tipsAndKeys(studio)}${p.topMenu(p.guideItems())}<span class="lc-chip">Mixer · Internal</span></div>
  <div class="lc-right">${studio._recMarkup ? studio._recMarkup() : ''}${p.btn('sync-all', 'Link', ' title="Beat Sync All" data-tip="Beat Sync All — snap every deck to the master"')}${p.masterBpm()}${p.userChip(studio)}</div>
</header>
<main class="lc-performance" data-el="performance" data-panel-view="performance">
  ${decks}
  ${p.mixerColumn(studio, 'lc')}
</main>
${library(studio)}
<div class="lc-mixer-dock" data-el="mixer-dock">${p.internalMixer(studio)}</div>
${p.effectsPage()}
${p.settingsPage()}
<footer class="lc-statusbar"><span class="lc-ready">READY</span><span class="lc-status-brand">Vantz Tolve</span>${p.statusLine(short)}</footer>
</div>`;
  }

  root.VantzConsoleScreen = Object.freeze({ markup, deckColumn, library });
})(typeof window !== 'undefined' ? window : globalThis);
