// Vantorell in JavaScript: the page, a worker and node load it alike.
//
//   import { load } from './vantorell.mjs';
//   const v = await load();            // { threads: true } for the threaded build
//   const encrypted = v.encryptBmp(bmpBytes, '0123abcd:a1b2c3');
//
// Errors are thrown as Errors whose message is the library's reason.
import createCore from './vantorell-core.mjs';

/* @API@ */

const inNode = typeof process === 'object' && typeof process.versions?.node === 'string' &&
  typeof window === 'undefined' && typeof importScripts === 'undefined';

// Returns the module's functions. `options.threads`: true for the threaded
// build (it needs cross-origin isolation), on navigator.hardwareConcurrency
// threads up to 8; a number asks for that many. The web runtime fetches the
// .wasm beside this file; in node it is read with fs, since the runtime
// cannot fetch a file: URL there.
export async function load(options = {}) {
  const wanted = options.threads === true
    ? Math.min(8, Math.max(1, globalThis.navigator?.hardwareConcurrency ?? 1))
    : Math.min(8, Math.max(1, Number(options.threads) || 1));
  const threaded = options.threads !== undefined && options.threads !== false && wanted > 1;
  const name = threaded ? 'vantorell-threads' : 'vantorell-core';
  const factory = threaded ? (await import('./vantorell-threads.mjs')).default : createCore;
  const settings = {};
  if (inNode) {
    const fs = await import('node:fs/promises');
    settings.wasmBinary = await fs.readFile(new URL(`${name}.wasm`, import.meta.url));
  }
  const core = await factory(settings);
  return vantorellMakeApi(core, threaded ? wanted : 1);
}

// A new key line "SSSSSSSS:RRGGBB" from the library's generator, on a module
// of its own that is loaded once.
let keyModule = null;
export async function generateKey() {
  keyModule ??= load();
  return (await keyModule).generateKey();
}
