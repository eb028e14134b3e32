// What the browser tests share: the paths CMake passes, the native CLI, a
// scratch folder, images made on the spot, and a reader for the PNGs we write.
import {execFileSync, spawnSync} from 'node:child_process';
import {chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {inflateSync} from 'node:zlib';

export const site = process.env.VANTORELL_SITE;
export const cli = process.env.VANTORELL_CLI;
export const sourceDir = process.env.VANTORELL_SOURCE;
if (!site || !cli || !sourceDir) {
  throw new Error('run through ctest: VANTORELL_SITE, VANTORELL_CLI and VANTORELL_SOURCE are unset');
}

export const scratch = mkdtempSync(join(tmpdir(), 'vantorell-browser-'));
process.on('exit', () => rmSync(scratch, {recursive: true, force: true}));

// The key of every test; the CLI reads it from a file only its owner reads.
export const key = '0123abcd:a1b2c3';
export const keyFile = join(scratch, 'key');
writeFileSync(keyFile, `${key}\n`);
chmodSync(keyFile, 0o600);

// Runs the CLI: {status, stdout, stderr}, stdout as bytes.
export function runCli(...args) {
  const run = spawnSync(cli, ['--key', keyFile, ...args], {maxBuffer: 1 << 30});
  return {status: run.status, stdout: run.stdout, stderr: run.stderr.toString()};
}

// The CLI's output for a file: encrypt or decrypt (without the noise check
// unless asked), read back as bytes; null bytes where the check refused.
let made = 0;
export function cliTransform(op, input, {check = false} = {}) {
  const ext = input.toLowerCase().endsWith('.png') ? 'png' : 'bmp';
  const out = join(scratch, `cli-${++made}.${ext}`);
  const args = op === 'decrypt' && !check ? ['decrypt', '--no-check'] : [op];
  const run = runCli(...args, input, out);
  // A checked decryption that gives noise exits 1 and writes nothing.
  if (check && run.status === 1 && run.stderr.includes('looks like noise')) {
    return {bytes: null, stderr: run.stderr};
  }
  if (run.status !== 0) {
    throw new Error(`vantorell ${op} ${input}: ${run.stderr}`);
  }
  return {bytes: new Uint8Array(readFileSync(out)), stderr: run.stderr};
}

// Runs the CLI with its own arguments (a trailing object gives stdin as
// {input}) and returns stdout; throws when it fails.
export function cliOk(...args) {
  const options = typeof args.at(-1) === 'object' ? args.pop() : {};
  const withKey = args[0] === '--key' ? args : ['--key', keyFile, ...args];
  return execFileSync(cli, withKey, {maxBuffer: 1 << 30, ...options});
}

// A classic 24-bit BMP of width x height pixels from a seeded generator;
// `smooth` makes a gradient that reads as a picture, else noise.
export function makeBmp(width, height, seed, smooth = false) {
  const stride = (width * 3 + 3) & ~3;
  const bytes = new Uint8Array(54 + stride * height);
  const view = new DataView(bytes.buffer);
  bytes.set([0x42, 0x4d]);
  view.setUint32(2, bytes.length, true);
  view.setUint32(10, 54, true);
  view.setUint32(14, 40, true);
  view.setInt32(18, width, true);
  view.setInt32(22, height, true);
  view.setUint16(26, 1, true);
  view.setUint16(28, 24, true);
  view.setUint32(34, stride * height, true);
  view.setInt32(38, 2835, true);
  view.setInt32(42, 2835, true);
  let x = seed >>> 0 || 1;
  for (let row = 0; row < height; ++row) {
    for (let col = 0; col < width; ++col) {
      const at = 54 + row * stride + col * 3;
      if (smooth) {
        bytes[at] = (col * 255) / width;
        bytes[at + 1] = (row * 255) / height;
        bytes[at + 2] = ((col + row) * 127) / (width + height);
      } else {
        for (let ch = 0; ch < 3; ++ch) {
          x ^= x << 13;
          x ^= x >>> 17;
          x ^= x << 5;
          bytes[at + ch] = x & 0xff;
        }
      }
    }
  }
  return bytes;
}

export function writeScratch(name, bytes) {
  const path = join(scratch, name);
  writeFileSync(path, bytes);
  return path;
}

// The pixels of an 8-bit RGB PNG without interlacing (what the page and the
// CLI write) as {width, height, rgb}, top row first.
export function readRgbPng(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let width = 0;
  let height = 0;
  const idat = [];
  for (let at = 8; at < bytes.length;) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = view.getUint32(at + 8);
      height = view.getUint32(at + 12);
      if (data[8] !== 8 || data[9] !== 2 || data[12] !== 0) {
        throw new Error(`not an 8-bit RGB PNG without interlacing: ${[...data.subarray(8)]}`);
      }
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 3;
  const rgb = new Uint8Array(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= 3 ? rgb[y * stride + i - 3] : 0;
      const b = y > 0 ? rgb[(y - 1) * stride + i] : 0;
      const c = i >= 3 && y > 0 ? rgb[(y - 1) * stride + i - 3] : 0;
      const paeth = () => {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      };
      const predictor = [0, a, b, (a + b) >> 1, filter === 4 ? paeth() : 0][filter];
      rgb[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  return {width, height, rgb};
}

// The RGB bytes of canvas pixels, dropping the fourth byte.
export function rgbOf(rgba) {
  const rgb = new Uint8Array((rgba.length / 4) * 3);
  for (let i = 0, o = 0; i < rgba.length; i += 4, o += 3) {
    rgb[o] = rgba[i];
    rgb[o + 1] = rgba[i + 1];
    rgb[o + 2] = rgba[i + 2];
  }
  return rgb;
}

export const equalBytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) === 0;

export const fixtures = (folder) =>
  readdirSync(join(sourceDir, folder)).filter((n) => n.endsWith('.bmp')).sort()
    .map((n) => join(sourceDir, folder, n));

// A tally of checks: each failure is printed, and the process fails at the end.
export function tally(name) {
  let passed = 0;
  const failed = [];
  return {
    check(ok, what) {
      if (ok) {
        ++passed;
      } else {
        failed.push(what);
        console.error(`FAIL ${what}`);
      }
    },
    done() {
      console.log(`${name}: ${passed} passed, ${failed.length} failed`);
      process.exitCode = failed.length === 0 ? 0 : 1;
    },
  };
}
