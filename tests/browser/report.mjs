// Opens markdetect's report page from a local file in Debian's headless
// Chromium and prints one JSON object: what the page shows (file name,
// SHA-256, key fingerprints, the number of segment marks in the plot and
// whether the plot was laid out), every console message of level error or
// warning, page errors, and every request the page made besides its own file.
//
//   node report.mjs /ABSOLUTE/PATH/report.html
//
// Exit status: 0 the page loaded (the caller judges the result); 2 usage or
// the browser could not be started.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [file] = process.argv.slice(2);
if (!file || !file.startsWith('/')) {
  console.error('usage: node report.mjs /ABSOLUTE/PATH/report.html');
  process.exit(2);
}
const url = pathToFileURL(file).href;
const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';

const userDataDir = mkdtempSync(join(tmpdir(), 'markwel-chromium-'));
let context;
const result = { console: [], errors: [], requests: [] };
try {
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless: true,
      // No network at all: a page that tried to fetch anything shows it as a
      // failed request.
      offline: true,
      args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    console.error(`cannot start ${executablePath}: ${String(e.message).split('\n')[0]}`);
    process.exit(2);
  }
  const page = context.pages()[0] ?? await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      result.console.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (e) => result.errors.push(`page error: ${e.message}`));
  page.on('request', (request) => {
    if (request.url() !== url) result.requests.push(request.url());
  });
  await page.goto(url, { waitUntil: 'load' });
  Object.assign(result, await page.evaluate(() => {
    const text = (id) => document.getElementById(id)?.textContent ?? null;
    const plot = document.getElementById('z-plot');
    const box = plot?.getBoundingClientRect();
    return {
      title: document.title,
      name: text('suspect-name'),
      sha256: text('suspect-sha256'),
      sessionKey: text('session-key'),
      embeddingKey: text('embedding-key'),
      accused: [...document.querySelectorAll('#accused td.session')].map((e) => e.textContent),
      others: [...document.querySelectorAll('#others td.session')].map((e) => e.textContent),
      marks: plot ? plot.querySelectorAll('circle.segment').length : -1,
      plotWidth: box ? box.width : 0,
      plotHeight: box ? box.height : 0,
      scripts: document.scripts.length,
      injected: document.querySelectorAll('#suspect-name *').length,
    };
  }));
} finally {
  if (context) await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(0);
