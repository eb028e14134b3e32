// The module's functions over the compiled core. A plain script, without
// import or export: vantorell.mjs wraps it as an ES module, and the offline
// page's worker takes it as it is.

// The warning of a decryption that gives noise, as the CLI words it.
const vantorellNoiseWarning =
  'the decrypted image looks like noise: wrong key, or not encrypted with this key?';

// The bytes of `value` as a Uint8Array: a Uint8Array or Uint8ClampedArray as
// it is, an ArrayBuffer (where `buffers`) through a view; anything else,
// whose elements would be cut to bytes, is a TypeError.
function vantorellBytes(value, what, buffers) {
  const tag = Object.prototype.toString.call(value).slice(8, -1);
  if (tag === 'Uint8Array' || tag === 'Uint8ClampedArray') {
    return value;
  }
  if (buffers && (tag === 'ArrayBuffer' || tag === 'SharedArrayBuffer')) {
    return new Uint8Array(value);
  }
  const taken = buffers ? 'a Uint8Array, Uint8ClampedArray or ArrayBuffer'
                        : 'a Uint8Array or Uint8ClampedArray';
  throw new TypeError(`${what} must be ${taken}, not ${value === null ? 'null' : tag}`);
}

function vantorellMakeApi(core, threads) {
  const encoder = new TextEncoder();
  const fail = () => {
    throw new Error(core.UTF8ToString(core._vw_error()));
  };
  // Runs a module call that reports progress; throws what onProgress threw
  // (nothing is then returned or written back), else the call's reason.
  const reporting = (call) => {
    core.vwRaised = undefined;
    const status = call();
    const raised = core.vwRaised;
    core.vwRaised = undefined;
    if (raised !== undefined) {
      core._vw_release();
      throw raised.error;
    }
    if (status !== 0) {
      fail();
    }
  };
  // Copies `bytes` into the module's memory for the length of `body`.
  const withBytes = (bytes, body) => {
    const pointer = core._malloc(Math.max(1, bytes.length));
    if (pointer === 0) {
      throw new Error('not enough memory');
    }
    try {
      core.HEAPU8.set(bytes, pointer);
      return body(pointer);
    } finally {
      core._free(pointer);
    }
  };
  const withKey = (keyLine, body) => {
    if (typeof keyLine !== 'string') {
      throw new TypeError('the key must be a string "SSSSSSSS:RRGGBB"');
    }
    const text = encoder.encode(keyLine);
    return withBytes(text, (pointer) => body(pointer, text.length));
  };
  const takeOutput = () => {
    const start = core._vw_output();
    const out = core.HEAPU8.slice(start, start + core._vw_output_size());
    core._vw_release();
    return out;
  };
  const checkDimensions = (width, height) => {
    if (!Number.isInteger(width) || !Number.isInteger(height) || width <= 0 || height <= 0 ||
        width > 0xffffffff || height > 0xffffffff) {
      throw new RangeError('width and height must be positive whole numbers');
    }
  };
  const checkSize = (data, width, height) => {
    vantorellBytes(data, 'the pixels', false);
    checkDimensions(width, height);
    if (data.length !== width * height * 4) {
      throw new RangeError(`${width} x ${height} pixels need ${width * height * 4} bytes, ` +
                           `not ${data.length}`);
    }
  };
  // A decryption result: the bytes, with `warning` when it looks like noise.
  const warned = (result, decrypt) => {
    if (decrypt && core._vw_noise() === 1) {
      result.warning = vantorellNoiseWarning;
    }
    return result;
  };
  const transformBmp = (file, keyLine, encrypt) => {
    const bytes = vantorellBytes(file, 'the BMP file', true);
    return withKey(keyLine, (key, keySize) =>
      withBytes(bytes, (source) => {
        reporting(() => core._vw_transform_bmp(source, bytes.length, key, keySize,
                                               encrypt ? 1 : 0, threads, 1));
        return warned(takeOutput(), !encrypt);
      }));
  };
  const transformRgba = (data, width, height, keyLine, encrypt) => {
    checkSize(data, width, height);
    return withKey(keyLine, (key, keySize) =>
      withBytes(data, (pixels) => {
        reporting(() => core._vw_transform_rgba(pixels, width, height, key, keySize,
                                                encrypt ? 1 : 0, threads, 1));
        data.set(core.HEAPU8.subarray(pixels, pixels + data.length));
        return warned(data, !encrypt);
      }));
  };
  const createPlan = (width, height, keyLine) => {
    checkDimensions(width, height);
    const plan = withKey(keyLine, (key, keySize) =>
      core._vw_plan_create(key, keySize, width, height, threads));
    if (plan === 0) {
      fail();
    }
    const size = width * height * 4;
    let frame = core._malloc(size);
    if (frame === 0) {
      core._vw_plan_free(plan);
      throw new Error('not enough memory');
    }
    const run = (data, encrypt) => {
      if (frame === 0) {
        throw new Error('the plan has been freed');
      }
      checkSize(data, width, height);
      core.HEAPU8.set(data, frame);
      if (core._vw_plan_run(plan, frame, width, encrypt ? 1 : 0, threads) !== 0) {
        fail();
      }
      data.set(core.HEAPU8.subarray(frame, frame + size));
      return data;
    };
    return {
      width,
      height,
      encrypt: (data) => run(data, true),
      decrypt: (data) => run(data, false),
      free: () => {
        if (frame !== 0) {
          core._free(frame);
          core._vw_plan_free(plan);
          frame = 0;
        }
      },
    };
  };
  const triple = (values) => [values[0], values[1], values[2]];
  const nullable = (values) => triple(values).map((v) => (Number.isNaN(v) ? null : v));
  const measures = (values) => ({
    chi_square: triple(values.subarray(0, 3)),
    entropy: triple(values.subarray(3, 6)),
    correlation: {
      horizontal: nullable(values.subarray(6, 9)),
      vertical: nullable(values.subarray(9, 12)),
      diagonal: nullable(values.subarray(12, 15)),
    },
  });

  return {
    // The number of threads the cipher runs on.
    threads,
    // The module's memory in bytes: it grows to the largest call's needs and
    // never shrinks.
    get memoryBytes() {
      return core.HEAPU8.length;
    },
    // onProgress(fraction) is called on the calling thread as a cipher call
    // runs (about every 100 ms on one thread; between stages on several).
    // What it throws stops the call and is thrown from it, with nothing
    // returned or written back; it is not called again in that call.
    set onProgress(report) {
      core.vwProgress = typeof report === 'function'
        ? (done, total) => report(total > 0 ? done / total : 1)
        : undefined;
    },
    // A whole BMP file in, the CLI's output bytes out.
    encryptBmp: (bytes, keyLine) => transformBmp(bytes, keyLine, true),
    decryptBmp: (bytes, keyLine) => transformBmp(bytes, keyLine, false),
    // Canvas ImageData.data, in place; alpha is left as it is.
    encryptRgba: (data, width, height, keyLine) =>
      transformRgba(data, width, height, keyLine, true),
    decryptRgba: (data, width, height, keyLine) =>
      transformRgba(data, width, height, keyLine, false),
    // A plan for canvas frames of one size: plan.encrypt(data) and
    // plan.decrypt(data) cipher ImageData.data in place, as encryptRgba does;
    // plan.free() releases it (4 bytes a pixel, and a frame's buffer).
    createPlan: (width, height, keyLine) => createPlan(width, height, keyLine),
    // A new key line "SSSSSSSS:RRGGBB" from the library's generator.
    generateKey: () => {
      const line = core._vw_generate_key();
      if (line === 0) {
        fail();
      }
      return core.UTF8ToString(line);
    },
    // Throws the reason when the key line cannot be used.
    checkKey: (keyLine) => withKey(keyLine, (key, keySize) => {
      if (core._vw_check_key(key, keySize) !== 0) {
        fail();
      }
    }),
    // The figures of `vantorell analyze --json` for canvas pixels; `image` is
    // the name given, as the CLI gives the path.
    analyze: (data, width, height, keyLine, name) => {
      checkSize(data, width, height);
      const count = 2 * 15 + 3 + 8 + 1;
      return withKey(keyLine, (key, keySize) => withBytes(data, (pixels) => {
        const out = core._malloc(count * 8);
        try {
          reporting(() => core._vw_analyze(pixels, width, height, key, keySize, threads, out));
          const v = core.HEAPF64.slice(out / 8, out / 8 + count);
          const result = {};
          if (name !== undefined) {
            result.image = String(name);
          }
          Object.assign(result, {width, height, plain: measures(v.subarray(0, 15))});
          const cipher = measures(v.subarray(15, 30));
          result.cipher = {
            chi_square: cipher.chi_square,
            chi_square_pass: triple(v.subarray(30, 33)).map((pass) => pass === 1),
            entropy: cipher.entropy,
            correlation: cipher.correlation,
          };
          const names = ['pixel_first', 'pixel_middle', 'pixel_last', 'key_bit'];
          result.npcr = Object.fromEntries(names.map((n, i) => [n, v[33 + 2 * i]]));
          result.uaci = Object.fromEntries(names.map((n, i) => [n, v[34 + 2 * i]]));
          return result;
        } finally {
          core._free(out);
        }
      }));
    },
    // A BMP file's pixels for a canvas: {width, height, data} with alpha 255.
    decodeBmp: (file) => {
      const bytes = vantorellBytes(file, 'the BMP file', true);
      return withBytes(bytes, (source) => {
        if (core._vw_decode_bmp(source, bytes.length) !== 0) {
          fail();
        }
        const width = core._vw_width();
        const height = core._vw_height();
        return {width, height, data: new Uint8ClampedArray(takeOutput().buffer)};
      });
    },
    // A classic 24-bit BMP file of canvas pixels (alpha dropped).
    encodeBmp: (data, width, height) => {
      checkSize(data, width, height);
      return withBytes(data, (pixels) => {
        if (core._vw_encode_bmp(pixels, width, height) !== 0) {
          fail();
        }
        return takeOutput();
      });
    },
    // What a cipher did: each channel's histogram before and after, their
    // chi-square figures, and NPCR and UACI between the two images.
    compare: (before, after, width, height) => {
      checkSize(before, width, height);
      checkSize(after, width, height);
      return withBytes(before, (a) => withBytes(after, (b) => {
        const histograms = core._malloc(2 * 3 * 256 * 4);
        const figures = core._malloc(9 * 8);
        try {
          if (core._vw_compare(a, b, width, height, histograms, figures) !== 0) {
            fail();
          }
          const counts = core.HEAPU32.slice(histograms / 4, histograms / 4 + 2 * 3 * 256);
          const f = core.HEAPF64.slice(figures / 8, figures / 8 + 9);
          const side = (offset, chi) =>
            ({histograms: [0, 1, 2].map((ch) => counts.slice((offset + ch) * 256,
                                                             (offset + ch + 1) * 256)),
              chi_square: chi});
          return {before: side(0, triple(f.subarray(0, 3))),
                  after: side(3, triple(f.subarray(3, 6))), npcr: f[6], uaci: f[7],
                  chi_square_critical: f[8]};
        } finally {
          core._free(histograms);
          core._free(figures);
        }
      }));
    },
  };
}
