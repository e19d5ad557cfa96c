'use strict';
// Drives the console page in headless Chromium as a person would, against a running service
// with one agent reporting to it, and checks what the page shows. Run by tests/e2e/console_test.
//
//   node console_driver.js --url http://127.0.0.1:PORT/ --log AGENT_LOG --probe JSON --shot PNG
//
// --probe tells where to look in the 1280x720 video: {"screen": [x, y, r, g, b]} a point of known
// colour, {"tinted": [x, y]} a point inside the highlight around the pointer and {"plain": [x, y]}
// one outside it, of the same colour as the screen under the highlight.
// Prints one line per step on standard output and "ok" at the end; exits 1 with the reason on a
// failure, after saving a screenshot of the page to PNG.

const fs = require('fs');
const { launch, eventually } = require('../browser');

const args = process.argv.slice(2);
function arg(name) {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) throw new Error(`missing ${name}`);
  return args[i + 1];
}
const url = arg('--url');
const logFile = arg('--log');
const probe = JSON.parse(arg('--probe'));
const shot = arg('--shot');

const second = 1000;
function step(text) {
  process.stdout.write(text + '\n');
}
function fail(text) {
  throw new Error(text);
}

function agentLog() {
  try {
    return fs.readFileSync(logFile, 'utf8');
  } catch (e) {
    return '';
  }
}

// The mean colour of the 5x5 pixels around (x, y) of the video's current picture.
async function pixel(page, [x, y]) {
  return page.evaluate(
    (x, y) => {
      const v = document.getElementById('video');
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d');
      g.drawImage(v, 0, 0);
      const d = g.getImageData(x - 2, y - 2, 5, 5).data;
      const sum = [0, 0, 0];
      for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k];
      return sum.map((s) => Math.round(s / 25));
    },
    x,
    y,
  );
}
const distance = (a, b) => Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]);

async function messages(page) {
  return page.$eval('#messages', (e) => e.textContent);
}

// Starting with a bad form shows `want` among the messages, and the page stays usable.
async function refused(page, want) {
  await page.$eval('#messages', (e) => e.replaceChildren());
  await page.click('#start');
  await eventually(`the message "${want}"`, 10 * second, async () => (await messages(page)).includes(want));
  if (await page.$eval('#start', (b) => b.disabled)) fail(`the Start button stayed disabled after "${want}"`);
}

async function setField(page, selector, value) {
  await page.$eval(selector, (e, v) => (e.value = v), value);
}

async function main() {
  const { browser, page } = await launch();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  try {
    await page.goto(url, { waitUntil: 'load' });

    step('waiting for the thumbnails');
    await page.waitForSelector('.thumb[data-type="screen"] canvas[data-drawn]', { timeout: 60 * second });
    // The thumbnail is cut from the sprite: not black where the screen is coloured.
    const thumbMean = await page.$eval('.thumb[data-type="screen"] canvas', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let s = 0;
      for (let i = 0; i < d.length; i += 4) s += d[i] + d[i + 1] + d[i + 2];
      return s / (d.length / 4);
    });
    if (thumbMean < 60) fail(`the screen's thumbnail is dark (mean ${thumbMean})`);
    const screenId = await page.$eval('.thumb[data-type="screen"]', (t) => t.dataset.id);
    await page.click(`.thumb[data-id="${screenId}"]`);
    if ((await page.$eval('#source', (e) => e.value)) !== screenId) fail('a click on the thumbnail did not choose it');

    step('bad input gives messages');
    await setField(page, '#source', 'no-such-source');
    await refused(page, 'Unknown source: no-such-source');
    await page.click(`.thumb[data-id="${screenId}"]`);
    const rtmpUrl = await page.$eval('#rtmp-url', (e) => e.value);
    for (const bad of ['127.0.0.1/live', 'http://127.0.0.1/live', 'rtmp://127.0.0.1:99999/live', 'rtmp://127.0.0.1']) {
      await setField(page, '#rtmp-url', bad);
      await refused(page, `Not an RTMP URL: ${bad}`);
    }
    await setField(page, '#rtmp-url', rtmpUrl);
    if (agentLog().includes('Source: ')) fail('a refused order reached the agent');

    step('starting a 720p share');
    await page.select('#quality', '720');
    if (!(await page.$eval('#highlight', (e) => e.checked))) await page.click('#highlight');
    await page.$eval('#messages', (e) => e.replaceChildren());
    await page.click('#start');
    await eventually('the share to show as running', 10 * second, () =>
      page.$eval('#share-state', (e) => e.dataset.state === 'sharing'),
    );
    await eventually(`"Source: ${screenId}" in the agent's log`, 30 * second, () =>
      agentLog().includes(`Source: ${screenId}\n`),
    );

    step('waiting for the video to play');
    await eventually('the video to play at 1280x720', 120 * second, () =>
      page.$eval('#video', (v) => v.videoWidth === 1280 && v.videoHeight === 720 && v.currentTime > 0),
    );
    const t0 = await page.$eval('#video', (v) => v.currentTime);
    await eventually('the video time to advance', 30 * second, async () =>
      (await page.$eval('#video', (v) => v.currentTime)) > t0 + 1,
    );
    const [sx, sy, ...want] = probe.screen;
    const got = await pixel(page, [sx, sy]);
    if (distance(got, want) > 90) fail(`the video at (${sx},${sy}) is ${got}, not the screen's ${want}`);

    // The tinted and the plain point, as the video shows them now. The highlight is a faint dark
    // red over the red screen: about 20 apart in the sum of the channels, coding noise a few.
    let seen = [];
    const highlight = async () => (seen = [await pixel(page, probe.tinted), await pixel(page, probe.plain)]);
    step('the highlight is on');
    await eventually('the highlight around the pointer', 60 * second, async () =>
      distance(...(await highlight())) > 12,
    ).catch((e) => fail(`${e.message}: ${seen[0]} against ${seen[1]}`));
    step(`tinted ${seen[0]} against ${seen[1]}`);

    step('switching the highlight off');
    await page.click('#highlight');
    await eventually('the share to show the highlight off', 10 * second, () =>
      page.$eval('#share-state', (e) => e.textContent.includes('highlight off')),
    );
    await eventually('the highlight to leave the video', 120 * second, async () =>
      distance(...(await highlight())) <= 6,
    ).catch((e) => fail(`${e.message}: ${seen[0]} against ${seen[1]}`));
    step(`untinted ${seen[0]} against ${seen[1]}`);
    if (agentLog().includes('Source or settings changed')) fail('the switch restarted the stream');

    step('stopping the share');
    await page.click('#stop');
    await eventually('the share to show as stopped', 10 * second, () =>
      page.$eval('#share-state', (e) => e.dataset.state === 'stopped'),
    );
    await eventually('"Stop streaming" in the agent\'s log', 30 * second, () => agentLog().includes('Stop streaming\n'));

    step('ending the agent');
    await page.click('#end-agent');
    await eventually('the page to see the agent exit', 30 * second, async () =>
      (await messages(page)).includes('The agent has exited.'),
    );
    await eventually('the agent to show as gone', 30 * second, () =>
      page.$eval('.agent', (e) => e.dataset.state === 'gone'),
    );
    await refused(page, 'The agent is gone');

    if (pageErrors.length) fail(`errors in the page: ${pageErrors.join('; ')}`);
    step('ok');
  } catch (e) {
    await page.screenshot({ path: shot }).catch(() => {});
    throw e;
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stderr.write(`console_driver: ${e.message}\n`);
  process.exit(1);
});
