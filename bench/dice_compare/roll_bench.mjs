// Parses and rolls the dice benchmark's formulas with @dice-roller/rpg-dice-roller, one formula
// per iteration, and prints the nanoseconds per formula. Run by hand: node roll_bench.mjs
import { readFileSync } from 'node:fs';
import { DiceRoll } from '@dice-roller/rpg-dice-roller';

const formulas = JSON.parse(readFileSync(new URL('./formulas.json', import.meta.url), 'utf8'));

let sink = 0;
function run(iterations) {
  for (let i = 0; i < iterations; i++) sink += new DiceRoll(formulas[i % formulas.length]).total;
}

for (const formula of formulas) new DiceRoll(formula);  // fails loudly on a formula it cannot read
run(20_000);  // warm-up for the JIT
const iterations = 100_000;
const start = process.hrtime.bigint();
run(iterations);
const elapsed = Number(process.hrtime.bigint() - start);
if (Number.isNaN(sink)) console.error('unexpected total');
console.log((elapsed / iterations).toFixed(1));
