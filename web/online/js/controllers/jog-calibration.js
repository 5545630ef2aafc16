// Jog calibration: a personal calibration override lays the measured wheel
// resolution, encoding and direction over a package's compiled jog rows
// without ever editing the factory definition.
(function (root) {
  'use strict';

  const JOG_CONTROL_WORDS = new Set(['jog', 'platter']);

  function majorOf(version) {
    const m = /^\s*(\d+)/.exec(version == null ? '' : String(version));
    return m ? Number(m[1]) : null;
  }

  function inputKey(input) {
    if (!input || typeof input !== 'object') return null;
    const type = String(input.type || '');
    const number = type === 'pitchbend' ? 0 : Number(input.number) || 0;
    return type + ':' + (Number(input.channel) || 0) + ':' + number;
  }

  const isJogRow = (row) => row && typeof row === 'object'
    && (row.action === 'deck.jog' || JOG_CONTROL_WORDS.has(row.control));

  // Pure: answers new rows (the given ones are never changed), the names of
  // the controls applied and the ones skipped with why.
  function applyOverrideToRows(rows, override, context) {
    const ctx = context && typeof context === 'object' ? context : {};
    const definition = ctx.definition && typeof ctx.definition === 'object' ? ctx.definition : {};
    const versions = ctx.versions && typeof ctx.versions === 'object' ? ctx.versions : {};
    const out = (Array.isArray(rows) ? rows : []).map((r) => (r && typeof r === 'object' ? { ...r } : r));
    const applied = [];
    const skipped = [];
    const controls = override && typeof override === 'object' && override.controls && typeof override.controls === 'object'
      ? override.controls : {};
    const names = Object.keys(controls);

    const packageId = ctx.packageId || definition.id || null;
    const currentMajor = majorOf(versions.definition != null ? versions.definition : definition.version);
    const compatible = override && typeof override === 'object'
      && (!override.packageId || !packageId || override.packageId === packageId)
      && majorOf(override.deviceDefinitionVersion) === currentMajor && currentMajor !== null;
    if (!compatible) {
      return { rows: out, applied, skipped: names.map((control) => ({ control, reason: 'incompatible_definition' })) };
    }

    const factory = definition.controls && typeof definition.controls === 'object' ? definition.controls : {};
    for (const name of names) {
      const entry = controls[name];
      const control = Object.prototype.hasOwnProperty.call(factory, name) ? factory[name] : null;
      const key = entry && inputKey(entry.input);
      if (!control || control.kind !== 'jog' || !key || inputKey(control.input) !== key) {
        skipped.push({ control: name, reason: 'input_changed' });
        continue;
      }
      const reversed = entry.direction === 'reversed';
      let hit = false;
      for (let i = 0; i < out.length; i += 1) {
        const row = out[i];
        if (!isJogRow(row) || inputKey(row) !== key) continue;
        hit = true;
        const next = { ...row, ticksPerRevolution: entry.ticksPerRevolution };
        if (row.positionRange == null) {
          if (entry.encoding) next.relativeEncoding = entry.encoding;
          const size = Math.abs(Number(row.scale)) || 1;
          next.scale = reversed ? -size : size;
        }
        out[i] = next;
      }
      if (hit) applied.push(name);
      else skipped.push({ control: name, reason: 'not_mapped' });
    }
    return { rows: out, applied, skipped };
  }

  const api = root.VantzJogCalibration && typeof root.VantzJogCalibration === 'object' ? root.VantzJogCalibration : {};
  api.applyOverrideToRows = applyOverrideToRows;
  root.VantzJogCalibration = api;
})(typeof window !== 'undefined' ? window : globalThis);
