// The community mappings screens: the list for the connected controller
// (package overlays or the older catalogue's profiles), the VirtualDJ import
// review, the report dialog and the toasts after a match. Every text that
// comes from the service, a file or a device is escaped before it becomes
// markup.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const safe = (f) => { try { return f(); } catch (_) { return undefined; } };
  const data = () => root.VantzCommunityData || null;
  const wf = () => root.VantzMappingWorkflows || null;
  const vdj = () => root.VantzVdjImport || null;
  const liveRt = () => (isObject(root.VantzControllerLive) ? root.VantzControllerLive : null);
  const esc = VantzHtml.escape;
  const MAX_FILE = 2097152;
  const SORTS = [['rating', 'Top rated'], ['installs', 'Most installed'], ['newest', 'Newest'], ['verified', 'Verified first']];

  const handled = new Set();
  const mounts = new Set();

  function activePackage() {
    const rt = liveRt();
    const a = rt && typeof rt.getActive === 'function' ? safe(() => rt.getActive()) : null;
    return isObject(a) && a.source === 'package' ? a : null;
  }
  const packageModeActive = () => !!activePackage();

  // ---- small page kit ---------------------------------------------------------------------------

  function toast(message, buttons) {
    const doc = root.document;
    if (!doc || !doc.body) return null;
    const t = doc.createElement('div');
    t.className = 'vt-community-toast';
    t.setAttribute('role', 'status');
    t.innerHTML = '<span data-community-toast-text>' + esc(message) + '</span>'
      + (buttons || []).map((b, i) => '<button type="button" data-community-toast-btn="' + i + '">' + esc(b.label) + '</button>').join('');
    t.addEventListener('click', (e) => {
      const btn = e.target.closest('[data-community-toast-btn]');
      if (!btn) return;
      const b = buttons[Number(btn.getAttribute('data-community-toast-btn'))];
      t.remove();
      if (b && typeof b.run === 'function') safe(b.run);
    });
    doc.body.appendChild(t);
    setTimeout(() => t.remove(), buttons && buttons.length ? 15000 : 6000);
    return t;
  }
  function modal(title, className) {
    const doc = root.document;
    const back = doc.createElement('div');
    back.className = 'vt-community-modal ' + (className || '');
    back.innerHTML = '<div class="vt-community-box" role="dialog" aria-label="' + esc(title) + '"><header><h2>' + esc(title)
      + '</h2><button type="button" data-community-close aria-label="Close">×</button></header><div data-community-body></div></div>';
    back.addEventListener('click', (e) => { if (e.target === back || e.target.closest('[data-community-close]')) back.remove(); });
    doc.body.appendChild(back);
    return { root: back, body: back.querySelector('[data-community-body]'), close: () => back.remove() };
  }
  function say(host, message, kind) {
    const line = host.querySelector('[data-community-message]');
    if (!line) return;
    line.textContent = message || '';
    if (kind) line.setAttribute('data-community-warning', kind); else line.removeAttribute('data-community-warning');
  }

  // ---- the list ---------------------------------------------------------------------------------

  const stars = (r) => (r && r.count ? '★ ' + (Math.round(r.avg * 10) / 10) + ' (' + r.count + ')' : 'No ratings yet');
  function itemCard(it, packageMode, onDetail) {
    const D = data();
    const label = D.STATUS_LABELS[it.status] || D.STATUS_LABELS.new;
    return '<li class="vt-community-item" data-community-item="' + esc(it.id) + '">'
      + '<div class="vt-community-head"><strong data-community-name>' + esc(it.name) + '</strong> <span class="vt-community-chip" data-status="' + esc(it.status) + '">' + esc(label) + '</span>'
      + (it.isMine ? ' <span class="vt-community-chip" data-community-mine>Yours</span>' : '') + '</div>'
      + '<div class="vt-community-meta">by <span data-community-author>' + esc(it.author) + '</span> · v' + esc(it.version) + ' · ' + esc(stars(it.rating)) + ' · ' + esc(String(it.installs)) + ' installs</div>'
      + (it.description ? '<p data-community-description>' + esc(it.description) + '</p>' : '')
      + '<div class="vt-community-actions"><button type="button" data-community-act="install">Install</button>'
      + '<select data-community-stars aria-label="Rating"><option value="">Rate…</option>' + [5, 4, 3, 2, 1].map((n) => '<option value="' + n + '">' + n + ' ★</option>').join('') + '</select>'
      + '<button type="button" data-community-act="report">Report</button>'
      + (packageMode ? '<button type="button" data-community-act="customize">Customize</button><button type="button" data-community-act="share-improved">'
        + (it.isMine ? 'Share a new version' : 'Share improved version') + '</button>' + (onDetail ? '' : '<button type="button" data-community-act="details">Details</button>') : '') + '</div></li>';
  }

  function shell(packageMode, title) {
    return '<section class="vt-community" data-community-mode="' + (packageMode ? 'package' : 'profile') + '">'
      + '<h3>' + esc(title) + '</h3>'
      + '<div class="vt-community-tools"><input type="search" data-community-query placeholder="Search community mappings">'
      + '<select data-community-sort>' + SORTS.map(([v, l]) => '<option value="' + v + '">' + esc(l) + '</option>').join('') + '</select>'
      + (packageMode ? '<button type="button" data-community-act="restore-previous">Restore previous</button>'
        + '<button type="button" data-community-act="factory">Use the Vantz Tolve Factory Mapping</button>'
        + '<button type="button" data-community-act="import-vdj">Import a VirtualDJ mapping…</button>'
        : '<button type="button" data-community-act="import-vdj">Import a VirtualDJ mapping…</button>')
      + '</div><p class="vt-community-message" data-community-message role="status"></p>'
      + '<ul class="vt-community-list" data-community-list></ul>'
      + (packageMode ? '' : '<h4>Installed on this device</h4><ul class="vt-community-list" data-community-installed></ul>')
      + '</section>';
  }

  // What a package-mode card's buttons do, in the list and on the detail page.
  async function packageAction(act, item, ctx) {
    const D = data();
    if (act === 'install') {
      const r = await D.installSystemCommunity({ packageId: ctx.packageId, item, api: ctx.api });
      ctx.say(r.message + (r.warning === 'performing' ? ' A deck is playing: the new mapping took over mid-set.' : ''), r.warning === 'performing' ? 'performing' : null);
    } else if (act === 'report') openReportDialog({ item, packageId: ctx.packageId, api: ctx.api });
    else if (act === 'customize' || act === 'share-improved') {
      const my = root.VantzMyMapping;
      if (my && typeof my.open === 'function') my.open({ packageId: ctx.packageId, base: D.communityForkBase(item), api: ctx.api, preselectShare: act === 'share-improved' });
      else ctx.say('My Mapping isn\'t available in this build.');
    } else if (act === 'details') openPackageDetail(item, { packageId: ctx.packageId, api: ctx.api });
  }
  async function rateItem(item, n, ctx) {
    const D = data();
    const r = ctx.packageId ? await ctx.api.rate(item.id, n) : await ctx.client.rate(item.id, n);
    ctx.say(r.unauthorized ? 'Sign in to rate Community Mappings.' : r.offline ? D.MSG.offlineList : r.ok ? 'Thanks — you rated “' + item.name + '” ' + n + ' of 5.' : 'Rating failed (' + (r.error || 'error') + ').');
  }

  function mountTab(host, options) {
    const D = data();
    if (!host || !D) { if (host) host.textContent = 'Community Mappings are not available in this build.'; return null; }
    const o = isObject(options) ? options : {};
    const active = activePackage();
    const packageId = active ? active.packageId : null;
    const view = { host, items: [], packageId, api: o.api || safe(() => wf().defaultApi()), client: o.client || D.client };
    host.innerHTML = shell(!!active, active ? 'Community Mappings for ' + (active.displayName || active.packageId) : 'Community Mappings');
    const list = host.querySelector('[data-community-list]');
    const query = host.querySelector('[data-community-query]');
    const sort = host.querySelector('[data-community-sort]');
    const paint = () => {
      list.innerHTML = view.items.length ? view.items.map((it) => itemCard(it, !!packageId)).join('') : '<li class="vt-community-empty">No community mappings yet.</li>';
      const installed = host.querySelector('[data-community-installed]');
      if (installed) {
        const mine = safe(() => view.client.getInstalled()) || [];
        installed.innerHTML = mine.length ? mine.map((r) => '<li data-community-installed-item="' + esc(r.mappingId) + '"><strong>' + esc(r.name) + '</strong> v' + esc(r.version)
          + ' <button type="button" data-community-act="rollback">Restore Previous Mapping</button> <button type="button" data-community-act="remove">Remove</button></li>').join('')
          : '<li class="vt-community-empty">Nothing installed.</li>';
      }
    };
    const load = async () => {
      say(host, 'Loading…');
      let r;
      if (packageId) {
        const q = { packageId, sort: sort.value };
        if (query.value.trim()) q.q = query.value.trim();
        r = view.api ? await view.api.listCommunity(q) : { offline: true };
      } else {
        const q = { sort: sort.value };
        if (query.value.trim()) q.q = query.value.trim();
        r = await view.client.list(q);
      }
      if (r.offline) { view.items = []; paint(); say(host, D.MSG.offlineList); return; }
      if (r.unauthorized) { view.items = []; paint(); say(host, 'Sign in to browse Community Mappings.'); return; }
      if (!r.ok) { view.items = []; paint(); say(host, 'Community Mappings could not be loaded (' + (r.error || 'error') + ').'); return; }
      const j = r.json;
      const raw = Array.isArray(j) ? j : isObject(j) ? j.items || j.mappings || j.community || j.results || [] : [];
      view.items = D.sortSystemItems((Array.isArray(raw) ? raw : []).map(D.normalizeSystemItem).filter((it) => it.id), sort.value);
      paint();
      say(host, '');
      // Installed profiles are checked for updates once per opening.
      if (!packageId && !view.checked && (safe(() => view.client.getInstalled()) || []).length && typeof view.client.checkUpdates === 'function') {
        view.checked = true;
        view.client.checkUpdates().then(showUpdates).catch(() => null);
      }
    };
    const itemOf = (el) => { const li = el.closest('[data-community-item]'); return li ? view.items.find((x) => x.id === li.getAttribute('data-community-item')) || null : null; };
    const installedOf = (el) => { const li = el.closest('[data-community-installed-item]'); return li ? li.getAttribute('data-community-installed-item') : null; };
    const onClick = async (e) => {
      const btn = e.target.closest('[data-community-act]');
      if (!btn || !host.contains(btn)) return;
      const act = btn.getAttribute('data-community-act');
      const item = itemOf(btn);
      const ctx = { packageId, api: view.api, client: view.client, say: (msg, kind) => say(host, msg, kind) };
      if (act === 'install' && item && !packageId) {
        btn.disabled = true;
        say(host, (await view.client.install(item.id, { version: item.version })).message);
        paint();
        btn.disabled = false;
      } else if (act === 'report' && item && !packageId) openReportDialog({ item, client: view.client });
      else if (item && packageId) {
        btn.disabled = true;
        await packageAction(act, item, ctx);
        btn.disabled = false;
      } else if (act === 'restore-previous') say(host, (await D.restorePreviousSystemSelection({ packageId })).message);
      else if (act === 'factory') {
        const r = await Promise.resolve(wf() ? wf().restoreFactory(packageId) : { ok: false }).catch(() => ({ ok: false }));
        say(host, r && r.ok ? 'Using the Vantz Tolve Factory Mapping.' : 'The factory mapping couldn’t be switched on right now.');
      } else if (act === 'import-vdj') openPackageImportReview({ packageId });
      else if (act === 'rollback') { say(host, (await view.client.rollback(installedOf(btn))).message); paint(); } else if (act === 'remove') { await view.client.removeInstalled(installedOf(btn)); paint(); }
    };
    const onChange = async (e) => {
      if (e.target === sort || e.target === query) { load(); return; }
      const starsEl = e.target.closest('[data-community-stars]');
      const item = starsEl && itemOf(starsEl);
      if (!item || !starsEl.value) return;
      await rateItem(item, Number(starsEl.value), { packageId, api: view.api, client: view.client, say: (msg) => say(host, msg) });
    };
    host.addEventListener('click', onClick);
    host.addEventListener('change', onChange);
    const handle = { refresh: load, unmount: () => { host.removeEventListener('click', onClick); host.removeEventListener('change', onChange); mounts.delete(handle); } };
    mounts.add(handle);
    view.ready = Promise.resolve(view.client.ready && view.client.ready()).then(load);
    handle.ready = view.ready;
    return handle;
  }

  function openLibrary(options) {
    const m = modal('Community Mappings', 'vt-community-library');
    const handle = mountTab(m.body, options);
    return { ...m, handle };
  }

  // One community mapping of the connected controller: what the list shows,
  // plus its versions, tests, what it was based on and the same actions.
  function openPackageDetail(itemOrId, options) {
    const o = isObject(options) ? options : {};
    const D = data();
    const active = activePackage();
    const packageId = o.packageId || (active && active.packageId) || null;
    const api = o.api || safe(() => wf().defaultApi());
    const m = modal('Community mapping', 'vt-community-detail');
    m.ready = (async () => {
      let raw = isObject(itemOrId) ? itemOrId : null;
      if (!raw) {
        const r = api && packageId ? await api.listCommunity({ packageId }) : { offline: true };
        const j = r.ok ? r.json : null;
        const list = Array.isArray(j) ? j : isObject(j) ? j.items || j.mappings || j.community || j.results || [] : [];
        raw = (Array.isArray(list) ? list : []).find((x) => isObject(x) && String(x.id || x.mappingId || '') === String(itemOrId)) || null;
        if (!raw) { m.body.textContent = r.offline ? D.MSG.offlineList : r.ok ? 'This community mapping is no longer listed.' : 'This mapping could not be loaded (' + (r.error || 'error') + ').'; return; }
      }
      const it = D.normalizeSystemItem(raw);
      const versions = it.versions.map((v) => (isObject(v) ? v : { version: v })).filter((v) => v.version);
      const based = it.basedOn ? [it.basedOn.name || it.basedOn.id || it.basedOn.kind, it.basedOn.version ? 'v' + it.basedOn.version : ''].filter(Boolean).join(' ') : '';
      const when = (t) => { const d = new Date(typeof t === 'number' ? t : Date.parse(t || '')); return Number.isFinite(d.getTime()) ? d.toISOString().slice(0, 10) : ''; };
      m.body.innerHTML = '<ul class="vt-community-list">' + itemCard(it, !!packageId, true) + '</ul>'
        + '<dl class="vt-community-facts">'
        + '<dt>Tests passed</dt><dd data-community-tests>' + esc(String(it.testsPassed)) + '</dd>'
        + (it.verified ? '<dt>Checked</dt><dd>' + esc(D.STATUS_LABELS.verified) + '</dd>' : '')
        + (based ? '<dt>Based on</dt><dd data-community-based>' + esc(based) + '</dd>' : '')
        + (when(it.updatedAt || it.createdAt) ? '<dt>Updated</dt><dd>' + esc(when(it.updatedAt || it.createdAt)) + '</dd>' : '')
        + '</dl>'
        + (versions.length ? '<h4>Versions</h4><ul class="vt-community-list" data-community-versions>' + versions.map((v) => '<li>v' + esc(v.version)
          + (v.changelog ? ' — ' + esc(v.changelog) : '') + '</li>').join('') + '</ul>' : '')
        + '<p class="vt-community-message" data-community-message role="status"></p>';
      const ctx = { packageId, api, say: (msg, kind) => say(m.body, msg, kind) };
      m.body.addEventListener('click', async (e) => {
        const btn = e.target.closest('[data-community-act]');
        if (!btn) return;
        btn.disabled = true;
        await packageAction(btn.getAttribute('data-community-act'), it, ctx);
        btn.disabled = false;
      });
      m.body.addEventListener('change', (e) => {
        const el = e.target.closest('[data-community-stars]');
        if (el && el.value) rateItem(it, Number(el.value), ctx);
      });
    })();
    return m;
  }

  // ---- reporting --------------------------------------------------------------------------------

  function openReportDialog(args) {
    const a = isObject(args) ? args : {};
    const D = data();
    const it = a.item || {};
    const m = modal('Report “' + (it.name || 'Community mapping') + '”', 'vt-community-report');
    m.body.innerHTML = '<label>What is wrong?<select data-community-report-category>' + D.REPORT_CATEGORIES.map((c) => '<option>' + esc(c) + '</option>').join('') + '</select></label>'
      + '<label>Details<textarea data-community-report-text maxlength="1000"></textarea></label>'
      + '<p data-community-report-result role="status"></p><button type="button" data-community-report-send>Send Report</button>';
    m.body.querySelector('[data-community-report-send]').addEventListener('click', async () => {
      const category = m.body.querySelector('[data-community-report-category]').value;
      const details = m.body.querySelector('[data-community-report-text]').value;
      const reason = (category + (details.trim() ? ': ' + details.trim() : '')).slice(0, 1000);
      const r = a.packageId ? await a.api.report(it.id, reason) : await a.client.report(it.id, { category, notes: details.slice(0, 1000) });
      m.body.querySelector('[data-community-report-result]').textContent = r.unauthorized ? 'Sign in to report a Community Mapping.'
        : r.offline ? 'You’re offline. Try again when you’re back online.' : r.ok ? 'Thanks — the report was sent.' : 'The report could not be sent (' + (r.error || 'error') + ').';
    });
    return m;
  }

  // ---- the older catalogue's own pages -------------------------------------------------------

  function openTestWizard(args) {
    const a = isObject(args) ? args : {};
    const D = data();
    const it = a.item || {};
    const client = a.client || D.client;
    const m = modal('Test This Mapping: ' + (it.name || 'Community mapping'), 'vt-community-test');
    const choice = (c, i) => '<tr data-test-control="' + i + '"><td>' + esc(c) + '</td>' + [['works', 'Works'], ['fails', 'Doesn’t work'], ['skip', 'Skip']]
      .map(([v, l]) => '<td><label><input type="radio" name="t' + i + '" value="' + v + '"> ' + esc(l) + '</label></td>').join('') + '</tr>';
    m.body.innerHTML = '<table class="vt-community-review">' + D.TEST_CONTROLS.map(choice).join('') + '</table>'
      + '<label>Firmware <input data-test-firmware maxlength="120"></label><label>Notes <textarea data-test-notes maxlength="1000"></textarea></label>'
      + '<label><input type="checkbox" data-test-reporting> Something is wrong with this mapping: report it too</label>'
      + '<p data-test-result role="status"></p><button type="button" data-test-send>Send Test Result</button>';
    m.body.querySelector('[data-test-send]').addEventListener('click', async () => {
      const marks = {};
      D.TEST_CONTROLS.forEach((c, i) => { const on = m.body.querySelector('input[name="t' + i + '"]:checked'); if (on) marks[c] = on.value; });
      // A DJ who reports a problem never sends a clean "worked".
      const reporting = m.body.querySelector('[data-test-reporting]').checked;
      const built = D.buildTestReport({ marks, version: it.version, firmware: m.body.querySelector('[data-test-firmware]').value, notes: m.body.querySelector('[data-test-notes]').value,
        platform: safe(() => wf().detectPlatform()) || 'web', reporting });
      const line = m.body.querySelector('[data-test-result]');
      if (!built.ok) { line.textContent = built.error; return; }
      const r = await client.test(it.id || it.mappingId, built.body);
      line.textContent = r.unauthorized ? 'Sign in to send test results.' : r.offline ? 'You’re offline. Try again when you’re back online.' : r.ok ? 'Thanks — your test result was sent.' : 'The result could not be sent (' + (r.error || 'error') + ').';
      if (r.ok && reporting) openReportDialog({ item: { ...it, id: it.id || it.mappingId }, client });
    });
    return m;
  }

  // One mapping of the older catalogue, its versions and an install button.
  function openDetail(id, options) {
    const o = isObject(options) ? options : {};
    const D = data();
    const client = o.client || D.client;
    const m = modal('Community mapping', 'vt-community-detail');
    m.ready = (async () => {
      const r = await client.get(id);
      if (!r.ok) { m.body.textContent = r.offline ? D.MSG.offlineList : 'This mapping could not be loaded (' + (r.error || 'error') + ').'; return; }
      const it = D.normalizeSystemItem(r.json);
      const j = isObject(r.json) ? r.json : {};
      m.body.innerHTML = '<ul class="vt-community-list">' + itemCard(it, false) + '</ul><p>' + esc(j.manufacturer || '') + ' ' + esc(j.model || '') + '</p>'
        + '<p data-community-message role="status"></p><button type="button" data-community-test>Test This Mapping</button>';
      m.body.addEventListener('click', async (e) => {
        if (e.target.closest('[data-community-act="install"]')) say(m.body, (await client.install(it.id, { version: it.version })).message);
        else if (e.target.closest('[data-community-act="report"]')) openReportDialog({ item: it, client });
        else if (e.target.closest('[data-community-test]')) openTestWizard({ item: it, client });
      });
    })();
    return m;
  }

  // The DJ's own: installed here, saved privately here, and shared.
  function openMine(options) {
    const o = isObject(options) ? options : {};
    const D = data();
    const client = o.client || D.client;
    const m = modal('My Community Mappings', 'vt-community-mine');
    m.ready = (async () => {
      await client.ready();
      const r = await client.mine();
      const shared = r.ok && isObject(r.json) && Array.isArray(r.json.shared) ? r.json.shared.map(D.normalizeSystemItem) : [];
      const li = (name, extra) => '<li>' + esc(name) + (extra ? ' <span class="vt-community-meta">' + esc(extra) + '</span>' : '') + '</li>';
      const list = (items) => (items.length ? items.join('') : '<li class="vt-community-empty">None.</li>');
      m.body.innerHTML = '<h4>Installed</h4><ul class="vt-community-list">' + list(client.getInstalled().map((x) => li(x.name, 'v' + x.version))) + '</ul>'
        + '<h4>Saved for me</h4><ul class="vt-community-list">' + list(client.getPrivate().map((x) => li(x.name, x.synced ? 'on your account' : 'on this device'))) + '</ul>'
        + '<h4>Shared</h4><ul class="vt-community-list">' + list(shared.map((x) => li(x.name, (D.STATUS_LABELS[x.status] || '') + ' · v' + x.version))) + '</ul>'
        + (r.offline ? '<p>' + esc(D.MSG.offlineList) + '</p>' : r.unauthorized ? '<p>Sign in to see what you shared.</p>' : '');
    })();
    return m;
  }

  function openControllerPage(manufacturer, model, options) {
    const o = isObject(options) ? options : {};
    const D = data();
    const client = o.client || D.client;
    const m = modal('Community Mappings for ' + [manufacturer, model].filter(Boolean).join(' '), 'vt-community-controller');
    m.ready = (async () => {
      const r = await client.forController(manufacturer || '', model || '');
      const raw = r.ok && isObject(r.json) && Array.isArray(r.json.items) ? r.json.items : [];
      const items = D.sortSystemItems(raw.map(D.normalizeSystemItem).filter((x) => x.id), 'rating');
      m.body.innerHTML = '<p data-community-message role="status">' + esc(r.offline ? D.MSG.offlineList : items.length ? '' : 'No community mappings for this controller yet.') + '</p>'
        + '<ul class="vt-community-list">' + items.map((x) => itemCard(x, false)).join('') + '</ul>';
      m.body.addEventListener('click', async (e) => {
        const li = e.target.closest('[data-community-item]');
        const it = li && items.find((x) => x.id === li.getAttribute('data-community-item'));
        if (!it) return;
        if (e.target.closest('[data-community-act="install"]')) say(m.body, (await client.install(it.id, { version: it.version })).message);
        else if (e.target.closest('[data-community-act="report"]')) openReportDialog({ item: it, client });
      });
    })();
    return m;
  }

  // ---- VirtualDJ import review ------------------------------------------------------------------

  async function readChosen(input) {
    const f = input && input.files && input.files[0];
    if (!f) return { ok: true, text: null };
    if (f.size > MAX_FILE) return { ok: false, error: 'That file is too large (2 MB maximum).' };
    return { ok: true, text: await f.text(), name: f.name };
  }

  function reviewTable(result) {
    const V = vdj();
    const label = (id) => (id ? (wf() ? wf().actionLabel(id) : id) : '—');
    const rows = result.review.map((r) => '<tr data-vdj-status="' + esc(r.status) + '"><td>' + esc(r.control) + '</td><td>' + esc(r.vdjAction) + '</td><td>' + esc(label(r.vantzAction))
      + (r.deck ? ' · Deck ' + esc(r.deck) : '') + '</td><td>' + esc(r.address) + '</td><td>' + esc(r.appliesTo || '') + '</td><td>' + esc(V.STATUS_LABELS[r.status] || r.status)
      + (r.matched ? ' · matched' : r.applied ? ' · applied' : r.conflict ? ' · conflict' : '') + '</td><td>' + esc(r.note || '') + '</td></tr>').join('');
    const s = result.summary || { statuses: {} };
    const counts = Object.keys(V.STATUS_LABELS).map((k) => esc(V.STATUS_LABELS[k]) + ': ' + (s.statuses[k] || 0)).join(' · ');
    return '<p data-vdj-counts>' + counts + '</p><table class="vt-community-review" data-vdj-review><thead><tr><th>Control</th><th>VirtualDJ action</th><th>Vantz Tolve action</th><th>Address</th><th>Applies to</th><th>Status</th><th>Note</th></tr></thead><tbody>'
      + rows + '</tbody></table>';
  }

  async function packageOf(packageId) {
    const rt = liveRt();
    if (!packageId || !rt || typeof rt.getPackage !== 'function') return null;
    const p = await Promise.resolve(rt.getPackage(packageId)).catch(() => null);
    const rec = isObject(p) && isObject(p.record) ? p.record : p;
    return isObject(rec) && isObject(rec.definition) && isObject(rec.mapping) ? { packageId, definition: rec.definition, mapping: rec.mapping, name: (rec.package && rec.package.displayName) || packageId } : null;
  }

  function openPackageImportReview(options) {
    const o = isObject(options) ? options : {};
    const V = vdj();
    const m = modal('Import a VirtualDJ mapping', 'vt-community-import');
    if (!V) { m.body.textContent = 'The VirtualDJ import is not available in this build.'; return m; }
    const active = activePackage();
    const packageId = o.packageId || (active && active.packageId) || null;
    m.body.innerHTML = '<p class="vt-community-notice">' + esc(V.NOTICE_AFFILIATION) + '</p>'
      + '<p>Choose the Mapper file (the actions) and, if you have it, the Device file (the MIDI addresses) of this controller. VirtualDJ usually keeps them in <code>'
      + V.LIKELY_FOLDERS.map(esc).join('</code> and <code>') + '</code>; nothing is searched for you.</p>'
      + '<label>Mapper file <input type="file" accept=".xml,text/xml" data-vdj-mapper></label><label>Device file <input type="file" accept=".xml,text/xml" data-vdj-device></label>'
      + '<button type="button" data-vdj-read>Review import</button><div data-vdj-result role="status"></div>';
    const out = m.body.querySelector('[data-vdj-result]');
    const state = { result: null };
    const show = (result) => {
      state.result = result;
      if (!result.ok) { out.innerHTML = '<ul class="vt-community-errors">' + result.errors.map((e) => '<li>' + esc(e.message) + '</li>').join('') + '</ul>'; return; }
      const notes = result.notices.slice(1).map((n) => '<p class="vt-community-notice">' + esc(n) + '</p>').join('') + reviewTable(result);
      if (result.profile) {
        const p = result.profile;
        const conflicts = (result.conflicts || []).map((c) => '<li data-vdj-conflict="' + esc(c.key) + '">' + esc(c.control) + ' (' + esc(c.key) + '): Vantz Tolve has ' + esc(c.trusted)
          + ', the file has ' + esc(c.imported) + ' — ' + (c.resolution === 'use_imported' ? 'using the imported value'
            : 'keeping the Vantz Tolve value <button type="button" data-vdj-use-imported>Use Imported Value for My Mapping</button>') + '</li>').join('');
        out.innerHTML = notes + (conflicts ? '<ul class="vt-community-list" data-vdj-conflicts>' + conflicts + '</ul>' : '') + '<label>Manufacturer <input data-vdj-manufacturer maxlength="120" value="' + esc(p.manufacturer || '') + '"></label>'
          + '<label>Model <input data-vdj-model maxlength="120" value="' + esc(p.model || '') + '"></label><button type="button" data-vdj-save-profile>Save as My Mapping</button>';
        return;
      }
      const empty = !result.overlay || (!result.overlay.add.length && !result.overlay.remove.length);
      out.innerHTML = notes + (empty ? '<p>Nothing in this file changes the Vantz Tolve Factory Mapping.</p>' : '<button type="button" data-vdj-save>Save My Mapping…</button>');
    };
    // Without a package the file is laid over a copy of the running profile.
    const session = () => (isObject(root.VantzControllerSession) ? root.VantzControllerSession : null);
    const choices = {};
    const run = async (mapperXml, deviceXml) => {
      state.files = [mapperXml, deviceXml];
      if (!packageId && !o.pkg) {
        const st = session() && typeof session().getStatus === 'function' ? safe(() => session().getStatus()) : null;
        const existing = isObject(st) && isObject(st.profile) ? st.profile : null;
        show(V.importVdj({ mapperXml, deviceXml, existingProfile: existing, options: { name: o.name, conflictChoices: { ...choices } } }));
        return;
      }
      const pkg = o.pkg || await packageOf(packageId);
      show(V.importVdjToPackage({ mapperXml, deviceXml, pkg }));
    };
    async function saveProfile() {
      const p = JSON.parse(JSON.stringify(state.result.profile));
      p.manufacturer = m.body.querySelector('[data-vdj-manufacturer]').value.trim().slice(0, 120);
      p.model = m.body.querySelector('[data-vdj-model]').value.trim().slice(0, 120);
      const line = m.body.querySelector('[data-vdj-saved]') || out.appendChild(root.document.createElement('p'));
      line.setAttribute('data-vdj-saved', '');
      if (!p.manufacturer || !p.model) { line.textContent = 'Choose the exact controller (manufacturer and model) before saving.'; return; }
      const store = root.VantzControllerStore;
      if (!isObject(store) || typeof store.saveUserProfile !== 'function') { line.textContent = 'Saving mappings is not available in this build.'; return; }
      // A user copy, never the trusted profile it started from.
      if (!/^user-/.test(String(p.profileId || p.id || ''))) { p.profileId = 'user-vdj-' + String(p.displayName || p.name || 'import').toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, ''); delete p.id; }
      p.metadata = { ...(isObject(p.metadata) ? p.metadata : {}), mappingSource: 'virtualdj_import' };
      markHandled(p);
      const ok = await Promise.resolve(store.saveUserProfile(p)).then(() => true, () => false);
      if (!ok) { line.textContent = 'Save failed'; return; }
      const s = session();
      const device = s && typeof s.getActiveDevice === 'function' ? safe(() => s.getActiveDevice()) : null;
      if (s && device && typeof s.applyProfile === 'function') await Promise.resolve(s.applyProfile(p, device, {})).catch(() => null);
      line.textContent = 'Saved “' + (p.displayName || p.name || p.profileId) + '” as My Mapping' + (device ? ' and switched it on.' : '.');
    }
    m.body.addEventListener('click', async (e) => {
      if (e.target.closest('[data-vdj-read]')) {
        const a = await readChosen(m.body.querySelector('[data-vdj-mapper]'));
        const b = await readChosen(m.body.querySelector('[data-vdj-device]'));
        if (!a.ok || !b.ok) { out.textContent = (a.ok ? b : a).error; return; }
        await run(a.text, b.text);
      } else if (e.target.closest('[data-vdj-use-imported]') && state.files) {
        choices[e.target.closest('[data-vdj-conflict]').getAttribute('data-vdj-conflict')] = 'imported';
        await run(state.files[0], state.files[1]);
      } else if (e.target.closest('[data-vdj-save-profile]') && state.result && state.result.profile) {
        await saveProfile();
      } else if (e.target.closest('[data-vdj-save]') && state.result && state.result.overlay) {
        const dlg = root.VantzSaveMappingDialog;
        const pkg = o.pkg || await packageOf(packageId);
        const name = (pkg && pkg.name) || 'My controller';
        if (!dlg || typeof dlg.open !== 'function') { out.textContent = 'Saving mappings is not available in this build.'; return; }
        const saved = await dlg.open({ packageId, overlay: state.result.overlay, sourceType: 'virtualdj_import', defaultName: name + ' - VirtualDJ import', controllerName: name, api: o.api });
        if (saved && saved.saved && saved.item && wf()) {
          const sel = await wf().selectPersonal(packageId, saved.item, name);
          out.textContent = sel.message;
        }
      }
    });
    if (typeof o.mapperXml === 'string') m.ready = run(o.mapperXml, o.deviceXml || null);
    return m;
  }

  // ---- after a match and after a save ----------------------------------------------------------

  function onDeviceResolved(device, resolution) {
    const r = isObject(resolution) ? resolution : {};
    const D = data();
    const name = String((device && device.name) || r.device || 'your controller');
    if (!r.count) return null;
    const see = [{ label: 'See options', run: () => openLibrary() }];
    if (r.recommended) {
      const label = r.recommended.status === 'official' ? 'Vantz Tolve Mapping' : D.STATUS_LABELS[r.recommended.status] || D.STATUS_LABELS.new;
      return toast('Recommended Mapping for ' + name + ': ' + r.recommended.name + ' (' + label + ')', see);
    }
    return toast(r.count + ' other mapping(s) found for ' + name + '.', see);
  }

  const activeDevice = () => {
    const s = root.VantzControllerSession;
    return isObject(s) && typeof s.getActiveDevice === 'function' ? safe(() => s.getActiveDevice()) || null : null;
  };
  const profileKey = (p) => String((isObject(p) && (p.profileId || p.id)) || '');
  function markHandled(profile) { const k = typeof profile === 'string' ? profile : profileKey(profile); if (k) handled.add(k); }
  // The first save of a profile with rows through the store offers a share.
  function noteSaved(profile) {
    const k = profileKey(profile);
    if (!k || handled.has(k) || !isObject(profile) || !Array.isArray(profile.mappings) || !profile.mappings.length) return null;
    handled.add(k);
    return toast('Saved as My Mapping. Share it with the Vantz Tolve Community so other DJs with this controller can use it?', [
      { label: 'Share…', run: () => openSaveDialog({ profile, shareOnly: true, device: activeDevice() }) },
      { label: 'Keep private', run: () => null },
    ]);
  }
  let hooked = false;
  function installHooks() {
    const store = root.VantzControllerStore;
    if (hooked || !isObject(store) || typeof store.saveUserProfile !== 'function') return false;
    const save = store.saveUserProfile;
    store.saveUserProfile = function (profile, ...rest) {
      const out = save.call(this, profile, ...rest);
      Promise.resolve(out).then(() => noteSaved(profile)).catch(() => null);
      return out;
    };
    hooked = true;
    return true;
  }

  // Saving a learned profile, and sharing it through the older catalogue
  // only after an explicit choice. Options: profile, device, shareOnly,
  // callerSaves (the caller stores the profile itself), sourceType,
  // community {id, version, ownerIsMe, name} (a fork base, or the DJ's own
  // mapping for a new version), client, store.
  const PLATFORMS = [['windows', 'Windows'], ['macos', 'macOS'], ['linux', 'Linux'], ['web', 'Web browser']];
  const UNKNOWN = ['Unknown', 'Unknown / Custom MIDI Device'];
  const FALLBACK_TERMS = 'You confirm that you have the right to share this mapping, that it holds no code you may not distribute, that Vantz Tolve may host and distribute it, and that it may be tested, modified and forked under the community terms.';
  function openSaveDialog(options) {
    const o = isObject(options) ? options : {};
    const D = data();
    const client = o.client || D.client;
    const p = isObject(o.profile) ? o.profile : {};
    const dev = isObject(o.device) ? o.device : {};
    const base = isObject(o.community) && o.community.id ? o.community : null;
    const ownerUpdate = !!(base && base.ownerIsMe);
    markHandled(p);
    const m = modal(o.shareOnly ? 'Share Mapping' : 'Save Controller Mapping', 'vt-community-save');
    // A profile still reading "User" / "Custom MIDI" takes the device's names.
    const placeholder = p.manufacturer === 'User' && p.model === 'Custom MIDI';
    const manufacturer = String((!placeholder && p.manufacturer) || dev.manufacturer || '').slice(0, 120);
    const model = String((!placeholder && p.model) || dev.model || dev.name || '').slice(0, 120);
    const nameDefault = String(p.displayName || p.name || (dev.name ? dev.name + ' - My Layout' : 'My Controller Layout')).slice(0, 120);
    const here = safe(() => wf().detectPlatform()) || 'web';
    const sourceType = o.sourceType || (isObject(p.metadata) && p.metadata.mappingSource) || 'midi_learn';
    m.body.innerHTML = '<label>Name <input data-share-name maxlength="120" value="' + esc(nameDefault) + '"></label>'
      + '<label>Description <textarea data-share-description maxlength="1000"></textarea></label>'
      + '<label>Manufacturer <input data-share-manufacturer maxlength="120" value="' + esc(manufacturer) + '"></label>'
      + '<label>Model <input data-share-model maxlength="120" value="' + esc(model) + '"></label>'
      + '<label><input type="checkbox" data-share-unknown> Unknown / Custom MIDI Device</label>'
      + '<fieldset data-share-platforms><legend>Platforms</legend>' + PLATFORMS.map(([v, l]) => '<label><input type="checkbox" value="' + v + '"' + (v === here ? ' checked' : '') + '> ' + esc(l) + '</label>').join('') + '</fieldset>'
      + (o.shareOnly ? '' : '<fieldset data-share-where><legend>Save location</legend><label><input type="radio" name="vt-share-where" value="private" checked> Save for me only</label>'
        + '<label><input type="radio" name="vt-share-where" value="share"> Save and share with the Vantz Tolve Community</label></fieldset>')
      + '<div data-share-options' + (o.shareOnly ? '' : ' hidden') + '>'
      + '<label>Name shown <select data-share-shown><option value="username">My username</option><option value="anonymous">Anonymous</option></select></label>'
      + (base ? (ownerUpdate
        ? '<p data-share-base>A new version of your Community mapping “' + esc(base.name || 'Community mapping') + '”.</p>'
          + '<label>Version step <select data-share-bump><option value="patch">Patch (fixes)</option><option value="minor">Minor (new controls)</option><option value="major">Major (a new layout)</option></select></label>'
          + '<label>What changed <textarea data-share-changelog maxlength="1000"></textarea></label>'
        : '<p data-share-base>Shared as a fork of “' + esc(base.name || 'Community mapping') + '”' + (base.version ? ' v' + esc(base.version) : '') + '.</p>') : '')
      + '<div data-share-terms hidden><p data-share-terms-text></p><label><input type="checkbox" data-share-agree> I agree to the Community contribution terms</label></div>'
      + '</div><div data-share-result role="status"></div><button type="button" data-share-go>' + (o.shareOnly ? 'Share' : 'Save Mapping') + '</button>';
    const q = (sel) => m.body.querySelector(sel);
    const terms = q('[data-share-terms]');
    const sharing = () => !!o.shareOnly || !!(q('input[name="vt-share-where"]:checked') && q('input[name="vt-share-where"]:checked').value === 'share');
    const go = q('[data-share-go]');
    const label = () => (o.shareOnly ? 'Share' : sharing() ? 'Save & Share' : 'Save Mapping');
    let termsVersion = null;
    const showTerms = async () => {
      const t = await client.getTerms().catch(() => ({ text: null }));
      q('[data-share-terms-text]').textContent = t.text || FALLBACK_TERMS;
      terms.hidden = false;
      termsVersion = t.version || '1';
    };
    if (!client.termsAccepted()) showTerms();
    m.body.addEventListener('change', (e) => {
      if (e.target.matches('[data-share-unknown]')) {
        const on = e.target.checked;
        q('[data-share-manufacturer]').value = on ? UNKNOWN[0] : manufacturer;
        q('[data-share-model]').value = on ? UNKNOWN[1] : model;
        q('[data-share-manufacturer]').disabled = on;
        q('[data-share-model]').disabled = on;
      } else if (e.target.name === 'vt-share-where') {
        q('[data-share-options]').hidden = !sharing();
        go.textContent = label();
      }
    });
    const result = q('[data-share-result]');
    const similar = [];
    result.addEventListener('click', (e) => {
      const li = e.target.closest('[data-share-test]') && e.target.closest('[data-community-item]');
      const it = li && similar.find((x) => x.id === li.getAttribute('data-community-item'));
      if (it) openTestWizard({ item: it, client });
    });
    const lines = (parts) => { result.innerHTML = parts.filter(Boolean).join(''); };
    const para = (t, attr) => '<p' + (attr ? ' ' + attr : '') + '>' + esc(t) + '</p>';
    go.addEventListener('click', async () => {
      const v = (sel) => q(sel).value.trim();
      const form = {
        name: v('[data-share-name]'), description: v('[data-share-description]'), manufacturer: v('[data-share-manufacturer]'), model: v('[data-share-model]'),
        platforms: Array.from(m.body.querySelectorAll('[data-share-platforms] input:checked')).map((x) => x.value),
      };
      if (!form.name) { lines([para('Give your mapping a name.')]); return; }
      if (!form.manufacturer || !form.model) { lines([para('Choose the exact controller (manufacturer and model).')]); return; }
      if (!form.platforms.length) { lines([para('Pick at least one platform.')]); return; }
      const share = sharing();
      if (share && !terms.hidden && !q('[data-share-agree]').checked) { lines([para('Please agree to the Community contribution terms to share.')]); return; }
      go.disabled = true;
      go.textContent = 'Saving…';
      try {
        const out = [];
        const profile = { ...p, metadata: { ...(isObject(p.metadata) ? p.metadata : {}), mappingSource: sourceType } };
        if (!o.shareOnly && !o.callerSaves) {
          const store = o.store || root.VantzControllerStore;
          const stored = isObject(store) && typeof store.saveUserProfile === 'function'
            ? await Promise.resolve(store.saveUserProfile(profile)).then(() => null, (e) => String((e && e.message) || e || 'Save failed'))
            : 'Saving mappings is not available in this build.';
          if (stored) { lines([para(stored)]); return; }
        }
        let shared = null;
        if (share) {
          if (!terms.hidden) await client.acceptTerms(termsVersion || '1');
          const request = {
            shareConfirmed: true, ...form, profile, device: dev, displayName: v('[data-share-shown]'), sourceType: base && !ownerUpdate ? 'community_fork' : sourceType,
            baseProfileId: p.baseProfileId || (isObject(p.metadata) && p.metadata.baseProfileId) || undefined,
          };
          if (ownerUpdate) Object.assign(request, { ownerUpdate: true, mappingId: base.id, bump: v('[data-share-bump]'), changelog: v('[data-share-changelog]') });
          else if (base) Object.assign(request, { forkOf: base.id, baseMappingId: base.id, baseVersion: base.version || '' });
          shared = await client.share(request);
          if (shared.needsTerms) await showTerms();
        }
        let saved = null;
        if (!o.shareOnly) {
          const sharedId = shared && shared.ok && isObject(shared.json) ? (isObject(shared.json.mapping) && shared.json.mapping.id) || shared.json.id || null : null;
          saved = await client.savePrivate({ ...form, sourceType, profile, sharedMappingId: sharedId || (ownerUpdate ? base.id : null) });
          out.push(para('Saved. “' + form.name + '” is in My Mappings' + (saved.unauthorized ? ' on this device (sign in to sync it to your account)' : '') + '.', 'data-share-saved'));
        }
        if (shared) out.push(...(await shareLines(shared, similar, { ...form, client, ownerUpdate, para })));
        lines(out);
      } finally {
        go.disabled = false;
        go.textContent = label();
      }
    });
    return m;
  }

  // What the dialog says after a share: the outcome, the service's warnings
  // and, for a new mapping, up to three similar ones the DJ could test instead.
  async function shareLines(r, similarOut, ctx) {
    const D = data();
    const { para } = ctx;
    if (r.queued || r.unauthorized || r.needsTerms) return [para(r.message, 'data-share-outcome')];
    if (!r.ok) {
      const why = r.message && !/^HTTP \d+$/.test(r.message) ? r.message.replace(/\.$/, '') : 'the mapping did not pass validation';
      const errs = (r.errors || []).slice(0, 8).map((e) => (isObject(e) ? [e.path, e.message].filter(Boolean).join(': ') : String(e)));
      return [para('Not shared: ' + why + '. It stays private.', 'data-share-outcome'), errs.length ? '<ul class="vt-community-errors">' + errs.map((e) => '<li>' + esc(e) + '</li>').join('') + '</ul>' : ''];
    }
    const j = isObject(r.json) ? r.json : {};
    const mine = isObject(j.mapping) ? j.mapping : j;
    const live = j.live === true || j.status === 'live';
    const out = [para('Submitted to the Vantz Tolve Community. It is validated first (' + (live ? 'it is live' : 'pending review') + ') and starts as '
      + (D.STATUS_LABELS[mine.status] || D.STATUS_LABELS.new) + '.', 'data-share-outcome')];
    const warnings = (Array.isArray(j.warnings) ? j.warnings : []).slice(0, 8).map((w) => (isObject(w) ? w.message || w.path : w)).filter(Boolean);
    if (warnings.length) out.push('<ul class="vt-community-notice" data-share-warnings>' + warnings.map((w) => '<li>' + esc(w) + '</li>').join('') + '</ul>');
    if (ctx.ownerUpdate) return out;
    let similar = Array.isArray(j.similar) ? j.similar : null;
    if (!similar) {
      const l = await Promise.resolve(ctx.client.forController(ctx.manufacturer, ctx.model)).catch(() => null);
      similar = l && l.ok && isObject(l.json) && Array.isArray(l.json.items) ? l.json.items : [];
    }
    const items = similar.map(D.normalizeSystemItem).filter((x) => x.id && x.id !== String(mine.id || '')).slice(0, 3);
    similarOut.splice(0, similarOut.length, ...items);
    if (items.length) {
      out.push(para('A similar Community mapping already exists. Would you like to contribute testing or keep your own variant?'),
        '<ul class="vt-community-list" data-share-similar>' + items.map((x) => '<li data-community-item="' + esc(x.id) + '"><strong>' + esc(x.name) + '</strong> <span class="vt-community-meta">'
          + esc((D.STATUS_LABELS[x.status] || D.STATUS_LABELS.new) + ' · v' + x.version + ' · by ' + x.author) + '</span> <button type="button" data-share-test>Test This Mapping</button></li>').join('') + '</ul>');
    }
    return out;
  }

  function showUpdates(offers) {
    const D = data();
    return (Array.isArray(offers) ? offers : []).map((offer) => toast('Update available for “' + offer.name + '”: v' + offer.latestVersion + '.', [
      { label: 'Update', run: async () => toast((await D.client.applyUpdate(offer)).message) },
      { label: 'Keep Current Version', run: () => D.client.keepCurrent(offer) },
      { label: 'Later', run: () => null },
    ]));
  }

  const api = {
    mountTab, openLibrary, openPackageCommunity: openLibrary, openReportDialog, openPackageImportReview, openImport: openPackageImportReview,
    onDeviceResolved, noteSaved, markHandled, installHooks, openSaveDialog, showUpdates, packageModeActive, escapeHtml: esc,
    openTestWizard, openDetail, openMine, openControllerPage, openPackageDetail,
  };
  root.VantzCommunity = api;
  if (root.document) {
    // The store is loaded before this script; the client reads the local cache at once.
    installHooks();
    safe(() => root.VantzCommunityData && root.VantzCommunityData.client);
  }
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
