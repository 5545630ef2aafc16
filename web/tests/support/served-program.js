// The program's real routes for page tests: tools/vt-serve over loopback with
// /api/ forwarded to tools/vt-webservice, the local stand-in of the web
// service the build points at.
//
// vt-serve runs in a private D-Bus session with a freshly unlocked
// gnome-keyring, all under a temporary HOME: signing in stores the refresh
// token in the Secret Service, and without one the token cannot be stored,
// the sign-in fails and every /api/ call answers 401. Nothing touches the
// user's own keyring or data folder.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { programPath, privateHome, waitForLine } = require('./program');
const { accountPastFirstRun } = require('./first-run');

const REPO = path.resolve(__dirname, '..', '..', '..');
// The page reaches vt-serve under the scheme's http origin, so the origin
// guard sees the program's own pages.
const HOST = 'vantztolve.localhost';
const ORIGIN = `http://${HOST}`;

function buildDir() { return process.env.VT_BUILD || path.join(REPO, 'build', 'test'); }
// The web service's stand-in this build points at (tools/vt-webservice/start).
function webServiceOrigin() {
  let cache = '';
  try { cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8'); } catch (_) { cache = ''; }
  const m = /^VT_WEBSITE_ORIGIN:STRING=(http:\/\/127\.0\.0\.1:\d+)/m.exec(cache);
  return m ? m[1] : 'http://127.0.0.1:47809';
}
// Starts the build's stand-in unless one answers (tools/vt-webservice/start).
// Never with a synchronous call: while the event loop is held, fetch's idle
// keep-alive connection to the stand-in outlives the stand-in's own close of
// it, and the next fetch on it fails ("other side closed").
function startWebService() {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(REPO, 'tools', 'vt-webservice', 'start'), [buildDir()], { stdio: 'inherit' });
    child.on('error', reject);
    child.on('exit', (code, signal) => (code === 0 ? resolve() : reject(new Error('tools/vt-webservice/start ended with ' + (signal || code)))));
  });
}
function servePath() {
  const exe = path.join(buildDir(), 'tools', 'vt-serve', 'vt-serve');
  return fs.existsSync(exe) ? exe : null;
}
function haveTool(name) {
  try { execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }); return true; } catch (_) { return false; }
}
// Why the served tests cannot run here, or false when they can: node:test
// reports a test whose `skip` is null as skipped even when it runs and fails.
function unavailable({ headless = false } = {}) {
  if (headless && !programPath()) return 'the program is not built';
  if (!servePath()) return 'vt-serve is not built';
  if (!fs.existsSync(path.join(buildDir(), 'tools', 'vt-webservice', 'vt-webservice'))) return 'vt-webservice is not built';
  for (const tool of ['dbus-run-session', 'gnome-keyring-daemon']) if (!haveTool(tool)) return tool + ' is not installed';
  return false;
}

