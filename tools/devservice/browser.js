'use strict';
// Headless Chromium for the console's test and the demo: Debian's /usr/bin/chromium (or
// $CHROMIUM) driven by puppeteer-core, with a fresh profile removed on close. Chromium reaches
// out for updates, sync and field trials unless told not to; this machine's network refuses that.

const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'console-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      '--window-size=1400,1000',
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try {
      await close();
    } finally {
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  return { browser, page };
}

// Polls `fn` until it returns a true value, which it returns; throws after `ms` naming `what`.
async function eventually(what, ms, fn) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

module.exports = { launch, eventually };
