'use strict';
// The message server: a real engine.io v3 server (polling only) at /engine.io, with the
// service's packets on top. A client subscribes with
//   4{"name":"subscribe","data":{"version":"0.3","channels":[...]}}
// and receives 4{"name":"message","data":{"messages":[...]}} for its channels.
//
// Like the service, and unlike engine.io's own parser, payload lengths count UTF-8 bytes in
// both directions (engine.io counts UTF-16 code units); the two agree on ASCII text.
//
// Control API for tests (JSON in and out):
//   GET    /_control/eio/requests   every engine.io request: method, url, query, headers, status,
//                                   time, finished (status 0 while unanswered)
//   GET    /_control/eio/sessions   every session: sid, open, channels, subscriptions, packets
//                                   received ({type, data, time}, pings and close included), posts
//   POST   /_control/eio/push       {channel, messages}: a message packet to its subscribers
//   POST   /_control/eio/drop       {sid}: forget the session without telling the client, so that
//                                   its next request is refused with 400
//   POST   /_control/eio/config     {pingInterval, pingTimeout, ignoreClose, refusalDelay}: for
//                                   sessions opened from now on; ignoreClose leaves a close packet
//                                   unanswered; refusalDelay {GET: ms, POST: ms} holds back the
//                                   refusal of a request whose sid is unknown, so that it arrives late
//   DELETE /_control/eio            forget all records and restore the defaults

const engine = require('engine.io');
const parser = require('engine.io-parser');
const Polling = require('engine.io/lib/transports/polling');

const defaults = { pingInterval: 25000, pingTimeout: 20000, ignoreClose: false, refusalDelay: {} };
const settings = { ...defaults };
let requests = [];
const sessions = new Map(); // sid -> record

function frameBytes(message) {
  return Buffer.byteLength(message, 'utf8') + ':' + message;
}

// Byte-counted frames of a text payload; null when it does not parse.
function decodeBytes(text) {
  const buf = Buffer.from(text, 'utf8');
  const out = [];
  let i = 0;
  while (i < buf.length) {
    const colon = buf.indexOf(0x3a, i);
    if (colon < 0) return null;
    const n = Number(buf.toString('latin1', i, colon));
    if (!Number.isInteger(n) || n <= 0 || colon + 1 + n > buf.length) return null;
    out.push(buf.toString('utf8', colon + 1, colon + 1 + n));
    i = colon + 1 + n;
  }
  return out;
}

// Outgoing payloads: engine.io's text encoding of each packet, with byte-counted lengths.
Polling.prototype.send = function (packets) {
  this.writable = false;
  if (this.shouldClose) {
    packets.push({ type: 'close' });
    this.shouldClose();
    this.shouldClose = null;
  }
  let data = '';
  for (const p of packets) parser.encodePacket(p, false, false, (m) => (data += frameBytes(m)));
  this.write(data || '0:', { compress: packets.some((p) => p.options && p.options.compress) });
};

// Incoming payloads: byte-counted, recorded per session before engine.io sees the packets.
Polling.prototype.onData = function (data) {
  const rec = sessions.get(this.sid);
  if (rec) rec.posts.push(data);
  const frames = decodeBytes(data);
  if (frames === null) {
    if (rec) rec.packets.push({ type: 'error', data, time: Date.now() });
    this.onPacket({ type: 'error', data: 'parser error' });
    return;
  }
  for (const f of frames) {
    const packet = parser.decodePacket(f);
    if (rec) rec.packets.push({ type: packet.type, data: packet.data === undefined ? null : packet.data, time: Date.now() });
    if (packet.type === 'close') {
      if (rec && rec.ignoreClose) continue;
      this.onClose();
      return;
    }
    this.onPacket(packet);
  }
};

function sendJSON(res, status, value) {
  const data = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': data.length });
  res.end(data);
}

function parseBody(body) {
  const text = body.toString();
  return text ? JSON.parse(text) : {};
}

function queryOf(url) {
  const q = url.indexOf('?');
  return q < 0 ? '' : url.slice(q + 1);
}

