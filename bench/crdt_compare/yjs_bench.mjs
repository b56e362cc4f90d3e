// Applies the trace of trace.mjs to a Y.Doc, as the update store benchmark does with ours, and
// diffs the whole document against the state vector of its first half. Prints JSON: updates per
// second, diffs per second, and the resident memory after applying (MiB).
// Usage: node yjs_bench.mjs [file]
import * as Y from "yjs";
import { readTrace } from "./read_trace.mjs";

const file = process.argv[2] ?? new URL("./trace.bin", import.meta.url).pathname;
const updates = readTrace(file);

const applyAll = () => {
  const doc = new Y.Doc();
  for (const update of updates) Y.applyUpdate(doc, update);
  return doc;
};
const half = new Y.Doc();
for (const update of updates.slice(0, updates.length / 2)) Y.applyUpdate(half, update);
const sv = Y.encodeStateVector(half);

applyAll();  // warm-up for the JIT
const rounds = 5;
let start = process.hrtime.bigint();
let doc;
for (let i = 0; i < rounds; i++) doc = applyAll();
const applySeconds = Number(process.hrtime.bigint() - start) / 1e9;
const rss = process.memoryUsage().rss / 2 ** 20;

const diffs = 200;
start = process.hrtime.bigint();
for (let i = 0; i < diffs; i++) Y.encodeStateAsUpdate(doc, sv);
const diffSeconds = Number(process.hrtime.bigint() - start) / 1e9;

console.log(JSON.stringify({
  updates_per_second: (updates.length * rounds) / applySeconds,
  diffs_per_second: diffs / diffSeconds,
  rss_mib: rss,
}));
