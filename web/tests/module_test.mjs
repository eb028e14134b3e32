// The JS module in node against the native CLI and pixel API: the BMP route
// gives the CLI's bytes and warnings, the RGBA route the pixel API's frame
// and the CLI's pixels with alpha untouched, analyze the CLI's figures, and
// refusals the CLI's reasons.
import {spawnSync} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {basename, join} from 'node:path';
import {pathToFileURL} from 'node:url';

import {cliOk, cliTransform, equalBytes, fixtures, key, makeBmp, rgbOf, runCli, scratch, site,
        sourceDir, tally, writeScratch} from './support.mjs';

const {load, generateKey} = await import(pathToFileURL(join(site, 'vantorell.mjs')));
const t = tally('module');

// The native pixel API's result for a canvas frame (vantorell_pixels).
const nativePixels = (op, data, width, height) => {
  const run = spawnSync(process.env.VANTORELL_PIXELS, [op, String(width), String(height), key],
                        {input: data, maxBuffer: 1 << 30});
  if (run.status !== 0) {
    throw new Error(`vantorell_pixels: ${run.stderr}`);
  }
  return new Uint8Array(run.stdout);
};
const v = await load();
t.check(v.threads === 1, 'load() without options runs on one thread');

const images = [
  join(sourceDir, 'examples/sample.bmp'),
  ...fixtures('tests/fixtures/valid'),
  writeScratch('odd-321x239.bmp', makeBmp(321, 239, 7)),
  writeScratch('picture-64x48.bmp', makeBmp(64, 48, 0, true)),
];

for (const path of images) {
  const name = basename(path);
  const bytes = new Uint8Array(readFileSync(path));
  const encrypted = v.encryptBmp(bytes, key);
  const cliEncrypted = cliTransform('encrypt', path).bytes;
  t.check(equalBytes(encrypted, cliEncrypted), `${name}: encryptBmp equals the CLI`);
  const encryptedPath = writeScratch(`enc-${name}`, encrypted);
  const decrypted = v.decryptBmp(encrypted, key);
  t.check(equalBytes(decrypted, cliTransform('decrypt', encryptedPath).bytes),
          `${name}: decryptBmp equals the CLI`);
  const rightWarns =
    cliTransform('decrypt', encryptedPath, {check: true}).stderr.includes('looks like noise');
  t.check((decrypted.warning !== undefined) === rightWarns,
          `${name}: the right key warns only where the CLI does (an image of noise)`);
  // Decrypting the plain file gives noise: the CLI warns, and so must we.
  const wrong = v.decryptBmp(bytes, key);
  const cliWarns = cliTransform('decrypt', path, {check: true}).stderr.includes('looks like noise');
  t.check((wrong.warning !== undefined) === cliWarns,
          `${name}: warns as the CLI does (${cliWarns ? 'warns' : 'silent'})`);
  if (wrong.warning !== undefined) {
    t.check(cliTransform('decrypt', path, {check: true}).stderr.includes(wrong.warning),
            `${name}: the warning's words are the CLI's`);
  }

  // The same frame as canvas pixels, with an alpha that must stay as it is.
  const frame = v.decodeBmp(bytes);
  const alpha = (i) => (i * 37) & 0xff;
  for (let i = 3; i < frame.data.length; i += 4) {
    frame.data[i] = alpha(i);
  }
  const plain = frame.data.slice();
  v.encryptRgba(frame.data, frame.width, frame.height, key);
  t.check(equalBytes(frame.data, nativePixels('encrypt', plain, frame.width, frame.height)),
          `${name}: encryptRgba equals the native pixel API on the same frame`);
  const cliFrame = v.decodeBmp(cliEncrypted);
  t.check(equalBytes(rgbOf(frame.data), rgbOf(cliFrame.data)),
          `${name}: encryptRgba gives the CLI's pixels`);
  let alphaKept = true;
  for (let i = 3; i < frame.data.length; i += 4) {
    alphaKept &&= frame.data[i] === alpha(i);
  }
  t.check(alphaKept, `${name}: encryptRgba leaves alpha untouched`);
  v.decryptRgba(frame.data, frame.width, frame.height, key);
  t.check(equalBytes(frame.data, plain), `${name}: decryptRgba restores the frame`);
  // A plan for the frame's size gives the same bytes, frame after frame.
  const plan = v.createPlan(frame.width, frame.height, key);
  const byPlan = plain.slice();
  plan.encrypt(byPlan);
  t.check(equalBytes(byPlan, nativePixels('encrypt', plain, frame.width, frame.height)),
          `${name}: createPlan's encrypt equals the native pixel API`);
  plan.decrypt(byPlan);
  t.check(equalBytes(byPlan, plain), `${name}: createPlan's decrypt restores the frame`);
  plan.free();

  // analyze: the CLI's dict, but for the image's name, to the last digits
  // (the wasm libm may round log2 differently from glibc's).
  const ours = v.analyze(plain, frame.width, frame.height, key, path);
  const theirs = JSON.parse(cliOk('analyze', '--json', path).toString());
  const close = (a, b) => typeof a === 'number' && typeof b === 'number'
    ? Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(b))
    : a === b;
  const compare = (a, b, at) => {
    if (a !== null && typeof a === 'object') {
      const keys = Object.keys(b ?? {});
      return JSON.stringify(Object.keys(a)) === JSON.stringify(keys) &&
        keys.every((k) => compare(a[k], b[k], `${at}.${k}`));
    }
    if (!close(a, b)) {
      console.error(`  ${at}: ${a} against ${b}`);
      return false;
    }
    return true;
  };
  t.check(compare(ours, theirs, 'analyze'), `${name}: analyze gives the CLI's dict`);
}

