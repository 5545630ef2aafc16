// The real program in its GTK window under Xvfb, its WebKitGTK page driven
// through WebKit's WebDriver (WebKitWebDriver attached to the program's
// inspector server), for the few tests that must see the real web view.
//
// As for the served program, everything runs under a temporary HOME in a
// private D-Bus session with an unlocked gnome-keyring, and the web service
// is the local stand-in. `xdg-open` is a script of the test's that notes what
// the program asked the system browser to open; the test then plays the user.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { programPath, privateHome } = require('./program');
const { buildDir, haveTool, startHeldSession, approveSignIn, startWebService } = require('./served-program');
const { until } = require('./until');

const UNREALIZED_NOISE = /\(\S+:\d+\): Gtk-CRITICAL \*\*: ([\d:]+\.\d+): gtk_widget_event: assertion 'WIDGET_REALIZED_FOR_EVENT \(widget, event\)' failed\n\n?/g;
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function unavailable() {
  if (!programPath()) return 'the program is not built';
  if (!fs.existsSync(path.join(buildDir(), 'tools', 'vt-webservice', 'vt-webservice'))) return 'vt-webservice is not built';
  for (const tool of ['Xvfb', 'WebKitWebDriver', 'xdotool', 'dbus-run-session', 'gnome-keyring-daemon']) {
    if (!haveTool(tool)) return tool + ' is not installed';
  }
  return false;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

// A display of its own: Xvfb picks a free number and writes it to fd 3.
async function startXvfb() {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolve(':' + out.trim()); }
    });
    x.on('exit', (code) => { clearTimeout(timer); reject(new Error('Xvfb ended: ' + code)); });
  });
  return { display, running: () => x.exitCode === null && x.signalCode === null, stop: () => { try { x.kill('SIGTERM'); } catch (_) { /* gone */ } } };
}

// A W3C WebDriver client over fetch: just the commands the tests use.
class Driver {
  constructor(base, session) { this.base = base; this.session = session; }
  // A new session on the same page, once WebKitWebDriver has ended the last
  // one (it does when the page's process crashes).
  async reconnect() {
    const created = await (await fetch(this.base + '/session', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
    })).json();
    if (!created.value || !created.value.sessionId) throw new Error('no WebDriver session: ' + JSON.stringify(created));
    this.session = created.value.sessionId;
  }
  // Ends the session (WebKit grants a page under WebDriver its microphone
  // and camera unasked: a test of the question ends it meanwhile).
  async end() {
    await fetch(`${this.base}/session/${this.session}`, { method: 'DELETE' });
    this.session = null;
  }
  async cmd(method, p, body) {
    const res = await fetch(`${this.base}/session/${this.session}${p}`, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    }).catch((e) => {
      // fetch says only "fetch failed": the cause says whether WebKit's driver went away.
      const c = e.cause || {};
      throw new Error(`${method} ${p}: ${e.message} (${c.code || c.message || 'no cause'})`);
    });
    const out = await res.json();
    // The error's code too: WebKit's driver leaves the message empty for some.
    if (!res.ok) throw new Error(`${method} ${p}: ${out.value && [out.value.error, out.value.message].filter(Boolean).join(': ')}`);
    return out.value;
  }
  // Runs `fn(...args)` in the page and answers its (awaited) result.
  run(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: `return (${fn})(...arguments)`, args });
  }
  url() { return this.cmd('GET', '/url'); }
  // Finds and clicks; an element the page redraws between the two steps gets
  // another go, for as long as the other waits: a busy machine redraws slowly.
  clickBy(using, value) {
    return until('a click on ' + value, async () => {
      const el = await this.cmd('POST', '/element', { using, value });
      await this.cmd('POST', `/element/${el[ELEMENT]}/click`, {});
      return true;
    }, 30000, 200);
  }
  click(css) { return this.clickBy('css selector', css); }
  // Clicks until `check` holds in the page, up to three clicks `ms` apart: a
  // busy machine can lose a click that WebDriver synthesizes (GTK then
  // prints a critical about an unrealized widget). Only for a click whose
  // effect `check` sees and that a second click would not undo before.
  async clickUntil(css, what, check, ms = 15000) {
    let last;
    for (let i = 0; i < 3; i++) {
      if (await this.run(check)) return;
      await this.click(css);
      try { await this.waitFor(what, check, ms); return; } catch (e) { last = e; }
    }
    throw last;
  }
  clickText(text) { return this.clickBy('xpath', `//*[normalize-space(text())=${JSON.stringify(text)}]`); }
  waitFor(what, fn, ms, ...args) { return until(what, () => this.run(fn, ...args), ms, 200); }
}

