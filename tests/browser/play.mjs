// Plays an HLS playlist through hls.js in Debian's headless Chromium and
// prints one JSON object: whether playback advanced, the player's errors,
// which codecs this Chromium can decode, and every request with its status.
//
//   node play.mjs PLAYLIST_URL [SECONDS [TIMEOUT_SECONDS [START_SECONDS]]]
//
// The player page is answered by the browser itself on the playlist's own
// origin (under /__player/), so the page and the media share one origin and
// the edge needs no CORS headers; every media request goes to the real server.
// Playback starts at START_SECONDS (default 0).
// Exit status: 0 played SECONDS without a fatal error; 1 did not; 2 usage or
// the browser could not be started.
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

const [playlist, secondsArg, timeoutArg, startArg] = process.argv.slice(2);
if (!playlist || !/^http:\/\/127\.0\.0\.1:\d+\//.test(playlist)) {
  console.error('usage: node play.mjs http://127.0.0.1:PORT/PATH.m3u8 [SECONDS [TIMEOUT_SECONDS [START_SECONDS]]]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? 6);
const timeoutMs = Number(timeoutArg ?? 90) * 1000;
const start = Number(startArg ?? 0);
const origin = new URL(playlist).origin;
const executablePath = process.env.CHROMIUM ?? '/usr/bin/chromium';

const files = {
  'player.html': { body: readFileSync(join(here, 'player.html')), type: 'text/html' },
  'hls.js': { body: readFileSync(require.resolve('hls.js/dist/hls.min.js')), type: 'text/javascript' },
};

const userDataDir = mkdtempSync(join(tmpdir(), 'markwel-chromium-'));
let context;
let status = 1;
const result = { played: false, currentTime: 0, errors: [], codecs: {}, requests: [] };
try {
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath,
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  } catch (e) {
    console.error(`cannot start ${executablePath}: ${String(e.message).split('\n')[0]}`);
    process.exit(2);
  }
  await context.route(`${origin}/__player/*`, (route) => {
    const file = files[new URL(route.request().url()).pathname.slice('/__player/'.length)];
    if (!file) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: file.type, body: file.body });
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.on('response', (response) => {
    const url = response.url();
    if (!url.includes('/__player/')) result.requests.push({ url, status: response.status() });
  });
  page.on('requestfailed', (request) => {
    result.errors.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
  });
  page.on('pageerror', (e) => result.errors.push(`page error: ${e.message}`));

  await page.goto(`${origin}/__player/player.html?src=${encodeURIComponent(playlist)}&start=${start}`);
  result.codecs = await page.evaluate(() => ({
    h264: MediaSource.isTypeSupported('video/mp4; codecs="avc1.64001e"'),
    hevc: MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"'),
  }));
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const state = await page.evaluate(() => window.playerState);
    result.currentTime = state.currentTime;
    result.fragments = state.fragments;
    const fatal = state.errors.filter((e) => e.startsWith('fatal') || e.startsWith('video element'));
    if (fatal.length || state.currentTime >= start + seconds || state.ended || Date.now() > deadline) {
      result.errors.push(...state.errors);
      result.played = fatal.length === 0 && state.currentTime >= start + seconds;
      break;
    }
    await page.waitForTimeout(250);
  }
  status = result.played ? 0 : 1;
} finally {
  if (context) await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
process.exit(status);
