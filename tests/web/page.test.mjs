// The page in a real browser: the system's Chromium, headless, driven by
// puppeteer-core, the page served from 127.0.0.1 by a server of this test.
// What the page shows and saves is compared with the native clptool's files.
//   CLP_WEB_PAGE=build-web/page CLP_CLPTOOL=build/bin/clptool node --test tests/web/page.test.mjs
// CLP_CHROMIUM names the browser (default: chromium on PATH); CLP_WEB_SCREENSHOT
// a PNG to write of the page with a sample open; CLP_WEB_BENCH a folder of
// bench/makepictures output, whose decode is timed here and natively.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const pageDir = path.resolve(process.env.CLP_WEB_PAGE || path.join(root, 'build-web', 'page'));
const clptool = path.resolve(process.env.CLP_CLPTOOL || path.join(root, 'build', 'bin', 'clptool'));
const samples = fs.readdirSync(path.join(root, 'samples')).filter((n) => n.endsWith('.clp')).sort()
  .map((n) => path.join(root, 'samples', n));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'clp-web-'));

const findChromium = () => {
  if (process.env.CLP_CHROMIUM) return process.env.CLP_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH (CLP_CHROMIUM names one)');
};

const tool = (...args) => spawnSync(clptool, args, { encoding: 'buffer' });
const python = process.env.CLP_PYTHON || 'python3';  // with Pillow
// RGBA pixels of an image file through Pillow, a decoder of its own.
const pillowRgba = (file) => {
  const r = spawnSync(python, ['-c',
    'import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert("RGBA"); '
    + 'sys.stdout.write("%d %d\\n" % im.size); sys.stdout.flush(); sys.stdout.buffer.write(im.tobytes())', file],
  { maxBuffer: 1 << 30 });
  assert.equal(r.status, 0, String(r.error || r.stderr));
  const nl = r.stdout.indexOf(10);
  const [w, h] = String(r.stdout.subarray(0, nl)).split(' ').map(Number);
  return { width: w, height: h, data: r.stdout.subarray(nl + 1) };
};

let server, origin, browser, page, downloads;
const requests = [];
const served = new Set(['/', '/index.html', '/clp.js', '/clp.css']);

