// LevelDB stores made and read by the real classic-level, for the C++ tests of the Foundry
// reader. Usage:
//   node leveldb_store.mjs write <folder> <contents.json>   contents: {"entries": [[key, value], ...], "compact": bool}
//   node leveldb_store.mjs hold <folder>                 keeps the store open (and locked) until stdin ends
//   node leveldb_store.mjs iterate <folder>              prints {"entries": n, "nanoseconds": t}
import { readFileSync } from 'node:fs';
import { ClassicLevel } from 'classic-level';

const [command, folder, contentsPath] = process.argv.slice(2);

async function write() {
  const contents = JSON.parse(readFileSync(contentsPath, 'utf8'));
  const db = new ClassicLevel(folder, { keyEncoding: 'utf8', valueEncoding: 'utf8' });
  await db.batch(contents.entries.map(([key, value]) => ({ type: 'put', key, value })));
  if (contents.compact) {
    // Compacted: the entries move from the log into sorted tables, then a reopen starts a fresh log.
    await db.compactRange('\u0000', '\uffff');
    await db.close();
    const again = new ClassicLevel(folder, { keyEncoding: 'utf8', valueEncoding: 'utf8' });
    await again.open();
    await again.close();
  } else {
    await db.close();
  }
}

async function hold() {
  const db = new ClassicLevel(folder, { keyEncoding: 'utf8', valueEncoding: 'utf8' });
  await db.open();
  process.stdout.write('ready\n');
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve));
  await db.close();
}

async function iterate() {
  const db = new ClassicLevel(folder, { keyEncoding: 'buffer', valueEncoding: 'buffer' });
  await db.open();
  const start = process.hrtime.bigint();
  let entries = 0;
  for await (const [key, value] of db.iterator()) {
    if (key.length + value.length >= 0) entries += 1;
  }
  const nanoseconds = Number(process.hrtime.bigint() - start);
  await db.close();
  process.stdout.write(JSON.stringify({ entries, nanoseconds }) + '\n');
}

const commands = { write, hold, iterate };
if (!commands[command]) {
  process.stderr.write(`unknown command ${command}\n`);
  process.exit(2);
}
await commands[command]();