function attach(server, ctx) {
  const eio = new engine.Server({
    transports: ['polling'],
    allowUpgrades: false,
    cookie: false,
    pingInterval: settings.pingInterval,
    pingTimeout: settings.pingTimeout,
  });

  // Record every request with the status it got.
  const handleRequest = eio.handleRequest.bind(eio);
  eio.handleRequest = (req, res) => {
    const entry = {
      method: req.method,
      url: req.url,
      query: queryOf(req.url),
      headers: Object.entries(req.headers),
      status: 0,
      time: Date.now(),
    };
    requests.push(entry);
    res.on('finish', () => {
      entry.status = res.statusCode;
      entry.finished = Date.now();
    });
    const sid = new URLSearchParams(entry.query).get('sid');
    const delay = settings.refusalDelay[req.method] || 0;
    if (delay && sid && !eio.clients[sid]) {
      setTimeout(() => handleRequest(req, res), delay);
    } else {
      handleRequest(req, res);
    }
  };

  // Each handshake reads the settings of its moment.
  const handshake = eio.handshake.bind(eio);
  eio.handshake = (transportName, req) => {
    eio.pingInterval = settings.pingInterval;
    eio.pingTimeout = settings.pingTimeout;
    handshake(transportName, req);
  };

  eio.on('connection', (socket) => {
    const rec = {
      sid: socket.id,
      open: true,
      closeReason: null,
      channels: [],
      subscriptions: [],
      packets: [],
      posts: [],
      pingInterval: settings.pingInterval,
      ignoreClose: settings.ignoreClose,
      created: Date.now(),
      socket,
    };
    sessions.set(socket.id, rec);
    socket.on('message', (data) => {
      let packet;
      try {
        packet = JSON.parse(data);
      } catch (e) {
        return;
      }
      if (packet && packet.name === 'subscribe' && packet.data) {
        rec.subscriptions.push(packet.data);
        rec.channels = Array.isArray(packet.data.channels) ? packet.data.channels : [];
      }
    });
    socket.on('close', (reason) => {
      rec.open = false;
      rec.closeReason = reason;
    });
  });

  eio.attach(server, { path: '/engine.io' });

  function view(rec) {
    const { socket, ...rest } = rec;
    return rest;
  }

  ctx.route('GET', /^\/_control\/eio\/requests$/, async (req, res) => sendJSON(res, 200, requests));
  ctx.route('GET', /^\/_control\/eio\/sessions$/, async (req, res) =>
    sendJSON(res, 200, [...sessions.values()].map(view)));
  ctx.route('POST', /^\/_control\/eio\/push$/, async (req, res, body) => {
    const r = parseBody(body);
    const text = JSON.stringify({ name: 'message', data: { messages: r.messages || [] } });
    let delivered = 0;
    for (const rec of sessions.values()) {
      if (rec.open && rec.socket && rec.channels.includes(r.channel)) {
        rec.socket.send(text);
        delivered++;
      }
    }
    sendJSON(res, 200, { delivered });
  });
  ctx.route('POST', /^\/_control\/eio\/drop$/, async (req, res, body) => {
    const r = parseBody(body);
    const rec = sessions.get(r.sid);
    if (!rec || !rec.open || !rec.socket) return sendJSON(res, 404, { error: 'no such session' });
    const transport = rec.socket.transport;
    // Answer a waiting poll with a no-op, so that only the next request learns of the loss.
    if (transport.writable) transport.send([{ type: 'noop' }]);
    rec.socket.writeBuffer = [];
    rec.socket.close(true);
    sendJSON(res, 200, { dropped: r.sid });
  });
  ctx.route('POST', /^\/_control\/eio\/config$/, async (req, res, body) => {
    const r = parseBody(body);
    for (const k of Object.keys(defaults)) if (r[k] !== undefined) settings[k] = r[k];
    sendJSON(res, 200, settings);
  });
  ctx.route('DELETE', /^\/_control\/eio$/, async (req, res) => {
    requests = [];
    sessions.clear();
    Object.assign(settings, defaults);
    sendJSON(res, 200, {});
  });

  ctx.log('message server at /engine.io');
}

module.exports = { attach };
