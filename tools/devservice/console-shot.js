'use strict';
// For the demo: opens the console in headless Chromium, starts a share of the first screen of
// the first agent from the page, waits until the page plays it and saves a screenshot. The share
// keeps running after this program ends.
//   node console-shot.js --url http://127.0.0.1:PORT/ --out console.png [--stream NAME] [--quality 720]

const { launch, eventually } = require('./browser');

const args = process.argv.slice(2);
function arg(name, def) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
}

async function main() {
  const { browser, page } = await launch();
  try {
    await page.goto(arg('--url'), { waitUntil: 'load' });
    await page.waitForSelector('.thumb[data-type="screen"] canvas[data-drawn]', { timeout: 60000 });
    await page.click('.thumb[data-type="screen"]');
    await page.select('#quality', arg('--quality', '720'));
    await page.$eval('#stream-name', (e, v) => (e.value = v), arg('--stream', 'demo'));
    await page.click('#start');
    await eventually('the video to play', 120000, () => page.$eval('#video', (v) => v.currentTime > 1));
    const err = await page.$$eval('#messages .message:not(.info)', (m) => m.map((e) => e.textContent).join('; '));
    if (err) throw new Error(err);
    await page.screenshot({ path: arg('--out') });
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  process.stderr.write(`console-shot: ${e.message}\n`);
  process.exit(1);
});