// `env` joins the program's environment. The program plays on the simulated
// outputs, heard through their tap, unless `systemAudio` lets it take the
// machine's (ALSA); MIDI is the simulated table unless `systemMidi` lets it
// take the machine's sequencer. `beforeStart(display)` runs once the display
// is up and before the program starts (to watch its first frames).
async function startWebKitProgram({ env: extraEnv = {}, systemAudio = false, systemMidi = false, beforeStart = null } = {}) {
  await startWebService();
  const xvfb = await startXvfb();
  if (beforeStart) await beforeStart(xvfb.display);
  const { home, env } = privateHome('vt-webkit-');
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  const opened = path.join(home, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const tap = path.join(home, 'tap');
  fs.mkdirSync(tap);
  const inspector = await freePort();
  Object.assign(env, {
    PATH: bin + ':' + process.env.PATH,
    DISPLAY: xvfb.display,
    WEBKIT_INSPECTOR_SERVER: '127.0.0.1:' + inspector,
    VANTZ_SIM_TAP_DIR: tap,
    NO_AT_BRIDGE: '1',
    ...extraEnv,
  });
  if (systemAudio) delete env.VANTZ_AUDIO; else env.VANTZ_AUDIO = 'sim';
  if (systemMidi) delete env.VANTZ_MIDI;
  let stderr = '';
  const unrealized = { count: 0, last: '' };
  const stderrText = () => (unrealized.count ? `[${unrealized.count} GTK criticals: an event for an unrealized widget, the last at ${unrealized.last}]\n` : '') + stderr;
  const session = await startHeldSession({
    exe: programPath(),
    command: '"$0" --automation',
    env,
    cwd: home,
    // GTK's criticals about an event for an unrealized widget come by the
    // dozen when a busy machine delivers input late; kept, they would crowd
    // out what the program said, so they are counted instead.
    onStderr: (d) => {
      stderr = (stderr + d).replace(UNREALIZED_NOISE, (_, at) => { unrealized.count++; unrealized.last = at; return ''; }).slice(-4000);
    },
  });
  let driverProc = null;
  let stopped = false;
  // Ends the program with SIGTERM; answers whether it ended by itself within 5 s.
  const stop = async () => {
    if (stopped) return true;
    stopped = true;
    if (driverProc) driverProc.kill('SIGTERM');
    const byItself = await session.end('SIGKILL');
    xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
    return byItself;
  };
  try {
    await until('the program\'s inspector server', () => portAnswers(inspector), 20000);
    const driverPort = await freePort();
    driverProc = spawn('WebKitWebDriver', ['--port=' + driverPort, '--target=127.0.0.1:' + inspector], { stdio: 'ignore' });
    const base = `http://127.0.0.1:${driverPort}`;
    await until('WebKitWebDriver', async () => (await (await fetch(base + '/status')).json()).value.ready);
    const driver = new Driver(base, null);
    await driver.reconnect();
    const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: 'utf8', timeout: 20000, stdio: ['ignore', 'pipe', 'pipe'] });
    // The ids of the windows whose name matches. xdotool fails quietly when
    // none does, and with an X error when a window goes away while it reads
    // the tree: that is asked again, and an X server that keeps failing is an
    // error, never an empty display.
    const windowIds = (pattern) => {
      let said = '';
      for (let i = 0; i < 10; i++) {
        try { return x('search', '--name', pattern).trim().split('\n').filter(Boolean); } catch (e) {
          said = String(e.stderr || '').trim();
          if (!said && e.status === 1) return [];
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
        }
      }
      throw new Error('xdotool search failed: ' + (said.split('\n')[0] || 'no answer'));
    };
    return {
      home,
      tap,
      driver,
      // The program's process id, for what /proc says of its threads.
      pid: session.pid,
      display: xvfb.display,
      // Whether the program still runs.
      running: () => session.running(),
      // The ids of the web processes the program started (WebKit's renderers).
      webProcesses() {
        return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
          try {
            const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
            const [, comm, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat);
            return comm.startsWith('WebKitWebProces') && Number(rest.split(' ')[1]) === session.pid;
          } catch (_) { return false; }
        }).map(Number);
      },
      // The end of what the program wrote on standard error, for a failure's message.
      stderr: stderrText,
      // What the program asked the system browser to open, in order.
      opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
      // The newest GTK window with this title, leaving out the ids in
      // `except`, or null if none shows within `ms`. A dialog opened over
      // another runs inside the first one's loop, so the newest is the one
      // that can be answered first.
      async findWindow(title, ms, except = []) {
        try {
          return await until(`the "${title}" window`,
            () => windowIds('^' + title + '$').filter((id) => !except.includes(id)).sort((a, b) => Number(b) - Number(a))[0] || null, ms);
        } catch (_) {
          return null;
        }
      },
      // The names of the display's windows, for a failure's message.
      windowNames() {
        return windowIds('.').map((id) => { try { return x('getwindowname', id).trim(); } catch (_) { return '?'; } });
      },
      // Types into the GTK dialog with this title (not one of the windows in
      // `except`), as the user would.
      async answerDialog(title, keys = [], ms = 30000, except = []) {
        const win = await this.findWindow(title, ms, except);
        if (!win) {
          let names;
          try { names = JSON.stringify(this.windowNames()); } catch (e) { names = e.message; }
          const up = (yes) => (yes ? 'running' : 'gone');
          throw new Error(`no "${title}" dialog within ${ms} ms; windows: ${names}; program ${up(session.running())}, Xvfb ${up(xvfb.running())}\n${stderrText()}`);
        }
        // Found is not yet shown: X refuses the focus of a window not yet mapped.
        await until(`the "${title}" dialog taking the focus`, () => { x('windowfocus', '--sync', win); return true; }, ms, 200);
        // Each key goes to the dialog only: on a busy machine a dialog can
        // close while keys are still to come, and those would reach the
        // studio as its shortcuts.
        const focused = () => { try { return x('getwindowfocus').trim() === win; } catch (_) { return false; } };
        for (const k of keys) {
          if (!focused()) {
            try { x('windowfocus', '--sync', win); } catch (_) { break; }
            if (!focused()) break;
          }
          if (k.type) x('type', '--delay', '5', k.type); else x('key', k.key);
          await new Promise((r) => setTimeout(r, 300));
        }
        return win;
      },
      // Cancels every dialog still open with this title.
      dismissDialogs(title) {
        const ids = windowIds('^' + title + '$');
        for (const id of ids) { x('windowfocus', '--sync', id); x('key', 'Escape'); }
        return ids.length;
      },
      stop,
    };
  } catch (e) {
    await stop();
    throw new Error(e.message + '\n' + stderrText());
  }
}

