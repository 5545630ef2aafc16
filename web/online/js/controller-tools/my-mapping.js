// "Customize Mapping": an editor over the overlay draft of a packaged
// controller. Jog wheels keep their setup; every save goes through the save
// dialog, and the saved mapping is then switched on as the DJ's choice.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const wf = () => root.VantzMappingWorkflows || null;
  const GROUP_ORDER = [['transport', 'Transport'], ['mixer', 'Mixer'], ['jog', 'Jog wheels'], ['pads', 'Pads'], ['loops', 'Loops'], ['stems', 'Stems'],
    ['sampler', 'Sampler'], ['browser', 'Browser / load'], ['effects', 'Effects'], ['headphones', 'Headphones'], ['other', 'Other controls']];
  const ACTION_GROUP = { deck: 'transport', eq: 'mixer', mixer: 'mixer', pads: 'pads', sampler: 'sampler', effects: 'effects', library: 'browser', transport: 'transport', stems: 'stems' };

  function groupOfControl(name, control, entries) {
    const n = String(name).toUpperCase();
    const kind = String((control && control.kind) || '');
    if (wf().isJogControl(control) || /JOG|PLATTER|WHEEL/.test(n)) return 'jog';
    if (/HEADPHONE|PFL|PHONES|CUE_MIX|HEADMIX/.test(n)) return 'headphones';
    if (kind === 'pad' || /PAD/.test(n)) return 'pads';
    if (/STEM/.test(n)) return 'stems';
    if (/SAMPLER/.test(n)) return 'sampler';
    if (/LOOP/.test(n)) return 'loops';
    if (/BROWSE|LIBRARY|LOAD|QUICKLOAD|BACK/.test(n)) return 'browser';
    if (/FX|EFFECT|BEATFX/.test(n)) return 'effects';
    if (/MIXER|EQ|FILTER|GAIN|TRIM|FADER|VOLUME|MASTER/.test(n)) return 'mixer';
    if (/PLAY|CUE|SYNC|TEMPO|PITCH|SHIFT|KEYLOCK|SLIP|QUANTIZE/.test(n)) return 'transport';
    const first = entries[0];
    return (first && ACTION_GROUP[wf().groupOf(first.action)]) || 'other';
  }

  const sameList = (a, b) => JSON.stringify(a.map((e) => [e.id, e.action, e.params || {}, e.when || null]))
    === JSON.stringify(b.map((e) => [e.id, e.action, e.params || {}, e.when || null]));
  function tagOf(draft, name) {
    if (Object.prototype.hasOwnProperty.call(draft.controls(), name)) return 'Added';
    const mine = draft.entriesFor(name);
    const factory = draft.factoryFor(name);
    if (factory.length && !mine.length) return 'Cleared';
    return sameList(mine, factory) ? '' : 'Changed';
  }

  function el(doc, tag, attrs, text) {
    const e = doc.createElement(tag);
    for (const k of Object.keys(attrs || {})) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = String(text);
    return e;
  }
  function toast(text) {
    const doc = root.document;
    if (!doc || !doc.body) return;
    const t = el(doc, 'div', { class: 'vt-mymap-toast', role: 'status' }, text);
    doc.body.appendChild(t);
    setTimeout(() => t.remove(), 6000);
  }

  async function open(options) {
    const o = isObject(options) ? options : {};
    const w = wf();
    const live = w && w.getLive();
    const doc = root.document;
    if (!w || !live || !root.VantzSaveMappingDialog || !doc) { toast('My Mapping isn\'t available in this build.'); return { ok: false }; }
    const active = w.liveActive();
    const packageId = o.packageId || (active && active.packageId);
    if (!packageId) { toast('Connect a controller Vantz Tolve knows to customize its mapping.'); return { ok: false }; }
    let pkg = null;
    try { pkg = await live.getPackage(packageId); } catch (_) { pkg = null; }
    if (!isObject(pkg) || !isObject(pkg.definition) || !isObject(pkg.mapping)) {
      toast('This controller\'s mapping couldn\'t be loaded. Check your connection and try again.');
      return { ok: false };
    }
    const base = isObject(o.base) ? o.base : await w.resolveSelectionBase(packageId, o.api || w.defaultApi(), live);
    const draft = w.createDraft({ packageId, definition: pkg.definition, mapping: pkg.mapping, base: base.overlay || null, audio: pkg.audio });
    const controller = w.cleanText((pkg.package && pkg.package.displayName) || pkg.definition.displayName || (active && active.displayName) || 'Controller');
    const decks = Math.min(8, Math.max(2, Number(pkg.definition.decks) || 2));

    return new Promise((resolve) => {
      const back = el(doc, 'div', { class: 'vt-mymap', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Customize Mapping' });
      const box = el(doc, 'div', { class: 'vt-mymap__box' });
      back.appendChild(box);
      box.appendChild(el(doc, 'h2', {}, 'Customize Mapping'));
      box.appendChild(el(doc, 'p', { class: 'vt-mymap__controller' }, controller));
      const search = el(doc, 'input', { type: 'search', placeholder: 'Find a control (Play, Pad 3, EQ…)', 'data-mymap-search': '' });
      const onlyLabel = el(doc, 'label', {});
      const only = el(doc, 'input', { type: 'checkbox', 'data-mymap-changed': '' });
      onlyLabel.append(only, doc.createTextNode(' Changed only'));
      const count = el(doc, 'p', { class: 'vt-mymap__count', 'data-mymap-count': '' });
      const list = el(doc, 'div', { class: 'vt-mymap__list' });
      const review = el(doc, 'button', { type: 'button', 'data-mymap-review': '' }, 'Review changes');
      const reviewBox = el(doc, 'div', { class: 'vt-mymap__review', 'data-mymap-review-table': '' });
      const save = el(doc, 'button', { type: 'button', class: 'btn-gold', 'data-mymap-save': '' }, 'Save…');
      const close = el(doc, 'button', { type: 'button', 'data-mymap-close': '' }, 'Close');
      box.append(search, onlyLabel, count, list, reviewBox, el(doc, 'div', { class: 'vt-mymap__actions' }));
      box.lastChild.append(review, save, close);
      const describeList = (entries) => entries.filter((e) => !e.when).map(w.describeEntry).join('; ') || 'Does nothing';
      review.addEventListener('click', () => {
        reviewBox.textContent = '';
        const all = draft.allControls();
        const changed = Object.keys(all).filter((n) => tagOf(draft, n));
        if (!changed.length) { reviewBox.appendChild(el(doc, 'p', {}, 'Same as the Factory Mapping')); return; }
        const table = el(doc, 'table', {});
        const head = el(doc, 'tr', {});
        for (const h of ['Control', 'Factory', 'Yours']) head.appendChild(el(doc, 'th', {}, h));
        table.appendChild(head);
        for (const n of changed) {
          const tr = el(doc, 'tr', {});
          const tag = tagOf(draft, n);
          tr.append(el(doc, 'td', {}, w.controlLabel(n, all[n])), el(doc, 'td', {}, tag === 'Added' ? '(added by you)' : describeList(draft.factoryFor(n))),
            el(doc, 'td', {}, tag === 'Cleared' ? 'Cleared' : describeList(draft.entriesFor(n))));
          table.appendChild(tr);
        }
        reviewBox.appendChild(table);
      });
      const openGroups = new Set(['transport']);
      let query = '';
      let timer = null;

      function describe(name) {
        const entries = draft.entriesFor(name);
        const plainEntries = entries.filter((e) => !e.when);
        if (!entries.length) return 'Does nothing';
        if (!plainEntries.length) return 'Pad-mode rules only';
        return plainEntries.map(w.describeEntry).join('; ');
      }
      function editor(row, name, control) {
        const form = el(doc, 'div', { class: 'vt-mymap__edit', 'data-mymap-editor': name });
        const select = el(doc, 'select', { 'data-mymap-action': '' });
        const current = draft.entriesFor(name).find((e) => !e.when);
        for (const a of w.allowedActionsForControl(control, { audio: pkg.audio })) {
          const opt = el(doc, 'option', { value: a.id }, a.label);
          if (current && current.action === a.id) opt.selected = true;
          select.appendChild(opt);
        }
        const deck = el(doc, 'select', { 'data-mymap-deck': '' });
        const wantDeck = (current && current.params && current.params.deck) || control.deck || 1;
        for (let d = 1; d <= decks; d++) { const opt = el(doc, 'option', { value: String(d) }, 'Deck ' + d); if (d === wantDeck) opt.selected = true; deck.appendChild(opt); }
        const err = el(doc, 'p', { class: 'vt-mymap__error', role: 'alert' });
        const apply = el(doc, 'button', { type: 'button', 'data-mymap-apply': '' }, 'Apply');
        apply.addEventListener('click', () => {
          const action = w.actionById(select.value);
          const params = { ...((current && current.action === select.value && current.params) || {}) };
          if (action && action.params.includes('deck')) params.deck = Number(deck.value);
          else delete params.deck;
          if (select.value === 'deck.loop_size' && params.delta === undefined) params.delta = 1;
          const r = draft.assign(name, { action: select.value, params });
          if (!r.ok) { err.textContent = r.error || 'That change isn\'t possible.'; return; }
          render();
        });
        form.append(select, deck, apply, err);
        row.appendChild(form);
      }
      function rowFor(name, control) {
        const row = el(doc, 'div', { class: 'vt-mymap__row', 'data-mymap-control': name });
        row.appendChild(el(doc, 'strong', {}, w.controlLabel(name, control)));
        row.appendChild(el(doc, 'span', { class: 'vt-mymap__kind' }, ' ' + (control.kind || '')));
        const tag = tagOf(draft, name);
        if (tag) row.appendChild(el(doc, 'span', { class: 'vt-mymap__tag', 'data-mymap-tag': '' }, tag));
        row.appendChild(el(doc, 'p', { class: 'vt-mymap__does' }, describe(name)));
        if (w.isJogControl(control)) { row.appendChild(el(doc, 'p', { class: 'vt-mymap__note' }, 'Jog setup stays Vantz Tolve\'s — use Calibrate Jog.')); return row; }
        const change = el(doc, 'button', { type: 'button', 'data-mymap-do': 'change' }, 'Change');
        change.addEventListener('click', () => { if (!row.querySelector('[data-mymap-editor]')) editor(row, name, control); });
        const clear = el(doc, 'button', { type: 'button', 'data-mymap-do': 'clear' }, 'Clear');
        clear.addEventListener('click', () => { draft.clearControl(name); render(); });
        row.append(change, clear);
        if (String(control.kind) === 'pad' || /PAD_\d/.test(name)) {
          for (const rule of draft.entriesFor(name).filter((e) => isObject(e.when) && e.when.padMode)) {
            const line = el(doc, 'p', { class: 'vt-mymap__rule', 'data-mymap-rule': rule.id }, w.describeEntry(rule) + ' ');
            const remove = el(doc, 'button', { type: 'button', 'data-mymap-do': 'remove-rule' }, 'Remove');
            remove.addEventListener('click', () => { draft.clear(rule.id); render(); });
            line.appendChild(remove);
            row.appendChild(line);
          }
          const addRule = el(doc, 'button', { type: 'button', 'data-mymap-do': 'add-rule' }, '+ Pad mode rule');
          addRule.addEventListener('click', () => {
            if (row.querySelector('[data-mymap-rule-editor]')) return;
            const form = el(doc, 'div', { class: 'vt-mymap__edit', 'data-mymap-rule-editor': '' });
            const mode = el(doc, 'select', { 'data-mymap-rule-mode': '' });
            for (const m of w.PAD_MODES) mode.appendChild(el(doc, 'option', { value: m }, m));
            const action = el(doc, 'select', { 'data-mymap-rule-action': '' });
            for (const a of w.allowedActionsForControl(control, { audio: pkg.audio })) action.appendChild(el(doc, 'option', { value: a.id }, a.label));
            const err = el(doc, 'p', { class: 'vt-mymap__error', role: 'alert' });
            const apply = el(doc, 'button', { type: 'button', 'data-mymap-rule-apply': '' }, 'Apply');
            apply.addEventListener('click', () => {
              const pad = /PAD_(\d+)/.exec(name);
              const params = { deck: control.deck || 1, padIndex: pad ? Number(pad[1]) : 1 };
              const r = draft.addConditional(name, { padMode: mode.value }, { action: action.value, params });
              if (!r.ok) { err.textContent = r.error || 'That change isn\'t possible.'; return; }
              render();
            });
            form.append(mode, action, apply, err);
            row.appendChild(form);
          });
          row.appendChild(addRule);
        }
        if (tag) {
          const reset = el(doc, 'button', { type: 'button', 'data-mymap-do': 'factory' }, 'Use factory');
          reset.addEventListener('click', () => { draft.resetControl(name); render(); });
          row.appendChild(reset);
        }
        return row;
      }
      function render() {
        const all = draft.allControls();
        const names = Object.keys(all);
        const differ = names.filter((n) => tagOf(draft, n)).length;
        count.textContent = differ ? differ + (differ === 1 ? ' control differs' : ' controls differ') + ' from the Factory Mapping' : 'Same as the Factory Mapping';
        list.textContent = '';
        const words = query.toLowerCase().split(/\s+/).filter(Boolean);
        const groups = new Map(GROUP_ORDER.map(([id]) => [id, []]));
        for (const n of names) {
          if (only.checked && !tagOf(draft, n)) continue;
          const hay = (w.controlLabel(n, all[n]) + ' ' + n + ' ' + describe(n)).toLowerCase();
          if (!words.every((x) => hay.includes(x))) continue;
          groups.get(groupOfControl(n, all[n], draft.entriesFor(n))).push(n);
        }
        for (const [id, label] of GROUP_ORDER) {
          const members = groups.get(id);
          if (!members.length) continue;
          const det = el(doc, 'details', { 'data-mymap-group': id });
          if (openGroups.has(id) || words.length || only.checked) det.open = true;
          det.addEventListener('toggle', () => { if (det.open) openGroups.add(id); else openGroups.delete(id); });
          det.appendChild(el(doc, 'summary', {}, label + ' (' + members.length + ')'));
          for (const n of members) det.appendChild(rowFor(n, all[n]));
          list.appendChild(det);
        }
      }
      search.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(() => { query = search.value; render(); }, 220); });
      only.addEventListener('change', render);
      const finish = (result) => { back.remove(); resolve(result); };
      close.addEventListener('click', () => {
        if (draft.isDirty() && typeof root.confirm === 'function' && !root.confirm('Discard your mapping changes?')) return;
        finish({ ok: true, saved: false });
      });
      save.addEventListener('click', async () => {
        const community = isObject(base.community) ? base.community : null;
        if (!draft.isDirty() && !base.existingId && !community) { toast('Nothing changed yet: change a control first.'); return; }
        const overlay = draft.toOverlay({ kind: 'personal', community });
        const out = await root.VantzSaveMappingDialog.open({
          packageId, overlay, mappingVersion: draft.mappingVersion(), sourceType: community ? 'community_edit' : 'my_mapping',
          defaultName: base.existingName || (community && community.name ? community.name + ' (my version)' : controller + ' - My Mapping'),
          existingId: base.existingId, existingName: base.existingName, community, definition: pkg.definition, allowShare: true,
          preselectShare: !!o.preselectShare, controllerName: controller, api: o.api,
        });
        if (!out || !out.saved) return;
        const item = { ...(out.item || {}), name: out.name, overlay };
        const sel = await w.selectPersonal(packageId, item, controller, live);
        toast(sel.message);
        finish({ ok: true, saved: true, item, selection: sel, shared: !!out.shared });
      });
      (doc.body || doc.documentElement).appendChild(back);
      render();
    });
  }

  root.VantzMyMapping = { open };
})(typeof window !== 'undefined' ? window : globalThis);
