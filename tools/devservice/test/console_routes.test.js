'use strict';
// The console's files as the devservice serves them: the page and everything it loads come from
// the devservice itself, and the HLS route hands out files of its directory only.
//   node --test tools/devservice/test/console_routes.test.js

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'console-routes-'));
const hlsDir = path.join(root, 'hls');
fs.mkdirSync(hlsDir);
fs.writeFileSync(path.join(hlsDir, 'show.m3u8'), '#EXTM3U\n');
fs.writeFileSync(path.join(hlsDir, 'show-0.ts'), Buffer.from([0x47, 0x40, 0x00]));
fs.writeFileSync(path.join(root, 'secret.ts'), 'not for the page');

let server;
let base;

test.before(async () => {
  server = spawn(process.execPath, [
    path.join(__dirname, '..', 'server.js'),
    '--port', '0', '--quiet',
    '--rtmp-url', 'rtmp://127.0.0.1:1999/live',
    '--hls-dir', hlsDir,
    '--whip-url', 'http://127.0.0.1:1998/whip/endpoint/x',
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: server.stdout }).once('line', resolve);
    server.once('exit', (code) => reject(new Error(`server.js exited with ${code}`)));
  });
  base = `http://127.0.0.1:${JSON.parse(line).port}`;
});

test.after(() => {
  server.kill();
  fs.rmSync(root, { recursive: true, force: true });
});

async function get(p) {
  const res = await fetch(base + p);
  return { status: res.status, type: res.headers.get('content-type'), body: Buffer.from(await res.arrayBuffer()) };
}

test('the page and every file it loads come from the devservice', async () => {
  const page = await get('/');
  assert.strictEqual(page.status, 200);
  assert.match(page.type, /^text\/html/);
  const html = page.body.toString();
  const refs = [...html.matchAll(/(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
  assert.ok(refs.length >= 3, `references: ${refs}`);
  for (const ref of refs) {
    assert.match(ref, /^\/[^/]/, `${ref} is not a path on this server`);
    const r = await get(ref);
    assert.strictEqual(r.status, 200, ref);
    assert.ok(r.body.length > 0, ref);
  }
  // The player library is the npm package's build, not a copy of our own.
  const hls = await get('/console/hls.js');
  assert.match(hls.type, /^text\/javascript/);
  assert.ok(hls.body.equals(fs.readFileSync(require.resolve('hls.js/dist/hls.min.js'))));
});

test('config names the RTMP application and the player', async () => {
  const r = await get('/console/config');
  assert.deepStrictEqual(JSON.parse(r.body), {
    rtmpUrl: 'rtmp://127.0.0.1:1999/live',
    whipUrl: 'http://127.0.0.1:1998/whip/endpoint/x',
    hls: true,
    channel: 'test',
    service: base,
  });
});

test('HLS files of the directory, and nothing else', async () => {
  const cases = [
    { path: '/hls/show.m3u8', status: 200, type: 'application/vnd.apple.mpegurl', body: '#EXTM3U\n' },
    { path: '/hls/show-0.ts', status: 200, type: 'video/mp2t' },
    { path: '/hls/missing.m3u8', status: 404 },
    { path: '/hls/show.txt' },
    { path: '/hls/..%2fsecret.ts' },
    { path: '/hls/%2e%2e/secret.ts' },
    { path: '/hls/..%5csecret.ts' },
    { path: '/hls/.hidden.ts' },
    { path: '/console/..%2fserver.js' },
    { path: '/console/server.js', status: 404 },
  ];
  for (const c of cases) {
    const r = await get(c.path);
    if (c.status !== undefined) assert.strictEqual(r.status, c.status, c.path);
    if (c.type) assert.strictEqual(r.type, c.type, c.path);
    if (c.body) assert.strictEqual(r.body.toString(), c.body, c.path);
    for (const secret of ['not for the page', 'Local stand-in of the service'])
      assert.ok(!r.body.toString().includes(secret), `${c.path} handed out a file it should not`);
  }
});

test('the service API and its control routes answer as before', async () => {
  const res = await fetch(base + '/api/session', { method: 'POST', body: '{"version":"1","sources":[]}' });
  const session = await res.json();
  assert.strictEqual(session.messageChannel, 'test');
  const posts = (await (await fetch(base + '/_control/requests')).json()).filter((r) => r.method === 'POST');
  assert.strictEqual(posts.length, 1);
  assert.strictEqual(posts[0].url, '/api/session');
  assert.ok(posts[0].time > 0);
});
