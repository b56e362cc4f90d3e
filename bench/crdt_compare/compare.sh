#!/bin/sh
# Usage: bench/crdt_compare/compare.sh [path to kestu_bench]   (after `npm install` in this folder)
# Writes the trace, runs the update store benchmark and yjs on it, and prints both and the ratios.
set -e
cd "$(dirname "$0")"
node trace.mjs trace.bin
k=$(KESTU_CRDT_TRACE="$PWD/trace.bin" "${1:-../../build/bench/kestu_bench}" --benchmark_filter='^BM_Crdt' --benchmark_format=json)
n=$(node yjs_bench.mjs trace.bin)
node -e '
const k = JSON.parse(process.argv[1]).benchmarks, n = JSON.parse(process.argv[2]);
const get = (name, field) => k.find((b) => b.name.startsWith(name))[field];
const ku = get("BM_CrdtApplyTrace", "items_per_second"), kd = get("BM_CrdtDiffTrace", "items_per_second");
const kr = get("BM_CrdtApplyTrace", "peak_rss_mib");
console.log(`updates/s: kestu ${ku.toFixed(0)}, yjs ${n.updates_per_second.toFixed(0)}, ratio ${(ku / n.updates_per_second).toFixed(1)}x`);
console.log(`diffs/s:   kestu ${kd.toFixed(0)}, yjs ${n.diffs_per_second.toFixed(0)}, ratio ${(kd / n.diffs_per_second).toFixed(1)}x`);
console.log(`peak resident MiB: kestu ${kr.toFixed(0)}, yjs ${n.rss_mib.toFixed(0)}`);
' "$k" "$n"
