#!/bin/sh
# Usage: bench/assets_compare/compare.sh [path to kestu_bench]   (after `npm install` in this folder)
# Each picture size runs in its own process on both sides, so each peak resident figure is that
# run's own. sharp runs with its default thread count (one thread on glibc Linux), shown beside it.
set -e
cd "$(dirname "$0")"
bench="${1:-../../build/bench/kestu_bench}"
for size in "8192 8192" "12000 9000"; do
  set -- $size
  k=$("$bench" --benchmark_filter="^BM_AssetsIngestLargePng/$1/$2/" --benchmark_format=json)
  node sharp_ingest.mjs make "$1" "$2" "${TMPDIR:-/tmp}/kestu-compare-map.png"
  n=$(node sharp_ingest.mjs "${TMPDIR:-/tmp}/kestu-compare-map.png")
  rm -f "${TMPDIR:-/tmp}/kestu-compare-map.png"
  node -e '
const k = JSON.parse(process.argv[1]).benchmarks[0], n = JSON.parse(process.argv[2]);
console.log(`${n.width}x${n.height}: kestu ${k.real_time.toFixed(0)} ms (${k.tiles} tiles, ${k.peak_rss_mib.toFixed(0)} MiB peak); ` +
  `sharp ${n.ms.toFixed(0)} ms on ${n.threads} thread(s) (${n.tiles} tiles, ${n.rss_mib.toFixed(0)} MiB peak); ` +
  `time ratio kestu/sharp ${(k.real_time / n.ms).toFixed(2)}x, ` +
  `memory ratio ${(k.peak_rss_mib / n.rss_mib).toFixed(2)}x`);
' "$k" "$n"
done