// Runs `command` (sh text in which "$0" is `exe` and "$1".. are `args`) in a
// private D-Bus session with a freshly unlocked keyring, or with no session
// bus at all (`secretStore` false). The shell holds the command until its
// standard input closes: when the test ends the session, and also when the
// test process dies without cleaning up, so no program, bus or keyring
// outlives the run. dbus-run-session then ends the bus, and the keyring
// daemon with it.
async function startHeldSession({ exe, args = [], command, env, cwd, onStderr = () => {}, secretStore = true }) {
  const hold = command + ' & echo "held-pid $!"; read _ignored; kill $! 2>/dev/null; wait';
  const script = secretStore ? 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ' + hold : hold;
  const child = secretStore
    ? spawn('dbus-run-session', ['--', 'sh', '-c', script, exe, ...args], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true })
    : spawn('sh', ['-c', script, exe, ...args], { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  child.stderr.on('data', onStderr);
  const pid = Number((await waitForLine(child, /held-pid (\d+)/, 'the private session'))[1]);
  return {
    child,
    // The command's own process id.
    pid,
    // Whether the command is still running. One that ended stays a zombie
    // until the holding shell waits for it, at the session's end.
    running() {
      try { return !/^\d+ \(.*\) Z /s.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch (_) { return false; }
    },
    // Asks the command to end (SIGTERM) and waits up to 5 s, then sends it
    // `last`; answers whether it ended by itself.
    async end(last = 'SIGTERM') {
      const ended = new Promise((resolve) => { if (child.exitCode !== null) resolve(true); else child.on('exit', () => resolve(true)); });
      child.stdin.end();
      const byItself = await Promise.race([ended, new Promise((r) => setTimeout(() => r(false), 5000))]);
      try { process.kill(pid, last); } catch (_) { /* already gone */ }
      // The keyring daemon left its parent; it belongs to the session's group.
      try { process.kill(-child.pid, 'SIGTERM'); } catch (_) { /* nothing left */ }
      return byItself;
    },
  };
}

// Plays the user who approves a sign-in in the system browser: approves the
// request at the web service, then follows its redirect to the program.
// `admin` approves as the stand-in's administrator; unless `firstRun`, the
// account has already closed the feature tour and the first mix.
async function approveSignIn(approveUrl, { admin = false, firstRun = false } = {}) {
  const request = new URL(approveUrl).searchParams.get('request');
  if (!firstRun) await accountPastFirstRun(approveUrl, request);
  const form = new URLSearchParams({ request });
  if (admin) form.set('role', 'admin');
  const approved = await fetch(new URL('/desktop/approve', approveUrl), {
    method: 'POST', redirect: 'manual', body: form,
  });
  const callback = approved.headers.get('location');
  if (!callback) throw new Error('the web service did not approve: ' + approved.status);
  await (await fetch(callback)).text();
}

// { headless: true } runs the program itself without a window in place of
// vt-serve: the same routes plus the web-view shim and web messages. `env`
// adds variables (the simulated loopback delay, for one).
// { secretStore: false } runs it with no session bus, so no secret store
// answers; { home } starts it again on the home of an earlier run, which
// `stop({ keepHome: true })` left in place.
async function startServedProgram({ headless = false, env: extraEnv = {}, secretStore = true, home: reused = null } = {}) {
  // The stand-in keeps running for later tests; `start` is a no-op when it answers.
  await startWebService();
  const { home, env } = privateHome('vt-serve-', reused);
  // The headless program's simulated outputs copy what they play here.
  if (headless) {
    env.VANTZ_SIM_TAP_DIR = path.join(home, 'tap');
    fs.mkdirSync(env.VANTZ_SIM_TAP_DIR, { recursive: true });
  }
  Object.assign(env, extraEnv);
  delete env.DISPLAY;
  // Standard error holds only the bus daemon's notes about fd limits.
  const session = await startHeldSession({
    exe: headless ? programPath() : servePath(),
    args: [path.join(home, 'app-data')],
    command: headless ? '"$0" --headless --port 0' : '"$0" --port 0 --data "$1"',
    env,
    cwd: home,
    secretStore,
  });
  const child = session.child;
  let port;
  try {
    port = Number((await waitForLine(child, /listening on 127\.0\.0\.1:(\d+)/, headless ? 'the headless program' : 'vt-serve'))[1]);
  } catch (e) {
    // Nothing of a program that never said it listens outlives the test.
    await session.end('SIGKILL');
    throw e;
  }
  const direct = `http://127.0.0.1:${port}`;
  const call = (p, init = {}) => fetch(direct + p, { ...init, headers: { Origin: ORIGIN, ...(init.headers || {}) } });
  let stopped = false;

  return {
    origin: ORIGIN,
    port,
    home,
    // Chromium reaches vt-serve under the scheme's host.
    browserArgs: [`--host-resolver-rules=MAP ${HOST} 127.0.0.1:${port}`],
    call,
    // The web-view shim of the headless program, for page.addInitScript.
    shim: headless ? await (await fetch(direct + '/.vantz-webview/shim.js')).text() : null,
    // Drops files onto the headless program's window, as the desktop would.
    async drop(paths, label = 'main') {
      const res = await fetch(direct + '/.vantz-webview/drop?label=' + encodeURIComponent(label), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ paths }),
      });
      if (res.status !== 204) throw new Error('the drop was refused: ' + res.status + ' ' + await res.text());
    },
    // Plays the headless program's simulated MIDI controllers as a hand on
    // them would: "plug", "unplug", "deliver" or "written" with its body.
    async midi(action, body) {
      const res = await fetch(direct + '/.vantz-webview/midi/' + action, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error('the MIDI hook refused ' + action + ': ' + res.status + ' ' + await res.text());
      return res.status === 204 ? null : res.json();
    },
    // Signs this data folder in the way the start page does, with the test
    // playing the user who approves in the system browser ({admin, firstRun}
    // as approveSignIn takes them).
    async signIn(approval = {}) {
      const started = await (await call('/__desktop/auth/start', { method: 'POST' })).json();
      if (!started.approveUrl) throw new Error('sign-in did not start: ' + JSON.stringify(started));
      await approveSignIn(started.approveUrl, approval);
      for (let i = 0; i < 100; i++) {
        const st = await (await call('/__desktop/auth/status')).json();
        if (!st.signIn.active) {
          if (st.signIn.error || !st.signedIn) throw new Error('sign-in failed: ' + (st.signIn.error || 'no token stored'));
          return st;
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error('sign-in did not finish');
    },
    // The id this data folder signs in with; the web service's stand-in
    // keeps a device's cloud drives under it.
    deviceId() {
      const data = headless ? path.join(home, 'data', 'com.vantztolve.dj') : path.join(home, 'app-data');
      return JSON.parse(fs.readFileSync(path.join(data, 'device.json'), 'utf8')).deviceId;
    },
    // Steers this device's drive of `provider` at the stand-in: {status,
    // failure, connect, message, lastErrorMessage}.
    async steerCloud(provider, body) {
      const res = await fetch(webServiceOrigin() + '/test/cloud/' + this.deviceId() + '/' + provider, {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error('the stand-in refused ' + JSON.stringify(body) + ': ' + res.status);
    },
    async stop({ keepHome = false } = {}) {
      if (stopped) return;
      stopped = true;
      await session.end();
      if (!keepHome) fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

module.exports = { startServedProgram, startWebService, unavailable, ORIGIN, buildDir, haveTool, startHeldSession, approveSignIn, webServiceOrigin };
