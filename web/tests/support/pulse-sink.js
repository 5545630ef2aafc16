// A PulseAudio server of the test's own, in a temporary folder, with one null
// sink: what a program plays to it through ALSA's "pulse" plugin can be
// recorded from the sink's monitor. Nothing of the user's session is used.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { until } = require('./until');

const SINK = 'vt_heard';
const RATE = 48000;

function haveTool(name) {
  try { execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }); return true; } catch (_) { return false; }
}

function unavailable() {
  for (const tool of ['pulseaudio', 'pactl', 'parec']) if (!haveTool(tool)) return tool + ' is not installed';
  if (!fs.existsSync('/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so')
    && !fs.existsSync('/usr/lib/alsa-lib/libasound_module_pcm_pulse.so')) return 'the ALSA pulse plugin is not installed';
  return false;
}

// `shm` lets clients hand the server their sound in shared memory, as a
// desktop's server does; without it every block reaches the server through
// its main thread's socket.
async function startPulseSink({ shm = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-pulse-'));
  const socket = path.join(dir, 'native');
  const env = {
    ...process.env,
    HOME: dir,
    XDG_RUNTIME_DIR: dir,
    PULSE_RUNTIME_PATH: path.join(dir, 'runtime'),
    PULSE_STATE_PATH: path.join(dir, 'state'),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  let log = '';
  const server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', `--disable-shm=${shm ? 'no' : 'yes'}`,
    '--use-pid-file=no', '--log-target=stderr',
    `--load=module-null-sink sink_name=${SINK} rate=${RATE} channels=2`,
    `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  server.stderr.on('data', (d) => { log = (log + d).slice(-4000); });
  const clientEnv = { PULSE_SERVER: 'unix:' + socket };
  const stop = () => {
    try { server.kill('SIGTERM'); } catch (_) { /* gone */ }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await until('the PulseAudio server', () => {
      try {
        execFileSync('pactl', ['info'], { env: { ...env, ...clientEnv }, stdio: 'ignore', timeout: 5000 });
        return true;
      } catch (_) {
        if (server.exitCode !== null) throw new Error('pulseaudio ended: ' + log);
        return false;
      }
    }, 20000);
  } catch (e) {
    stop();
    throw e;
  }
  return {
    // What a client needs to reach this server.
    env: clientEnv,
    rate: RATE,
    // Records the sink's monitor as 32-bit floats: its first channel, or
    // both (interleaved) when `channels` is 2.
    record(channels = 1) {
      const rec = spawn('parec', ['-d', SINK + '.monitor', '--format=float32le', `--rate=${RATE}`, `--channels=${channels}`,
        '--raw', '--latency-msec=20'], { env: { ...env, ...clientEnv }, stdio: ['ignore', 'pipe', 'ignore'] });
      const frame = 4 * channels;
      const chunks = [];
      let bytes = 0;
      rec.stdout.on('data', (d) => { chunks.push(d); bytes += d.length; });
      return {
        // The last `n` frames recorded (n × channels samples), or null while fewer came.
        last(n) {
          if (bytes < n * frame) return null;
          const joined = Buffer.concat(chunks);
          const all = joined.subarray(joined.length - (joined.length % frame) - n * frame);
          chunks.length = 0;
          chunks.push(all);
          bytes = all.length;
          // A part frame at the end stays for the next call.
          const out = new Float32Array(n * channels);
          for (let i = 0; i < out.length; i++) out[i] = all.readFloatLE(i * 4);
          return out;
        },
        // Every whole frame recorded since the last take (or the start), and
        // forgets them: for a recording read through from end to end.
        take() {
          const joined = Buffer.concat(chunks);
          const whole = joined.length - (joined.length % frame);
          chunks.length = 0;
          chunks.push(joined.subarray(whole));
          bytes = joined.length - whole;
          const out = new Float32Array(whole / 4);
          for (let i = 0; i < out.length; i++) out[i] = joined.readFloatLE(i * 4);
          return out;
        },
        stop() { try { rec.kill('SIGTERM'); } catch (_) { /* gone */ } },
      };
    },
    log: () => log,
    // The streams playing to the server now, in a line each (for a failure's
    // text): whose, and whether corked.
    inputs() {
      try {
        const out = execFileSync('pactl', ['list', 'sink-inputs'], { env: { ...env, ...clientEnv }, encoding: 'utf8', timeout: 5000 });
        return out.split(/\n(?=Sink Input #)/).map((block) => block.split('\n')
          .filter((l) => /^Sink Input #|Corked:|application\.name|application\.process\.binary|media\.name/.test(l.trim()))
          .map((l) => l.trim()).join(' · ')).filter(Boolean).join('\n') || 'no streams';
      } catch (e) { return 'pactl: ' + e.message; }
    },
    stop,
  };
}

// The frequency of the strongest bin of a Hann-windowed transform of
// `samples` (a power of two long), refined between its neighbours.
function dominantHz(samples, rate) {
  const n = samples.length;
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  for (let i = 0; i < n; i++) re[i] = samples[i] * (0.5 - 0.5 * Math.cos(2 * Math.PI * i / (n - 1)));
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const a = -2 * Math.PI / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(a * k), wi = Math.sin(a * k);
        const p = i + k, q = p + len / 2;
        const xr = re[q] * wr - im[q] * wi, xi = re[q] * wi + im[q] * wr;
        re[q] = re[p] - xr; im[q] = im[p] - xi;
        re[p] += xr; im[p] += xi;
      }
    }
  }
  const mag = (k) => Math.hypot(re[k], im[k]);
  let best = 1;
  for (let k = 2; k < n / 2 - 1; k++) if (mag(k) > mag(best)) best = k;
  const [l, c, r] = [mag(best - 1), mag(best), mag(best + 1)];
  const shift = (l - r) / (2 * (l - 2 * c + r)) || 0;
  return (best + shift) * rate / n;
}

// The frequency of a pure tone from the cycles heard loud and whole: the
// median length from one rising zero crossing to the next over cycles that
// reach `level`. A busy machine leaves gaps in what the sink hears (an
// output that runs dry, a deck starting), which move a transform's peak;
// they spoil a few cycles and leave the median alone. Null with fewer than
// `least` such cycles.
function steadyHz(samples, rate, { level = 0.05, least = 50 } = {}) {
  const periods = [];
  let from = null;
  let loud = 0;
  for (let i = 1; i < samples.length; i++) {
    loud = Math.max(loud, Math.abs(samples[i]));
    if (!(samples[i - 1] < 0 && samples[i] >= 0)) continue;
    const at = i - 1 + samples[i - 1] / (samples[i - 1] - samples[i]);
    if (from !== null && loud >= level) periods.push(at - from);
    from = at;
    loud = 0;
  }
  if (periods.length < least) return null;
  periods.sort((a, b) => a - b);
  return rate / periods[periods.length >> 1];
}

module.exports = { startPulseSink, dominantHz, steadyHz, unavailable };
