// "Report a Controller Issue": a DJ picks what is wrong and describes it;
// the report carries only the facts listed in its dialog (the controller,
// its package and mapping version, the mapping in use, the app version and
// platform). Nothing from the library, no song names, paths or audio.
(function (root) {
  'use strict';

  const CATEGORIES = Object.freeze([
    ['not_detected', 'Controller not detected'], ['wrong_action', 'Button/action wrong'], ['jog_scratch', 'Jog/scratch'],
    ['pads', 'Pads'], ['load_browser', 'Load/browser'], ['mixer', 'Mixer'], ['headphones', 'Headphones'],
    ['led_output', 'LED/output'], ['audio', 'Audio'], ['other', 'Other'],
  ].map(([id, label]) => Object.freeze({ id, label })));
  const CATEGORY_IDS = new Set(CATEGORIES.map((c) => c.id));
  const SELECTION_KINDS = new Set(['factory', 'community', 'personal']);
  const PLATFORMS = new Set(['web', 'windows', 'macos', 'linux']);
  const MIN_DESCRIPTION = 4;

  const TEXT = {
    title: 'Report a Controller Issue',
    what: 'What\'s wrong?',
    describe: 'Describe it',
    describeNote: '(which control, what you expected, what happened)',
    example: 'Pressing Pad 3 on deck 2 in Hot Cue mode does nothing.',
    sent: 'What is sent with your report',
    nothingElse: 'Nothing else: no music, song names, library or audio.',
    tooShort: 'Tell us a little about what happened.',
    sending: 'Sending…',
    unauthorized: 'Sign in to send a report.',
    offline: 'You\'re offline. Try again when you\'re back online.',
    failed: 'The report couldn\'t be sent.',
    thanks: 'Thanks — your report was sent.',
    reviewed: 'Reports are reviewed by Vantz Tolve. They never change a mapping by themselves.',
  };

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (typeof v === 'string' ? v : '');
  // Control characters go, except tab, line feed and carriage return.
  const stripControls = (s) => str(s).replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '');
  const capped = (s, max) => { const t = stripControls(s).trim().slice(0, max); return t || null; };

  function cleanDescription(v) { return stripControls(v).trim().slice(0, 2000); }
  function cleanPackageId(v) { return /^[a-z0-9][a-z0-9-]{0,79}$/.test(str(v)) ? v : null; }
  function cleanMappingVersion(v) { return /^\d{1,4}\.\d{1,4}\.\d{1,4}(-[0-9A-Za-z._-]{1,32})?$/.test(str(v)) ? v : null; }
  const categoryOf = (v) => (CATEGORY_IDS.has(v) ? v : 'other');

  // The body exactly as sent: only these fields, each checked.
  function buildIssueReport(options) {
    const o = isObject(options) ? options : {};
    const a = isObject(o.active) ? o.active : {};
    const versions = isObject(a.versions) ? a.versions : {};
    const kind = isObject(a.selection) && SELECTION_KINDS.has(a.selection.kind) ? a.selection.kind : 'factory';
    return {
      packageId: cleanPackageId(a.packageId),
      category: categoryOf(o.category),
      description: cleanDescription(o.description),
      meta: {
        controllerModel: capped(a.displayName, 160),
        mappingVersion: cleanMappingVersion(versions.mapping !== undefined ? versions.mapping : a.mappingVersion),
        selection: { kind },
        appVersion: capped(o.appVersion, 40),
        platform: PLATFORMS.has(o.platform) ? o.platform : 'web',
      },
    };
  }

  // The lines of "What is sent with your report", from the body itself.
  function sentLines(body) {
    const m = body.meta;
    return [
      'Controller: ' + (m.controllerModel || 'not connected'),
      'Controller package: ' + (body.packageId || 'none'),
      'Mapping version: ' + (m.mappingVersion || 'unknown') + ' · Mapping in use: ' + m.selection.kind,
      'App version: ' + (m.appVersion || 'unknown') + ' · Platform: ' + m.platform,
      TEXT.nothingElse,
    ];
  }

  const workflows = () => (isObject(root.VantzMappingWorkflows) ? root.VantzMappingWorkflows : null);
  function defaults() {
    const wf = workflows();
    const call = (name) => { try { return wf && typeof wf[name] === 'function' ? wf[name]() : null; } catch (_) { return null; } };
    return { active: call('liveActive'), appVersion: call('appVersion'), platform: call('detectPlatform') || 'web', api: call('defaultApi') };
  }

  // The active package when it is the one reported on; another package is
  // reported by its id alone.
  function activeFor(packageId, active) {
    if (!packageId) return active;
    return isObject(active) && active.packageId === packageId ? active : { packageId };
  }

  // Sends one report: {ok, error, body}. A description too short is never sent.
  async function submit(options) {
    const o = isObject(options) ? options : {};
    const body = buildIssueReport(o);
    if (body.description.length < MIN_DESCRIPTION) return { ok: false, error: TEXT.tooShort, body };
    const api = o.api;
    if (!api || typeof api.issueReport !== 'function') return { ok: false, error: TEXT.failed, body };
    let r;
    try { r = await api.issueReport(body); } catch (_) { r = { ok: false }; }
    if (r && r.ok) return { ok: true, body };
    if (r && r.unauthorized) return { ok: false, error: TEXT.unauthorized, body };
    if (r && r.offline) return { ok: false, error: TEXT.offline, body };
    const e = r && typeof r.error === 'string' && r.error ? r.error : TEXT.failed;
    return { ok: false, error: e, body };
  }

  // ---- the dialog -------------------------------------------------------------------

  let openDialog = null;

  function el(doc, tag, attrs, text) {
    const e = doc.createElement(tag);
    for (const k of Object.keys(attrs || {})) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  function open(options) {
    const o = isObject(options) ? options : {};
    const doc = root.document;
    if (!doc || !doc.body) return { ok: false };
    if (openDialog) openDialog.close();
    const d = defaults();
    const api = o.api || d.api;
    const active = activeFor(cleanPackageId(o.packageId), d.active);
    const facts = { active, appVersion: d.appVersion, platform: d.platform };

    const back = el(doc, 'div', { class: 'vantz-issue-report', role: 'dialog', 'aria-modal': 'true', 'aria-label': TEXT.title });
    back.style.cssText = 'position:fixed;inset:0;z-index:10001;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,.55)';
    const box = el(doc, 'div', { class: 'vantz-issue-report__box' });
    box.style.cssText = 'min-width:320px;max-width:540px;padding:18px 20px;border-radius:10px;background:#1d1f27;color:#f2f2f2;font:14px/1.45 system-ui,sans-serif';
    back.appendChild(box);
    box.appendChild(el(doc, 'h2', {}, TEXT.title));
    const preview = buildIssueReport({ ...facts, description: '' });
    box.appendChild(el(doc, 'p', { class: 'vantz-issue-report__sub' }, preview.meta.controllerModel || 'your controller'));

    const whatLabel = el(doc, 'label', {}, TEXT.what);
    const select = el(doc, 'select', { 'data-issue-category': '' });
    for (const c of CATEGORIES) select.appendChild(el(doc, 'option', { value: c.id }, c.label));
    select.value = CATEGORY_IDS.has(o.category) ? o.category : 'other';
    whatLabel.appendChild(select);
    const descLabel = el(doc, 'label', {}, TEXT.describe + ' ');
    descLabel.appendChild(el(doc, 'small', {}, TEXT.describeNote));
    const desc = el(doc, 'textarea', { 'data-issue-description': '', maxlength: '2000', placeholder: TEXT.example });
    descLabel.appendChild(desc);
    box.append(whatLabel, descLabel);
    box.appendChild(el(doc, 'h3', {}, TEXT.sent));
    const ul = el(doc, 'ul', { class: 'vantz-issue-report__facts' });
    for (const line of sentLines(preview)) ul.appendChild(el(doc, 'li', {}, line));
    box.appendChild(ul);
    const msg = el(doc, 'div', { class: 'vantz-issue-report__msg', role: 'status', 'data-issue-msg': '' });
    box.appendChild(msg);
    const row = el(doc, 'div', { class: 'vantz-issue-report__buttons' });
    const cancel = el(doc, 'button', { type: 'button', 'data-issue-cancel': '' }, 'Cancel');
    const send = el(doc, 'button', { type: 'button', class: 'btn-gold', 'data-issue-send': '' }, 'Send Report');
    row.append(cancel, send);
    box.appendChild(row);

    const say = (lines) => {
      msg.textContent = '';
      for (const line of lines) msg.appendChild(el(doc, 'p', {}, line));
    };
    const dialog = { close() { back.remove(); if (openDialog === dialog) openDialog = null; }, root: back };
    cancel.addEventListener('click', () => dialog.close());
    send.addEventListener('click', async () => {
      const description = desc.value;
      if (cleanDescription(description).length < MIN_DESCRIPTION) { say([TEXT.tooShort]); return; }
      send.disabled = true;
      send.textContent = TEXT.sending;
      const r = await submit({ ...facts, api, category: select.value, description });
      if (r.ok) {
        say([TEXT.thanks, TEXT.reviewed]);
        send.hidden = true;
        cancel.textContent = 'Close';
        return;
      }
      say([r.error]);
      send.disabled = false;
      send.textContent = 'Send Report';
    });
    doc.body.appendChild(back);
    openDialog = dialog;
    desc.focus();
    return { ok: true };
  }

  root.VantzIssueReport = { open, buildIssueReport, submit, CATEGORIES, TEXT };
})(typeof window !== 'undefined' ? window : globalThis);