before(async () => {
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(pageDir, name);
    if (!served.has(url.pathname) || !fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
    const types = { html: 'text/html; charset=utf-8', js: 'text/javascript', css: 'text/css' };
    res.writeHead(200, { 'Content-Type': types[name.split('.').pop()] });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');  // the sandbox needs a user that is not root
  browser = await puppeteer.launch({ executablePath: findChromium(), headless: true, args,
    userDataDir: fs.mkdtempSync(path.join(work, 'profile-')) });
  // Every request of the page and of its worker.
  browser.on('targetcreated', async (t) => {
    const s = await t.createCDPSession().catch(() => null);
    if (!s) return;
    await s.send('Network.enable').catch(() => {});
    s.on('Network.requestWillBeSent', (e) => requests.push(e.request.url));
  });
  page = await browser.newPage();
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => requests.push(e.request.url));
  downloads = fs.mkdtempSync(path.join(work, 'downloads-'));
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.setViewport({ width: 1000, height: 800 });
  await page.goto(origin + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => document.body.dataset.state === 'ready');
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// Opens `file` through the page's file input and waits until it is shown.
const openInPage = async (file) => {
  await page.evaluate(() => { document.body.dataset.state = 'opening'; });
  const input = await page.$('#file');
  await input.uploadFile(file);
  await page.waitForFunction(() => ['shown', 'failed'].includes(document.body.dataset.state), { timeout: 20000 });
};
const waitDownload = async (name) => {
  const file = path.join(downloads, name);
  for (let i = 0; i < 200; i++) {
    if (fs.existsSync(file)) return fs.readFileSync(file);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('no download ' + name);
};
const stem = (f) => path.basename(f).replace(/\.clp$/, '');

// The entries of a stored zip: name -> bytes.
const unzip = (buf) => {
  const out = new Map();
  let at = 0;
  while (buf.readUInt32LE(at) === 0x04034b50) {
    const size = buf.readUInt32LE(at + 18), nameLen = buf.readUInt16LE(at + 26), extra = buf.readUInt16LE(at + 28);
    assert.equal(buf.readUInt16LE(at + 8), 0, 'stored');
    const name = String(buf.subarray(at + 30, at + 30 + nameLen));
    out.set(name, buf.subarray(at + 30 + nameLen + extra, at + 30 + nameLen + extra + size));
    at += 30 + nameLen + extra + size;
  }
  return out;
};

// The browser's build has no libwmf, so it draws no CF_METAFILEPICT: native
// clptool's info as that build gives it, where they differ only there (the
// metafile's rows say nothing draws them; a file native clptool draws from
// its metafile keeps the browser's own first lines, which name another entry).
const withoutMetafiles = (shown, native) => {
  const lines = native.split('\n').map((l) => (/ CF_METAFILEPICT .*-> .*\.wmf, decode/.test(l) ? l.replace(/\.wmf, decode/, '.wmf') : l));
  if (!/drawn from entry \d+ \(CF_METAFILEPICT\)/.test(native)) return lines.join('\n');
  const head = shown.split('\n').slice(0, 2);
  assert.ok(!/CF_METAFILEPICT/.test(head.join('\n')), 'the browser draws no metafile');
  return head.concat(lines.slice(2)).join('\n');
};

// Every CF_DIB entry's canvas and every text entry against clptool's own
// output for it; with `saves`, the page's saved files too.
const compareEntries = async (sample, saves) => {
  const info = JSON.parse(String(tool('info', '--json', sample).stdout));
  await openInPage(sample);
  const shownInfo = await page.$eval('#info-text', (e) => e.textContent);
  const nativeInfo = spawnSync(clptool, ['info', path.basename(sample)], { cwd: path.dirname(sample), encoding: 'utf-8' });
  assert.equal(shownInfo, withoutMetafiles(shownInfo, (nativeInfo.stdout + nativeInfo.stderr).trim()),
    `${sample}: info as clptool's`);
  for (const e of info.entries || []) {
    const sel = `section[data-entry="${e.index}"]`;
    if (e.format === 8) {
      const png = path.join(work, `${stem(sample)}-${e.index}.png`);
      // Run where the file is, so that its messages name it as the page does.
      const decoded = spawnSync(clptool, ['decode', '--entry', String(e.index), path.basename(sample), png],
        { cwd: path.dirname(sample), encoding: 'buffer' });
      if (decoded.status !== 0) {
        const shown = await page.$eval(`${sel} .picture`, (p) => p.textContent);
        const reason = String(decoded.stderr).trim().replace(/^clptool(?: [a-z]+)?: /, '');
        assert.ok(shown.includes(reason), `${sample} entry ${e.index}: "${shown}" says "${reason}"`);
        continue;
      }
      const want = pillowRgba(png);
      const got = await page.$eval(`${sel} canvas`, (c) => ({ w: c.width, h: c.height,
        data: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data) }));
      assert.deepEqual([got.w, got.h], [want.width, want.height], `${sample} entry ${e.index}: size`);
      assert.ok(Buffer.from(got.data).equals(want.data), `${sample} entry ${e.index}: pixels as clptool's PNG`);
      if (!saves) continue;
      // Saved as PNG: the browser's encoder, the same pixels.
      await page.click(`${sel} .tools button:nth-child(3)`);
      const saved = path.join(work, 'saved.png');
      fs.writeFileSync(saved, await waitDownload(`${stem(sample)}-${e.index}.png`));
      assert.ok(pillowRgba(saved).data.equals(want.data), `${sample} entry ${e.index}: saved PNG`);
    } else if (e.format === 1 || e.format === 7 || e.format === 13) {
      const r = tool('text', '--entry', String(e.index), sample, '-');
      if (r.status !== 0) continue;
      const shown = await page.$eval(`${sel} pre`, (p) => p.textContent);
      assert.equal(shown, r.stdout.toString('utf-8'), `${sample} entry ${e.index}: text`);
      if (!saves) continue;
      await page.click(`${sel} .tools button`);
      assert.ok((await waitDownload(`${stem(sample)}-${e.index}.txt`)).equals(r.stdout), `${sample} entry ${e.index}: saved text`);
    }
  }
};

test('every sample: pictures with clptool\'s pixels, text and saved files with its bytes', async () => {
  for (const sample of samples) {
    // Chromium lets one page start only so many downloads; a new page load
    // starts the count again.
    await page.goto(origin + '/', { waitUntil: 'load' });
    await compareEntries(sample, true);
    // Extract all: the files clptool extract writes, byte for byte.
    const dir = path.join(work, 'extract-' + stem(sample));
    tool('extract', sample, '-o', dir);
    await page.click('#extract');
    const zipped = unzip(await waitDownload(`${stem(sample)}.zip`));
    const want = fs.readdirSync(dir).sort();
    assert.deepEqual([...zipped.keys()].sort(), want, `${sample}: extracted names`);
    for (const n of want) assert.ok(zipped.get(n).equals(fs.readFileSync(path.join(dir, n))), `${sample}: ${n}`);
  }
});

test('every kind of DIB in the fuzz corpus: clptool\'s pixels or its message', async () => {
  const dir = path.join(root, 'fuzz', 'corpus', 'fuzz_load');
  for (const n of fs.readdirSync(dir).sort()) await compareEntries(path.join(dir, n), false);
});

test('a screenshot with a sample open', { skip: !process.env.CLP_WEB_SCREENSHOT }, async () => {
  await page.setViewport({ width: 900, height: 900 });
  await openInPage(path.join(root, 'samples', 'several.clp'));
  await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
  await page.screenshot({ path: process.env.CLP_WEB_SCREENSHOT, fullPage: false });
  await page.setViewport({ width: 1000, height: 800 });
});

test('encode: the .clp file clptool encode writes, byte for byte', async () => {
  // A true-colour PNG without a resolution, made by Pillow.
  const png = path.join(work, 'source.png');
  execFileSync(python, ['-c', 'import sys; from PIL import Image\n'
    + 'im = Image.new("RGB", (77, 45))\n'
    + 'im.putdata([((x * 37) % 256, (y * 53) % 256, (x * y) % 256) for y in range(45) for x in range(77)])\n'
    + 'im.save(sys.argv[1])', png]);
  await page.click('#tab-make');
  for (const [bits, rle] of [['8', true], ['4', false], ['24', false], ['1', false]]) {
    const want = path.join(work, `want-${bits}.clp`);
    const args = ['encode', png, want, '--bpp', bits];
    if (rle) args.push('--rle');
    assert.equal(tool(...args).status, 0);
    for (const f of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, f));
    await (await page.$('#source')).uploadFile(png);
    await page.select('#bits', bits);
    if (rle) await page.click('#rle');
    await page.click('#make');
    await page.waitForSelector('#save-clp', { timeout: 20000 });
    await page.click('#save-clp');
    const got = await waitDownload('source.clp');
    assert.ok(got.equals(fs.readFileSync(want)), `--bpp ${bits}${rle ? ' --rle' : ''}: as clptool encode's`);
  }
  // A BMP goes to clptool as it is (its palette kept); a JPEG is the browser's to decode.
  const bmp = path.join(work, 'palette.bmp'), jpeg = path.join(work, 'photo.jpg');
  execFileSync(python, ['-c', 'import sys; from PIL import Image\n'
    + 'im = Image.new("RGB", (50, 31))\n'
    + 'im.putdata([((x * 40) % 256, (y * 60) % 256, 128) for y in range(31) for x in range(50)])\n'
    + 'im.quantize(12).save(sys.argv[1]); im.save(sys.argv[2], quality=90)', bmp, jpeg]);
  for (const [source, saved] of [[bmp, 'palette.clp'], [jpeg, 'photo.clp']]) {
    for (const f of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, f));
    await (await page.$('#source')).uploadFile(source);
    await page.select('#bits', '0');
    await page.click('#make');
    await page.waitForSelector('#save-clp', { timeout: 20000 });
    await page.click('#save-clp');
    const got = await waitDownload(saved);
    const file = path.join(work, saved);
    fs.writeFileSync(file, got);
    if (source === bmp) {
      const want = path.join(work, 'want-bmp.clp');
      assert.equal(tool('encode', bmp, want).status, 0);
      assert.ok(got.equals(fs.readFileSync(want)), 'a BMP: as clptool encode\'s');
    } else {
      const info = JSON.parse(String(tool('info', '--json', file).stdout));
      assert.deepEqual([info.ok, info.width, info.height, info.bitsPerPixel], [true, 50, 31, 24], 'a JPEG');
    }
  }
  await page.click('#tab-open');
});

