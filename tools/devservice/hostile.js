'use strict';
// Hostile replies for tests: bodies far longer than any the service sends, and compression
// bombs, so that a test can check that the client bounds what it reads. It wraps the server's
// request handling, so it reaches every path (the API, uploads, /engine.io) except the
// control API itself.
//
// Control API for tests (JSON in and out):
//   POST /_control/hostile   {path, kind, size, times, announce}: the next `times` (default 1)
//                            requests whose path starts with `path` (default "/") get
//                              kind "big":  `size` bytes of "x" (default 50 MB), chunked unless
//                                           `announce` sends a Content-Length first;
//                              kind "gzip": `size` zero bytes (default 300 MB), gzip-compressed,
//                                           with Content-Encoding: gzip.
//                            Answers at once; a bomb is compressed meanwhile (seconds for
//                            300 MB) and the request that gets it waits for it.
//   GET  /_control/hostile   {served, pending}: replies sent (with the bytes written before the
//                            client hung up) and those still waiting
//   DELETE /_control/hostile forget both

const zlib = require('zlib');

const pending = []; // {path, kind, size, times, announce, gz}
const served = []; // {path, kind, url, written, finished}
const bombs = new Map(); // size -> gzip Buffer

function gzipZeros(size) {
  if (bombs.has(size)) return Promise.resolve(bombs.get(size));
  return new Promise((resolve, reject) => {
    const gz = zlib.createGzip({ level: 9 });
    const parts = [];
    gz.on('data', (d) => parts.push(d));
    gz.on('end', () => {
      const b = Buffer.concat(parts);
      bombs.set(size, b);
      resolve(b);
    });
    gz.on('error', reject);
    const block = Buffer.alloc(1 << 20);
    let left = size;
    (function pump() {
      while (left > 0) {
        const n = Math.min(left, block.length);
        left -= n;
        if (!gz.write(n === block.length ? block : block.subarray(0, n))) return gz.once('drain', pump);
      }
      gz.end();
    })();
  });
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString() || '{}'));
      } catch (e) {
        reject(e);
      }
    });
    req.on('error', reject);
  });
}

function json(res, status, body) {
  const data = Buffer.from(JSON.stringify(body));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': data.length });
  res.end(data);
}

// Writes `size` bytes of "x" with back-pressure, stopping when the client goes away.
function sendBig(req, res, h, record) {
  const headers = { 'Content-Type': 'application/json' };
  if (h.announce) headers['Content-Length'] = h.size;
  res.writeHead(200, headers);
  const block = Buffer.alloc(64 << 10, 'x');
  let left = h.size;
  let gone = false;
  res.on('close', () => {
    gone = true;
  });
  (function pump() {
    while (left > 0 && !gone) {
      const n = Math.min(left, block.length);
      left -= n;
      record.written += n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once('drain', pump);
    }
    if (!gone) {
      record.finished = true;
      res.end();
    }
  })();
}

async function serve(req, res, h) {
  const record = { path: h.path, kind: h.kind, url: req.url, written: 0, finished: false };
  served.push(record);
  req.resume(); // the request body is not needed
  if (h.kind === 'gzip') {
    const gz = await h.gz;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip', 'Content-Length': gz.length });
    res.end(gz, () => {
      record.finished = true;
      record.written = gz.length;
    });
    return;
  }
  sendBig(req, res, h, record);
}

async function control(req, res, ctx) {
  if (req.method === 'GET') return json(res, 200, { served, pending: pending.map(({ gz, ...p }) => p) });
  if (req.method === 'DELETE') {
    pending.length = 0;
    served.length = 0;
    return json(res, 200, {});
  }
  const r = await readJson(req);
  const h = {
    path: r.path || '/',
    kind: r.kind === 'gzip' ? 'gzip' : 'big',
    size: Number(r.size) || (r.kind === 'gzip' ? 300 << 20 : 50 << 20),
    times: Number(r.times) || 1,
    announce: !!r.announce,
  };
  if (h.kind === 'gzip') {
    h.gz = gzipZeros(h.size);
    h.gz.catch((e) => ctx.log('gzip', e));
  }
  pending.push(h);
  json(res, 200, {});
}

function attach(server, ctx) {
  const inner = server.listeners('request').slice();
  server.removeAllListeners('request');
  server.on('request', (req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/_control/hostile') {
      control(req, res, ctx).catch((e) => json(res, 500, { error: String(e) }));
      return;
    }
    const i = path.startsWith('/_control/') ? -1 : pending.findIndex((h) => path.startsWith(h.path));
    if (i < 0) {
      for (const l of inner) l.call(server, req, res);
      return;
    }
    const h = pending[i];
    if (--h.times <= 0) pending.splice(i, 1);
    ctx.log('hostile', h.kind, h.size, 'for', req.url);
    serve(req, res, h).catch((e) => {
      ctx.log('hostile', e);
      res.destroy();
    });
  });
}

module.exports = { attach };
