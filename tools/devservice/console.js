'use strict';
// The console: a page at / from which a person starts, watches and stops shares of the agents
// that report to this service. The page only drives the control API (replies, pushes, the
// records of requests and uploads); this module serves the page, its script and style, hls.js
// from node_modules, and the HLS files that nginx-rtmp writes. Nothing is fetched from elsewhere.
//
//   --rtmp-url URL   the RTMP application the page offers first (rtmp://127.0.0.1:1935/live)
//   --whip-url URL   the WHIP endpoint the page offers first (none)
//   --hls-dir DIR    nginx-rtmp's hls_path: its playlists and segments are served under /hls/, and
//                    the page plays shares published to --rtmp-url from there
//
//   GET /                the page
//   GET /console/<file>  its assets (app.js, style.css, hls.js)
//   GET /console/config  {rtmpUrl, whipUrl, hls, channel, service}: what the page needs to know of this
//                        setup; service is the base URL the agents reach this process at
//   GET /hls/<file>      <name>.m3u8 and its .ts segments

const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
function arg(name, def) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
}

const publicDir = path.join(__dirname, 'public');
const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
};

// The page's assets by the name it asks for; hls.js is resolved where npm put it.
function assets() {
  const out = {
    'app.js': path.join(publicDir, 'app.js'),
    'style.css': path.join(publicDir, 'style.css'),
  };
  try {
    out['hls.js'] = require.resolve('hls.js/dist/hls.min.js');
  } catch (e) {
    // Without the package the page still works, minus the player, and says so.
  }
  return out;
}

function sendFile(res, file, type) {
  fs.readFile(file, (err, data) => {
    if (err) {
      const body = Buffer.from(JSON.stringify({ error: 'not found' }));
      res.writeHead(404, { 'Content-Type': 'application/json', 'Content-Length': body.length });
      return res.end(body);
    }
    // Live playlists change every few seconds; the page's files change with the checkout.
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length, 'Cache-Control': 'no-cache' });
    res.end(data);
  });
}

function sendJSON(res, status, value) {
  const data = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': data.length });
  res.end(data);
}

function attach(server, ctx) {
  const rtmpUrl = arg('--rtmp-url', 'rtmp://127.0.0.1:1935/live');
  const hlsDir = arg('--hls-dir', '');
  const whipUrl = arg('--whip-url', '');
  const files = assets();

  ctx.route('GET', /^\/(index\.html)?$/, async (req, res) =>
    sendFile(res, path.join(publicDir, 'index.html'), types['.html']));
  ctx.route('GET', /^\/console\/config$/, async (req, res) =>
    sendJSON(res, 200, {
      rtmpUrl,
      whipUrl,
      hls: Boolean(hlsDir),
      channel: 'test',
      service: `http://127.0.0.1:${server.address().port}`,
    }));
  ctx.route('GET', /^\/console\/([\w.-]+)$/, async (req, res, body, m) => {
    const file = files[m[1]];
    if (!file) return sendJSON(res, 404, { error: 'not found' });
    sendFile(res, file, types[path.extname(file)]);
  });
  // Only plain names of playlists and segments: nothing outside the directory can be named.
  ctx.route('GET', /^\/hls\/([\w-][\w.-]*\.(m3u8|ts))$/, async (req, res, body, m) => {
    if (!hlsDir) return sendJSON(res, 404, { error: 'no HLS directory' });
    sendFile(res, path.join(hlsDir, m[1]), types['.' + m[2]]);
  });

  ctx.log('console at /', hlsDir ? `playing ${rtmpUrl} from ${hlsDir}` : 'without a player');
}

module.exports = { attach };
