'use strict';
// Local stand-in of the service: the API endpoint (the link), the upload endpoint and a control
// API through which tests set replies and read what arrived. Listens on 127.0.0.1 only.
//
//   node server.js [--port N] [--quiet]     N = 0 picks a free port
// Prints one line {"port":N} on standard output once listening.

const http = require('http');

const args = process.argv.slice(2);
function arg(name, def) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
}
const port = Number(arg('--port', '8089'));
const quiet = args.includes('--quiet');

const state = {
  requests: [],   // every API request: method, url, headers, body
  uploads: [],    // every upload: name, headers, bytes
  replies: [],    // queued replies for the API endpoint, used first
  defaultReply: null,
  clientErrors: 0, // connections that did not speak HTTP (a TLS attempt on this plain port, say)
};

function log(...m) {
  if (!quiet) console.error('[devservice]', ...m);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function headerPairs(req) {
  const out = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) out.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return out;
}

function send(res, status, body, type) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': type || 'application/json', 'Content-Length': data.length });
  res.end(data);
}

function baseUrl() {
  return `http://127.0.0.1:${server.address().port}`;
}

// The session the API answers with when a test has set nothing: the message server on this
// same process, channel "test", no order.
function defaultSession() {
  return {
    messageServerUrl: baseUrl(),
    messageChannel: 'test',
    uploadUrl: `${baseUrl()}/upload/sprite.jpg`,
    message: null,
  };
}

const routes = [];
function route(method, pattern, handler) {
  routes.push({ method, pattern, handler });
}

// --- control API -----------------------------------------------------------------------------
// POST /_control/reply {status, body, contentType, repeat}: queue a reply (repeat: times to use)
route('POST', /^\/_control\/reply$/, async (req, res, body) => {
  const r = JSON.parse(body.toString() || '{}');
  const times = r.repeat || 1;
  for (let i = 0; i < times; i++) state.replies.push(r);
  send(res, 200, { queued: state.replies.length });
});
// POST /_control/default {status, body, contentType}: the reply once the queue is empty; {} resets
route('POST', /^\/_control\/default$/, async (req, res, body) => {
  const r = JSON.parse(body.toString() || '{}');
  state.defaultReply = r.status ? r : null;
  send(res, 200, {});
});
route('GET', /^\/_control\/stats$/, async (req, res) =>
  send(res, 200, { requests: state.requests.length, uploads: state.uploads.length, clientErrors: state.clientErrors }));
route('GET', /^\/_control\/requests$/, async (req, res) => send(res, 200, state.requests));
route('DELETE', /^\/_control\/requests$/, async (req, res) => {
  state.requests = [];
  send(res, 200, {});
});
route('GET', /^\/_control\/uploads$/, async (req, res) =>
  send(res, 200, state.uploads.map((u) => ({ name: u.name, url: u.url, headers: u.headers, length: u.bytes.length, time: u.time }))));
route('GET', /^\/_control\/uploads\/(\d+)$/, async (req, res, body, m) => {
  const u = state.uploads[Number(m[1])];
  if (!u) return send(res, 404, { error: 'no such upload' });
  send(res, 200, u.bytes, 'application/octet-stream');
});

// --- upload endpoint -------------------------------------------------------------------------
route('POST', /^\/upload\/([^?]*)/, async (req, res, body, m) => {
  state.uploads.push({ name: decodeURIComponent(m[1]), url: req.url, headers: headerPairs(req), bytes: body, time: Date.now() });
  log('upload', m[1], body.length, 'bytes');
  send(res, 200, 'ok', 'text/plain');
});

const extraRoutes = [];
// Other modules (the message server) register their routes here before the API catch-all.
module.exports = { route: (method, pattern, handler) => extraRoutes.push({ method, pattern, handler }), state, log };

// --- API endpoint: everything else -------------------------------------------------------------
async function api(req, res, body) {
  state.requests.push({
    method: req.method,
    url: req.url,
    headers: headerPairs(req),
    body: body.toString('utf8'),
    time: Date.now(),
  });
  const r = state.replies.length ? state.replies.shift() : state.defaultReply;
  if (!r) return send(res, 200, defaultSession());
  const text = typeof r.body === 'string' ? r.body : JSON.stringify(r.body === undefined ? {} : r.body);
  send(res, r.status || 200, text, r.contentType || 'application/json');
}

const server = http.createServer(async (req, res) => {
  try {
    const body = await readBody(req);
    const path = req.url.split('?')[0];
    for (const r of [...routes, ...extraRoutes]) {
      const m = req.method === r.method && path.match(r.pattern);
      if (m) return await r.handler(req, res, body, m);
    }
    await api(req, res, body);
  } catch (e) {
    log('error', e && e.stack);
    if (!res.headersSent) send(res, 500, { error: String(e) });
  }
});
server.keepAliveTimeout = 1000;
server.on('clientError', (err, socket) => {
  state.clientErrors++;
  socket.destroy();
});

// Optional modules that extend the service, loaded when present.
for (const mod of ['./message-server', './hostile']) {
  try {
    require.resolve(mod);
  } catch (e) {
    continue;
  }
  require(mod).attach(server, module.exports);
}

// The console page and its assets.
require('./console').attach(server, module.exports);

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  log('listening on', baseUrl());
});

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
