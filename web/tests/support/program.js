// The real program, headless: the scheme on a loopback port and web messages
// over the shim's WebSocket, with HOME and the XDG folders in a temp folder.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

function programPath() {
  const build = process.env.VT_BUILD || path.resolve(__dirname, '..', '..', '..', 'build', 'test');
  const exe = path.join(build, 'app', 'vantz-tolve-dj');
  return fs.existsSync(exe) ? exe : null;
}

// A temporary HOME with its XDG folders (or `reuse`, one made before), and
// an environment pointing at it (without the user's session bus). The
// program's MIDI devices are the simulated table, never the machine's
// controllers.
function privateHome(prefix, reuse = null) {
  const home = reuse || fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const run = path.join(home, 'run');
  fs.mkdirSync(run, { mode: 0o700, recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: run,
    VANTZ_MIDI: 'sim',
    // The library's scan keeps its priority on a busy test machine.
    VANTZ_BACKGROUND_PRIORITY: 'normal',
    // One GStreamer plugin registry for every test's web view: a fresh home
    // would have each program scan every plugin again at its first sound.
    GST_REGISTRY: path.join(os.tmpdir(), 'vt-tests-gstreamer-registry.bin'),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { home, env };
}

// Waits for `pattern` in the child's standard output; answers its match.
// Generous: a loaded machine starts the program late. What the child wrote
// stays for the waits after this one: on a busy machine two lines, say the
// session's and the program's, arrive in one read, or in either order, and a
// line read while no wait listened is still found. A match is taken out, so
// that a second wait for the same line needs a second line.
function waitForLine(child, pattern, what, ms = 60000) {
  if (!child.__vtStdout) {
    const kept = child.__vtStdout = { text: '', waiters: new Set() };
    child.stdout.on('data', (d) => { kept.text += d; for (const w of [...kept.waiters]) w(); });
  }
  const kept = child.__vtStdout;
  return new Promise((resolve, reject) => {
    const done = () => { clearTimeout(timer); kept.waiters.delete(look); child.off('exit', onExit); };
    const look = () => {
      const m = pattern.exec(kept.text);
      if (!m) return;
      kept.text = kept.text.slice(0, m.index) + kept.text.slice(m.index + m[0].length);
      done();
      resolve(m);
    };
    const onExit = (code) => { done(); reject(new Error(what + ' ended (' + code + '): ' + kept.text)); };
    const timer = setTimeout(() => { done(); reject(new Error(what + ' did not start: ' + kept.text)); }, ms);
    kept.waiters.add(look);
    child.on('exit', onExit);
    look();
  });
}

// Starts the headless program; `listening` gives its port once it says so,
// and fails when it ends first or stays silent for `waitMs`.
function launchHeadless(exe, env, waitMs) {
  const child = spawn(exe, ['--headless', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const listening = waitForLine(child, /listening on 127\.0\.0\.1:(\d+)/, 'the program', waitMs).then((m) => Number(m[1]));
  return { child, listening };
}

// Ends a program started by `launchHeadless` (SIGTERM) and waits for it;
// answers its exit code, or nothing when it had ended already.
async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const ended = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  child.kill('SIGTERM');
  return ended;
}

async function startProgram() {
  const exe = programPath();
  if (!exe) return null;
  const { home, env } = privateHome('vt-program-');
  delete env.DISPLAY;
  const { child, listening } = launchHeadless(exe, env, 60000);
  let port;
  try {
    port = await listening;
  } catch (e) {
    // A program left running would hold the test process (and the whole run) open.
    child.kill('SIGKILL');
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const origin = `http://127.0.0.1:${port}`;
  const shim = await (await fetch(`${origin}/.vantz-webview/shim.js`)).text();
  return {
    origin,
    shim,
    home,
    async stop() {
      const code = await stopChild(child);
      fs.rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

module.exports = { startProgram, launchHeadless, stopChild, programPath, privateHome, waitForLine };
