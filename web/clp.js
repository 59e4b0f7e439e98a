// The page's own code, after the WebAssembly clptool (createClptool) in the
// same script. In a worker the script runs clptool's commands over files in
// the program's memory; in the page it is the JavaScript API (ClpFile) and
// the page itself. Nothing is fetched: the worker is this same script.
'use strict';

// ---------------------------------------------------------------------------
// The worker: one clptool program, its commands run one after another.
if (typeof document === 'undefined' && typeof self !== 'undefined' && typeof createClptool === 'function') {
  let ready = null;
  let out = [], err = [];
  const tool = () => ready || (ready = createClptool({
    print: (line) => out.push(line),
    printErr: (line) => err.push(line),
  }).then((m) => {
    // The memory file system grows a file by an eighth at a time past 1 MiB,
    // copying it whole each time: a 48 MiB picture written row by row was
    // copied about 30 times. Doubling copies it at most twice over.
    const memfs = m.FS.filesystems && m.FS.filesystems.MEMFS;
    if (memfs && memfs.expandFileStorage) {
      memfs.expandFileStorage = (node, wanted) => {
        const had = node.contents ? node.contents.length : 0;
        if (had >= wanted) return;
        const grown = new Uint8Array(Math.max(wanted, had * 2, 256));
        if (node.usedBytes > 0) grown.set(node.contents.subarray(0, node.usedBytes), 0);
        node.contents = grown;
      };
    }
    m.FS.mkdir('/w');
    m.FS.chdir('/w');
    return m;
  }));

  // Runs clptool with `args` in /w; its exit code and what it printed.
  const run = (m, args) => {
    out = []; err = [];
    let code;
    try {
      code = m.callMain(args);
    } catch (e) {
      code = 70;
      err.push('clptool: internal error: ' + (e && e.message ? e.message : e));
    }
    return { code, out: out.join('\n'), err: err.join('\n') };
  };
  const failure = (r) => {
    // clptool says "clptool: NAME: REASON"; the page shows what follows the program's name.
    const text = (r.err || r.out || 'clptool failed (exit status ' + r.code + ')').trim();
    return new Error(text.replace(/^clptool(?: [a-z]+)?: /gm, ''));
  };
  const clear = (m, path) => {
    try {
      const st = m.FS.stat(path);
      if (m.FS.isDir(st.mode)) {
        for (const n of m.FS.readdir(path)) if (n !== '.' && n !== '..') clear(m, path + '/' + n);
        m.FS.rmdir(path);
      } else {
        m.FS.unlink(path);
      }
    } catch (e) { /* not there */ }
  };
  // A name clptool takes as a file (never as an option) and shows as the user's.
  const fileName = (name) => {
    const base = String(name || 'file').split(/[\\/]/).pop().replace(/[\u0000-\u001f]/g, '_') || 'file';
    return base.startsWith('-') || base === '.' || base === '..' ? './' + base : base;
  };

  const ops = {
    async open({ name, bytes }) {
      const m = await tool();
      for (const n of m.FS.readdir('/w')) if (n !== '.' && n !== '..') clear(m, '/w/' + n);
      const file = fileName(name);
      m.FS.writeFile(file, new Uint8Array(bytes));
      const json = run(m, ['info', '--json', file]);
      const text = run(m, ['info', file]);
      let info = null;
      try { info = JSON.parse(json.out.trim().split('\n').pop()); } catch (e) { info = null; }
      if (!info) throw failure(json);
      return { file, info, infoText: (text.out + (text.err ? '\n' + text.err : '')).trim(), infoError: text.code ? (text.err || '').trim() : '' };
    },
    async image({ file, index }) {
      const m = await tool();
      clear(m, 'entry.bmp');
      const r = run(m, ['decode', '--entry', String(index), '--format', 'bmp', file, 'entry.bmp']);
      if (r.code !== 0) throw failure(r);
      const path = m.allocateUTF8 ? m.allocateUTF8('entry.bmp') : null;
      const buf = m._clpweb_rgba(path);
      m._free(path);
      clear(m, 'entry.bmp');
      if (!buf) throw new Error(file + ': entry ' + index + ': out of memory');
      const heap = m.HEAPU8;
      const w = heap[buf] | heap[buf + 1] << 8 | heap[buf + 2] << 16 | heap[buf + 3] << 24;
      const h = heap[buf + 4] | heap[buf + 5] << 8 | heap[buf + 6] << 16 | heap[buf + 7] << 24;
      const rgba = heap.slice(buf + 8, buf + 8 + w * h * 4);
      m._free(buf);
      const depth = /\((\d+) x (\d+), (\d+) bits? per pixel\)/.exec(r.out);
      return { width: w, height: h, bitsPerPixel: depth ? Number(depth[3]) : 0, rgba: rgba.buffer, line: r.out.trim() };
    },
    async text({ file, index }) {
      const m = await tool();
      clear(m, 'entry.txt');
      const r = run(m, ['text', '--entry', String(index), file, 'entry.txt']);
      if (r.code !== 0) throw failure(r);
      const bytes = m.FS.readFile('entry.txt');
      clear(m, 'entry.txt');
      return { bytes: bytes.buffer };
    },
    async extract({ file }) {
      const m = await tool();
      clear(m, 'parts');
      const r = run(m, ['extract', file, '-o', 'parts']);
      const files = [];
      try {
        for (const n of m.FS.readdir('parts')) {
          if (n === '.' || n === '..') continue;
          files.push({ name: n, bytes: m.FS.readFile('parts/' + n).buffer });
        }
      } catch (e) { /* nothing written */ }
      clear(m, 'parts');
      if (r.code !== 0 && !files.length) throw failure(r);
      files.sort((a, b) => parseInt(a.name, 10) - parseInt(b.name, 10));
      return { files, warning: r.code !== 0 ? failure(r).message : '' };
    },
    // Pixels (PPM when opaque, else PAM with alpha) or a BMP file as it is,
    // through clptool encode.
    async encode({ rgba, width, height, bmp, name, bits, rle, background }) {
      const m = await tool();
      for (const n of ['source.pam', 'source.ppm', 'source.bmp', 'out.clp']) clear(m, n);
      let source;
      if (bmp) {
        source = 'source.bmp';
        m.FS.writeFile(source, new Uint8Array(bmp));
      } else {
        const px = new Uint8Array(rgba);
        let opaque = true;
        for (let i = 3; i < px.length; i += 4) if (px[i] !== 255) { opaque = false; break; }
        const head = opaque ? `P6\n${width} ${height}\n255\n`
          : `P7\nWIDTH ${width}\nHEIGHT ${height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n`;
        const h = new TextEncoder().encode(head);
        const body = new Uint8Array(h.length + width * height * (opaque ? 3 : 4));
        body.set(h);
        if (opaque) {
          for (let i = 0, o = h.length; i < px.length; i += 4, o += 3) {
            body[o] = px[i]; body[o + 1] = px[i + 1]; body[o + 2] = px[i + 2];
          }
        } else {
          body.set(px, h.length);
        }
        source = opaque ? 'source.ppm' : 'source.pam';
        m.FS.writeFile(source, body);
      }
      const args = ['encode', source, 'out.clp'];
      if (bits) args.push('--bpp', String(bits));
      if (rle) args.push('--rle');
      if (background) args.push('--background', String(background));
      const r = run(m, args);
      if (r.code !== 0) {
        const e = failure(r);
        throw new Error(e.message.split(source).join(name || source));
      }
      const bytes = m.FS.readFile('out.clp');
      clear(m, 'out.clp');
      clear(m, source);
      return { bytes: bytes.buffer };
    },
  };

  // For the benchmark: the milliseconds of `clptool decode` of a whole file to BMP, best of `runs`.
  ops.timeDecode = async ({ name, bytes, runs }) => {
    const m = await tool();
    const file = fileName(name);
    m.FS.writeFile(file, new Uint8Array(bytes));
    let best = Infinity;
    for (let i = 0; i < runs; i++) {
      clear(m, 'timed.bmp');
      const t = performance.now();
      const r = run(m, ['decode', '--format', 'bmp', file, 'timed.bmp']);
      best = Math.min(best, performance.now() - t);
      if (r.code !== 0) throw failure(r);
    }
    clear(m, 'timed.bmp');
    clear(m, file);
    return { ms: best };
  };

  self.onmessage = async (event) => {
    const { id, op, args } = event.data;
    try {
      const result = await ops[op](args);
      const transfer = [];
      for (const k of ['rgba', 'bytes']) if (result && result[k]) transfer.push(result[k]);
      if (result && result.files) for (const f of result.files) transfer.push(f.bytes);
      self.postMessage({ id, result }, transfer);
    } catch (e) {
      self.postMessage({ id, error: e && e.message ? e.message : String(e) });
    }
  };
}

