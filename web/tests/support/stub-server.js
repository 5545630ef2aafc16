// A loopback server for page tests: the front-end files from web/ plus the
// native routes a page calls, answered by a stub the test steers.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const WEB_ROOT = path.resolve(__dirname, '..', '..');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

function serveFile(urlPath, res) {
  let rel = decodeURIComponent(urlPath);
  if (rel.endsWith('/')) rel += 'index.html';
  const file = path.resolve(WEB_ROOT, '.' + rel);
  if (!file.startsWith(WEB_ROOT + path.sep) || file.includes(`${path.sep}tests${path.sep}`)) {
    res.writeHead(404).end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(data);
  });
}

// routes: { 'GET /__desktop/info': (req, body) => ({status, body}) | body }
async function startStub(routes) {
  const log = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://stub');
      const body = Buffer.concat(chunks).toString('utf8');
      const key = `${req.method} ${url.pathname}`;
      log.push({ key, search: url.search, body, headers: req.headers });
      const route = routes[key];
      if (!route) {
        if (url.pathname.startsWith('/__desktop/')) {
          res.writeHead(404, { 'Content-Type': 'application/json' }).end('{"error":"unknown desktop endpoint"}');
        } else {
          serveFile(url.pathname, res);
        }
        return;
      }
      let answer = await route(req, body);
      if (!answer || typeof answer.status !== 'number') answer = { status: 200, body: answer };
      if (Buffer.isBuffer(answer.body)) {
        res.writeHead(answer.status, { 'Content-Type': answer.type || 'application/octet-stream' }).end(answer.body);
        return;
      }
      const text = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
      res.writeHead(answer.status, { 'Content-Type': 'application/json; charset=utf-8' }).end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    log,
    calls: (key) => log.filter((e) => e.key === key),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

module.exports = { startStub, WEB_ROOT };
