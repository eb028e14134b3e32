// The page: opens an image, hands it to the worker with the key, and offers the
// result for download. Everything stays in this tab; files are read with the
// File API and saved from blob: URLs. document.body.dataset.state tells
// where it stands: loading, ready, loaded, busy, done or error.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const body = document.body;
  const fileInput = $('file');
  const drop = $('drop');
  const dropAlpha = $('drop-alpha');
  const keyInput = $('key');
  const encryptButton = $('encrypt');
  const decryptButton = $('decrypt');
  const bar = $('progress');
  const statusLine = $('status');
  const sourceCanvas = $('source');
  const resultCanvas = $('result');
  const bmpLink = $('bmp');
  const pngLink = $('png');
  const histogram = $('histogram');
  const figuresText = $('figures');
  const showKeyButton = $('show-key');
  const noFigures = figuresText.textContent;

  let worker = null;
  let ready = false;
  let busy = false;
  let pending = null; // {resolve, reject} of the worker's current request
  let source = null; // {name, base, bmp?: Uint8Array, width, height, data: Uint8ClampedArray}
  let file = null; // the last file chosen, read again when "drop transparency" changes
  let links = [];

  // The key is never put in the page's text, whatever a message quotes: what
  // holds a key's hex digits is taken out of it.
  const withoutKey = (text) => {
    const key = keyInput.value.trim();
    return /[0-9a-f]{6}/i.test(key) ? text.split(key).join('(the key)') : text;
  };
  const show = (state, text, warning = false) => {
    body.dataset.state = state;
    statusLine.textContent = withoutKey(text);
    statusLine.classList.toggle('warning', warning);
  };
  const refresh = () => {
    encryptButton.disabled = decryptButton.disabled = !ready || busy || !source;
  };
  const forgetResult = () => {
    for (const url of links) {
      URL.revokeObjectURL(url);
    }
    links = [];
    for (const link of [bmpLink, pngLink]) {
      link.hidden = true;
      link.removeAttribute('href');
    }
    blank(resultCanvas);
    drawHistograms(null);
    figuresText.textContent = noFigures;
  };

  const request = (message, transfer = []) =>
    new Promise((resolve, reject) => {
      pending = {resolve, reject};
      worker.postMessage(message, transfer);
    });
  const onMessage = ({data: message}) => {
    if (message.type === 'progress') {
      bar.value = message.value;
      statusLine.textContent = `${message.step}…`;
      return;
    }
    if (message.type === 'ready') {
      ready = true;
      body.dataset.threads = String(message.threads);
      if (!source && body.dataset.state === 'loading') {
        show('ready', message.threads > 1
          ? `Ready (${message.threads} threads). Open an image.`
          : 'Ready. Open an image.');
      }
      refresh();
      return;
    }
    const waiting = pending;
    pending = null;
    if (!waiting) {
      if (message.type === 'error') {
        show('error', message.message);
      }
      return;
    }
    if (message.type === 'error') {
      waiting.reject(new Error(message.message));
    } else {
      waiting.resolve(message);
    }
  };
  const startWorker = () => {
    // The offline page defines its own worker, made from a blob: URL.
    worker = typeof window.vantorellWorker === 'function'
      ? window.vantorellWorker()
      : new Worker('worker.mjs', {type: 'module'});
    worker.onmessage = onMessage;
    worker.onerror = (event) => {
      event.preventDefault();
      show('error', `the worker failed: ${event.message || 'it could not be started'}`);
    };
    // The threaded build needs shared memory, which only an isolated page has.
    worker.postMessage({op: 'init', threads: self.crossOriginIsolated === true});
  };

  // Reads what a PNG file says about transparency and depth, as the CLI
  // refuses: an alpha channel, or a tRNS chunk other than an opaque palette's.
  const pngRefusal = (bytes) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let colourType = -1;
    for (let at = 8; at + 8 <= bytes.length;) {
      const length = view.getUint32(at);
      const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
      const data = bytes.subarray(at + 8, Math.min(bytes.length, at + 8 + length));
      if (type === 'IHDR' && data.length >= 13) {
        colourType = data[9];
        if (data[8] === 16) {
          return '16 bits per sample; only 8-bit PNG is read';
        }
        if (colourType === 4 || colourType === 6) {
          return 'has an alpha channel; only RGB is read';
        }
      } else if (type === 'tRNS' && !(colourType === 3 && data.every((a) => a === 255))) {
        return 'has an alpha channel; only RGB is read';
      } else if (type === 'IDAT' || type === 'IEND') {
        break;
      }
      at += 12 + length;
    }
    return null;
  };
  const isPng = (bytes) =>
    bytes.length >= 8 && [137, 80, 78, 71, 13, 10, 26, 10].every((b, i) => bytes[i] === b);
  const isBmp = (bytes) => bytes.length >= 2 && bytes[0] === 0x42 && bytes[1] === 0x4d;

  // An empty canvas gives its place to the frame's words on what fills it.
  const blank = (canvas) => {
    canvas.width = canvas.height = 0;
    canvas.hidden = true;
    canvas.nextElementSibling.hidden = false;
  };
  const paint = (canvas, image) => {
    canvas.hidden = false;
    canvas.nextElementSibling.hidden = true;
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.getContext('2d').putImageData(
      new ImageData(new Uint8ClampedArray(image.data), image.width, image.height), 0, 0);
  };

  const isJpeg = (bytes) =>
    bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
  // A copy of a JPEG whose EXIF orientation says "as stored" (1): the pixels
  // are the image as the command line reads them, never turned. Browsers
  // apply the tag whatever imageOrientation asks.
  const unturnedJpeg = (bytes) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (let at = 2; at + 4 <= bytes.length && bytes[at] === 0xff;) {
      const marker = bytes[at + 1];
      const length = view.getUint16(at + 2);
      if (marker === 0xda || marker === 0xd9) {
        break; // the scan: no metadata after it
      }
      const exif = at + 4;
      if (marker === 0xe1 && length >= 16 && exif + 14 <= bytes.length &&
          String.fromCharCode(...bytes.subarray(exif, exif + 4)) === 'Exif') {
        const tiff = exif + 6;
        const little = bytes[tiff] === 0x49;
        const ifd = tiff + view.getUint32(tiff + 4, little);
        const end = Math.min(bytes.length, at + 2 + length);
        if (ifd + 2 <= end) {
          const count = view.getUint16(ifd, little);
          for (let entry = ifd + 2; entry + 12 <= end && entry < ifd + 2 + 12 * count;
            entry += 12) {
            if (view.getUint16(entry, little) === 0x0112 &&
                view.getUint16(entry + 8, little) !== 1) {
              const copy = bytes.slice();
              new DataView(copy.buffer).setUint16(entry + 8, 1, little);
              return copy;
            }
          }
        }
      }
      at += 2 + length;
    }
    return bytes;
  };

  // A PNG without its eXIf chunks, whose orientation browsers apply too.
  const unturnedPng = (bytes) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const kept = [bytes.subarray(0, 8)];
    let dropped = false;
    for (let at = 8; at + 12 <= bytes.length;) {
      const end = Math.min(bytes.length, at + 12 + view.getUint32(at));
      if (String.fromCharCode(...bytes.subarray(at + 4, at + 8)) === 'eXIf') {
        dropped = true;
      } else {
        kept.push(bytes.subarray(at, end));
      }
      at = end;
    }
    return dropped ? new Blob(kept) : bytes;
  };

  // Pixels the browser decodes (PNG, JPEG and the rest), without colour
  // management and as stored, so that the bytes are the file's own.
  const decodeInBrowser = async (bytes) => {
    const stored = isJpeg(bytes) ? unturnedJpeg(bytes) : isPng(bytes) ? unturnedPng(bytes) : bytes;
    const blob = new Blob([stored]);
    const bitmap = await createImageBitmap(blob, {colorSpaceConversion: 'none',
                                                  imageOrientation: 'none',
                                                  premultiplyAlpha: 'none'});
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const context = canvas.getContext('2d', {willReadFrequently: true});
    context.drawImage(bitmap, 0, 0);
    bitmap.close();
    const image = context.getImageData(0, 0, canvas.width, canvas.height);
    for (let i = 3; i < image.data.length; i += 4) {
      image.data[i] = 255;
    }
    return {width: image.width, height: image.height, data: image.data};
  };

  const open = async (chosen) => {
    if (!chosen || busy) {
      return;
    }
    file = chosen;
    source = null;
    show('busy', `reading ${chosen.name || 'the file'}…`);
    forgetResult();
    blank(sourceCanvas);
    refresh();
    const name = chosen.name || 'image';
    const base = name.replace(/\.[^./]*$/, '') || 'image';
    try {
      const bytes = new Uint8Array(await chosen.arrayBuffer());
      let image;
      let bmp;
      if (isBmp(bytes) || (!isPng(bytes) && /\.bmp$/i.test(name))) {
        if (!ready) {
          throw new Error('the module is still loading; try again in a moment');
        }
        bmp = bytes;
        image = await request({op: 'decode', bytes: bytes.slice()});
      } else {
        const refusal = isPng(bytes) ? pngRefusal(bytes) : null;
        if (refusal && !(dropAlpha.checked && refusal.includes('alpha'))) {
          throw new Error(refusal);
        }
        try {
          image = await decodeInBrowser(bytes);
        } catch {
          throw new Error('not an image this browser can read');
        }
      }
      source = {name, base, bmp, width: image.width, height: image.height,
                data: new Uint8ClampedArray(image.data)};
      paint(sourceCanvas, source);
      bar.value = 0;
      show('loaded', `${name}: ${image.width} x ${image.height} pixels. Enter or generate a key, ` +
                     'then encrypt or decrypt.');
    } catch (error) {
      show('error', `${name}: ${error.message}`);
    }
    refresh();
  };

  // A short form of a count for the axis: 950, 12k, 1.2M.
  const shortCount = (count) => {
    if (count >= 1e6) {
      return `${+(count / 1e6).toPrecision(2)}M`;
    }
    return count >= 1e4 ? `${Math.round(count / 1e3)}k` : String(count);
  };
  // Each side (before, after) gets its own axes: counts up, values 0-255
  // across. Without figures only the axes are drawn.
  const drawHistograms = (figures) => {
    const context = histogram.getContext('2d');
    const {width, height} = histogram;
    context.clearRect(0, 0, width, height);
    const ink = getComputedStyle(body).color;
    const colours = ['#d33', '#3a3', '#36d'];
    const sides = figures ? [figures.before, figures.after] : [null, null];
    const half = width / 2;
    const plot = {top: 22, bottom: height - 34, left: 44, right: 12};
    // One scale for both sides, so that the flattening shows.
    const top = figures
      ? Math.max(1, ...sides.flatMap((side) => side.histograms.map((h) => Math.max(...h))))
      : 0;
    context.font = '11px sans-serif';
    sides.forEach((side, s) => {
      const x0 = s * half + plot.left;
      const span = half - plot.left - plot.right;
      const xOf = (value) => x0 + (value / 255) * span;
      const yOf = (count) => plot.bottom - (top > 0 ? count / top : 0) * (plot.bottom - plot.top);
      context.strokeStyle = ink;
      context.fillStyle = ink;
      context.lineWidth = 1;
      context.beginPath();
      context.moveTo(x0, plot.top);
      context.lineTo(x0, plot.bottom);
      context.lineTo(x0 + span, plot.bottom);
      for (const value of [0, 64, 128, 192, 255]) {
        context.moveTo(xOf(value), plot.bottom);
        context.lineTo(xOf(value), plot.bottom + 4);
      }
      context.moveTo(x0 - 4, plot.top);
      context.lineTo(x0, plot.top);
      context.stroke();
      context.textAlign = 'center';
      for (const value of [0, 64, 128, 192, 255]) {
        context.fillText(String(value), xOf(value), plot.bottom + 15);
      }
      context.fillText('value', x0 + span / 2, plot.bottom + 28);
      context.textAlign = 'right';
      context.fillText('0', x0 - 6, plot.bottom + 3);
      context.fillText(top > 0 ? shortCount(top) : 'count', x0 - 6, plot.top + 3);
      context.textAlign = 'left';
      context.font = 'bold 12px sans-serif';
      context.fillText(s === 0 ? 'before' : 'after', x0, plot.top - 8);
      context.font = '11px sans-serif';
      if (!side) {
        return;
      }
      side.histograms.forEach((counts, ch) => {
        context.strokeStyle = colours[ch];
        context.beginPath();
        counts.forEach((count, value) => {
          if (value === 0) {
            context.moveTo(xOf(value), yOf(count));
          } else {
            context.lineTo(xOf(value), yOf(count));
          }
        });
        context.stroke();
      });
    });
    if (!figures) {
      return;
    }
    const f = (values) => values.map((v) => v.toFixed(2)).join(', ');
    figuresText.textContent =
      `Pixels per value (0-255) of red, green and blue. Chi-square before: ` +
      `${f(figures.before.chi_square)}; after: ${f(figures.after.chi_square)} (a flat ` +
      `histogram stays below ${figures.chi_square_critical} at 5%). NPCR ${figures.npcr.toFixed(4)}%, UACI ` +
      `${figures.uaci.toFixed(4)}% between the two (99.61% and 33.46% for unrelated noise).`;
  };

  const run = async (encrypt) => {
    if (!source || busy) {
      return;
    }
    const key = keyInput.value.trim();
    if (key === '') {
      show('error', 'no key: enter one, or press "generate"');
      keyInput.focus();
      return;
    }
    busy = true;
    refresh();
    forgetResult();
    bar.value = 0;
    show('busy', encrypt ? 'encrypting…' : 'decrypting…');
    const message = {op: 'run', encrypt, key, before: source.data.slice()};
    if (source.bmp) {
      message.bmp = source.bmp.slice();
    } else {
      Object.assign(message, {data: source.data.slice(), width: source.width,
                              height: source.height});
    }
    try {
      const done = await request(message);
      const image = {width: done.width, height: done.height, data: done.data};
      paint(resultCanvas, image);
      const what = encrypt ? 'encrypted' : 'decrypted';
      for (const [link, blob, ext] of [[bmpLink, done.bmp, 'bmp'], [pngLink, done.png, 'png']]) {
        const url = URL.createObjectURL(blob);
        links.push(url);
        link.href = url;
        link.download = `${source.base}-${what}.${ext}`;
        link.hidden = false;
      }
      if (done.figures) {
        drawHistograms(done.figures);
      }
      bar.value = 1;
      if (done.warning) {
        show('done', `${source.name}: ${done.warning}`, true);
      } else {
        show('done', `${source.name} ${what}: save it as BMP or PNG below.`);
      }
    } catch (error) {
      bar.value = 0;
      show('error', error.message);
    }
    busy = false;
    refresh();
  };

  showKeyButton.addEventListener('click', () => {
    const shown = keyInput.type === 'password';
    keyInput.type = shown ? 'text' : 'password';
    showKeyButton.textContent = shown ? 'hide' : 'show';
    showKeyButton.setAttribute('aria-pressed', String(shown));
  });
  // The key comes from the library's generator, in the worker.
  $('generate').addEventListener('click', async () => {
    if (!ready || busy) {
      return;
    }
    try {
      keyInput.value = (await request({op: 'key'})).key;
      statusLine.textContent = 'A new key: save it, or nobody can decrypt what it encrypts.';
    } catch (error) {
      show('error', error.message);
    }
  });
  $('save-key').addEventListener('click', () => {
    const key = keyInput.value.trim();
    if (!/^[0-9a-fA-F]{8}:[0-9a-fA-F]{6}$/.test(key) || /^0{8}:/.test(key)) {
      show('error', 'the key is not a key (expected 8 hex digits, ":", 6 hex digits)');
      return;
    }
    const url = URL.createObjectURL(new Blob([`${key}\n`], {type: 'application/octet-stream'}));
    const link = document.createElement('a');
    link.href = url;
    link.download = 'key';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    statusLine.textContent = 'Saved the key as "key": run chmod 600 key before the command ' +
                             'line uses it.';
  });
  encryptButton.addEventListener('click', () => run(true));
  decryptButton.addEventListener('click', () => run(false));
  fileInput.addEventListener('change', () => open(fileInput.files[0]));
  dropAlpha.addEventListener('change', () => open(file));
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    open(event.dataTransfer.files[0]);
  });

  keyInput.value = '';
  drawHistograms(null);
  startWorker();
})();