test('damaged files: clptool\'s message, and the page stays responsive', async () => {
  const dir = path.join(work, 'hostile');
  fs.mkdirSync(dir);
  execFileSync(python, [path.join(root, 'scripts', 'hostile-inputs.py'), root, dir]);
  // Every seventh, so that each kind of damage is there in a short run.
  const files = fs.readdirSync(dir).sort().filter((_, i) => i % 7 === 0).map((n) => path.join(dir, n));
  assert.ok(files.length > 20);
  let refused = 0;
  for (const f of files) {
    const r = tool('info', '--json', f);
    const native = JSON.parse(String(r.stdout).trim().split('\n').pop() || '{}');
    await openInPage(f);
    assert.equal(await page.evaluate(() => 1 + 1), 2);
    if (!native.ok) {
      refused++;
      const shown = await page.$eval('#open-error', (e) => (e.hidden ? '' : e.textContent));
      assert.ok(shown.length > 0, `${f}: an error is shown`);
      if (native.reason) assert.ok(shown.includes(native.reason), `${f}: "${shown}" says "${native.reason}"`);
    }
  }
  assert.ok(refused > 0);
});

test('a large file: progress while it is read and drawn, then clptool\'s pixels', async () => {
  const png = path.join(work, 'large.png'), clp = path.join(work, 'large.clp');
  execFileSync(python, ['-c', 'import os, sys; from PIL import Image\n'
    + 'Image.frombytes("RGB", (2000, 1500), os.urandom(2000 * 1500 * 3)).save(sys.argv[1], compress_level=0)', png]);
  const made = tool('encode', png, clp);
  assert.equal(made.status, 0, String(made.error || made.stderr));
  await page.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      const p = document.getElementById('open-progress');
      if (!p.hidden) window.progressSeen.push(document.getElementById('open-status').textContent);
    }).observe(document.getElementById('panel-open'), { subtree: true, attributes: true, childList: true, characterData: true });
  });
  await compareEntries(clp, false);
  const seen = await page.evaluate(() => window.progressSeen);
  assert.ok(seen.some((t) => t.startsWith('Reading large.clp')), `reading shown: ${seen.join(' | ')}`);
  assert.ok(seen.some((t) => t.startsWith('Drawing entry 1 of 1')), `drawing shown: ${seen.join(' | ')}`);
});

