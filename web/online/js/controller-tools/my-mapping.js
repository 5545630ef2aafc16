// "Customize Mapping": an editor over the overlay draft of a packaged
// controller. Jog wheels keep their setup; every save goes through the save
// dialog, and the saved mapping is then switched on as the DJ's choice.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const wf = () => root.VantzMappingWorkflows || null;
  const REFUSED = 'That change isn\'t possible.';

  const sameList = (a, b) => JSON.stringify(a.map((e) => [e.id, e.action, e.params || {}, e.when || null]))
    === JSON.stringify(b.map((e) => [e.id, e.action, e.params || {}, e.when || null]));
  function tagOf(draft, name) {
    if (Object.prototype.hasOwnProperty.call(draft.controls(), name)) return 'Added';
    const mine = draft.entriesFor(name);
    const factory = draft.factoryFor(name);
    if (factory.length && !mine.length) return 'Cleared';
    return sameList(mine, factory) ? '' : 'Changed';
  }
  const isRule = (e) => isObject(e.when) && typeof e.when.padMode === 'string';

  async function open(options) {
    const o = isObject(options) ? options : {};
    const w = wf();
    const live = w && w.getLive();
    const doc = root.document;
    const toast = (text) => {
      if (w) return w.ui.toast(text, { className: 'vt-mymap-toast' });
      // Without the workflows' kit the note still reaches the page, as text.
      if (!doc || !doc.body) return null;
      const t = doc.createElement('div');
      t.className = 'vt-mymap-toast';
      t.setAttribute('role', 'status');
      t.textContent = text;
      doc.body.appendChild(t);
      setTimeout(() => t.remove(), 6000);
      return t;
    };
    if (!w || !live || !root.VantzSaveMappingDialog || !doc) { toast('My Mapping isn\'t available in this build.'); return { ok: false }; }
    const { el, button } = w.ui;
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
    const fieldOptions = { decks: pkg.definition.decks, effects: w.effectIdsOf(pkg.mapping) };

    return new Promise((resolve) => {
      const m = w.ui.modal({ title: 'Customize Mapping', subtitle: controller, className: 'vt-mymap', label: 'Customize Mapping', onEscape: () => tryClose() });
      const search = el('input', { type: 'search', placeholder: 'Find a control (Play, Pad 3, EQ…)', 'data-mymap-search': '' });
      const onlyLabel = el('label', {});
      const only = el('input', { type: 'checkbox', 'data-mymap-changed': '' });
      onlyLabel.append(only, doc.createTextNode(' Changed only'));
      const count = el('p', { class: 'vt-mymap__count', 'data-mymap-count': '' });
      const list = el('div', { class: 'vt-mymap__list' });
      const reviewBox = el('div', { class: 'vt-mymap__review', 'data-mymap-review-table': '' });
      m.body.append(search, onlyLabel, count, list, reviewBox);
      const describeList = (entries) => entries.filter((e) => !e.when).map(w.describeEntry).join('; ') || 'Does nothing';

      function review() {
        reviewBox.textContent = '';
        const all = draft.allControls();
        const changed = Object.keys(all).filter((n) => tagOf(draft, n));
        if (!changed.length) { reviewBox.appendChild(el('p', {}, 'Same as the Factory Mapping')); return; }
        const table = el('table', {});
        const head = el('tr', {});
        for (const h of ['Control', 'Factory', 'Yours']) head.appendChild(el('th', {}, h));
        table.appendChild(head);
        for (const n of changed) {
          const tr = el('tr', {});
          const tag = tagOf(draft, n);
          tr.append(el('td', {}, w.controlLabel(n, all[n])), el('td', {}, tag === 'Added' ? '(added by you)' : describeList(draft.factoryFor(n))),
            el('td', {}, tag === 'Cleared' ? 'Cleared' : describeList(draft.entriesFor(n))));
          table.appendChild(tr);
        }
        reviewBox.appendChild(table);
      }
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

      // The parameter fields of an action, filled with `params`; `read` gives
      // them back over the defaults they started from.
      function fieldsBox(action, control, params) {
        const box = el('span', { class: 'vt-mymap__fields' });
        const inputs = [];
        for (const f of w.paramFieldsFor(action, control, fieldOptions)) {
          const label = el('label', { class: 'vt-mymap__field' }, f.type === 'checkbox' ? undefined : f.label + ' ');
          let input;
          if (f.type === 'select') {
            input = el('select', { 'data-mymap-param': f.key });
            for (const opt of f.options) {
              const node = el('option', { value: String(opt.value) }, opt.label);
              if (String(params[f.key]) === String(opt.value)) node.selected = true;
              input.appendChild(node);
            }
          } else if (f.type === 'checkbox') {
            input = el('input', { type: 'checkbox', 'data-mymap-param': f.key });
            input.checked = params[f.key] === true;
          } else {
            input = el('input', { type: 'number', min: f.min, max: f.max, step: f.step, 'data-mymap-param': f.key });
            input.value = params[f.key] !== undefined ? String(params[f.key]) : '';
          }
          label.appendChild(input);
          if (f.type === 'checkbox') label.appendChild(doc.createTextNode(' ' + f.label));
          box.appendChild(label);
          inputs.push([f, input]);
        }
        const read = () => {
          const out = { ...params };
          for (const [f, input] of inputs) {
            if (f.type === 'checkbox') { if (input.checked) out[f.key] = true; else delete out[f.key]; }
            else if (f.type === 'number') { const n = Number(input.value); if (input.value !== '' && Number.isFinite(n) && n >= f.min && n <= f.max) out[f.key] = n; }
            else out[f.key] = typeof f.options[0].value === 'number' ? Number(input.value) : input.value;
          }
          if (action === 'pad.trigger' && out.padMode === 'roll') out.momentary = true;
          return out;
        };
        return { box, read };
      }

      // An inline editor: an action list (grouped), its fields and Apply.
      // `entry` is the entry it changes; a pad-mode rule (`when`) has its mode too.
      function editor(host, name, control, entry, when) {
        const form = el('div', when ? { class: 'vt-mymap__edit', 'data-mymap-rule-editor': entry ? entry.id : '' } : { class: 'vt-mymap__edit', 'data-mymap-editor': name });
        let mode = null;
        if (when) {
          mode = el('select', { 'data-mymap-rule-mode': '' });
          for (const pm of w.PAD_MODES) {
            const node = el('option', { value: pm }, pm);
            if (pm === when.padMode) node.selected = true;
            mode.appendChild(node);
          }
          form.appendChild(mode);
        }
        const select = el('select', { [when ? 'data-mymap-rule-action' : 'data-mymap-action']: '' });
        const allowed = w.allowedActionsForControl(control, { audio: pkg.audio });
        for (const g of w.GROUPS) {
          const members = allowed.filter((a) => a.group === g.id);
          if (!members.length) continue;
          const og = el('optgroup', { label: g.label });
          for (const a of members) {
            const node = el('option', { value: a.id }, a.label);
            if (entry && entry.action === a.id) node.selected = true;
            og.appendChild(node);
          }
          select.appendChild(og);
        }
        for (const a of allowed.filter((x) => !w.GROUPS.some((g) => g.id === x.group))) select.appendChild(el('option', { value: a.id }, a.label));
        const slot = el('span', {});
        let fields = null;
        const currentWhen = () => (mode ? { ...when, padMode: mode.value } : null);
        const paint = () => {
          const params = w.defaultParamsFor(select.value, control, { ...fieldOptions, name, previous: entry, when: currentWhen() });
          fields = fieldsBox(select.value, control, params);
          slot.textContent = '';
          slot.appendChild(fields.box);
        };
        select.addEventListener('change', paint);
        if (mode) mode.addEventListener('change', paint);
        paint();
        const err = el('p', { class: 'vt-mymap__error', role: 'alert' });
        const apply = button('Apply', () => {
          const spec = { action: select.value, params: fields.read() };
          let r;
          if (mode) {
            spec.when = currentWhen();
            r = entry ? draft.assign(name, spec, { entryId: entry.id }) : draft.addConditional(name, spec.when, spec);
          } else r = draft.assign(name, spec, entry ? { entryId: entry.id } : null);
          if (!r || !r.ok) { err.textContent = (r && r.error) || REFUSED; return; }
          render();
        }, { [when ? 'data-mymap-rule-apply' : 'data-mymap-apply']: '' });
        form.append(select, slot, apply, err);
        host.appendChild(form);
      }

      function ruleLine(row, name, control, rule) {
        const line = el('div', { class: 'vt-mymap__rule', 'data-mymap-rule': rule.id });
        line.appendChild(el('span', {}, w.describeEntry(rule) + ' '));
        const change = button('Change', () => { if (!line.querySelector('[data-mymap-rule-editor]')) editor(line, name, control, rule, rule.when); }, { 'data-mymap-do': 'change-rule' });
        const remove = button('Remove', () => { draft.clear(rule.id); render(); }, { 'data-mymap-do': 'remove-rule' });
        line.append(change, remove);
        row.appendChild(line);
      }

      function rowFor(item, control) {
        const { name } = item;
        const row = el('div', { class: 'vt-mymap__row', 'data-mymap-control': name });
        row.appendChild(el('strong', {}, item.label));
        row.appendChild(el('span', { class: 'vt-mymap__kind' }, ' ' + (control.kind || '')));
        const tag = tagOf(draft, name);
        if (tag) row.appendChild(el('span', { class: 'vt-mymap__tag', 'data-mymap-tag': '' }, tag));
        row.appendChild(el('p', { class: 'vt-mymap__does' }, describe(name)));
        if (item.jog) { row.appendChild(el('p', { class: 'vt-mymap__note' }, 'Jog setup stays Vantz Tolve\'s — use Calibrate Jog.')); return row; }
        const current = () => draft.entriesFor(name).find((e) => !e.when) || null;
        row.append(
          button('Change', () => { if (!row.querySelector('[data-mymap-editor]')) editor(row, name, control, current(), null); }, { 'data-mymap-do': 'change' }),
          button('Clear', () => { draft.clearControl(name); render(); }, { 'data-mymap-do': 'clear' }),
        );
        if (item.softwareModePad) {
          for (const rule of draft.entriesFor(name).filter(isRule)) ruleLine(row, name, control, rule);
          row.appendChild(button('+ Pad mode rule', () => {
            if (!row.querySelector('[data-mymap-rule-editor=""]')) editor(row, name, control, null, { padMode: 'hotcue' });
          }, { 'data-mymap-do': 'add-rule' }));
        }
        if (tag) row.appendChild(button('Use factory', () => { draft.resetControl(name); render(); }, { 'data-mymap-do': 'factory' }));
        return row;
      }

      function render() {
        const all = draft.allControls();
        const differ = Object.keys(all).filter((n) => tagOf(draft, n)).length;
        count.textContent = differ ? differ + (differ === 1 ? ' control differs' : ' controls differ') + ' from the Factory Mapping' : 'Same as the Factory Mapping';
        list.textContent = '';
        const words = query.toLowerCase().split(/\s+/).filter(Boolean);
        const shown = (item) => {
          if (only.checked && !tagOf(draft, item.name)) return false;
          const hay = (item.label + ' ' + item.name + ' ' + describe(item.name)).toLowerCase();
          return words.every((x) => hay.includes(x));
        };
        for (const group of w.buildEditorModel({ draft }).groups) {
          const members = group.controls.filter(shown);
          if (!members.length) continue;
          const det = el('details', { 'data-mymap-group': group.id });
          if (openGroups.has(group.id) || words.length || only.checked) det.open = true;
          det.addEventListener('toggle', () => { if (det.open) openGroups.add(group.id); else openGroups.delete(group.id); });
          det.appendChild(el('summary', {}, group.label + ' (' + members.length + ')'));
          for (const section of group.sections || [{ id: '', controls: group.controls }]) {
            const inSection = section.controls.filter(shown);
            if (!inSection.length) continue;
            const host = group.sections && group.sections.length > 1 ? el('div', { class: 'vt-mymap__section', 'data-mymap-section': section.id }) : det;
            if (host !== det) { host.appendChild(el('h4', {}, section.label)); det.appendChild(host); }
            for (const item of inSection) host.appendChild(rowFor(item, all[item.name]));
          }
          list.appendChild(det);
        }
      }
      search.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(() => { query = search.value; render(); }, 220); });
      only.addEventListener('change', render);

      const finish = (result) => { clearTimeout(timer); m.close(); resolve(result); };
      function tryClose() {
        if (draft.isDirty() && typeof root.confirm === 'function' && !root.confirm('Discard your mapping changes?')) return;
        finish({ ok: true, saved: false });
      }
      m.addButton('Review changes', review, { 'data-mymap-review': '' });
      if (w.testAvailable()) {
        m.addButton('Test My Controller', async () => {
          const r = await w.openTest({ packageId, definition: pkg.definition, versions: pkg.package && pkg.package.versions, mapping: pkg.mapping, output: pkg.output, audio: pkg.audio, live });
          if (!r.ok) toast(r.error);
        }, { 'data-mymap-test': '' });
      }
      m.addButton('Save…', async () => {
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
      }, { class: 'btn-gold', 'data-mymap-save': '' });
      m.addButton('Close', tryClose, { 'data-mymap-close': '' });
      render();
    });
  }

  root.VantzMyMapping = { open };
})(typeof window !== 'undefined' ? window : globalThis);