// ---------------------------------------------------------------------------
// The JavaScript API, in the page.
if (typeof document !== 'undefined') {
  const scriptUrl = document.currentScript && document.currentScript.src;
  let worker = null, nextId = 1;
  const waiting = new Map();
  const call = (op, args, transfer) => new Promise((resolve, reject) => {
    if (!worker) {
      worker = new Worker(scriptUrl);
      worker.onmessage = (e) => {
        const w = waiting.get(e.data.id);
        waiting.delete(e.data.id);
        if (!w) return;
        if (e.data.error !== undefined) w.reject(new Error(e.data.error)); else w.resolve(e.data.result);
      };
      worker.onerror = (e) => {
        e.preventDefault();
        for (const w of waiting.values()) w.reject(new Error('internal error: ' + (e.message || 'the worker stopped')));
        waiting.clear();
        worker = null;
      };
    }
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, op, args }, transfer || []);
  });

  // What an entry is to the page: a picture, text, or other data.
  const TEXT_FORMATS = new Set([1, 7, 13]);  // CF_TEXT, CF_OEMTEXT, CF_UNICODETEXT
  const kindOf = (e) => (e.format === 8 || e.format === 1 ? (e.format === 1 ? 'text' : 'picture')
    : TEXT_FORMATS.has(e.format) ? 'text' : 'data');

  class ClpEntry {
    constructor(file, e) {
      this.file = file;
      this.index = e.index;
      this.format = e.format;
      this.formatLabel = e.usualName;
      this.name = e.formatName;
      this.size = e.length;
      this.offset = e.offset;
      this.extractName = e.extractName;
      this.problem = e.problem || '';
      this.kind = kindOf(e);
    }
    // The picture as clptool decode draws it (CF_TEXT is drawn too).
    async toImageData() {
      const r = await call('image', { file: this.file.file, index: this.index });
      this.width = r.width; this.height = r.height; this.bitsPerPixel = r.bitsPerPixel;
      return new ImageData(new Uint8ClampedArray(r.rgba), r.width, r.height);
    }
    // A PNG of that picture, written by the browser's canvas.
    async toPNG() {
      const img = await this.toImageData();
      const canvas = document.createElement('canvas');
      canvas.width = img.width; canvas.height = img.height;
      canvas.getContext('2d').putImageData(img, 0, 0);
      return new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('the browser made no PNG'))), 'image/png'));
    }
    // The text as clptool text writes it: UTF-8, LF line ends.
    async textBytes() {
      return new Uint8Array((await call('text', { file: this.file.file, index: this.index })).bytes);
    }
    async text() { return new TextDecoder('utf-8').decode(await this.textBytes()); }
  }

  class ClpFile {
    // Reads the directory of a clipboard file held in `arrayBuffer`. Resolves
    // even for a damaged file: `ok` false and `error` in clptool's words.
    static async open(arrayBuffer, name = 'file.clp') {
      // A copy handed over to the worker, not cloned a second time.
      const bytes = arrayBuffer.slice(0);
      const r = await call('open', { name, bytes }, [bytes]);
      return new ClpFile(r);
    }
    constructor(r) {
      this.file = r.file;
      this.info = r.info;
      this.infoText = r.infoText;
      this.ok = !!r.info.ok;
      this.error = r.infoError || (r.info.ok ? '' : r.info.reason || '');
      this.entries = (r.info.entries || []).map((e) => new ClpEntry(this, e));
    }
    // Every entry as extract writes it: [{name, bytes}].
    async extract() {
      const r = await call('extract', { file: this.file });
      return { files: r.files.map((f) => ({ name: f.name, bytes: new Uint8Array(f.bytes) })), warning: r.warning };
    }
  }

  // A clipboard file of one CF_DIB entry from `imageData`: {bits: 1, 4, 8 or
  // 24 (0 or none: clptool's default), rle: RLE8 at 8 bits}. Resolves to its bytes.
  const encode = async (imageData, options = {}) => {
    const rgba = imageData.data.buffer.slice(imageData.data.byteOffset, imageData.data.byteOffset + imageData.data.byteLength);
    const r = await call('encode', { rgba, width: imageData.width, height: imageData.height, bits: options.bits || 0,
      rle: !!options.rle, background: options.background, name: options.name }, [rgba]);
    return new Uint8Array(r.bytes);
  };
  // A BMP file as it is (palette and all), through clptool's own BMP reader.
  const encodeBmp = async (arrayBuffer, options = {}) => {
    const bmp = arrayBuffer.slice(0);
    const r = await call('encode', { bmp, bits: options.bits || 0, rle: !!options.rle, background: options.background,
      name: options.name }, [bmp]);
    return new Uint8Array(r.bytes);
  };

  // A zip of stored (uncompressed) files: [{name, bytes}] -> Uint8Array.
  const CRC_TABLE = (() => {
    const t = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
      t[n] = c >>> 0;
    }
    return t;
  })();
  const crc32 = (bytes) => {
    let c = 0xFFFFFFFF;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xFF] ^ (c >>> 8);
    return (c ^ 0xFFFFFFFF) >>> 0;
  };
  const zip = (files) => {
    const enc = new TextEncoder();
    const parts = [], central = [];
    let offset = 0;
    for (const f of files) {
      const name = enc.encode(f.name);
      const crc = crc32(f.bytes);
      const local = new DataView(new ArrayBuffer(30));
      local.setUint32(0, 0x04034b50, true); local.setUint16(4, 20, true); local.setUint16(6, 0x0800, true);
      local.setUint32(14, crc, true); local.setUint32(18, f.bytes.length, true); local.setUint32(22, f.bytes.length, true);
      local.setUint16(26, name.length, true);
      const dir = new DataView(new ArrayBuffer(46));
      dir.setUint32(0, 0x02014b50, true); dir.setUint16(4, 20, true); dir.setUint16(6, 20, true); dir.setUint16(8, 0x0800, true);
      dir.setUint32(16, crc, true); dir.setUint32(20, f.bytes.length, true); dir.setUint32(24, f.bytes.length, true);
      dir.setUint16(28, name.length, true); dir.setUint32(42, offset, true);
      parts.push(new Uint8Array(local.buffer), name, f.bytes);
      central.push(new Uint8Array(dir.buffer), name);
      offset += 30 + name.length + f.bytes.length;
    }
    const size = central.reduce((s, p) => s + p.length, 0);
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true); end.setUint16(8, files.length, true); end.setUint16(10, files.length, true);
    end.setUint32(12, size, true); end.setUint32(16, offset, true);
    const all = [...parts, ...central, new Uint8Array(end.buffer)];
    const out = new Uint8Array(all.reduce((s, p) => s + p.length, 0));
    let at = 0;
    for (const p of all) { out.set(p, at); at += p.length; }
    return out;
  };

  ClpFile.encode = encode;
  window.ClpFile = ClpFile;
  window.clp = { ClpFile, encode, encodeBmp, zip,
    _timeDecode: async (bytes, name, runs) => (await call('timeDecode', { name, bytes, runs })).ms };

  // -------------------------------------------------------------------------
  // The page.
  const $ = (id) => document.getElementById(id);
  const el = (tag, props = {}, ...children) => {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') n.className = v; else if (k in n) n[k] = v; else n.setAttribute(k, v);
    }
    for (const c of children) n.append(c);
    return n;
  };
  const save = (blob, name) => {
    const a = el('a', { href: URL.createObjectURL(blob), download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  };
  const stem = (name) => String(name).replace(/\.[^.]*$/, '') || 'file';
  const busy = (what, text) => {
    const p = $(what + '-progress');
    p.hidden = false;
    p.removeAttribute('value');
    $(what + '-status').textContent = text;
  };
  const done = (what, text) => {
    $(what + '-progress').hidden = true;
    $(what + '-status').textContent = text || '';
  };
  const showError = (what, message) => {
    const box = $(what + '-error');
    box.textContent = message;
    box.hidden = !message;
  };

  // Reads a File with progress.
  const readFile = (file, what) => new Promise((resolve, reject) => {
    const reader = new FileReader();
    const p = $(what + '-progress');
    p.hidden = false;
    reader.onprogress = (e) => {
      if (e.lengthComputable) { p.max = e.total; p.value = e.loaded; }
      $(what + '-status').textContent = `Reading ${file.name}: ${Math.round(100 * e.loaded / (e.total || 1))} %`;
    };
    reader.onload = () => resolve(reader.result);
    reader.onerror = () => reject(new Error(file.name + ': cannot read: ' + (reader.error && reader.error.message)));
    reader.readAsArrayBuffer(file);
  });

  const pictureView = (entry, clp, list) => {
    const box = el('div', { class: 'picture' });
    const meta = el('p', { class: 'meta' }, 'Drawing…');
    const canvas = el('canvas', { class: 'fit', tabIndex: 0 });
    canvas.setAttribute('role', 'img');
    const fit = el('button', { type: 'button', class: 'zoom' }, 'Fit');
    const one = el('button', { type: 'button', class: 'zoom' }, '1:1');
    const png = el('button', { type: 'button' }, 'Save as PNG');
    const zoom = (whole) => {
      canvas.className = whole ? 'fit' : 'actual';
      fit.setAttribute('aria-pressed', String(whole));
      one.setAttribute('aria-pressed', String(!whole));
    };
    fit.onclick = () => zoom(true);
    one.onclick = () => zoom(false);
    zoom(true);
    png.disabled = true;
    box.append(meta, el('div', { class: 'tools' }, fit, one, png), el('div', { class: 'frame' }, canvas));
    const draw = async () => {
      const img = await entry.toImageData();
      canvas.width = img.width; canvas.height = img.height;
      canvas.getContext('2d').putImageData(img, 0, 0);
      const depth = entry.bitsPerPixel ? `, ${entry.bitsPerPixel} bits per pixel` : '';
      meta.textContent = `${img.width} × ${img.height} pixels${depth}`;
      canvas.setAttribute('aria-label', `Entry ${entry.index}: ${img.width} by ${img.height} picture`);
      png.disabled = false;
      png.onclick = () => canvas.toBlob((b) => save(b, `${stem(clp.file)}-${entry.index}.png`), 'image/png');
    };
    return { box, draw, meta };
  };

  const textView = (entry, clp) => {
    const box = el('div', { class: 'text' });
    const pre = el('pre', { tabIndex: 0 }, 'Reading…');
    const button = el('button', { type: 'button', disabled: true }, 'Save text');
    box.append(el('div', { class: 'tools' }, button), pre);
    const draw = async () => {
      const bytes = await entry.textBytes();
      pre.textContent = new TextDecoder('utf-8').decode(bytes);
      button.disabled = false;
      button.onclick = () => save(new Blob([bytes], { type: 'text/plain;charset=utf-8' }), `${stem(clp.file)}-${entry.index}.txt`);
    };
    return { box, draw, meta: pre };
  };

  const showFile = async (file) => {
    const list = $('entries');
    list.replaceChildren();
    $('info').hidden = true;
    $('extract').hidden = true;
    showError('open', '');
    let clp;
    try {
      const bytes = await readFile(file, 'open');
      busy('open', `Reading the directory of ${file.name}…`);
      clp = await ClpFile.open(bytes, file.name);
    } catch (e) {
      done('open');
      showError('open', e.message);
      document.body.dataset.state = 'failed';
      return;
    }
    $('info-text').textContent = clp.infoText;
    $('info').hidden = false;
    if (clp.error) showError('open', clp.error);
    const views = [];
    for (const entry of clp.entries) {
      const label = `Entry ${entry.index}: ${entry.formatLabel}${entry.name ? ' “' + entry.name + '”' : ''}`;
      const section = el('section', { class: 'entry' });
      section.dataset.entry = String(entry.index);
      section.setAttribute('aria-label', label);
      section.append(el('h3', {}, label), el('p', { class: 'meta' },
        `format ${entry.format}, ${entry.size} bytes at offset ${entry.offset}; extract writes ${entry.extractName}`));
      if (entry.problem) section.append(el('p', { class: 'error' }, entry.problem));
      let view = null;
      if (entry.kind === 'picture' && entry.format === 8) view = pictureView(entry, clp, list);
      else if (entry.kind === 'text') view = textView(entry, clp);
      if (view) { section.append(view.box); views.push(view); }
      list.append(section);
    }
    $('extract').hidden = !clp.entries.length;
    $('extract').onclick = async () => {
      busy('open', 'Extracting every entry…');
      try {
        const r = await clp.extract();
        save(new Blob([zip(r.files)], { type: 'application/zip' }), `${stem(clp.file)}.zip`);
        done('open', r.warning ? '' : `Extracted ${r.files.length} entries.`);
        if (r.warning) showError('open', r.warning);
      } catch (e) { done('open'); showError('open', e.message); }
    };
    let n = 0;
    for (const v of views) {
      busy('open', `Drawing entry ${++n} of ${views.length}…`);
      try { await v.draw(); } catch (e) { v.meta.textContent = ''; v.meta.className = 'error'; v.meta.textContent = e.message; v.box.classList.add('failed'); }
    }
    done('open', `${file.name}: ${clp.entries.length} entries.`);
    document.body.dataset.state = 'shown';
  };

  const makeFile = async () => {
    const file = $('source').files[0];
    showError('make', '');
    $('made').replaceChildren();
    if (!file) { showError('make', 'Choose a PNG, JPEG or BMP picture first.'); return; }
    const bits = Number($('bits').value) || 0;
    const rle = $('rle').checked;
    try {
      const bytes = await readFile(file, 'make');
      busy('make', `Encoding ${file.name}…`);
      let out;
      if (/\.bmp$/i.test(file.name) || new Uint8Array(bytes, 0, 2).join() === '66,77') {
        out = await encodeBmp(bytes, { bits, rle, name: file.name });
      } else {
        let bitmap;
        try {
          bitmap = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
        } catch (e) {
          throw new Error(`${file.name}: not a picture this browser reads (PNG, JPEG or BMP)`);
        }
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext('2d', { colorSpace: 'srgb' });
        ctx.drawImage(bitmap, 0, 0);
        out = await encode(ctx.getImageData(0, 0, bitmap.width, bitmap.height), { bits, rle, name: file.name });
      }
      const name = stem(file.name) + '.clp';
      const blob = new Blob([out], { type: 'image/x-win-clipboard' });
      const link = el('button', { type: 'button', id: 'save-clp' }, `Save ${name}`);
      link.onclick = () => save(blob, name);
      $('made').append(el('p', {}, `${name}: ${out.length} bytes. `), link);
      done('make', 'Done.');
      link.focus();
    } catch (e) { done('make'); showError('make', e.message); }
  };

  const tabs = () => {
    const list = [...document.querySelectorAll('[role=tab]')];
    const select = (tab) => {
      for (const t of list) {
        const on = t === tab;
        t.setAttribute('aria-selected', String(on));
        t.tabIndex = on ? 0 : -1;
        $(t.getAttribute('aria-controls')).hidden = !on;
      }
    };
    for (const t of list) {
      t.onclick = () => select(t);
      t.onkeydown = (e) => {
        const i = list.indexOf(t);
        const next = e.key === 'ArrowRight' ? list[(i + 1) % list.length]
          : e.key === 'ArrowLeft' ? list[(i + list.length - 1) % list.length] : null;
        if (next) { e.preventDefault(); select(next); next.focus(); }
      };
    }
  };

  document.addEventListener('DOMContentLoaded', () => {
    // The worker and its WebAssembly now, so that the page works offline from here on.
    call('open', { name: 'empty.clp', bytes: new ArrayBuffer(0) }).catch(() => {});
    tabs();
    $('file').onchange = () => { if ($('file').files[0]) showFile($('file').files[0]); };
    const drop = $('drop');
    drop.ondragover = (e) => { e.preventDefault(); drop.classList.add('over'); };
    drop.ondragleave = () => drop.classList.remove('over');
    drop.ondrop = (e) => {
      e.preventDefault();
      drop.classList.remove('over');
      const f = e.dataTransfer.files[0];
      if (f) showFile(f);
    };
    $('bits').onchange = () => {
      $('rle').disabled = $('bits').value !== '8';
      if ($('rle').disabled) $('rle').checked = false;
    };
    $('bits').onchange();
    $('make-form').onsubmit = (e) => { e.preventDefault(); makeFile(); };
    document.body.dataset.state = 'ready';
  });
}
