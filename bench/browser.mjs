// The module in headless Chromium: encryptRgba on a WIDTH x HEIGHT canvas
// frame in a worker, with the one-thread build and with the threaded build on
// THREADS threads (the page isolated by its two headers); then the gzip -9
// size of every script and .wasm the page loads without isolation.
//   node bench/browser.mjs BUILD_WASM_DIR WIDTH HEIGHT THREADS REPEATS [plan]
// Prints one line a build: "name median_ms fastest_ms", then the sizes. With
// `plan`, each run is plan.encrypt on one frame, from createPlan made before
// the runs and warmed up on a few frames, in the threaded build on 1 and on
// THREADS threads; no sizes are printed.
import {readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {extname, join, normalize} from 'node:path';
import {gzipSync} from 'node:zlib';

const [build, width, height, threads, repeats, route = 'rgba'] = process.argv.slice(2);
const site = join(build, 'web');
const puppeteer = createRequire(join(build, 'package.json'))('puppeteer-core');

const types = {'.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
               '.mjs': 'text/javascript', '.wasm': 'application/wasm'};
const server = createServer((request, response) => {
  let path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
  const headers = {};
  if (path.startsWith('/isolated/')) {
    path = path.slice('/isolated'.length);
    headers['Cross-Origin-Opener-Policy'] = 'same-origin';
    headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
  }
  try {
    const body = readFileSync(join(site, normalize(path.endsWith('/') ? `${path}index.html` : path)));
    headers['Content-Type'] = types[extname(path)] ?? 'text/html';
    response.writeHead(200, headers).end(body);
  } catch {
    response.writeHead(404).end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await puppeteer.launch({
  executablePath: process.env.VANTORELL_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless=new', '--no-sandbox'],
});

// Times the module in a worker of a page under `prefix`.
async function time(prefix, wanted, planned) {
  const page = await browser.newPage();
  await page.goto(`${origin}${prefix}`);
  const result = await page.evaluate(async (base, w, h, t, n, p) => {
    const code = `import {load} from '${base}vantorell.mjs';
      onmessage = async ({data: [w, h, t, n, planned]}) => {
        const v = await load({threads: t});
        const data = new Uint8ClampedArray(w * h * 4);
        let x = 1;
        for (let i = 0; i < data.length; ++i) {
          x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
          data[i] = x;
        }
        const key = '0123abcd:a1b2c3';
        const plan = planned ? v.createPlan(w, h, key) : null;
        const run = planned ? () => plan.encrypt(data) : () => v.encryptRgba(data, w, h, key);
        const times = [];
        for (let r = planned ? -Math.min(n, 5) : 0; r < n; ++r) {
          const start = performance.now();
          run();
          if (r >= 0) {
            times.push(performance.now() - start);
          }
        }
        plan?.free();
        // What the glue's two copies of a frame (into the module's shared
        // memory and back) cost on their own.
        // (SharedArrayBuffer exists only on the isolated page.)
        const shared = planned ? new Uint8Array(new SharedArrayBuffer(data.length)) : null;
        const copies = [];
        for (let r = 0; planned && r < n; ++r) {
          const start = performance.now();
          shared.set(data);
          data.set(shared);
          copies.push(performance.now() - start);
        }
        postMessage({threads: v.threads, times, copies});
      };`;
    const worker = new Worker(URL.createObjectURL(new Blob([code], {type: 'text/javascript'})),
                              {type: 'module'});
    return new Promise((resolve, reject) => {
      worker.onmessage = ({data}) => resolve(data);
      worker.onerror = (event) => reject(new Error(event.message));
      worker.postMessage([w, h, t, n, p]);
    });
  }, new URL(prefix, origin).href, Number(width), Number(height), wanted, Number(repeats), planned);
  await page.close();
  const middle = (times) => times.sort((a, b) => a - b)[times.length >> 1];
  const sorted = result.times.sort((a, b) => a - b);
  return {threads: result.threads, median: sorted[sorted.length >> 1], fastest: sorted[0],
          copies: result.copies.length > 0 ? middle(result.copies) : 0};
}

if (route === 'plan') {
  for (const wanted of [1, Number(threads)]) {
    const planned = await time('/isolated/', wanted, true);
    console.log(`wasm-plan-${planned.threads}-threads ${planned.median.toFixed(2)} ` +
                `${planned.fastest.toFixed(2)}`);
    console.log(`copies-${planned.threads}-threads ${planned.copies.toFixed(2)}`);
  }
  await browser.close();
  server.close();
  process.exit(0);
}

const single = await time('/', false, false);
console.log(`wasm-1-thread ${single.median.toFixed(1)} ${single.fastest.toFixed(1)}`);
const many = await time('/isolated/', Number(threads), false);
console.log(`wasm-${many.threads}-threads ${many.median.toFixed(1)} ${many.fastest.toFixed(1)}`);

// What the page loads without isolation, as the browser requested it.
const page = await browser.newPage();
const loaded = new Set();
page.on('request', (request) => loaded.add(new URL(request.url()).pathname));
await page.goto(`${origin}/`);
await page.waitForFunction(() => document.body.dataset.state === 'ready');
await page.close();
let total = 0;
for (const path of [...loaded].filter((p) => /\.(m?js|wasm)$/.test(p)).sort()) {
  const size = gzipSync(readFileSync(join(site, path)), {level: 9}).length;
  total += size;
  console.log(`gzip ${path.slice(1)} ${size}`);
}
console.log(`gzip-total ${total}`);
await browser.close();
server.close();
