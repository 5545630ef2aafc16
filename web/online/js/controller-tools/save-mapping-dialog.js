// The one funnel for every mapping save, private or shared: the private save
// goes first, and nothing is shared that was not saved.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const wf = () => root.VantzMappingWorkflows || null;
  const MAX_NAME = 120;
  const MAX_DESC = 1000;
  const PRIVACY = 'Only the mapping is sent — no music, song names, file paths or account details.';

  const overlayEmpty = (o) => (wf() ? wf().overlayIsEmpty(o) : !isObject(o));
  const clean = (v, max) => (wf() ? wf().cleanText(v, max) : String(v || '').trim().slice(0, max));

  function shareNote(o) {
    if (o.allowShare === false) return o.shareLockedReason || 'Sharing isn\'t available for this mapping.';
    const c = isObject(o.community) ? o.community : null;
    if (c && c.id && c.ownerIsMe) return 'Shares a new version of your community mapping “' + clean(c.name || c.id, MAX_NAME) + '”.';
    if (c && c.id) return 'Shares your version as a new community mapping that credits “' + clean(c.name || c.id, MAX_NAME) + '”.';
    return 'Other DJs with this controller can find and install it. You can update it later.';
  }

  // Pure routing: the requests a form would send, or why it can't be sent.
  function plan(options, form) {
    const o = isObject(options) ? options : {};
    const f = isObject(form) ? form : {};
    if (!o.packageId || overlayEmpty(o.overlay)) return { ok: false, error: 'Nothing to save.' };
    const name = clean(f.name !== undefined ? f.name : o.defaultName, MAX_NAME);
    if (!name) return { ok: false, error: 'Give your mapping a name.' };
    const share = (!!f.share || !!o.shareOnly) && o.allowShare !== false;
    const requests = wf().buildSaveRequests({
      packageId: o.packageId, name, description: clean(f.description !== undefined ? f.description : o.defaultDescription, MAX_DESC),
      overlay: o.overlay, definition: o.definition, existingId: o.existingId, saveAsNew: !!f.saveAsNew, share, community: o.community,
    });
    return { ok: true, name, share, requests };
  }

  function privateFailure(r, o) {
    if (r.unauthorized) return { error: 'Sign in to save mappings to your Vantz Tolve account.', offerLocalOnly: o.allowLocalOnly !== false };
    if (r.offline) return { error: 'You\'re offline. Your mapping wasn\'t saved — try again when you\'re back online.', offerLocalOnly: o.allowLocalOnly !== false };
    return { error: (r.errors && r.errors[0]) || (r.error && !/^HTTP \d+$/.test(r.error) ? r.error : 'Your mapping could not be saved.'), offerLocalOnly: false };
  }

  // The save without a page: the outcome the dialog shows.
  async function submit(options, form) {
    const o = isObject(options) ? options : {};
    const p = plan(o, form);
    const base = { saved: false, shared: false, sharedTried: false, item: null, community: null, communityErrors: [], cancelled: false, localOnly: false };
    if (!p.ok) return { ...base, error: p.error, errors: [] };
    const api = o.api || wf().defaultApi();
    const run = await wf().runSaveRequests(api, p.requests);
    const out = { ...base, name: p.name, saved: run.saved, shared: run.shared, sharedTried: run.sharedTried, item: run.item, community: run.community };
    if (!run.saved) {
      const why = privateFailure(run.failed || {}, o);
      return { ...out, error: why.error, errors: (run.failed && run.failed.errors) || [], offerLocalOnly: why.offerLocalOnly };
    }
    wf().session.markSaved(o.packageId);
    if (run.sharedTried && !run.shared) {
      const f = run.shareFailed || {};
      out.communityErrors = (f.errors && f.errors.length ? f.errors : [f.error || '']).filter(Boolean);
      out.shareError = 'The mapping did not pass validation.';
    }
    return out;
  }

  // ---- the dialog ------------------------------------------------------------------------

  function open(options) {
    const o = isObject(options) ? options : {};
    const doc = root.document;
    if (!doc || !wf()) return Promise.resolve({ saved: false, shared: false, cancelled: true, error: 'Saving mappings isn\'t available in this build.' });
    const ui = wf().ui;
    const el = (d, tag, attrs, text) => ui.el(tag, attrs, text);
    return new Promise((resolve) => {
      let cancel = null;
      const m = ui.modal({ title: o.shareOnly ? 'Share mapping' : 'Save mapping', className: 'vt-save-mapping', label: 'Save mapping', onEscape: () => cancel.click() });
      const box = m.body;
      if (o.controllerName) box.appendChild(el(doc, 'p', { class: 'vt-save-mapping__controller' }, o.controllerName));
      const nameLabel = el(doc, 'label', {}, 'Name');
      const name = el(doc, 'input', { type: 'text', maxlength: String(MAX_NAME), 'data-save-name': '' });
      name.value = clean(o.existingName || o.defaultName || '', MAX_NAME);
      nameLabel.appendChild(name);
      const descLabel = el(doc, 'label', {}, 'Description (optional)');
      const desc = el(doc, 'textarea', { maxlength: String(MAX_DESC), 'data-save-desc': '' });
      desc.value = clean(o.defaultDescription || '', MAX_DESC);
      descLabel.appendChild(desc);
      box.append(nameLabel, descLabel);
      let asNew = null;
      if (o.existingId) {
        const l = el(doc, 'label', {});
        asNew = el(doc, 'input', { type: 'checkbox', 'data-save-new': '' });
        l.append(asNew, doc.createTextNode(' Save as a new mapping instead of updating “' + clean(o.existingName || '', MAX_NAME) + '”'));
        box.appendChild(l);
      }
      const radios = [];
      for (const [val, text] of [['private', 'Save for me only'], ['share', 'Save for me and share with the Vantz Tolve Community']]) {
        if (o.shareOnly && val === 'private') continue;
        const l = el(doc, 'label', {});
        const r = el(doc, 'input', { type: 'radio', name: 'vt-save-scope', value: val, 'data-save-scope': val });
        r.checked = val === 'share' ? !!(o.preselectShare || o.shareOnly) && o.allowShare !== false : !o.preselectShare || o.allowShare === false;
        if (val === 'share' && o.allowShare === false) r.disabled = true;
        l.append(r, doc.createTextNode(' ' + text));
        radios.push(r);
        box.appendChild(l);
      }
      box.appendChild(el(doc, 'p', { class: 'vt-save-mapping__note' }, shareNote(o)));
      box.appendChild(el(doc, 'p', { class: 'vt-save-mapping__privacy' }, PRIVACY));
      const msg = el(doc, 'div', { class: 'vt-save-mapping__msg', role: 'alert', 'data-save-msg': '' });
      box.appendChild(msg);
      cancel = m.addButton('Cancel', null, { 'data-save-cancel': '' });
      const save = m.addButton('Save', null, { class: 'btn-gold', 'data-save-go': '' });

      let lastOutcome = null;
      const close = (result) => { m.close(); resolve(result); };
      function showMessage(text, list, localOnly) {
        msg.textContent = '';
        msg.appendChild(el(doc, 'p', {}, text));
        if (list && list.length) {
          const ul = el(doc, 'ul', {});
          for (const e of list) ul.appendChild(el(doc, 'li', {}, e));
          msg.appendChild(ul);
        }
        if (localOnly) {
          const keep = el(doc, 'button', { type: 'button', 'data-save-local': '' }, 'Keep it on this device only');
          keep.addEventListener('click', () => close({ saved: false, shared: false, sharedTried: false, item: null, community: null, communityErrors: [], cancelled: false, localOnly: true, name: clean(name.value, MAX_NAME) }));
          msg.appendChild(keep);
        }
      }
      cancel.addEventListener('click', () => close(lastOutcome && lastOutcome.saved ? lastOutcome : { saved: false, shared: false, cancelled: true }));
      save.addEventListener('click', async () => {
        save.disabled = true;
        const share = radios.some((r) => r.value === 'share' && r.checked);
        const out = await submit(o, { name: name.value, description: desc.value, saveAsNew: !!(asNew && asNew.checked), share });
        save.disabled = false;
        lastOutcome = out;
        if (out.error) return showMessage(out.error, out.errors, out.offerLocalOnly);
        if (out.shareError) { showMessage('Saved for you. ' + out.shareError, out.communityErrors, false); return; }
        close(out);
      });
      if (typeof name.focus === 'function') name.focus();
    });
  }

  root.VantzSaveMappingDialog = { open, plan, submit };
})(typeof window !== 'undefined' ? window : globalThis);