// Refusals: the CLI's reason, word for word (it prints it after the name).
// A PNG or JPEG inside is one format this module does not read: it names the
// fixture's format, as the fixtures' manifest gives it.
const manifest = new Map(readFileSync(join(sourceDir, 'tests/fixtures/malformed/MANIFEST'), 'utf8')
  .split('\n').filter((line) => line && !line.startsWith('#'))
  .map((line) => line.split(' ')).map(([file, , , ...reason]) => [file, reason.join(' ')]));
for (const path of fixtures('tests/fixtures/malformed')) {
  const name = basename(path);
  let message = null;
  try {
    v.encryptBmp(new Uint8Array(readFileSync(path)), key);
  } catch (error) {
    message = error instanceof Error ? error.message : null;
  }
  const run = runCli('encrypt', path, join(scratch, 'refused.bmp'));
  if (name.startsWith('png-') || name.startsWith('jpeg-')) {
    const expected = `${manifest.get(name)}, and this build reads BMP only`;
    t.check(message === expected, `${name}: refused with "${expected}" (${message})`);
  } else {
    t.check(message !== null && run.status === 1, `${name}: both refuse (${message})`);
    t.check(run.stderr.trim() === `vantorell: ${path}: ${message}`,
            `${name}: the CLI gives the same reason (${run.stderr.trim()})`);
  }
}
// Bad keys: the library's specific reason, in the CLI's words.
for (const [text, reason] of [
  ['0123abcd:a1b2c', "the key text has too few hex digits: a key is 8 hex digits, ':', 6 hex digits"],
  ['00000000:a1b2c3', "the key text has a zero seed; run 'vantorell keygen --force' for a new key"],
  ['0123abcg:a1b2c3', "the key text is not a key (expected 8 hex digits, ':', 6 hex digits)"],
  ['0123abcd-a1b2c3', "the key text is not a key (expected 8 hex digits, ':', 6 hex digits)"],
  ['0x0123abcd:a1b2c3', "the key text begins with '0x': write the key's hex digits without it"],
  ['0123abcd:a1b2c3\nmore', 'the key text has more than one line: a key file holds one line only']]) {
  let message = '';
  try {
    v.encryptBmp(new Uint8Array(readFileSync(images[0])), text);
  } catch (error) {
    message = error.message;
  }
  t.check(message === reason, `key ${JSON.stringify(text)}: refused with "${reason}" (${message})`);
}
t.check(equalBytes(v.encryptBmp(new Uint8Array(readFileSync(images[0])), `${key}\r\n`),
                   cliTransform('encrypt', images[0]).bytes), 'a key line may end in CRLF');

