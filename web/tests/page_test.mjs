// The page in headless Chromium, driven as a user would: upload, key, click,
// then the downloads' bytes against the native CLI. The browser's only way
// out is a proxy that is also the page's server, so every request it makes,
// the workers' too, is seen: any that is not for the page's origin fails the
// test.
import {createRequire} from 'node:module';
import {chmodSync, readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {extname, join, normalize} from 'node:path';
import {pathToFileURL} from 'node:url';

import {cliOk, cliTransform, equalBytes, key, makeBmp, readRgbPng, rgbOf, scratch, site, sourceDir,
        tally, writeScratch} from './support.mjs';

const require = createRequire(join(process.env.VANTORELL_BUILD, 'package.json'));
const puppeteer = require('puppeteer-core');
const {load} = await import(pathToFileURL(join(site, 'vantorell.mjs')));
const v = await load();
const t = tally('page');

// The site, and under /isolated/ the same site with the two headers that
// give cross-origin isolation.
const types = {'.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
               '.mjs': 'text/javascript', '.wasm': 'application/wasm'};
const csp = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; img-src 'self' blob: data:";
const foreign = [];
const missing = []; // paths answered with 404
const served = new Set();
let origin = '';
const server = createServer((request, response) => {
  const url = new URL(request.url, origin);
  if (request.method === 'CONNECT' || url.origin !== origin) {
    foreign.push(`${request.method} ${request.url}`);
    response.writeHead(403).end();
    return;
  }
  let path = decodeURIComponent(url.pathname);
  served.add(path);
  // The README's policy: the page must work under it.
  const headers = {'Content-Security-Policy': csp};
  if (path.startsWith('/isolated/')) {
    path = path.slice('/isolated'.length);
    headers['Cross-Origin-Opener-Policy'] = 'same-origin';
    headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
  }
  if (path.endsWith('/')) {
    path += 'index.html';
  }
  try {
    const body = readFileSync(join(site, normalize(path)));
    headers['Content-Type'] = types[extname(path)] ?? 'application/octet-stream';
    response.writeHead(200, headers).end(body);
  } catch {
    missing.push(path);
    response.writeHead(404).end();
  }
});
server.on('connect', (request, socket) => {
  foreign.push(`CONNECT ${request.url}`);
  // The browser may reset a refused tunnel: that is no failure of the page.
  socket.on('error', () => {});
  socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
});
server.on('clientError', (error, socket) => socket.destroy());
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
origin = `http://127.0.0.1:${server.address().port}`;

const browser = await puppeteer.launch({
  executablePath: process.env.VANTORELL_CHROMIUM,
  headless: true,
  // The browser's own services (updates, time, autofill, accounts) are off:
  // they too would go through the proxy, which would count them against the page.
  args: ['--headless=new', '--no-sandbox', `--proxy-server=${origin}`,
         '--proxy-bypass-list=<-loopback>', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-domain-reliability',
         '--disable-client-side-phishing-detection', '--no-pings', '--no-first-run',
         '--disable-extensions', '--disable-default-apps', '--component-updater=disable',
         '--disable-features=AutofillServerCommunication,NetworkTimeServiceQuerying,' +
           'OptimizationHints,MediaRouter,SignInProfileCreation,AccountConsistency'],
});
const requested = [];

async function open(url) {
  // Each page starts with an empty key field.
  const page = await browser.newPage();
  page.on('request', (request) => requested.push(request.url()));
  page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
  await page.goto(url);
  await waitState(page, ['ready', 'error']);
  t.check(await page.$eval('#key', (e) => e.value) === '', `${url}: the key field starts empty`);
  return page;
}
const state = (page) => page.evaluate(() => document.body.dataset.state);
const statusText = (page) => page.$eval('#status', (e) => e.textContent);
async function waitState(page, states) {
  await page.waitForFunction((s) => s.includes(document.body.dataset.state), {timeout: 60000},
                             states);
  return state(page);
}
async function upload(page, path) {
  await (await page.$('#file')).uploadFile(path);
  return waitState(page, ['loaded', 'error']);
}
async function setKey(page, text) {
  await page.$eval('#key', (e) => { e.value = ''; });
  await page.type('#key', text);
}
async function press(page, button) {
  await page.click(button);
  return waitState(page, ['done', 'error']);
}
// Downloads go to the scratch folder, each under its id.
const downloads = join(scratch, 'downloads');
const session = await browser.target().createCDPSession();
await session.send('Browser.setDownloadBehavior',
                   {behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true});
const ended = new Map(); // guid: 'completed' or 'canceled', or the resolver of a wait
session.on('Browser.downloadProgress', ({guid, state}) => {
  if (state === 'completed' || state === 'canceled') {
    const waiting = ended.get(guid);
    ended.set(guid, state);
    if (typeof waiting === 'function') {
      waiting(state);
    }
  }
});
// Clicks what saves a file, as a user does, and returns the file's bytes with
// the name it is saved under (bytes.filename).
async function save(page, selector) {
  const begun = new Promise((resolve) => session.once('Browser.downloadWillBegin', resolve));
  await page.click(selector);
  const {guid, suggestedFilename} = await begun;
  const state = typeof ended.get(guid) === 'string'
    ? ended.get(guid)
    : await new Promise((resolve) => ended.set(guid, resolve));
  if (state !== 'completed') {
    return null;
  }
  const bytes = new Uint8Array(readFileSync(join(downloads, guid)));
  bytes.filename = suggestedFilename;
  return bytes;
}
// A download link's file; null when the link is hidden or not a blob: URL.
async function download(page, selector) {
  const usable = await page.$eval(selector,
                                  (link) => !link.hidden && link.href.startsWith('blob:'));
  return usable ? save(page, selector) : null;
}

const sample = join(sourceDir, 'examples/sample.bmp');
const sampleBytes = new Uint8Array(readFileSync(sample));
const cliEncrypted = cliTransform('encrypt', sample).bytes;

// Encrypt a BMP: the #bmp download is the CLI's file, byte for byte.
async function encryptSample(page, what) {
  t.check(await upload(page, sample) === 'loaded', `${what}: sample.bmp loads`);
  await setKey(page, key);
  t.check(await press(page, '#encrypt') === 'done', `${what}: encrypting ends in done`);
  const bmp = await download(page, '#bmp');
  t.check(bmp !== null && equalBytes(bmp, cliEncrypted), `${what}: #bmp equals the CLI's bytes`);
  return bmp;
}

{
  const page = await open(`${origin}/`);
  t.check(await state(page) === 'ready', 'the page reaches ready');
  t.check(await page.evaluate(() => document.body.dataset.threads) === '1',
          'without isolation the page runs the one-thread build');
  await page.click('#generate');
  const generated = await page.$eval('#key', (e) => e.value);
  t.check(/^[0-9a-f]{8}:[0-9a-f]{6}$/.test(generated), `"generate" fills in a key (${generated})`);
  const savedKey = await save(page, '#save-key');
  t.check(savedKey?.filename === 'key' && Buffer.from(savedKey).toString() === `${generated}\n`,
          `"save key" saves the key file "key" in the CLI's format (${savedKey?.filename})`);
  const keyPath = writeScratch('saved-key', savedKey);
  chmodSync(keyPath, 0o600);
  t.check(equalBytes(cliOk('--key', keyPath, 'encrypt', '-', '-', {input: sampleBytes}),
                     v.encryptBmp(sampleBytes, generated)),
          'the CLI encrypts with the saved key file');
  // The empty state: words on what to do in each frame, no canvas yet, and
  // the histograms' axes.
  const looks = () => page.evaluate(() => {
    const frame = (id) => {
      const canvas = document.getElementById(id);
      const words = canvas.nextElementSibling;
      return {canvas: !canvas.hidden && canvas.width > 0,
              words: words.hidden ? '' : words.textContent,
              height: Math.round(canvas.parentElement.getBoundingClientRect().height)};
    };
    const histogram = document.getElementById('histogram');
    const ink = histogram.getContext('2d').getImageData(0, 0, histogram.width, histogram.height)
      .data.filter((value, i) => i % 4 === 3 && value > 0).length;
    return {source: frame('source'), result: frame('result'), ink,
            figures: document.getElementById('figures').textContent,
            links: ['bmp', 'png'].filter((id) => !document.getElementById(id).hidden).length,
            text: document.body.innerText};
  });
  const empty = await looks();
  t.check(!empty.source.canvas && /Open an image/.test(empty.source.words) &&
          !empty.result.canvas && /encrypt or decrypt/.test(empty.result.words) &&
          empty.source.height >= 100 && empty.result.height >= 100,
          `the empty state says what to do in frames of their own size (${empty.source.height}px)`);
  t.check(empty.ink > 500, `the empty histograms show their axes (${empty.ink} pixels of ink)`);
  // The key field hides what is typed, and the show button shows it.
  t.check(await page.$eval('#key', (e) => e.type) === 'password', '#key is a password field');
  await page.click('#show-key');
  t.check(await page.$eval('#key', (e) => e.type) === 'text', '"show" shows the key');
  await page.click('#show-key');
  t.check(await page.$eval('#key', (e) => e.type) === 'password', '"hide" hides it again');

  const encrypted = await encryptSample(page, 'BMP');
  const done = await looks();
  t.check(done.source.canvas && done.result.canvas && done.links === 2 && done.ink > empty.ink &&
          !done.text.includes(key), 'a run fills both frames, the histograms and the links');

  t.check(encrypted?.filename === 'sample-encrypted.bmp', 'the BMP is saved as sample-encrypted.bmp');
  t.check(await page.$eval('#result', (c) => c.width === 320 && c.height === 240),
          'the result is drawn on #result');

  // The PNG download: RGB, 8 bits, which the CLI decrypts to the source.
  const png = await download(page, '#png');
  const pngPath = writeScratch('page.png', png);
  const decryptedPng = readRgbPng(cliTransform('decrypt', pngPath, {check: true}).bytes);
  t.check(equalBytes(decryptedPng.rgb, rgbOf(v.decodeBmp(sampleBytes).data)),
          "#png is an RGB PNG that the CLI decrypts to the source's pixels");

  // Decrypt the download again, in the page.
  const encryptedPath = writeScratch('page-encrypted.bmp', encrypted);
  t.check(await upload(page, encryptedPath) === 'loaded', 'the encrypted file loads');
  t.check(await press(page, '#decrypt') === 'done', 'decrypting ends in done');
  t.check(equalBytes(await download(page, '#bmp'), sampleBytes), 'decrypting gives the source back');
  t.check(!(await statusText(page)).includes('noise'), 'the right key does not warn');

  // A wrong key: the CLI's warning, yet done with the downloads.
  await setKey(page, '89abcdef:000000');
  t.check(await press(page, '#decrypt') === 'done', 'a wrong key still ends in done');
  t.check((await statusText(page)).includes(
            'the decrypted image looks like noise: wrong key, or not encrypted with this key?'),
          'a wrong key warns as the CLI does');
  t.check(await download(page, '#bmp') !== null && await download(page, '#png') !== null,
          'a wrong key still offers both downloads');

  // A key that is not one.
  await setKey(page, 'not a key');
  t.check(await press(page, '#encrypt') === 'error', 'a malformed key ends in error');
  t.check((await statusText(page)).includes('not a key'), 'a malformed key is named as such');

  // An error after it clears that run's results and figures; the frames keep their place.
  const failed = await looks();
  t.check(!failed.result.canvas && failed.links === 0 && failed.ink === empty.ink &&
          failed.figures === empty.figures,
          "after the error the earlier run's result, links, histograms and figures are gone");
  t.check(failed.source.canvas && failed.result.height === failed.source.height &&
          failed.result.height >= 100,
          `the frames hold their layout (${failed.source.height}px and ${failed.result.height}px)`);
  await setKey(page, `${key}zz`);
  await press(page, '#encrypt');
  t.check(!(await page.evaluate(() => document.body.innerText)).includes(key),
          "a key quoted by a message is not put in the page's text");

  // A PNG with an alpha channel is refused unless transparency is dropped.
  const rgba = join(sourceDir, 'tests/fixtures/png/rgba-8.png');
  t.check(await upload(page, rgba) === 'error', 'a PNG with alpha ends in error');
  t.check((await statusText(page)).includes('has an alpha channel; only RGB is read'),
          "a PNG with alpha is refused with the CLI's reason");
  await page.click('#drop-alpha');
  t.check(await waitState(page, ['loaded', 'error']) === 'loaded',
          '"drop transparency" takes the PNG with alpha');
  await page.click('#drop-alpha');

  // The PNG fixtures: those the CLI reads must reach the page as their own
  // pixels (the browser decodes them, without colour management); those with
  // alpha or 16 bits are refused for the CLI's reason (the fault; the remedy
  // after it is each host's own).
  const pngs = join(sourceDir, 'tests/fixtures/png');
  const pngCases = readFileSync(join(pngs, 'MANIFEST'), 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#')).map((line) => line.split(' '))
    .filter(([, result, ...reason]) => result === 'ok' || /alpha|16 bits/.test(reason.join(' ')));
  for (const [name, result, ...reason] of pngCases) {
    const got = await upload(page, join(pngs, name));
    if (result === 'ok') {
      const pixels = await page.$eval('#source', (canvas) => Array.from(
        canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data));
      const expected = readFileSync(join(pngs, name.replace(/\.png$/, '.rgb')));
      t.check(got === 'loaded' && equalBytes(rgbOf(pixels), expected),
              `${name}: the page reads the file's own pixels`);
    } else {
      const fault = reason.join(' ').split(';')[0];
      t.check(got === 'error' && (await statusText(page)).includes(fault),
              `${name}: refused for "${fault}"`);
    }
  }

  // A PNG source: the page's PNG and BMP hold the CLI's cipher pixels.
  const rgbPng = join(sourceDir, 'tests/fixtures/png/sample.png');
  t.check(await upload(page, rgbPng) === 'loaded', 'an RGB PNG loads');
  await setKey(page, key);
  t.check(await press(page, '#encrypt') === 'done', 'encrypting a PNG ends in done');
  const cliPng = readRgbPng(cliTransform('encrypt', rgbPng).bytes);
  t.check(equalBytes(readRgbPng(await download(page, '#png')).rgb, cliPng.rgb),
          "a PNG source's #png holds the CLI's cipher pixels");
  t.check(equalBytes(rgbOf(v.decodeBmp(await download(page, '#bmp')).data), cliPng.rgb),
          "a PNG source's #bmp holds the CLI's cipher pixels");

  // A JPEG, decoded by the browser as stored: its EXIF orientation (6, a
  // quarter turn) is not applied. Encrypted to PNG and decrypted from that
  // PNG in the page, it gives back the pixels it was opened with.
  const jpeg = join(sourceDir, 'web/tests/fixtures/oriented-6.jpg');
  t.check(await upload(page, jpeg) === 'loaded', 'a JPEG loads');
  const sourcePixels = () => page.$eval('#source', (canvas) => ({
    width: canvas.width, height: canvas.height,
    rgba: Array.from(canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data),
  }));
  const opened = await sourcePixels();
  t.check(opened.width === 48 && opened.height === 24,
          `the JPEG keeps its stored orientation (${opened.width} x ${opened.height}, ` +
          'not 24 x 48)');
  await setKey(page, key);
  t.check(await press(page, '#encrypt') === 'done', 'encrypting a JPEG ends in done');
  const jpegCipher = await download(page, '#png');
  t.check(jpegCipher?.filename === 'oriented-6-encrypted.png', 'saved as oriented-6-encrypted.png');
  t.check(await upload(page, writeScratch('oriented-6-encrypted.png', jpegCipher)) === 'loaded',
          "the JPEG's encrypted PNG loads");
  t.check(await press(page, '#decrypt') === 'done', 'decrypting it ends in done');
  const jpegBack = readRgbPng(await download(page, '#png'));
  t.check(jpegBack.width === 48 && jpegBack.height === 24 &&
          equalBytes(jpegBack.rgb, rgbOf(opened.rgba)),
          'the JPEG round trip through the page gives back the pixels it opened with');

  // A PNG's eXIf orientation is not applied either: its own pixels, as stored.
  const orientedPng = join(sourceDir, 'web/tests/fixtures/oriented-6.png');
  t.check(await upload(page, orientedPng) === 'loaded', 'a PNG with an eXIf chunk loads');
  const storedPng = readRgbPng(new Uint8Array(readFileSync(orientedPng)));
  const openedPng = await sourcePixels();
  t.check(openedPng.width === 48 && openedPng.height === 24 &&
          equalBytes(rgbOf(openedPng.rgba), storedPng.rgb),
          `the PNG's pixels are read as stored (${openedPng.width} x ${openedPng.height})`);

  // load() on the page's own thread, as a page of one's own would call it.
  const onPage = await page.evaluate(async (bytes, keyLine) => {
    const {load} = await import('./vantorell.mjs');
    const module = await load();
    return Array.from(module.encryptBmp(new Uint8Array(bytes), keyLine));
  }, Array.from(sampleBytes), key);
  t.check(equalBytes(onPage, cliEncrypted), "load() on the page's thread gives the CLI's bytes");

  if (process.env.VANTORELL_SCREENSHOT) {
    await upload(page, sample);
    await setKey(page, key);
    await press(page, '#encrypt');
    await page.setViewport({width: 1100, height: 1200});
    await page.screenshot({path: process.env.VANTORELL_SCREENSHOT, fullPage: true});
    await page.setViewport({width: 380, height: 800});
    await page.screenshot({path: process.env.VANTORELL_SCREENSHOT.replace(/\.png$/, '-narrow.png'),
                           fullPage: true});
  }
  await page.close();
}

{
  // The threaded build, with the two headers: the same bytes on a frame large
  // enough for the parallel cipher.
  const page = await open(`${origin}/isolated/`);
  const isolated = await page.evaluate(() => self.crossOriginIsolated);
  const cores = await page.evaluate(() => navigator.hardwareConcurrency);
  const threads = Number(await page.evaluate(() => document.body.dataset.threads));
  t.check(isolated, 'the two headers isolate the page');
  t.check(threads === Math.min(8, cores), `the isolated page runs ${threads} threads`);
  const large = writeScratch('large-1600x1200.bmp', makeBmp(1600, 1200, 99));
  t.check(await upload(page, large) === 'loaded', 'a 1600 x 1200 BMP loads');
  await setKey(page, key);
  t.check(await press(page, '#encrypt') === 'done', 'the threaded build encrypts');
  t.check(equalBytes(await download(page, '#bmp'), cliTransform('encrypt', large).bytes),
          "the threaded build's #bmp equals the CLI's bytes");
  t.check(requested.some((url) => url.endsWith('/vantorell-threads.wasm')),
          'the isolated page loads the threaded module');
  await page.close();
}

{
  // offline.html from disk: one file, the worker from a blob: URL.
  const page = await open(pathToFileURL(join(site, 'offline.html')).href);
  t.check(await state(page) === 'ready', 'offline.html reaches ready from file://');
  await encryptSample(page, 'offline.html');
  await page.close();
}

await browser.close();
server.close();

// Every request of the pages and their workers, as the browser reports them,
// must be for the page's origin or stay on the machine (blob:, data:, file:).
const local = (url) => url.startsWith(`${origin}/`) || url.startsWith('blob:') ||
  url.startsWith('data:') || url.startsWith(pathToFileURL(site).href);
const strays = requested.filter((url) => !local(url));
// The proxy sees the browser's own traffic as well: Chromium's updater and
// account checks still call Google's hosts whatever the flags. Those are let
// pass when no page asked for them; any other host fails.
const browserOwn = (entry) =>
  /^(CONNECT |[A-Z]+ https?:\/\/)([a-z0-9-]+\.)*(google\.com|googleapis\.com|gvt1\.com)[:/]/
    .test(entry);
for (const entry of foreign.filter(browserOwn)) {
  console.log(`the browser's own request, not the page's: ${entry}`);
}
strays.push(...foreign.filter((entry) => !browserOwn(entry)));
for (const stray of strays) {
  console.error(`request outside the page's origin: ${stray}`);
}
t.check(requested.some((url) => url.endsWith('/vantorell-core.wasm')) &&
          served.has('/worker.mjs') && served.has('/vantorell-core.wasm'),
        "the workers' requests are seen by the browser's log and by the proxy");
t.check(strays.length === 0, `no request leaves the page's origin (${requested.length} seen)`);
t.check(missing.length === 0, `no request gets a 404 (${missing.join(', ')})`);
t.done();
