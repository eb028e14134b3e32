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

  let worker = null;
  let ready = false;
  let busy = false;
  let pending = null; // {resolve, reject} of the worker's current request
  let source = null; // {name, base, bmp?: Uint8Array, width, height, data: Uint8ClampedArray}
  let file = null; // the last file chosen, read again when "drop transparency" changes
  let links = [];

  const show = (state, text, warning = false) => {
    body.dataset.state = state;
    statusLine.textContent = text;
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
    resultCanvas.width = resultCanvas.height = 0;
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

  const paint = (canvas, image) => {
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.getContext('2d').putImageData(
      new ImageData(new Uint8ClampedArray(image.data), image.width, image.height), 0, 0);
  };

  // Pixels the browser decodes (PNG and the rest), without colour management,
  // so that the bytes are the file's own.
  const decodeInBrowser = async (blob) => {
    const bitmap = await createImageBitmap(blob, {colorSpaceConversion: 'none',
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
    sourceCanvas.width = sourceCanvas.height = 0;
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
          image = await decodeInBrowser(chosen);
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

  const drawHistograms = (figures) => {
    const context = histogram.getContext('2d');
    const {width, height} = histogram;
    context.clearRect(0, 0, width, height);
    const colours = ['#d33', '#3a3', '#36d'];
    const sides = [figures.before, figures.after];
    const half = width / 2;
    // One scale for both sides, so that the flattening shows.
    const top = Math.max(1, ...sides.flatMap((side) => side.histograms.map((h) => Math.max(...h))));
    sides.forEach((side, s) => {
      side.histograms.forEach((counts, ch) => {
        context.strokeStyle = colours[ch];
        context.beginPath();
        counts.forEach((count, value) => {
          const x = s * half + (value / 255) * (half - 8) + 4;
          const y = height - 18 - (count / top) * (height - 24);
          if (value === 0) {
            context.moveTo(x, y);
          } else {
            context.lineTo(x, y);
          }
        });
        context.stroke();
      });
      context.fillStyle = getComputedStyle(body).color;
      context.font = '12px sans-serif';
      context.fillText(s === 0 ? 'before' : 'after', s * half + 4, height - 4);
    });
    const f = (values) => values.map((v) => v.toFixed(2)).join(', ');
    figuresText.textContent =
      `Chi-square of red, green, blue before: ${f(figures.before.chi_square)}; after: ` +
      `${f(figures.after.chi_square)} (a flat histogram stays below ${figures.chi_square_critical} at 5%). ` +
      `NPCR ${figures.npcr.toFixed(4)}%, UACI ${figures.uaci.toFixed(4)}% between the two ` +
      `(99.61% and 33.46% for unrelated noise).`;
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
  startWorker();
})();