// Signs the program in through the system browser, as a new user does, and
// waits for the studio, its first-run guide closed for good.
async function signInToStudio(program) {
  const d = program.driver;
  await d.waitFor('the sign-in page', () => /Sign in to Vantz Tolve DJ/.test(document.body.innerText), 30000);
  await d.clickText('Sign in with your browser');
  const approveUrl = await until('the system browser', () => program.opened().find((u) => u.includes('/desktop/approve')));
  await approveSignIn(approveUrl);
  await d.waitFor('the studio', () => !!(window.__vantzStudio && window.__vantzStudio._mountGen > 0 && window.VantzDesktopLibrary), 30000);
  await d.run(() => { localStorage.setItem('vantz.guideSeen.v3', '1'); localStorage.setItem('vantz.welcomeOff.v1', '1'); localStorage.setItem('vantz.recMixNotice', '1'); __vantzStudio.closeGuide(); });
}


// Run in the page (`driver.run(loadPageSong, deck, name, song)`): a song
// made in the page, loaded on `deck` as a chosen file would be, and played
// when `song.play`. The song: `seconds` at `rate`, a `tone` (Hz, at half
// scale) or `clicks` (BPM, a click every beat from 0.1 s), on both channels
// or on `side` 0 (left) or 1 (right) only.
async function loadPageSong(deck, name, song) {
  const { seconds, rate = 48000, tone = null, clicks = null, side = null, play = false } = song;
  const n = Math.round(rate * seconds);
  const ch = new Float32Array(n);
  if (tone) for (let i = 0; i < n; i++) ch[i] = 0.5 * Math.sin(2 * Math.PI * tone * i / rate);
  if (clicks) {
    for (let t = 0.1; t < seconds; t += 60 / clicks) {
      const at = Math.round(t * rate);
      for (let i = 0; i < 150 && at + i < n; i++) ch[at + i] += 0.8 * Math.exp(-i / 30) * Math.sin(i * 0.3);
    }
  }
  const bytes = new DataView(new ArrayBuffer(44 + n * 4));
  const text = (at, s) => { for (let i = 0; i < s.length; i++) bytes.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); bytes.setUint32(4, 36 + n * 4, true); text(8, 'WAVEfmt '); bytes.setUint32(16, 16, true);
  bytes.setUint16(20, 1, true); bytes.setUint16(22, 2, true); bytes.setUint32(24, rate, true); bytes.setUint32(28, rate * 4, true);
  bytes.setUint16(32, 4, true); bytes.setUint16(34, 16, true); text(36, 'data'); bytes.setUint32(40, n * 4, true);
  for (let i = 0; i < n; i++) {
    const v = Math.round(Math.max(-1, Math.min(1, ch[i])) * 32767);
    bytes.setInt16(44 + i * 4, side === 1 ? 0 : v, true);
    bytes.setInt16(46 + i * 4, side === 0 ? 0 : v, true);
  }
  const s = window.__vantzStudio;
  const ok = await s.loadChosenFile(new File([bytes.buffer], name + '.wav', { type: 'audio/wav' }), deck);
  if (ok && play) s.engine.deck(deck).play();
  return { ok, status: s.statusMsg, native: !!(window.VantzDesktopDecks && VantzDesktopDecks.enabled()), ctx: s.engine.ctx && s.engine.ctx.state };
}

module.exports = { startWebKitProgram, loadPageSong, unavailable, signInToStudio };
