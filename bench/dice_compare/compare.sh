#!/bin/sh
# Usage: bench/dice_compare/compare.sh [path to kestu_bench]   (after `npm install` in this folder)
cd "$(dirname "$0")" && k=$("${1:-../../build/bench/kestu_bench}" --benchmark_filter='^BM_DiceParseAndRoll$' --benchmark_format=json | node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).benchmarks[0].real_time.toFixed(1)))') && n=$(node roll_bench.mjs) && echo "ns per formula: kestu $k, rpg-dice-roller $n, ratio $(node -e "console.log(($n/$k).toFixed(1))")x"
