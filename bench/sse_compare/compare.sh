#!/bin/sh
# Usage: bench/sse_compare/compare.sh [path to kestu_bench]   (after `npm ci` in tests/peers)
cd "$(dirname "$0")" && k=$("${1:-../../build/bench/kestu_bench}" --benchmark_filter='^BM_SseAnswer64MiBIn16KiBPieces$' --benchmark_format=json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).benchmarks[0].real_time.toFixed(1)))') && n=$(node sdk_sse_bench.mjs) && echo "ms per 64 MiB answer: kestu $k, MCP SDK client $n, ratio $(node -e "console.log(($n/$k).toFixed(1))")x"
