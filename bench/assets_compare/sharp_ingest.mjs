// The work of one picture ingest done with sharp: SHA-256 of the bytes, a 256 px thumbnail
// with the linear kernel as lossless WebP, and for a side past 8192 a 2048 px lossless WebP tile
// pyramid on disk.
// Usage: node sharp_ingest.mjs make width height file.png   (the picture, in its own process)
//        node sharp_ingest.mjs file.png [threads]           -> one JSON line
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, readdirSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import sharp from "sharp";

if (process.argv[2] === "make") {
  const [width, height] = [Number(process.argv[3]), Number(process.argv[4])];
  // The same pixels as make_map_png in bench/assets_ingest_bench.cpp.
  const raw = Buffer.alloc(width * height * 3);
  for (let y = 0, i = 0; y < height; ++y)
    for (let x = 0; x < width; ++x, i += 3) {
      raw[i] = (Math.floor((x * 255) / width) + ((x ^ y) & 15)) & 0xff;
      raw[i + 1] = (Math.floor((y * 255) / height) + (Math.imul(x, y) & 7)) & 0xff;
      raw[i + 2] = Math.floor((x + y) / 16) & 0xff;
    }
  await sharp(raw, { raw: { width, height, channels: 3 } }).png({ compressionLevel: 1 }).toFile(process.argv[5]);
  process.exit(0);
}
if (process.argv[3]) sharp.concurrency(Number(process.argv[3]));
sharp.cache(false);
const png = readFileSync(process.argv[2]);

const folder = mkdtempSync(path.join(tmpdir(), "kestu-sharp-"));
const countFiles = (dir) =>
  readdirSync(dir).reduce((n, name) => n + (statSync(path.join(dir, name)).isDirectory() ? countFiles(path.join(dir, name)) : 1), 0);

const started = process.hrtime.bigint();
createHash("sha256").update(png).digest();
const options = { limitInputPixels: false };
await sharp(png, options).resize(256, 256, { fit: "inside", kernel: "linear" }).webp({ lossless: true }).toBuffer();
// Like the store, a pyramid only when the longer side passes 8192.
const { width, height } = await sharp(png, options).metadata();
if (Math.max(width, height) > 8192)
  await sharp(png, options).webp({ lossless: true }).tile({ size: 2048, overlap: 0, layout: "dz" }).toFile(path.join(folder, "map.dz"));
const ms = Number(process.hrtime.bigint() - started) / 1e6;
const tiles = Math.max(width, height) > 8192 ? countFiles(path.join(folder, "map_files")) : 0;
rmSync(folder, { recursive: true, force: true });
console.log(JSON.stringify({ width, height, ms, tiles, threads: sharp.concurrency(), rss_mib: process.resourceUsage().maxRSS / 1024 }));
