// Assembles the site from web/: node assemble.mjs SOURCE_DIR SITE_DIR OFFLINE_MODULE_JS
//  - vantorell.mjs and worker.mjs, from the plain scripts they share with the
//    offline page;
//  - offline.html: the page with its styles, scripts, worker and module inline,
//    for opening from disk, where nothing beside the file can be loaded.
import {mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';

const [source, site, offlineModule] = process.argv.slice(2);
const read = (name) => readFileSync(join(source, name), 'utf8');
const write = (name, text) => writeFileSync(join(site, name), text);
const replaceOnce = (text, from, to, what) => {
  if (!text.includes(from)) {
    throw new Error(`${what}: "${from}" not found`);
  }
  return text.replace(from, () => to);
};

mkdirSync(site, {recursive: true});
const api = read('api.js');
const page = read('page.js');
const worker = read('worker.js');
const index = read('index.html');
const style = read('style.css');

write('index.html', index);
write('style.css', style);
write('page.js', page);
write('vantorell.mjs', replaceOnce(read('vantorell.mjs'), '/* @API@ */', api, 'vantorell.mjs'));
write('worker.mjs', `import { load } from './vantorell.mjs';\n\n${worker}`);

// Inline text must not end its element early: "<" is written as an escape.
const inlineScript = (text) => {
  if (/<\/script|<!--/i.test(text)) {
    throw new Error('an inline script holds "</script" or "<!--"');
  }
  return `<script>\n${text}</script>\n`;
};
const workerSource = [
  readFileSync(offlineModule, 'utf8'),
  api,
  '// One thread: a page from disk is never cross-origin isolated.\n' +
    'async function load() {\n  return vantorellMakeApi(await VantorellCore({}), 1);\n}\n',
  worker,
].join('\n');
const literal = JSON.stringify(workerSource).replace(/</g, '\\u003c');
const makeWorker =
  '// The worker is made from a blob: URL: a page from disk cannot start one from a file.\n' +
  `window.vantorellWorker = () => new Worker(URL.createObjectURL(\n` +
  `  new Blob([${literal}], {type: 'text/javascript'})));\n`;
let offline = replaceOnce(index, '<link rel="stylesheet" href="style.css">',
                          `<style>\n${style}</style>`, 'index.html');
offline = replaceOnce(offline, '<script src="page.js" defer></script>\n', '', 'index.html');
offline = replaceOnce(offline, '</body>', `${inlineScript(makeWorker)}${inlineScript(page)}</body>`,
                      'index.html');
write('offline.html', offline);