// Input types: what is not bytes is refused, never cut to bytes; an
// ArrayBuffer is taken where a whole file is.
const thrown = (call) => {
  try {
    call();
    return null;
  } catch (error) {
    return error;
  }
};
const sampleBytes = new Uint8Array(readFileSync(images[0]));
for (const [what, data] of [['Float64Array', new Float64Array(60).fill(300.7)],
                            ['Uint16Array', new Uint16Array(60).fill(1000)],
                            ['Int8Array', new Int8Array(60)], ['Array', new Array(60).fill(7)],
                            ['DataView', new DataView(new ArrayBuffer(60))],
                            ['ArrayBuffer', new ArrayBuffer(60)], ['string', 'x'.repeat(60)],
                            ['null', null]]) {
  for (const [name, call] of [['encryptRgba', () => v.encryptRgba(data, 5, 3, key)],
                              ['decryptRgba', () => v.decryptRgba(data, 5, 3, key)],
                              ['analyze', () => v.analyze(data, 5, 3, key)],
                              ['encodeBmp', () => v.encodeBmp(data, 5, 3)],
                              ['compare', () => v.compare(data, data, 5, 3)]]) {
    t.check(thrown(call) instanceof TypeError, `${name}(${what}): a TypeError`);
  }
  if (what !== 'ArrayBuffer') {
    for (const [name, call] of [['encryptBmp', () => v.encryptBmp(data, key)],
                                ['decodeBmp', () => v.decodeBmp(data)]]) {
      t.check(thrown(call) instanceof TypeError, `${name}(${what}): a TypeError`);
    }
  }
}
t.check(equalBytes(v.encryptBmp(sampleBytes.buffer.slice(sampleBytes.byteOffset,
                                                         sampleBytes.byteOffset +
                                                         sampleBytes.length), key),
                   v.encryptBmp(sampleBytes, key)), 'encryptBmp takes an ArrayBuffer');
t.check(v.decodeBmp(sampleBytes.slice().buffer).width === v.decodeBmp(sampleBytes).width,
        'decodeBmp takes an ArrayBuffer');
const clamped = new Uint8ClampedArray(60).fill(9);
v.encryptRgba(clamped, 5, 3, key);
v.decryptRgba(clamped, 5, 3, key);
t.check(clamped.every((value) => value === 9), 'a Uint8ClampedArray round-trips');

// What onProgress throws stops the call and is thrown, nothing is written
// back, the callback is not called again, and nothing the call held is kept:
// the module's memory stays as it was over many such calls.
{
  const big = makeBmp(1500, 1000, 3);
  const frame = v.decodeBmp(big);
  const plainFrame = frame.data.slice();
  let reports = 0;
  let calls = 0;
  v.onProgress = () => {
    reports += 1;
  };
  v.encryptRgba(frame.data, frame.width, frame.height, key);
  const total = reports;
  v.onProgress = null;
  v.decryptRgba(frame.data, frame.width, frame.height, key);
  t.check(total >= 3, `a 1500 x 1000 frame reports several times (${total})`);
  for (const at of [0, 1, total - 1]) {
    const marker = new Error(`stop at ${at}`);
    calls = 0;
    v.onProgress = () => {
      calls += 1;
      if (calls - 1 === at) {
        throw marker;
      }
    };
    t.check(thrown(() => v.encryptRgba(frame.data, frame.width, frame.height, key)) === marker &&
            equalBytes(frame.data, plainFrame) && calls === at + 1,
            `encryptRgba: a throw at report ${at} is thrown, the frame untouched`);
    calls = 0;
    t.check(thrown(() => v.encryptBmp(big, key)) === marker && calls === at + 1,
            `encryptBmp: a throw at report ${at} is thrown`);
  }
  v.onProgress = () => {
    throw new Error('stop');
  };
  t.check(thrown(() => v.encryptBmp(big, key)) !== null, 'a throwing onProgress stops the call');
  const settled = v.memoryBytes;
  for (let i = 0; i < 40; ++i) {
    thrown(() => v.encryptBmp(big, key));
    thrown(() => v.encryptRgba(frame.data, frame.width, frame.height, key));
  }
  t.check(typeof settled === 'number' && v.memoryBytes === settled,
          `40 calls stopped by onProgress keep no memory (${settled} bytes, then ` +
          `${v.memoryBytes})`);
  v.onProgress = null;
  t.check(equalBytes(v.encryptBmp(big, key),
                     cliTransform('encrypt', writeScratch('big.bmp', big)).bytes),
          'after them, a call runs as before');
}

// generateKey: the key file's line, which the CLI takes.
const keys = [];
for (let i = 0; i < 64; ++i) {
  keys.push(await generateKey());
}
t.check(keys.every((k) => v.checkKey(k) === undefined), 'every generated key is a key the library takes');
t.check(keys.every((k) => /^[0-9a-f]{8}:[0-9a-f]{6}$/.test(k) && !k.startsWith('00000000')),
        'generateKey gives "SSSSSSSS:RRGGBB" in lowercase hex with a nonzero seed');
t.check(new Set(keys).size === keys.length, 'generateKey gives a new key each time');

t.done();
