// A small PNG reader and writer for our own drawings: 8-bit RGBA in, the smallest lossless PNG
// out (a palette with its transparency when 256 colours or fewer suffice, else RGBA; every row
// filter strategy tried, deflate at its strongest).
import zlib from 'node:zlib';

const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

function predict(f, a, b, c) {
  return f === 1 ? a : f === 2 ? b : f === 3 ? (a + b) >> 1 : f === 4 ? paeth(a, b, c) : 0;
}

/** Decodes an 8-bit RGBA, non-interlaced PNG into { width, height, rgba }. */
export function decodeRgba(png) {
  let p = 8;
  let width = 0, height = 0;
  const idat = [];
  while (p < png.length) {
    const len = png.readUInt32BE(p);
    const type = png.toString('ascii', p + 4, p + 8);
    const data = png.subarray(p + 8, p + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 6 || data[12] !== 0) throw new Error('expected an 8-bit RGBA PNG without interlace');
    }
    if (type === 'IDAT') idat.push(data);
    p += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const rgba = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const b = y ? rgba[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y ? rgba[(y - 1) * stride + x - 4] : 0;
      rgba[y * stride + x] = (line[x] + predict(f, a, b, c)) & 255;
    }
  }
  return { width, height, rgba };
}

// Rows of `bpp`-byte pixels, each given the filter `choose` picks; deflated.
function filtered(pixels, width, height, bpp, strategy) {
  const stride = width * bpp;
  const rows = [];
  const zero = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const cur = pixels.subarray(y * stride, (y + 1) * stride);
    const prev = y ? pixels.subarray((y - 1) * stride, y * stride) : zero;
    let best = null;
    for (const f of strategy === 'adaptive' ? [0, 1, 2, 3, 4] : [strategy]) {
      const out = Buffer.alloc(stride + 1);
      out[0] = f;
      let cost = 0;
      for (let x = 0; x < stride; x++) {
        const v = (cur[x] - predict(f, x >= bpp ? cur[x - bpp] : 0, prev[x], x >= bpp ? prev[x - bpp] : 0)) & 255;
        out[x + 1] = v;
        cost += v < 128 ? v : 256 - v;
      }
      if (!best || cost < best.cost) best = { cost, out };
    }
    rows.push(best.out);
  }
  return zlib.deflateSync(Buffer.concat(rows), { level: 9, memLevel: 9 });
}

/** The smallest lossless PNG of the RGBA pixels this writer finds. */
export function encodeSmallest({ width, height, rgba }) {
  const colours = new Map();
  for (let i = 0; i < rgba.length && colours.size <= 256; i += 4) {
    const key = rgba.readUInt32BE(i);
    if (!colours.has(key)) colours.set(key, colours.size);
  }
  const indexed = colours.size <= 256;
  let pixels = rgba;
  let bpp = 4;
  const extra = [];
  if (indexed) {
    pixels = Buffer.alloc(width * height);
    for (let i = 0; i < pixels.length; i++) pixels[i] = colours.get(rgba.readUInt32BE(i * 4));
    bpp = 1;
    const keys = [...colours.keys()];
    extra.push(chunk('PLTE', Buffer.from(keys.flatMap((k) => [k >>> 24, (k >>> 16) & 255, (k >>> 8) & 255]))));
    extra.push(chunk('tRNS', Buffer.from(keys.map((k) => k & 255))));
  }
  let idat = null;
  for (const strategy of ['adaptive', 0, 1, 2, 3, 4]) {
    const candidate = filtered(pixels, width, height, bpp, strategy);
    if (!idat || candidate.length < idat.length) idat = candidate;
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = indexed ? 3 : 6;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    ...extra,
    chunk('IDAT', idat),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/**
 * The picture with at most `size` colours: the most frequent ones kept exactly, every rarer
 * one (anti-aliased edge pixels) replaced by its nearest kept colour, compared premultiplied
 * so that a faint edge pixel matches a faint colour.
 */
export function foldRareColours({ width, height, rgba }, size = 256) {
  const counts = new Map();
  for (let i = 0; i < rgba.length; i += 4) {
    const key = rgba.readUInt32BE(i);
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  const split = (k) => [k >>> 24, (k >>> 16) & 255, (k >>> 8) & 255, k & 255];
  const kept = [...counts].sort((a, b) => b[1] - a[1]).slice(0, size).map(([k]) => k);
  const keptSet = new Set(kept);
  const nearest = new Map();
  const out = Buffer.from(rgba);
  for (let i = 0; i < out.length; i += 4) {
    const key = rgba.readUInt32BE(i);
    if (keptSet.has(key)) continue;
    let best = nearest.get(key);
    if (best === undefined) {
      const [r, g, b, a] = split(key);
      let distance = Infinity;
      for (const k of kept) {
        const [r2, g2, b2, a2] = split(k);
        const d = (r2 * a2 - r * a) ** 2 + (g2 * a2 - g * a) ** 2 + (b2 * a2 - b * a) ** 2 + (255 * (a2 - a)) ** 2;
        if (d < distance) [distance, best] = [d, k];
      }
      nearest.set(key, best);
    }
    out.writeUInt32BE(best, i);
  }
  return { width, height, rgba: out };
}
