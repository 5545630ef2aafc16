// Choosing a skin: the SKINS menu of the top bar, the skin cards of
// Settings → Appearance with their large preview, and the change itself,
// which rebuilds the studio's markup while the decks play on.
(function (root) {
  'use strict';

  const Registry = () => root.VantzSkinRegistry;
  const esc = VantzHtml.escape;
  const MENU = { minWidth: 240, maxWidth: 320, edge: 8, minBelow: 220, minHeight: 160 };

  // Where the menu goes for a button's box in a viewport of vw × vh: right-
  // aligned with the button, kept 8 px from the edges, above the button when
  // less than 220 px are left below and more above.
  function menuPlacement(button, vw, vh) {
    const width = Math.max(MENU.minWidth, Math.min(MENU.maxWidth, vw - 2 * MENU.edge));
    let left = button.right - width;
    left = Math.max(MENU.edge, Math.min(left, vw - width - MENU.edge));
    const below = vh - button.bottom - MENU.edge;
    const above = button.top - MENU.edge;
    const up = below < MENU.minBelow && above > below;
    const maxHeight = Math.max(MENU.minHeight, up ? above : below);
    return up ? { left, width, bottom: vh - button.top + 4, maxHeight, up: true } : { left, width, top: button.bottom + 4, maxHeight, up: false };
  }

  function menuItemsHtml(mounted) {
    return Registry().list().map((s) => {
      const on = s.id === mounted;
      return `<button type="button" role="menuitem" class="skins-item${on ? ' is-active' : ''}" data-act="skin-menu-select" data-skin="${esc(s.id)}" aria-current="${on}">`
        + `<span class="skins-swatch" style="background:${Registry().swatch(s.id)}"></span><span class="skins-text"><b>${esc(s.displayName)}</b>`
        + `<small>${esc(Registry().blurb(s))}</small></span>${on ? '<span class="skins-active">Active ✓</span>' : ''}</button>`;
    }).join('');
  }

  function cardsHtml(mounted) {
    const reg = Registry();
    return reg.list().map((s) => {
      const on = s.id === mounted;
      const pic = s.preview ? `<img src="${esc(s.preview)}" alt="${esc(s.displayName)} preview" loading="lazy">` : '<span class="skin-card-none">No preview</span>';
      return `<article class="skin-card${on ? ' is-active' : ''}" data-skin="${esc(s.id)}"><div class="skin-card-pic">${pic}</div>`
        + `<h4>${esc(s.displayName)}</h4><p>${esc(s.description)}</p>`
        + `<p class="skin-card-facts"><span class="skin-status">${esc(reg.statusLabel(s.status))}</span> · ${esc(s.layouts.join(' · '))}</p>`
        + `<div class="skin-card-acts"><button type="button" data-act="skin-preview" data-skin="${esc(s.id)}">Preview</button>`
        + `<button type="button" data-act="skin-apply" data-skin="${esc(s.id)}"${on ? ' disabled' : ''}>${on ? 'Applied' : 'Apply'}</button></div></article>`;
    }).join('');
  }

  // An element placed on the document body answers with the studio's own dispatch.
  function bodyLayer(studio, dataEl, cls) {
    const back = dataEl === 'skin-preview' ? () => studio._closeSkinPreview() : null;
    return root.VantzScreenParts.bodyLayer(studio, dataEl, cls, back);
  }

  const methods = {
    // The skin the document wears: the menu never marks a stale one.
    mountedSkinId() { return Registry().current(); },

    setSkin(id, opts) {
      const o = opts || {};
      const reg = Registry();
      const skin = reg.resolve(id);
      if (!skin) return false;
      this._closeSkinsMenu(false);
      if (skin.id === this.mountedSkinId() && !o.force) { reg.applyDocument(skin.id); return false; }
      if (!o.preview) reg.writeStored(skin.id);
      reg.applyDocument(skin.id);
      this.skinId = skin.id;
      this.activePanel = 'performance';
      this.navWorkspace = 'performance';
      this.mount(this.visible.length === 4 ? 4 : 2, { skipRestore: true, skipShellResolve: true });
      this.persistUiSettingsNow();
      this.statusMsg = 'Skin: ' + skin.displayName;
      return true;
    },

    renderSkinChooser() {
      const host = this.root && this.root.querySelector('[data-el="skin-cards"]');
      if (host) host.innerHTML = cardsHtml(this.mountedSkinId());
      const menu = root.document && root.document.querySelector('[data-el="skins-menu"]');
      if (menu && !menu.hidden) menu.innerHTML = menuItemsHtml(this.mountedSkinId());
    },

    // ---- the SKINS menu --------------------------------------------------------------

    // The button the DJ sees: a screen also draws a copy in a sheet that is
    // hidden at this size, and the menu would sit at that copy's 0x0 box.
    _skinsMenuButton() {
      const all = this.root ? Array.from(this.root.querySelectorAll('[data-el="skins-menu-btn"]')) : [];
      return all.find((b) => b.getClientRects().length > 0) || all[0] || null;
    },

    _openSkinsMenu() {
      const menu = bodyLayer(this, 'skins-menu', 'skins-menu');
      menu.setAttribute('role', 'menu');
      menu.setAttribute('aria-label', 'Choose your console appearance');
      menu.innerHTML = menuItemsHtml(this.mountedSkinId());
      menu.hidden = false;
      this._skinsMenuReturn = root.document.activeElement;
      this._placeSkinsMenu();
      const btn = this._skinsMenuButton();
      if (btn) btn.setAttribute('aria-expanded', 'true');
      if (!this._skinsMenuBound) this._bindSkinsMenu(menu);
      const first = menu.querySelector('.skins-item.is-active') || menu.querySelector('.skins-item');
      if (first) first.focus();
    },

    _placeSkinsMenu() {
      const menu = root.document.querySelector('[data-el="skins-menu"]');
      const btn = this._skinsMenuButton();
      if (!menu || menu.hidden || !btn) return;
      const vv = root.visualViewport;
      const vw = vv ? vv.width : root.innerWidth;
      const vh = vv ? vv.height : root.innerHeight;
      const at = menuPlacement(btn.getBoundingClientRect(), vw, vh);
      Object.assign(menu.style, { position: 'fixed', left: at.left + 'px', width: at.width + 'px', maxHeight: at.maxHeight + 'px',
        top: at.up ? '' : at.top + 'px', bottom: at.up ? at.bottom + 'px' : '' });
      menu.classList.toggle('is-up', at.up);
    },

    _closeSkinsMenu(returnFocus) {
      const menu = root.document && root.document.querySelector('[data-el="skins-menu"]');
      if (!menu || menu.hidden) return;
      menu.hidden = true;
      const btn = this._skinsMenuButton();
      if (btn) btn.setAttribute('aria-expanded', 'false');
      const back = this._skinsMenuReturn && this._skinsMenuReturn.isConnected ? this._skinsMenuReturn : btn;
      if (returnFocus !== false && back && typeof back.focus === 'function') back.focus();
    },

    _bindSkinsMenu(menu) {
      this._skinsMenuBound = true;
      menu.addEventListener('keydown', (e) => {
        const items = Array.from(menu.querySelectorAll('.skins-item'));
        const at = items.indexOf(root.document.activeElement);
        const go = (i) => { e.preventDefault(); if (items.length) items[(i + items.length) % items.length].focus(); };
        if (e.key === 'ArrowDown') go(at + 1);
        else if (e.key === 'ArrowUp') go(at < 0 ? items.length - 1 : at - 1);
        else if (e.key === 'Home') go(0);
        else if (e.key === 'End') go(items.length - 1);
        else if (e.key === 'Escape') { e.preventDefault(); this._closeSkinsMenu(); }
      });
      root.document.addEventListener('pointerdown', (e) => {
        if (menu.hidden || menu.contains(e.target)) return;
        const btn = this._skinsMenuButton();
        if (btn && btn.contains(e.target)) return;
        this._closeSkinsMenu(false);
      }, true);
      const follow = () => this._placeSkinsMenu();
      root.addEventListener('resize', follow);
      root.addEventListener('orientationchange', follow);
      if (root.visualViewport) root.visualViewport.addEventListener('resize', follow);
    },

    // ---- the large preview -------------------------------------------------------------

    _openSkinPreview(id) {
      const reg = Registry();
      const skin = reg.get(id);
      if (!skin) return;
      const el = bodyLayer(this, 'skin-preview', 'skin-preview');
      el.setAttribute('role', 'dialog');
      el.setAttribute('aria-modal', 'true');
      el.setAttribute('aria-label', skin.displayName);
      const on = skin.id === this.mountedSkinId();
      const pic = skin.preview ? `<img src="${esc(skin.preview)}" alt="${esc(skin.displayName)}">` : '<p class="skin-preview-none">No preview available</p>';
      el.innerHTML = `<div class="skin-preview-card">${pic}<h3>${esc(skin.displayName)}</h3><p>${esc(skin.description)}</p>`
        + `<div class="skin-preview-acts"><button type="button" data-act="skin-preview-apply" data-skin="${esc(skin.id)}"${on ? ' disabled' : ''}>${on ? 'Applied' : 'Apply this skin'}</button>`
        + '<button type="button" data-act="skin-preview-close">Close</button></div></div>';
      this._skinPreviewReturn = root.document.activeElement;
      el.hidden = false;
      if (!this._skinPreviewBound) {
        this._skinPreviewBound = true;
        el.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); this._closeSkinPreview(); } });
      }
      const close = el.querySelector('[data-act="skin-preview-close"]');
      if (close) close.focus();
    },

    _closeSkinPreview() {
      const el = root.document.querySelector('[data-el="skin-preview"]');
      if (!el || el.hidden) return;
      el.hidden = true;
      const back = this._skinPreviewReturn;
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    },

    _onSkinAction(act, _deckId, el) {
      const id = el && el.getAttribute('data-skin');
      switch (act) {
        case 'skins-menu-toggle': {
          const menu = root.document.querySelector('[data-el="skins-menu"]');
          if (menu && !menu.hidden) this._closeSkinsMenu(); else this._openSkinsMenu();
          return true;
        }
        case 'skin-menu-select': case 'skin-apply': this.setSkin(id); return true;
        case 'skin-preview': this._openSkinPreview(id); return true;
        case 'skin-preview-apply': this._closeSkinPreview(); this.setSkin(id); return true;
        case 'skin-preview-close': this._closeSkinPreview(); return true;
        default: return false;
      }
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._skinChooserInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._skinChooserInstalled = true;
  }

  root.VantzSkinChooser = Object.freeze({ menuPlacement, menuItemsHtml, cardsHtml, install });
})(typeof window !== 'undefined' ? window : globalThis);
