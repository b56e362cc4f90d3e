// Reads a trace written by trace.mjs: each update as its little-endian u32 length, then its bytes.
import { readFileSync } from "node:fs";

export function readTrace(file) {
  const bytes = readFileSync(file);
  const updates = [];
  for (let pos = 0; pos < bytes.length; ) {
    const length = bytes.readUInt32LE(pos);
    updates.push(new Uint8Array(bytes.buffer, bytes.byteOffset + pos + 4, length));
    pos += 4 + length;
  }
  return updates;
}
