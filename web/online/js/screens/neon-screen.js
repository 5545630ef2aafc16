// The neon screen of Neon Nights: the decks around a slim mixer column with
// its own crossfader, a middle row of performance pads, Beat Match Assist and
// the FX rack, the library with a preview panel, and the status bar.
(function (root) {
  'use strict';

  const P = () => root.VantzScreenParts;
  const SOON = (what) => ` disabled title="${what} — coming soon" aria-disabled="true"`;

  function deckColumn(studio, id, effects) {
    const p = P();
    const b = (act, text, extra) => p.deckBtn(act, id, text, extra);
    const stems = root.VantzDeckStemsPanel ? root.VantzDeckStemsPanel.stemsSectionMarkup(id) : '';
    // Pads 5 to 8 are not cue pads yet: no action, never enabled by a render.
    const pads = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => (n <= 4
      ? b('hot-cue', String(n), ` data-pad="${n}" data-el="pad" class="nn-cue" title="Hot Cue ${n} — click to set"`)
      : `<button type="button" class="nn-cue is-soon" data-el="pad-soon"${SOON('Hot Cue')}>${n}</button>`)).join('');
    return `<section class="nn-deck studio-deck" data-el="deck" data-deck="${id}" data-letter="${p.LETTERS[id]}" style="${p.areaStyle(id)}">
  <div class="nn-wave deck-wave" data-el="wave-box">
    <canvas class="deck-wave-canvas nn-wave-canvas" data-act="wave-seek" data-deck="${id}" data-el="wave" width="600" height="56"></canvas>
    <span class="deck-wave-badge" data-el="wave-badge" hidden>BEATS</span>
  </div>
  <div class="nn-platter deck-platter" data-el="platter" data-deck="${id}">
    <div class="deck-vinyl" data-el="vinyl" data-act="platter" data-deck="${id}"><span class="deck-vinyl-label"></span></div>
    <span class="deck-platter-index" data-el="platter-index" hidden></span>
    <span class="deck-platter-rotor" data-el="platter-rotor" hidden></span>
    <span class="deck-scratch-badge" data-el="scratch-badge" hidden>SCRATCH</span>
  </div>
  <div class="nn-song"><p class="deck-title" data-el="title">Track</p><span class="nn-stems-badge" data-el="skin-stems-badge">STEMS</span>
    <p class="deck-artist" data-el="artist">Unknown Artist</p><p class="deck-album" data-el="album" hidden>—</p></div>
  <div class="nn-tempo">
    ${b('sync', 'SYNC', ' data-el="sync" data-needs-track')}${b('master', 'MASTER', ' data-el="master" data-needs-track')}
    <span class="nn-bpm"><b data-el="bpm">—</b> BPM</span><span class="nn-key" data-el="key">—</span>
    ${b('set-beat1', 'Set Beat 1', ' data-el="beat1"')}
  </div>
  <div class="nn-pads">${pads}</div>
  <div class="nn-loops">
    <button type="button" class="nn-soon" data-el="loop-in-soon"${SOON('Loop In')}>IN</button>
    <button type="button" class="nn-soon" data-el="loop-out-soon"${SOON('Loop Out')}>OUT</button>
    <button type="button" class="nn-soon" data-el="reloop-soon"${SOON('Reloop')}>RELOOP</button>
    ${b('stems-panel-toggle', 'STEMS', ' data-el="stems-btn"')}${p.deckTempoSwitch(id)}
  </div>
  <div class="nn-transport">
    ${b('slip', 'SLIP', ' data-el="slip"')}${b('quantize', 'QUANTIZE', ' data-el="quantize"')}${b('keylock', 'KEY LOCK', ' data-el="keylock"')}
    ${b('cue', 'CUE', ' data-el="cue" class="deck-cue" data-needs-track')}${b('restart', '⏮', ' title="Back to the start" data-needs-track')}
    ${b('restart-play', '⏮▶', ' title="Restart and play" data-needs-track')}
    ${b('toggle-play', '▶', ' data-el="skin-play" class="deck-play" title="Play / pause" data-needs-track')}
    ${b('stutter', 'STUTTER', ' data-el="stutter" data-needs-track')}${b('empty-load', 'LOAD', ' data-el="load" class="deck-load"')}
    <input type="file" accept="audio/*,.mp3,.wav,.flac,.aif,.aiff,.m4a,.mp4,.aac,.ogg,.oga,.opus,.wma" hidden data-el="file" data-act="file-chosen" data-deck="${id}">
    ${b('shift', 'SHIFT', ' data-el="shift" class="deck-shift-btn"')}
  </div>
  <div class="nn-times"><span data-el="skin-elapsed">00:00.0</span><span data-el="skin-remaining">-00:00.0</span></div>
  <div class="deck-progress nn-progress"><span data-el="progress"></span></div>
  <div class="skin-stems-box" data-el="skin-stems-box" hidden>${stems}</div>
  ${p.deckTempo(id)}
  <div class="deck-jog-readout" data-el="jog-readout" hidden><pre data-el="jog-readout-text"></pre>${b('jog-diag-zero', 'Zero at 12 o\'clock')}</div>
  ${root.VantzDeckView.standardCopyMarkup(id, effects)}
</section>`;
  }

  const PAD_MODES = [['hotcues', 'Hot Cues'], ['loops', 'Loops'], ['slicer', 'Slicer'], ['sampler', 'Sampler'], ['roll', 'Roll']];

  function padsPanel(studio) {
    const mode = studio._neonPadMode || 'sampler';
    const modes = PAD_MODES.map(([m, label]) => `<button type="button" class="nn-padmode${m === mode ? ' is-active' : ''}" data-act="nn-pad-mode" data-mode="${m}" aria-pressed="${m === mode}">${label}</button>`).join('');
    return `<section class="nn-pads-panel" data-el="nn-pads-panel">
  <nav class="nn-padmodes">${modes}</nav>
  <div class="nn-padgrid" data-el="nn-pad-grid"></div>
  <div class="nn-sampler-tools" data-el="nn-sampler-tools">
    <button type="button" data-act="sampler-browse-library">Browse Library</button>
    <button type="button" data-act="sampler-assign-mode" aria-pressed="${!!(root.VantzSamplerService && root.VantzSamplerService.assignMode)}">Load Your Own</button>
    <button type="button" data-act="sampler-stop-all">Stop All</button>
    <label>Vol <input type="range" min="0" max="1" step="0.01" value="0.85" data-act="sampler-volume" aria-label="Sampler volume"></label>
  </div>
</section>`;
  }

  function beatAssist() {
    return `<section class="nn-assist" data-el="nn-assist"><h3>Beat Match Assist</h3>
  <div class="nn-assist-bpms"><span>A <b data-el="nn-assist-a">—</b></span><span>B <b data-el="nn-assist-b">—</b></span></div>
  <p class="nn-assist-diff" data-el="nn-assist-diff">0.0% Beat Sync</p>
  <button type="button" data-act="sync-all">Beat Sync All</button>
</section>`;
  }

  function fxRack(effects) {
    const chips = (effects || []).map((e) => `<span class="nn-fx-chip">${P().esc(e.name)}</span>`).join('');
    const soon = (label) => `<label class="nn-fx-soon">${label}<input type="range" min="0" max="1" step="0.01" value="0.5" disabled title="Coming soon"></label>`;
    return `<section class="nn-fxrack" data-el="nn-fxrack"><h3>FX Rack</h3>
  <div class="nn-fx-deck"><h4>Deck Effects</h4><div class="nn-fx-chips">${chips}</div></div>
  <div class="nn-fx-wet"><h4>Mix / Wet</h4>${soon('Depth')}${soon('Rate')}${soon('Feedback')}
    <label>Mix<input type="range" min="0" max="1" step="0.01" value="0.35" data-act="nn-fx-mix" data-el="nn-fx-mix" aria-label="Echo mix"></label></div>
  <div class="studio-fx" data-el="fx-list"></div>
</section>`;
  }

  function library(studio) {
    return `<section class="nn-library studio-library" data-el="nn-library" data-library-stage="1">
  <aside class="nn-side" data-el="lc-side"><h3>Crates</h3><div data-el="lc-side-list"></div></aside>
  <div class="nn-main" data-el="lc-library">
    <div class="nn-tools lib-access" data-el="lib-access">
      <input type="search" placeholder="Search tracks, artists, albums…" data-act="lib-query" data-el="lib-query" aria-label="Search the library">
      <button type="button" data-act="add-music-open">Add Music</button>
      <button type="button" data-act="lib-view" data-view="cloud">Cloud Drives</button>
      <button type="button" data-act="set-panel" data-panel="library" data-el="nn-expand">Expand Library</button>
      ${root.VantzLibraryPanel.selectButton(studio._libSelecting)}${root.VantzLibraryPanel.analyzeButton(!!studio._bpmPass)}
      <span data-el="lib-status-text"></span><span data-el="lib-status-actions"></span>
    </div>
    ${P().libraryTables()}
  </div>
  <aside class="nn-preview" data-el="nn-preview"><div class="nn-preview-art"></div>
    <p class="nn-preview-title" data-el="nn-preview-title">Select a track</p><p data-el="nn-preview-artist">—</p><p data-el="nn-preview-facts">—</p></aside>
</section>`;
  }

  function markup(studio, ctx) {
    const p = P();
    const four = studio.visible.length === 4;
    const decks = studio.visible.map((id) => deckColumn(studio, id, ctx.effects)).join('');
    const xf = `<div class="nn-xf" data-el="nn-xf"><span>A</span><input type="range" min="0" max="1" step="0.01" value="0.5" class="mixer-xf-fader" data-act="xf" data-el="crossfader" aria-label="Crossfader"><span>B</span><small>Crossfader</small></div>`;
    return `<div class="app-shell nn-shell${four ? ' nn-four-deck is-four-deck' : ''}" data-el="app-shell" data-screen="neon">
${p.sheetChrome(studio)}
<header class="nn-top studio-top" data-el="top-bar">
  <div class="nn-brand"><span class="studio-brand">VANTZ TOLVE</span><span class="nn-skin">Neon Nights</span></div>
  <nav class="nn-nav">${p.navButton('performance', 'Performance', studio)}${p.navButton('library', 'Library', studio)}${p.navButton('effects', 'Effects', studio)}
    ${p.skinsButton()}${p.btn('nn-samples', 'Samples')}${studio._recMarkup ? studio._recMarkup() : ''}${p.navButton('settings', 'Settings', studio)}</nav>
  <div class="nn-centre">${p.deckCountButtons(studio)}${p.markersSwitch()}${p.tipsAndKeys(studio)}${p.topMenu(p.guideItems())}<span class="nn-chip">Mixer · Internal</span></div>
  <div class="nn-right">${p.btn('sync-all', 'Link', ' title="Beat Sync All"')}${p.masterBpm()}${p.dashboardLink()}${p.logOut()}${p.userChip(studio)}</div>
</header>
<main class="nn-performance" data-el="performance" data-panel-view="performance">
  ${decks}
  ${p.mixerColumn(studio, 'nn', { noReadouts: true, crossfader: xf })}
</main>
<section class="nn-middle" data-el="nn-middle">${padsPanel(studio)}${beatAssist()}${fxRack(ctx.effects)}</section>
${library(studio)}
<div class="nn-mixer-dock" data-el="mixer-dock">${p.internalMixer(studio)}</div>
${p.effectsPage()}
${p.settingsPage()}
<footer class="nn-statusbar"><span>Online · Vantz Tolve Online DJ Console</span><span>Engine: Web Audio</span>${p.statusLine('Neon Nights · Beta')}</footer>
</div>`;
  }

  root.VantzNeonScreen = Object.freeze({ markup, deckColumn, PAD_MODES });
})(typeof window !== 'undefined' ? window : globalThis);
