// The audio setup dialog: applies exactly what the active package's audio
// profile documents (which outputs of the controller's own sound card carry
// the master and the headphones, and what the hardware sets by itself). The
// planning is pure; the dialog only shows a plan and runs it. On the desktop
// it sets the native audio routes; in the browser only the master output,
// since a browser reaches a sound card's first pair alone.
(function (root) {
  'use strict';

  const text = (v, max) => (typeof v === 'string' && v.trim() ? v.trim().slice(0, max) : null);
  const texts = (list, count, max) => (Array.isArray(list) ? list : []).map((v) => text(v, max)).filter(Boolean).slice(0, count);

  // A 1-based pair of two channel numbers from 1 to 64; anything else is no pair.
  function pair(v) {
    if (!Array.isArray(v) || v.length !== 2) return null;
    return v.every((n) => Number.isInteger(n) && n >= 1 && n <= 64) ? [v[0], v[1]] : null;
  }

  // The facts of an audio profile, or null when it documents no master or
  // headphone outputs (or is not a version 1 profile).
  function readAudioProfile(audio) {
    if (!audio || typeof audio !== 'object' || audio.audioSchemaVersion !== 1) return null;
    const outputs = audio.outputs;
    if (!outputs || typeof outputs !== 'object') return null;
    const master = pair(outputs.master);
    const headphones = pair(outputs.headphones);
    if (!master && !headphones) return null;
    const windows = audio.platforms && typeof audio.platforms === 'object' && audio.platforms.windows && typeof audio.platforms.windows === 'object'
      ? audio.platforms.windows : {};
    return {
      master,
      headphones,
      deviceNames: texts(audio.device && audio.device.names, 8, 128),
      hardwareControlled: texts(audio.hardwareControlled, 12),
      verification: typeof audio.verification === 'string' ? audio.verification : null,
      status: audio.status === 'complete' || audio.status === 'partial' ? audio.status : null,
      channelsOut: Number.isInteger(audio.channelsOut) && audio.channelsOut > 0 ? audio.channelsOut : null,
      asioName: text(windows.asioName, 128),
      driver: text(windows.driver, 32),
    };
  }

  const WEB_ROUTING_MESSAGE = 'Advanced controller headphone routing requires Vantz Tolve Desktop.';
  const NO_PROFILE_MESSAGE = 'No built-in audio profile for this controller.';
  const HIDDEN_NAMES = "Your browser shows sound outputs' names only after you allow the microphone once. Nothing is recorded or sent.";
  const PERFORMING = 'Stop the decks and any recording first: the sound output never changes during a set.';

  const pairText = (p) => `${p[0]}-${p[1]}`;
  const isFirstPair = (p) => !!p && p[0] === 1 && p[1] === 2;
  const norm = (v) => String(v == null ? '' : v).toLowerCase().replace(/[^a-z0-9]/g, '');
  const isAsio = (o) => !!o && (o.kind === 'asio' || String(o.id || '').startsWith('asio:'));
  const guard = (fn, fallback) => { try { return fn(); } catch (_) { return fallback; } };
  const profileOf = (v) => (v && Array.isArray(v.deviceNames) ? v : readAudioProfile(v));

  // Whether the profile needs outputs a browser cannot reach (any pair but 1-2).
  function needsDesktop(audio) {
    const p = profileOf(audio);
    return !!p && [p.master, p.headphones].some((x) => x && !isFirstPair(x));
  }

  // The controller's own names from its package header: model, display name
  // and "<manufacturer> <model>".
  function controllerNamesOf(header) {
    const h = header && typeof header === 'object' ? header : {};
    const str = (v) => (typeof v === 'string' ? v.trim() : '');
    const list = [str(h.model), str(h.displayName), str(h.manufacturer) && str(h.model) ? `${str(h.manufacturer)} ${str(h.model)}` : ''];
    return [...new Set(list.filter((n) => norm(n).length >= 3))];
  }

  // The names an output is looked for by: the documented device names and
  // ASIO name, or only when none is documented, the controller's own names.
  function namesToTry(profile, controllerNames) {
    const documented = [...profile.deviceNames, profile.asioName].filter(Boolean);
    if (documented.length) return { names: [...new Set(documented)], byName: false };
    return { names: [...new Set((controllerNames || []).filter((n) => typeof n === 'string' && norm(n).length >= 3))], byName: true };
  }

  // The output the profile's sound card is, with the candidates behind the
  // choice. Several equally good outputs of different names are ambiguous:
  // nothing is picked silently.
  function matchOutputDetailed(audio, outputs, options) {
    const profile = profileOf(audio);
    const o = options || {};
    const { names, byName } = profile ? namesToTry(profile, o.controllerNames) : { names: [], byName: false };
    const none = { output: null, candidates: [], ambiguous: false, names, byName };
    if (!profile || !names.length) return none;
    const need = Math.max(profile.master ? profile.master[1] : 0, profile.headphones ? profile.headphones[1] : 0);
    const same = typeof o.sameModel === 'function' ? o.sameModel : () => false;
    const fits = (out) => names.some((n) => {
      const key = norm(n);
      return (key && norm(out.label).includes(key)) || guard(() => same(n, out.label) === true, false);
    });
    const scored = (Array.isArray(outputs) ? outputs : []).filter((out) => out && out.label && fits(out))
      .map((out) => ({ out, score: (typeof out.channels !== 'number' || out.channels >= need ? 2 : 0) + (isAsio(out) ? 0 : 1) }));
    if (!scored.length) return none;
    const best = Math.max(...scored.map((c) => c.score));
    const top = scored.filter((c) => c.score === best).map((c) => c.out);
    const ambiguous = new Set(top.map((out) => norm(out.label))).size > 1;
    return { output: ambiguous ? null : top[0], candidates: top, ambiguous, names, byName };
  }
  const matchOutput = (audio, outputs, options) => matchOutputDetailed(audio, outputs, options).output;

  function planDesktop(profile, outputs, o) {
    const found = matchOutputDetailed(profile, outputs, o);
    const names = found.names.join(', ');
    if (!o.canSetChannels) {
      return { ok: false, text: `Output channel selection isn't supported by this version of Vantz Tolve Desktop, so nothing was changed. Choose “${names}” in Settings → Audio, or update the app.` };
    }
    if (found.ambiguous) {
      const seen = [...new Set(found.candidates.map((c) => c.label))].join(', ');
      return { ok: false, text: `More than one sound output looks like this controller (${seen}), so nothing was changed. Choose the right one in Settings → Audio.` };
    }
    const dev = found.output;
    if (!dev) {
      const driver = profile.asioName ? ` (driver: ${profile.asioName})` : profile.driver && /asio/i.test(profile.driver) ? " (it needs the manufacturer's ASIO driver)" : '';
      return { ok: false, text: `Vantz Tolve Desktop can't see the ${names || 'controller'} sound output${driver}. Plug in the controller (and install its driver if it needs one), then try again.` };
    }
    const n = typeof dev.channels === 'number' ? dev.channels : null;
    if (n != null && profile.channelsOut && n < profile.channelsOut) {
      return { ok: false, text: `${dev.label} reports ${n} output channel(s), but this controller has ${profile.channelsOut}. Nothing was changed. Check the controller's driver (or choose its ASIO output) and try again.` };
    }
    const fitsPair = (p) => n == null || p[1] <= n;
    const route = (p) => ({ device: dev.id, channels: [p[0] - 1, p[1] - 1], name: dev.label || null });
    const changes = {};
    const notes = [];
    const done = [];
    if (profile.master) {
      if (fitsPair(profile.master)) { changes.master = route(profile.master); changes.nativeDecks = true; done.push(`master → ${dev.label} outputs ${pairText(profile.master)}`); }
      else notes.push(`${dev.label} reports ${n} output channel(s), so master on outputs ${pairText(profile.master)} couldn't be set.`);
    }
    if (profile.headphones) {
      if (fitsPair(profile.headphones)) {
        changes.cue = route(profile.headphones);
        done.push(changes.master ? `headphones → outputs ${pairText(profile.headphones)}` : `headphones → ${dev.label} outputs ${pairText(profile.headphones)}`);
      } else {
        notes.push(`${dev.label} reports ${n} output channel(s), so headphones on outputs ${pairText(profile.headphones)} couldn't be set. If the controller has its own ASIO driver, choose it in Settings → Audio.`);
      }
    }
    if (found.byName) notes.push(`Matched the sound output “${dev.label}” by the controller's name (the profile documents no device name).`);
    if (!done.length) return { ok: false, text: notes.join(' ') };
    const engine = changes.nativeDecks ? " The decks play through Vantz Tolve's native audio engine." : '';
    return { ok: true, device: dev, changes, notes, text: `Done: ${done.join(', ')}.${engine}` + (notes.length ? ' ' + notes.join(' ') : '') };
  }

  function planWeb(profile, outputs, o) {
    if (!o.hasAudio) return { ok: false, text: "The studio's audio isn't running yet. Load or play a song, then try again." };
    if (!o.canChooseOutput) return { ok: false, text: "This browser can't choose a sound output. Choose the controller as your computer's sound output instead." };
    const list = Array.isArray(outputs) ? outputs : [];
    if (list.length && list.every((x) => !x || !x.label)) return { ok: false, hidden: true, text: HIDDEN_NAMES };
    if (!isFirstPair(profile.master)) return { ok: false, text: WEB_ROUTING_MESSAGE };
    const found = matchOutputDetailed(profile, list, o);
    if (found.ambiguous) {
      const seen = [...new Set(found.candidates.map((c) => c.label))].join(', ');
      return { ok: false, text: `More than one sound output looks like this controller (${seen}). Choose the right one in your computer's sound settings.` };
    }
    if (!found.output) {
      const who = found.names.join(', ') || (o.controllerNames && o.controllerNames[0]) || 'this controller';
      return { ok: false, text: `No sound output for ${who} was found. Plug in the controller and try again.` };
    }
    const dev = found.output;
    return { ok: true, device: dev, sinkId: dev.id,
      text: `Master now plays through ${dev.label} (outputs ${pairText(profile.master)}).` + (needsDesktop(profile) ? ' ' + WEB_ROUTING_MESSAGE : '') };
  }

  // What "Use Recommended Audio Setup" would do with these outputs, as a plan
  // ({ok, changes | sinkId, text}); nothing is applied here.
  function planAudioSetup(input) {
    const o = input || {};
    const profile = profileOf(o.audio);
    if (!profile) return { ok: false, text: NO_PROFILE_MESSAGE };
    return o.platform === 'desktop' ? planDesktop(profile, o.outputs, o) : planWeb(profile, o.outputs, o);
  }

  // The dialog's texts for a profile before anything runs.
  function describeAudioSetup(audio, options) {
    const o = options || {};
    const profile = profileOf(audio);
    if (!profile) return { profile: null, lines: [NO_PROFILE_MESSAGE, 'Choose your sound output in Settings → Audio.'], recommended: false };
    const lines = [`Recommended for ${o.name || 'this controller'}:`];
    if (profile.master) lines.push(`Master (speakers) → controller outputs ${pairText(profile.master)}`);
    if (profile.headphones) lines.push(`Headphones (cue) → controller outputs ${pairText(profile.headphones)}`);
    if (profile.hardwareControlled.length) lines.push(`Set on the controller itself: ${profile.hardwareControlled.join(', ')}.`);
    const web = o.platform !== 'desktop';
    if (web && needsDesktop(profile)) {
      const far = [profile.master, profile.headphones].find((p) => p && !isFirstPair(p));
      lines.push(WEB_ROUTING_MESSAGE);
      lines.push(`Your controller's headphone section is fine — a web browser just can't reach outputs ${pairText(far)} of a sound card.`
        + (isFirstPair(profile.master) ? ' The master (outputs 1-2) can still be set here.' : ''));
    }
    if (profile.status === 'partial') lines.push("Only part of this controller's audio routing is documented; the rest stays as you set it.");
    if (profile.verification === 'hardware_required') lines.push("From the controller's documentation; not yet confirmed on this hardware.");
    return { profile, lines, recommended: web ? isFirstPair(profile.master) : true };
  }

  async function loadAudioProfile(live, packageId) {
    const pkg = await live.getPackage(packageId);
    return { profile: readAudioProfile(pkg && pkg.audio), audio: (pkg && pkg.audio) || null, names: controllerNamesOf(pkg && pkg.package),
      name: (pkg && pkg.package && (pkg.package.displayName || pkg.package.model)) || packageId };
  }

  // The outputs as the router reads them (its own rules for each side).
  function desktopOutputs(A) {
    const CA = root.VantzControllerAudio;
    return CA && typeof CA.desktopOutputs === 'function' ? CA.desktopOutputs(A) : [];
  }
  function browserOutputs() {
    const CA = root.VantzControllerAudio;
    return CA && typeof CA.browserOutputs === 'function' ? CA.browserOutputs(root.navigator) : Promise.resolve([]);
  }

  // ---- the dialog ------------------------------------------------------------------

  // A plain modal of the dialog's own: a title, a subtitle, a body and a row of
  // buttons. Every text goes in as text.
  function plainModal(doc, title, subtitle) {
    const back = doc.createElement('div');
    back.className = 'vantz-audio-setup';
    back.setAttribute('role', 'dialog');
    back.setAttribute('aria-modal', 'true');
    back.style.cssText = 'position:fixed;inset:0;z-index:10001;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,.55)';
    const box = doc.createElement('div');
    box.style.cssText = 'min-width:320px;max-width:520px;padding:18px 20px;border-radius:10px;background:#1d1f27;color:#f2f2f2;font:14px/1.45 system-ui,sans-serif';
    const h = doc.createElement('h2'); h.textContent = title; h.style.margin = '0 0 2px';
    const sub = doc.createElement('div'); sub.className = 'vantz-audio-setup__sub'; sub.textContent = subtitle || ''; sub.style.opacity = '.75';
    const body = doc.createElement('div'); body.className = 'vantz-audio-setup__body'; body.style.margin = '12px 0';
    const result = doc.createElement('div'); result.className = 'vantz-audio-setup__result'; result.setAttribute('role', 'status');
    const row = doc.createElement('div'); row.className = 'vantz-audio-setup__buttons'; row.style.cssText = 'display:flex;gap:8px;flex-wrap:wrap;justify-content:flex-end;margin-top:12px';
    box.append(h, sub, body, result, row);
    back.appendChild(box);
    doc.body.appendChild(back);
    return { root: back, body, result, row, close: () => back.remove() };
  }

  function fill(el, lines, doc) {
    el.textContent = '';
    for (const line of lines) { const p = doc.createElement('p'); p.style.margin = '4px 0'; p.textContent = line; el.appendChild(p); }
  }

  let openDialog = null;

  async function open(options) {
    const doc = root.document;
    const live = root.VantzControllerLive;
    const packageId = options && options.packageId;
    if (!doc || !live || !packageId) return null;
    if (openDialog) openDialog.close();
    const desktop = !!(root.chrome && root.chrome.webview && root.VantzDesktopAudio);
    const m = plainModal(doc, 'Audio Setup', '');
    openDialog = m;
    fill(m.body, ['Loading…'], doc);
    const button = (label, run, enabled = true) => {
      const b = doc.createElement('button');
      b.type = 'button'; b.textContent = label; b.disabled = !enabled;
      b.setAttribute('data-audio-setup', label);
      b.addEventListener('click', () => { Promise.resolve(run()).catch((e) => say((e && e.message) || String(e))); });
      m.row.appendChild(b);
      return b;
    };
    const say = (text) => fill(m.result, text ? [text] : [], doc);
    const close = () => { m.close(); if (openDialog === m) openDialog = null; };
    let loaded;
    try { loaded = await loadAudioProfile(live, packageId); } catch (_) { loaded = { profile: null, names: [], name: packageId }; }
    m.root.querySelector('.vantz-audio-setup__sub').textContent = loaded.name;
    const view = describeAudioSetup(loaded.profile, { platform: desktop ? 'desktop' : 'web', name: loaded.name });
    fill(m.body, view.lines, doc);
    button('Close', close);
    if (!view.profile) return m;

    let previous = null;
    const performing = () => guard(() => live.isPerforming() === true, false);
    const studio = () => root.__vantzStudio || null;
    const sameModel = root.VantzControllerAudio && root.VantzControllerAudio.sameModel;
    const undoBtn = button('Undo', async () => {
      if (performing()) { say(PERFORMING); return; }
      if (!previous) return;
      if (desktop) await root.VantzDesktopAudio.setConfig(previous);
      else { const e = studio() && studio().engine; if (e && typeof e.setMasterDevice === 'function') await e.setMasterDevice(previous.sinkId || ''); }
      previous = null; undoBtn.disabled = true;
      say('Your previous audio settings are back.');
    }, false);
    const allowBtn = button('Allow output names', async () => {
      try {
        const stream = await root.navigator.mediaDevices.getUserMedia({ audio: true });
        for (const t of stream.getTracks()) guard(() => t.stop());
      } catch (_) {
        say("Without that permission the browser can't name your sound outputs. You can still pick the controller in your computer's sound settings.");
        return;
      }
      allowBtn.hidden = true;
      await useRecommended();
    });
    allowBtn.hidden = true;

    async function useRecommended() {
      if (performing()) { say(PERFORMING); return; }
      say('Setting up…');
      if (desktop) {
        const A = root.VantzDesktopAudio;
        const st = await A.refresh(true);
        const cfg = (st && st.config) || {};
        const plan = planAudioSetup({ audio: view.profile, platform: 'desktop', outputs: desktopOutputs(A), sameModel,
          canSetChannels: !!(cfg.master && Array.isArray(cfg.master.channels)), controllerNames: loaded.names });
        if (!plan.ok) { say(plan.text); return; }
        const before = { master: cfg.master || { device: 'default', channels: [0, 1], name: null }, cue: cfg.cue || null, nativeDecks: !!cfg.nativeDecks };
        const after = await A.setConfig(plan.changes);
        if (!after || after.state === 'error') { say((after && after.message) || "The output didn't open. Check the controller is plugged in."); return; }
        previous = before; undoBtn.disabled = false;
        say(plan.text);
        return;
      }
      const e = studio() && studio().engine;
      const plan = planAudioSetup({ audio: view.profile, platform: 'web', outputs: await browserOutputs(), sameModel, controllerNames: loaded.names,
        hasAudio: !!(e && e.ctx), canChooseOutput: !!(e && e.ctx && typeof e.ctx.setSinkId === 'function') });
      if (plan.hidden) allowBtn.hidden = false;
      if (!plan.ok) { say(plan.text); return; }
      const before = { sinkId: e.masterDeviceId || '' };
      const r = await e.setMasterDevice(plan.sinkId);
      if (!r || !r.ok) { say("The output didn't open. Check the controller is plugged in."); return; }
      previous = before; undoBtn.disabled = false;
      say(plan.text);
    }
    button('Use Recommended Audio Setup', useRecommended, view.recommended);
    return m;
  }

  root.VantzAudioSetup = {
    open,
    readAudioProfile,
    planAudioSetup,
    describeAudioSetup,
    matchOutput,
    matchOutputDetailed,
    needsDesktop,
    loadAudioProfile,
    desktopOutputs,
    controllerNamesOf,
    WEB_ROUTING_MESSAGE,
    NO_PROFILE_MESSAGE,
  };
})(typeof window !== 'undefined' ? window : globalThis);
