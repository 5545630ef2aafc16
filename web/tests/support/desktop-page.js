// A page context for the desktop bridge scripts: a web-view channel that
// records posted texts, a fetch answered by a route table, storage, and
// timers that only run when the test says so.
'use strict';
const { loadPageScripts, memoryStorage } = require('./page-script');

function manualTimers() {
  let next = 1;
  const pending = new Map();
  const add = (fn, ms, repeat) => { const id = next++; pending.set(id, { fn, ms, repeat }); return id; };
  return {
    setTimeout: (fn, ms) => add(fn, ms, false),
    setInterval: (fn, ms) => add(fn, ms, true),
    clearTimeout: (id) => pending.delete(id),
    clearInterval: (id) => pending.delete(id),
    // Runs every timer due within `ms` once (repeating ones stay).
    run(ms = Infinity) {
      for (const [id, t] of [...pending]) {
        if (t.ms > ms) continue;
        if (!t.repeat) pending.delete(id);
        t.fn();
      }
    },
    count: () => pending.size,
  };
}

// routes: { 'GET /path': (body, url) => answer | {status, body} }
function desktopPage(files, { routes = {}, globals = {}, storage = {}, webview = true } = {}) {
  const posted = [];
  const requests = [];
  const listeners = [];
  const timers = manualTimers();
  async function fetch(url, init = {}) {
    const method = init.method || 'GET';
    const u = String(url);
    // JSON bodies arrive parsed; binary ones (samples, PCM) as they were sent.
    let body = init.body;
    if (typeof body === 'string') { try { body = JSON.parse(body); } catch (_) { /* a text body */ } }
    requests.push({ method, url: u, body, headers: init.headers });
    const pathOnly = u.split('?')[0];
    const handler = routes[method + ' ' + u] || routes[method + ' ' + pathOnly];
    let answer = handler ? await handler(body, u) : { status: 404, body: { error: 'no route ' + u } };
    if (!answer || answer.status === undefined) answer = { status: 200, body: answer };
    if (answer.throws) throw new Error(answer.throws);
    const text = JSON.stringify(answer.body === undefined ? {} : answer.body);
    return {
      ok: answer.status >= 200 && answer.status < 300,
      status: answer.status,
      headers: { get: () => 'application/json' },
      json: async () => JSON.parse(text),
      text: async () => text,
      blob: async () => ({ size: text.length }),
      arrayBuffer: async () => (answer.bytes ? answer.bytes : new TextEncoder().encode(text).buffer),
    };
  }
  const chrome = webview ? {
    webview: {
      postMessage: (m) => posted.push(m),
      postMessageWithAdditionalObjects: (m, objs) => posted.push({ text: m, objects: objs }),
      addEventListener: (type, fn) => { if (type === 'message') listeners.push(fn); },
    },
  } : undefined;
  const ctx = loadPageScripts(files, {
    fetch,
    chrome,
    localStorage: memoryStorage(storage),
    sessionStorage: memoryStorage(),
    navigator: { userAgent: 'test' },
    URL,
    performance: { now: () => Date.now() },
    setTimeout: timers.setTimeout,
    setInterval: timers.setInterval,
    clearTimeout: timers.clearTimeout,
    clearInterval: timers.clearInterval,
    Promise,
    JSON,
    Number,
    Object,
    Array,
    ...globals,
  });
  return {
    ctx,
    posted,
    requests,
    timers,
    // Messages posted as text, parsed; an object posted is a fault.
    messages: () => posted.map((p) => {
      if (typeof p !== 'string') throw new Error('posted an object, not JSON text: ' + JSON.stringify(p));
      return JSON.parse(p);
    }),
    deliver: (data) => listeners.forEach((fn) => fn({ data })),
  };
}

const settle = () => new Promise((r) => setImmediate(r));

module.exports = { desktopPage, manualTimers, settle };