test('readable at 200 % zoom and usable by keyboard', async () => {
  await page.setViewport({ width: 500, height: 400, deviceScaleFactor: 2 });
  await openInPage(path.join(root, 'samples', 'several.clp'));
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `no sideways scrolling at 500 CSS pixels (${overflow} over)`);
  await page.focus('#tab-open');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-make');
  assert.equal(await page.$eval('#panel-make', (p) => p.hidden), false);
  await page.keyboard.press('ArrowLeft');
  await page.setViewport({ width: 1000, height: 800 });
});

test('offline once loaded, and no request beyond the page\'s own files', async () => {
  await page.setOfflineMode(true);
  await openInPage(path.join(root, 'samples', 'text.clp'));
  assert.equal(await page.$eval('#open-error', (e) => e.hidden), true);
  await page.setOfflineMode(false);
  const foreign = requests.filter((u) => {
    if (u.startsWith('blob:') || u.startsWith('data:')) return false;
    const url = new URL(u);
    return url.origin !== origin || !served.has(url.pathname);
  });
  assert.deepEqual(foreign, []);
  assert.ok(requests.some((u) => u.endsWith('/clp.js')));
});

test('decode time: WebAssembly against native clptool', { skip: !process.env.CLP_WEB_BENCH }, async (t) => {
  const dir = process.env.CLP_WEB_BENCH;
  const runs = 5;
  for (const n of fs.readdirSync(dir).filter((f) => f.endsWith('.clp')).sort()) {
    const file = path.join(dir, n);
    const bytes = fs.readFileSync(file);
    const wasm = await page.evaluate(async (b64, name, k) => {
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      return window.clp._timeDecode(raw.buffer, name, k);
    }, bytes.toString('base64'), n, runs);
    let native = Infinity;
    // Into memory too where the system has a memory folder: the page writes no disk, and clptool syncs its output.
    const out = path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : work, `clp-web-bench-${process.pid}.bmp`);
    for (let i = 0; i < runs; i++) {
      fs.rmSync(out, { force: true });
      const t0 = process.hrtime.bigint();
      assert.equal(tool('decode', '--format', 'bmp', file, out).status, 0);
      native = Math.min(native, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    // What the page does with it: the pixels (decode, BMP read back, RGBA to the page) and the canvas's PNG.
    const shown = await page.evaluate(async (b64, name) => {
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const f = await window.ClpFile.open(raw.buffer, name);
      const e = f.entries.find((x) => x.format === 8);
      let t0 = performance.now();
      const img = await e.toImageData();
      const pixels = performance.now() - t0;
      const canvas = document.createElement('canvas');
      canvas.width = img.width; canvas.height = img.height;
      canvas.getContext('2d').putImageData(img, 0, 0);
      t0 = performance.now();
      await new Promise((r) => canvas.toBlob(r, 'image/png'));
      return { pixels, png: performance.now() - t0 };
    }, bytes.toString('base64'), n);
    let nativePng = Infinity;
    const png = path.join(work, 'native.png');
    for (let i = 0; i < 3; i++) {
      fs.rmSync(png, { force: true });
      const t0 = process.hrtime.bigint();
      assert.equal(tool('decode', file, png).status, 0);
      nativePng = Math.min(nativePng, Number(process.hrtime.bigint() - t0) / 1e6);
    }
    fs.rmSync(out, { force: true });
    t.diagnostic(`${n}: decode to BMP: wasm ${wasm.toFixed(1)} ms, native ${native.toFixed(1)} ms, `
      + `${(wasm / native).toFixed(2)}x; page's pixels ${shown.pixels.toFixed(0)} ms, canvas PNG ${shown.png.toFixed(0)} ms, `
      + `native decode to PNG ${nativePng.toFixed(1)} ms`);
  }
});
