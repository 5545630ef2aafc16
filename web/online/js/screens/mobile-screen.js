// The mobile screen, whatever the skin: a header with the deck switcher,
// one workspace panel at a time (a deck, the mixer, the library, the
// sampler, effects, More, settings) and the bottom navigation.
(function (root) {
  'use strict';

  const P = () => root.VantzScreenParts;
  const BADGES = { console: ['ms-skin-library-console', 'Library Console'], neon: ['ms-skin-neon-nights', 'Neon Nights'], classic: ['ms-skin-classic', 'Classic'] };

  function family(skinId) {
    if (skinId === 'vantz-classic') return 'classic';
    const reg = root.VantzSkinRegistry;
    return reg && reg.screenFamily(skinId) === 'neon' ? 'neon' : 'console';
  }

  // The interface view card (Settings and More alike).
  function interfaceViewCard(studio) {
    const pref = studio._shellPreference ? studio._shellPreference() : 'auto';
    const names = { auto: 'Automatic', mobile: 'Mobile', desktop: 'Desktop' };
    const b = (v) => `<button type="button" data-act="shell-pref" data-pref="${v}" aria-pressed="${pref === v}" class="${pref === v ? 'is-on' : ''}">${names[v]}</button>`;
    return `<section class="settings-card interface-view" data-el="interface-view"><p class="settings-eyebrow">Display</p><h3>Interface view</h3>
  <p>Choose the layout that fits this screen. Tracks and audio keep playing.</p>
  <p data-el="shell-current">Current: ${names[pref] || 'Automatic'}</p>
  <div class="settings-choices">${b('auto')}${b('desktop')}${b('mobile')}</div>
  <details><summary>Recovery options</summary><p>Open the studio with <code>?view=desktop</code>, <code>?view=mobile</code> or <code>?shell=desktop|mobile</code> in the address to choose a view for this visit.</p>
    <button type="button" data-act="shell-pref-reset">Clear saved view choice</button></details>
</section>`;
  }

  function markup(studio, ctx) {
    const p = P();
    const fam = family(ctx.skinId);
    const [cls, badge] = BADGES[fam];
    const mode = studio.layout && studio.layout.layoutMode ? studio.layout.layoutMode : 'mobile';
    const switcher = p.DECKS.map((id, i) => `<button type="button" data-act="mobile-ws" data-ws="${id}" data-el="ms-deck-btn"${studio.visible.includes(id) ? '' : ' hidden'}>${i + 1}</button>`).join('');
    const decks = studio.visible.map((id) => `<section class="ms-workspace ms-deck" data-ms-panel="${id}">${root.VantzDeckView.deckMarkup(id, ctx.effects)}</section>`).join('');
    const moreActs = [['set-panel', 'Effects', ' data-panel="effects"'], ['rec-open', 'Record Mix'], ['open-controllers', 'Controllers'],
      ['set-panel', 'Settings', ' data-panel="settings"'], ['sync-all', 'Beat Sync All'], ['sync-off', 'Sync Off'], ['guide-open', 'Guide'], ['help-open', 'Help']]
      .map(([act, text, extra]) => p.btn(act, text, extra)).join('');
    const skins = (root.VantzSkinRegistry ? root.VantzSkinRegistry.list() : []).map((s) => `<button type="button" data-act="skin-menu-select" data-skin="${p.esc(s.id)}"`
      + ` aria-pressed="${s.id === ctx.skinId}">${p.esc(s.shortName)}</button>`).join('');
    const nav = [['deck', 'Deck'], ['mixer', 'Mixer'], ['music', 'Library'], ['sampler', 'Sampler'], ['more', 'More']]
      .map(([ws, label]) => `<button type="button" data-act="mobile-ws" data-ws="${ws}" data-el="ms-nav-${ws}">${label}</button>`).join('');
    return `<div class="mobile-studio-shell app-shell ${cls} ms-layout-${p.esc(mode)}" data-el="app-shell" data-screen="mobile">
<header class="ms-header" data-el="top-bar">
  <span class="ms-brand">${p.PRODUCT}</span><span class="ms-skin-badge">${badge}</span>
  <nav class="ms-decks">${switcher}</nav>${p.markersSwitch()}
  ${p.btn('mobile-ws', 'Library', ' data-ws="music"')}${p.btn('mobile-ws', 'More', ' data-ws="more"')}
  ${p.statusLine('Ready')}<span class="ms-ws-label" data-el="ms-ws-label"></span>
</header>
<main class="ms-panels" data-el="performance" data-panel-view="performance">
  ${decks}
  <section class="ms-workspace ms-mixer" data-ms-panel="mixer"><div data-el="mixer-dock">${p.internalMixer(studio)}</div></section>
  <section class="ms-workspace ms-music" data-ms-panel="music">${studio._libraryMarkup ? studio._libraryMarkup() : ''}</section>
  <section class="ms-workspace ms-sampler" data-ms-panel="sampler"><div class="studio-sampler" data-el="sampler-panel">${studio._samplerPanelHtml()}</div></section>
  <section class="ms-workspace ms-fx" data-ms-panel="fx"><div class="studio-fx" data-el="fx-list"></div></section>
  <section class="ms-workspace ms-more" data-ms-panel="more"><h3>Skins</h3><div class="ms-skins">${skins}</div>
    <div class="ms-more-acts">${moreActs}<a href="/account/">Account</a>${p.deckCountButtons(studio)}${p.markersSwitch()}</div>${interfaceViewCard(studio)}</section>
  <section class="ms-workspace ms-settings" data-ms-panel="settings">${p.settingsPage(true)}</section>
</main>
<nav class="ms-bottom" data-el="ms-bottom">${nav}</nav>
</div>`;
  }

  root.VantzMobileScreen = Object.freeze({ markup, family, interfaceViewCard });
})(typeof window !== 'undefined' ? window : globalThis);
