// Writes a long co-editing trace for the update store benchmark: three writers type, move
// about and delete in one text, seeing each other's edits every 20 steps. The updates are stored
// in the order a server would receive them, each as a 4-byte little-endian length and its bytes.
// Usage: node trace.mjs [file] [steps]
import { writeFileSync } from "node:fs";
import * as Y from "yjs";

const file = process.argv[2] ?? new URL("./trace.bin", import.meta.url).pathname;
const steps = Number(process.argv[3] ?? 60000);

let seed = 12345;
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};

const writers = [1, 2, 3].map((id) => {
  const doc = new Y.Doc();
  doc.clientID = id * 1000003;
  return { doc, text: doc.getText("body"), cursor: 0 };
});
const updates = [];
for (const { doc } of writers) doc.on("update", (update, origin) => origin !== "sync" && updates.push(update));

const letters = "etaoin shrdlu cmfwyp vbgkqj xz,.\néü😀";
for (let step = 0; step < steps; step++) {
  const writer = writers[Math.floor(random() * writers.length)];
  const length = writer.text.length;
  writer.cursor = Math.min(writer.cursor, length);
  const roll = random();
  if (roll < 0.05) {
    writer.cursor = Math.floor(random() * (length + 1));
  } else if (roll < 0.2 && writer.cursor > 1) {
    writer.cursor -= 1;
    writer.text.delete(writer.cursor, 1);
  } else {
    const at = Math.floor(random() * (letters.length - 1));
    const typed = letters.codePointAt(at) > 0xffff ? letters.slice(at, at + 2) : letters[at];
    writer.text.insert(writer.cursor, typed);
    writer.cursor += typed.length;
  }
  if (step % 20 === 19) {
    for (const a of writers)
      for (const b of writers)
        if (a !== b) Y.applyUpdate(b.doc, Y.encodeStateAsUpdate(a.doc, Y.encodeStateVector(b.doc)), "sync");
  }
}

const total = updates.reduce((sum, u) => sum + 4 + u.length, 0);
const out = Buffer.alloc(total);
let pos = 0;
for (const update of updates) {
  out.writeUInt32LE(update.length, pos);
  out.set(update, pos + 4);
  pos += 4 + update.length;
}
writeFileSync(file, out);
console.error(`${updates.length} updates, ${total} bytes in ${file}`);
