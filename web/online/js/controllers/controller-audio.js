// The controller's own sound card: when a connected controller is also a
// sound output, the studio plays through it (master on its first pair, the
// headphones on its second pair or its own headphone output). It never
// switches during a set, asks again after an undo, and puts the sound back
// when the controller goes. On the desktop it works through the native audio
// settings; in the browser through the studio engine's output choice.
(function (root) {
  'use strict';

  const STORE_KEY = 'vantz.controllerAudio.v1';
  const TITLE = 'Controller sound card found';

  const GENERIC = new Set(('midi in out input output port usb audio device speakers speaker headphones headphone phones master main '
    + 'line analog digital asio wasapi driver drivers sound card the and controller dj series high definition realtek remote '
    + 'default communications mic microphone for with').split(' '));
  // A match on the maker alone would pair any two of its products.
  const MAKERS = new Set('hercules guillemot pioneer alphatheta numark denon rane roland reloop native instruments traktor behringer inmusic korg akai'.split(' '));
  // A number after one of these is a port index, never a model number.
  const PORT_WORDS = new Set(['midi', 'in', 'out', 'port']);

  const safe = (fn, fallback) => { try { return fn(); } catch (_) { return fallback; } };

  // Words of a name. Numbers are kept when they can be a model number: two or
  // more digits ("DDJ-400"), or one digit after a word of the model
  // ("Beatmix 2", not after a maker's name alone); a port index ("MIDI 1")
  // and other lone digits go.
  function tokens(text) {
    const words = String(text == null ? '' : text).toLowerCase().replace(/^\s*\d+-\s+/, '').split(/[^a-z0-9]+/).filter(Boolean);
    const out = [];
    words.forEach((w, i) => {
      if (!/^\d+$/.test(w)) { out.push(w); return; }
      const prev = i > 0 ? words[i - 1] : '';
      if (PORT_WORDS.has(prev)) return;
      if (w.length >= 2 || (prev && !/^\d+$/.test(prev) && !GENERIC.has(prev) && !MAKERS.has(prev))) out.push(w);
    });
    return out;
  }

  function modelTokens(name) {
    return tokens(name).filter((t) => !GENERIC.has(t) && !MAKERS.has(t));
  }

  const distinctive = (t) => /\d/.test(t) || t.length >= 5;

  // Whether an output label names the controller's model.
  function sameModel(controllerName, outputLabel) {
    const model = [...new Set(modelTokens(controllerName))];
    if (!model.length) return false;
    const have = new Set(tokens(outputLabel));
    const shared = model.filter((t) => have.has(t));
    if (!shared.some(distinctive)) return false;
    if (!model.filter((t) => /\d/.test(t)).every((t) => have.has(t))) return false;
    const missing = model.length - shared.length;
    return model.length <= 2 ? missing === 0 : missing <= 1;
  }

  const isAsio = (o) => !!o && (o.kind === 'asio' || String(o.id || '').startsWith('asio:'));
  const looksHeadphone = (o) => /head|phone|cue|monitor/i.test(o.label || '');
  const looksMain = (o) => /speaker|master|main|line/i.test(o.label || '');

  // The master and cue outputs of a controller, or null when none is its own.
  function matchOutputs(controllerName, outputs) {
    const mine = (Array.isArray(outputs) ? outputs : []).filter((o) => o && sameModel(controllerName, o.label));
    if (!mine.length) return null;
    const master = mine.find(isAsio) || mine.find((o) => !looksHeadphone(o) && looksMain(o))
      || mine.find((o) => !looksHeadphone(o)) || mine.find(looksHeadphone);
    let cue = null;
    let cueChannels = [0, 1];
    const separate = isAsio(master) ? null : mine.find((o) => o !== master && looksHeadphone(o));
    if (separate) cue = separate;
    else if (typeof master.channels === 'number' && master.channels >= 4) { cue = master; cueChannels = [2, 3]; }
    return { master, cue, cueChannels, label: master.label };
  }

  // ---- remembered choices ----------------------------------------------------------

  function readStore(storage) {
    const raw = safe(() => JSON.parse(storage.getItem(STORE_KEY) || 'null'), null);
    const declined = raw && raw.declined && typeof raw.declined === 'object' && !Array.isArray(raw.declined) ? raw.declined : {};
    return { declined: { ...declined }, previous: raw && raw.previous && typeof raw.previous === 'object' ? raw.previous : null };
  }
  function writeStore(storage, value) { safe(() => storage.setItem(STORE_KEY, JSON.stringify(value))); }
  const modelKey = (name) => modelTokens(name).join(' ');

  // ---- adapters --------------------------------------------------------------------

  const DESKTOP_DEFAULT = { master: { device: 'default', channels: [0, 1], name: null }, cue: null, nativeDecks: false };
  const LOADED_NOTE = 'Songs already on a deck move over when you load them again.';

  function engineDecks(engine) {
    const decks = engine && engine.decks;
    if (!decks) return [];
    // The engine keeps at most its four decks ("deck1".."deck4").
    return (typeof decks.values === 'function' ? [...decks.values()] : Object.values(decks)).filter((d) => d && typeof d === 'object').slice(0, 4);
  }

  // Outputs of the native audio layer, as the router sees them.
  function desktopOutputs(A) {
    return (safe(() => A.devices(), []) || []).map((d) => {
      const mix = d.mixFormat && typeof d.mixFormat.channels === 'number' ? d.mixFormat.channels : null;
      const named = Array.isArray(d.channelNames) && d.channelNames.length ? d.channelNames.length : null;
      return { id: d.id, label: d.name || '', kind: d.kind || (String(d.id || '').startsWith('asio:') ? 'asio' : 'device'), channels: mix || named };
    });
  }

  function desktopAdapter(A, studio) {
    const config = () => { const st = safe(() => A.status(), null); return (st && st.config) || null; };
    const failIfError = (st) => { if (st && st.state === 'error') throw new Error(st.message || "the output didn't open"); return st; };
    return {
      kind: 'desktop',
      canChoose: () => true,
      async outputs() { await A.refresh(true); return desktopOutputs(A); },
      current() {
        const c = config() || {};
        return { master: c.master || DESKTOP_DEFAULT.master, cue: c.cue || null, nativeDecks: !!c.nativeDecks };
      },
      isRouted(match) { const c = config(); return !!c && !!c.master && c.master.device === match.master.id && !!c.nativeDecks; },
      async apply(match) {
        const route = (o, channels) => ({ device: o.id, channels, name: o.label || null });
        let cue = match.cue ? match.cue : null;
        let cueChannels = match.cueChannels;
        failIfError(await A.setConfig({ master: route(match.master, [0, 1]), cue: cue ? route(cue, cueChannels) : null, nativeDecks: true }));
        if (isAsio(match.master) && !cue) {
          // An ASIO driver tells its output count only once it is open.
          await A.refresh(true);
          const again = desktopOutputs(A).find((o) => o.id === match.master.id);
          if (again && again.channels >= 4) {
            failIfError(await A.setConfig({ cue: route(again, [2, 3]) }));
            cue = again; cueChannels = [2, 3];
          }
        }
        const loaded = engineDecks(studio && studio.engine).some((d) => d.loaded);
        return { cue, cueChannels, note: loaded ? LOADED_NOTE : '' };
      },
      async restore(prev) {
        const p = prev || DESKTOP_DEFAULT;
        failIfError(await A.setConfig({ master: p.master || DESKTOP_DEFAULT.master, cue: p.cue || null, nativeDecks: !!p.nativeDecks }));
      },
    };
  }

  const PSEUDO = new Set(['default', 'communications']);
  async function browserOutputs(nav) {
    const md = nav && nav.mediaDevices;
    if (!md || typeof md.enumerateDevices !== 'function') return [];
    const list = await md.enumerateDevices();
    return (list || []).filter((d) => d.kind === 'audiooutput' && !PSEUDO.has(d.deviceId))
      .map((d) => ({ id: d.deviceId, label: d.label || '', kind: 'web', channels: null }));
  }

  function browserAdapter(studio, nav) {
    const engine = () => studio && studio.engine;
    return {
      kind: 'browser',
      canChoose() {
        const e = engine();
        if (e && e.ctx) return typeof e.ctx.setSinkId === 'function';
        const Ctx = root.AudioContext || root.webkitAudioContext;
        return !!(Ctx && Ctx.prototype && typeof Ctx.prototype.setSinkId === 'function');
      },
      outputs: () => browserOutputs(nav),
      current() { const e = engine() || {}; return { sinkId: e.masterDeviceId || '', hpMode: e.hpMode || 'off', hpDeviceId: e.hpDeviceId || null }; },
      isRouted(match) { const e = engine(); return !!e && e.masterDeviceId === match.master.id; },
      async apply(match) {
        const e = engine();
        if (!e || !e.ctx) throw new Error("the studio's audio isn't running yet");
        const r = typeof e.setMasterDevice === 'function' ? await e.setMasterDevice(match.master.id) : await e.ctx.setSinkId(match.master.id).then(() => ({ ok: true }));
        if (!r || !r.ok) throw new Error((r && r.error) || "the output didn't open");
        const dest = e.ctx.destination;
        if (dest && dest.maxChannelCount >= 4 && typeof e.setHeadphoneMode === 'function') {
          e.setHeadphoneMode('multichannel');
          return { cue: match.master, cueChannels: [2, 3], note: '' };
        }
        if (match.cue && match.cue !== match.master && typeof e.setHeadphoneDevice === 'function') {
          const h = await e.setHeadphoneDevice(match.cue.id);
          if (h && h.ok) return { cue: match.cue, cueChannels: [0, 1], note: '' };
        }
        return { cue: null, cueChannels: [0, 1], note: '' };
      },
      async restore(prev) {
        const e = engine();
        if (!e) return;
        const p = prev || { sinkId: '', hpMode: 'off', hpDeviceId: null };
        if (typeof e.setMasterDevice === 'function') await e.setMasterDevice(p.sinkId || '');
        if (p.hpMode === 'device' && typeof e.setHeadphoneDevice === 'function') await e.setHeadphoneDevice(p.hpDeviceId);
        else if (typeof e.setHeadphoneMode === 'function') e.setHeadphoneMode(p.hpMode === 'split' ? 'split' : 'off');
      },
    };
  }

  // ---- the notice card -------------------------------------------------------------

  function domNotice(doc, setT, clearT) {
    let card = null;
    let timer = null;
    const close = () => { if (timer) clearT(timer); timer = null; if (card) card.remove(); card = null; };
    return function show({ title, text, buttons, ms }) {
      close();
      card = doc.createElement('div');
      card.className = 'vantz-ctrl-audio-notice';
      card.setAttribute('role', 'status');
      card.style.cssText = 'position:fixed;left:16px;bottom:16px;z-index:10000;max-width:360px;padding:12px 14px;border-radius:8px;'
        + 'background:#1d1f27;color:#f2f2f2;box-shadow:0 6px 24px rgba(0,0,0,.45);font:13px/1.4 system-ui,sans-serif';
      if (title) { const b = doc.createElement('strong'); b.textContent = title; b.style.display = 'block'; card.appendChild(b); }
      const p = doc.createElement('div'); p.textContent = text; card.appendChild(p);
      if (buttons && buttons.length) {
        const row = doc.createElement('div'); row.style.cssText = 'margin-top:8px;display:flex;gap:8px';
        buttons.forEach((btn, i) => {
          const el = doc.createElement('button');
          el.type = 'button';
          el.textContent = btn.label;
          el.setAttribute('data-ctrl-audio-btn', btn.label);
          el.style.cssText = i === 0 ? 'background:#4f8cff;color:#fff;border:0;border-radius:4px;padding:4px 10px'
            : 'background:transparent;color:inherit;border:1px solid #666;border-radius:4px;padding:4px 10px';
          el.addEventListener('click', () => { close(); safe(() => Promise.resolve(btn.run && btn.run()).catch(() => null)); });
          row.appendChild(el);
        });
        card.appendChild(row);
      }
      doc.body.appendChild(card);
      if (ms) timer = setT(close, ms);
    };
  }

  // ---- the router ------------------------------------------------------------------

  // env: {adapter, storage, midi, busy(), notify({title, text, buttons, ms}), askMicrophone()}.
  function createRouter(env) {
    const s = { handled: new Set(), active: new Map(), undone: new Set(), asked: new Set(), hiddenShown: new Set(), running: null, again: null };
    const storage = env.storage || { getItem: () => null, setItem: () => {} };
    const busy = () => !!safe(() => env.busy(), false);
    const notify = (n) => safe(() => env.notify(n));

    function connected() {
      const d = safe(() => env.midi.getDevices(), null);
      const names = ((d && d.inputs) || []).filter((p) => p && p.state !== 'disconnected' && p.name).map((p) => p.name);
      return [...new Set(names)];
    }

    async function restoreUnplugged(names) {
      // An undone controller unplugged is handled again when it comes back: it
      // is asked about then, as its decline says.
      for (const name of [...s.undone]) if (!names.includes(name)) { s.undone.delete(name); s.handled.delete(name); }
      for (const [name] of [...s.active]) {
        if (names.includes(name)) continue;
        s.active.delete(name);
        s.handled.delete(name);
        const store = readStore(storage);
        await env.adapter.restore(store.previous);
        writeStore(storage, { ...store, previous: null });
        notify({ text: `${name} was unplugged: sound is back on your computer's output.`, ms: 10000 });
      }
    }

    function switchedText(name, applied, match) {
      let t = `Sound now plays through ${name}: master on its outputs 1-2`;
      if (applied.cue && applied.cue.id === match.master.id) t += ', headphones on outputs 3-4';
      else if (applied.cue) t += `, headphones on "${applied.cue.label}"`;
      return t + '.' + (applied.note ? ' ' + applied.note : '');
    }

    async function doSwitch(name, match, automatic) {
      const previous = env.adapter.current();
      let applied;
      try {
        applied = await env.adapter.apply(match);
      } catch (e) {
        notify({ text: `Couldn't play through ${name}: ${(e && e.message) || "the output didn't open"}. Choose it in the audio settings.`, ms: 12000 });
        return false;
      }
      s.active.set(name, match);
      s.handled.add(name);
      const store = readStore(storage);
      delete store.declined[modelKey(name)];
      writeStore(storage, { declined: store.declined, previous });
      notify({ title: automatic ? TITLE : 'Controller sound', text: switchedText(name, applied, match), ms: 15000,
        buttons: [{ label: 'OK' }, { label: 'Undo', run: () => undo(name) }] });
      return true;
    }

    function ask(name, match, whileBusy) {
      if (s.asked.has(name)) return;
      s.asked.add(name);
      const text = `${name} has its own sound card. Play through it?` + (whileBusy ? " (The output doesn't change while you play: choose when you're ready.)" : '');
      notify({ title: TITLE, text, buttons: [
        { label: 'Play through it', run: () => {
          if (busy()) { notify({ title: TITLE, text: 'Stop the decks and the recording first: the output never changes during a set.', ms: 10000 }); return null; }
          return doSwitch(name, match, false);
        } },
        { label: 'Not now' }] });
    }

    async function undo(name) {
      const which = name || [...s.active.keys()][0];
      const store = readStore(storage);
      await env.adapter.restore(store.previous);
      if (which) { store.declined[modelKey(which)] = true; s.active.delete(which); s.handled.add(which); s.undone.add(which); }
      writeStore(storage, { declined: store.declined, previous: null });
      notify({ text: `Sound is back on your computer's output. ${which || 'The controller'} will ask before switching next time.`, ms: 8000 });
    }

    async function evaluateOnce() {
      const names = connected();
      await restoreUnplugged(names);
      for (const name of names) {
        if (s.handled.has(name) || s.active.has(name)) continue;
        if (!env.adapter.canChoose()) { s.handled.add(name); return; }
        const outputs = await env.adapter.outputs();
        if (outputs.length && outputs.every((o) => !o.label)) {
          if (!s.hiddenShown.has(name)) {
            s.hiddenShown.add(name);
            notify({ title: TITLE, text: `If ${name} has its own sound card, Vantz Tolve can play through it. Your browser shows sound outputs' names only after you allow the microphone once: nothing is recorded or sent.`,
              buttons: [{ label: 'Find its sound card', run: () => findSoundCard() }, { label: 'Not now' }] });
          }
          return;
        }
        const match = matchOutputs(name, outputs);
        if (!match) continue;
        if (env.adapter.isRouted(match)) { s.active.set(name, match); s.handled.add(name); continue; }
        s.handled.add(name);
        if (readStore(storage).declined[modelKey(name)]) { ask(name, match, false); continue; }
        if (busy()) { ask(name, match, true); continue; }
        await doSwitch(name, match, true);
      }
    }

    async function findSoundCard() {
      try {
        await env.askMicrophone();
      } catch (_) {
        notify({ text: "Without that permission the browser can't name your sound outputs. You can still pick one in your computer's sound settings.", ms: 10000 });
        return;
      }
      return evaluate();
    }

    // One evaluation at a time; one asked for meanwhile runs once after it
    // (a device change must not be lost). A failed one waits for the next change.
    function evaluate() {
      if (s.running) {
        if (!s.again) s.again = s.running.then(() => { s.again = null; return evaluate(); });
        return s.again;
      }
      s.running = evaluateOnce().catch(() => null).finally(() => { s.running = null; });
      return s.running;
    }

    return { evaluate, undo: (name) => undo(name).catch(() => null), state: () => ({ active: [...s.active.keys()], handled: [...s.handled] }) };
  }

  // ---- start in the page -----------------------------------------------------------

  let router = null;

  async function askMicrophone(nav) {
    const stream = await nav.mediaDevices.getUserMedia({ audio: true });
    for (const t of stream.getTracks()) safe(() => t.stop());
  }

  function studioBusy(studio) {
    if (engineDecks(studio && studio.engine).some((d) => d.playing)) return true;
    const rec = studio && studio.rec;
    return !!rec && (rec.state === 'recording' || rec.state === 'paused');
  }

  function startInPage() {
    const doc = root.document;
    const nav = root.navigator;
    const desktop = !!(root.chrome && root.chrome.webview);
    let tries = 0;
    const poll = () => {
      const studio = root.__vantzStudio;
      if (!studio || (desktop && !root.VantzDesktopAudio) || !root.VantzMidiManager) {
        if (++tries < 240) setTimeout(poll, 500);
        return;
      }
      const adapter = desktop && root.VantzDesktopAudio ? desktopAdapter(root.VantzDesktopAudio, studio) : browserAdapter(studio, nav);
      router = createRouter({
        adapter, storage: safe(() => root.localStorage, null), midi: root.VantzMidiManager,
        busy: () => studioBusy(studio), notify: domNotice(doc, setTimeout, clearTimeout), askMicrophone: () => askMicrophone(nav),
      });
      safe(() => root.VantzMidiManager.onDevicesChanged(() => setTimeout(() => router.evaluate(), 600)));
      const md = nav && nav.mediaDevices;
      if (md && typeof md.addEventListener === 'function') safe(() => md.addEventListener('devicechange', () => setTimeout(() => router.evaluate(), 1200)));
      setTimeout(() => router.evaluate(), 2500);
    };
    poll();
  }

  root.VantzControllerAudio = {
    tokens,
    modelTokens,
    sameModel,
    matchOutputs,
    evaluate: () => (router ? router.evaluate() : Promise.resolve()),
    undo: (name) => (router ? router.undo(name) : Promise.resolve()),
    state: () => (router ? router.state() : { active: [], handled: [] }),
    createRouter,
    desktopOutputs,
    browserOutputs,
    _internal: { desktopAdapter, browserAdapter, STORE_KEY, started: () => !!router },
  };
  if (root.document && root.document.body !== undefined) startInPage();
})(typeof window !== 'undefined' ? window : globalThis);
