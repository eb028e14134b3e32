// The page's worker: the cipher runs here, so that the page stays responsive.
// It expects `load` in scope: imported from vantorell.mjs on the site, defined
// inline by the offline page.
//
// Messages in: {op: 'init', threads}, then {op: 'decode', bytes} for a BMP's
// preview, {op: 'run', encrypt, key, bmp | (data, width, height)} and
// {op: 'key'} for a new key line.
// Messages out: {type: 'ready' | 'progress' | 'decoded' | 'done' | 'key' | 'error'}.

let vantorell = null;

const post = (message, transfer = []) => self.postMessage(message, transfer);
const progress = (value, step) => post({type: 'progress', value, step});

// CRC-32 of PNG chunks (the zlib polynomial).
const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) {
    c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return c >>> 0;
});
const crc32 = (bytes, crc = 0xffffffff) => {
  for (let i = 0; i < bytes.length; ++i) {
    crc = crcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  }
  return crc;
};

// An RGB PNG (colour type 2, 8 bits, no alpha) of canvas pixels: rows with
// filter 0, deflated by the browser's CompressionStream into a zlib stream.
async function encodePng(data, width, height) {
  const rowBytes = width * 3 + 1;
  const raw = new Uint8Array(rowBytes * height);
  for (let y = 0, i = 0; y < height; ++y) {
    let o = y * rowBytes + 1;
    for (let x = 0; x < width; ++x, i += 4, o += 3) {
      raw[o] = data[i];
      raw[o + 1] = data[i + 1];
      raw[o + 2] = data[i + 2];
    }
  }
  const stream = new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'));
  const zlib = new Uint8Array(await new Response(stream).arrayBuffer());
  const chunk = (type, body) => {
    const out = new Uint8Array(12 + body.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, body.length);
    for (let i = 0; i < 4; ++i) {
      out[4 + i] = type.charCodeAt(i);
    }
    out.set(body, 8);
    view.setUint32(8 + body.length, (crc32(out.subarray(4, 8 + body.length)) ^ 0xffffffff) >>> 0);
    return out;
  };
  const header = new Uint8Array(13);
  const view = new DataView(header.buffer);
  view.setUint32(0, width);
  view.setUint32(4, height);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB, deflate, filters, no interlace
  const signature = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
  return new Blob([signature, chunk('IHDR', header), chunk('IDAT', zlib),
                   chunk('IEND', new Uint8Array(0))], {type: 'image/png'});
}

async function run(message) {
  const {encrypt, key} = message;
  vantorell.checkKey(key);
  const step = encrypt ? 'encrypting' : 'decrypting';
  // The cipher's own progress fills the bar from 0.1 to 0.5.
  vantorell.onProgress = (fraction) => progress(0.1 + 0.4 * fraction, step);
  let bmp;
  let image;
  let warning;
  if (message.bmp) {
    progress(0.1, step);
    bmp = encrypt ? vantorell.encryptBmp(message.bmp, key) : vantorell.decryptBmp(message.bmp, key);
    warning = bmp.warning;
    progress(0.5, 'reading the result');
    image = vantorell.decodeBmp(bmp);
  } else {
    const {width, height} = message;
    const data = new Uint8ClampedArray(message.data);
    progress(0.1, step);
    const done = encrypt ? vantorell.encryptRgba(data, width, height, key)
                         : vantorell.decryptRgba(data, width, height, key);
    warning = done.warning;
    progress(0.5, 'writing the BMP');
    bmp = vantorell.encodeBmp(data, width, height);
    image = {width, height, data};
  }
  progress(0.65, 'writing the PNG');
  const png = await encodePng(image.data, image.width, image.height);
  progress(0.85, 'measuring');
  const figures = message.before
    ? vantorell.compare(new Uint8ClampedArray(message.before), image.data, image.width,
                        image.height)
    : null;
  const bmpBlob = new Blob([bmp], {type: 'image/bmp'});
  post({type: 'done', width: image.width, height: image.height, data: image.data, bmp: bmpBlob,
        png, warning, figures}, [image.data.buffer]);
}

self.onmessage = async ({data: message}) => {
  try {
    if (message.op === 'init') {
      try {
        vantorell = await load({threads: message.threads});
      } catch (error) {
        // A site served without the threaded files still works on one thread.
        if (!message.threads) {
          throw error;
        }
        vantorell = await load();
      }
      post({type: 'ready', threads: vantorell.threads});
    } else if (message.op === 'decode') {
      const image = vantorell.decodeBmp(message.bytes);
      post({type: 'decoded', ...image}, [image.data.buffer]);
    } else if (message.op === 'run') {
      await run(message);
    } else if (message.op === 'key') {
      post({type: 'key', key: vantorell.generateKey()});
    }
  } catch (error) {
    post({type: 'error', message: error instanceof Error ? error.message : String(error)});
  }
};
