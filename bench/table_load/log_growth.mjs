// A player updates her own actor as fast as the server takes it, with `--in-flight` batches
// outstanding and, with `--pause`, a wait of that many milliseconds after each send (the
// bursts of a busy table): the size of the world's write-ahead log over time, its largest
// size, the batches applied a second and the p50 and p99 from `submit` to `applied`.
//
//   node bench/table_load/log_growth.mjs build/src/server/kestu-server [--seconds 60]
//        [--in-flight 8] [--pause 0] [--every 5]
//
// Needs `npm ci` in tests/peers (it uses that folder's ws and its server starter).
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { openClient, waitFor } from "./table_client.mjs";

const peers = new URL("../../tests/peers/", import.meta.url);

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    seconds: { type: "string", default: "60" },
    "in-flight": { type: "string", default: "8" },
    pause: { type: "string", default: "0" },
    every: { type: "string", default: "5" },
  },
});
const seconds = Number(options.seconds);
const inFlight = Number(options["in-flight"]);
const pauseMs = Number(options.pause);
const reportEvery = Number(options.every);
process.env.KESTU_SERVER = path.resolve(positionals[0] ?? process.env.KESTU_SERVER ?? "build/src/server/kestu-server");
const { apiClient, join, startServer } = await import(new URL("kestu_server.mjs", peers));

const MiB = 1024 * 1024;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const logSize = (file) => {
  try {
    return statSync(file).size;
  } catch {
    return 0;
  }
};

const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-log-growth-"));
const started = await startServer(dataFolder);
try {
  const api = apiClient(started.base);
  const gm = await join(api, started.token, "game master password");
  const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Log", system: "dnd5e" } });
  assert.equal(world.status, 200, world.text);
  const launched = await api("POST", `/worlds/${world.json.id}/launch`, { cookie: gm.cookie });
  assert.equal(launched.status, 200, launched.text);
  const created = await api("POST", "/users", { cookie: gm.cookie, body: { name: "Player", role: "player" } });
  assert.equal(created.status, 200, created.text);
  const player = await join(api, created.json.path.slice("/join/".length), "Player password");
  const url = `ws://127.0.0.1:${started.port}/ws`;
  const gmClient = await openClient(url, gm.cookie);
  await waitFor(gmClient, (text) => text.startsWith('{"t":"welcome"'));
  const actor = "LogActor00000001";
  const made = waitFor(gmClient, (text) => text.includes('"batch":"setup"'));
  gmClient.socket.send(JSON.stringify({
    t: "submit", batch: "setup",
    ops: [{ op: "create", doc: { id: actor, kind: "actor", type: "character", data: { name: "Hero", system: {} }, ownership: { default: "observer", users: { [player.id]: "owner" } }, version: 0 } }],
  }));
  await made;
  gmClient.onMessage = () => {};
  const author = await openClient(url, player.cookie);
  await waitFor(author, (text) => text.startsWith('{"t":"welcome"'));

  const worldFolder = path.join(dataFolder, "worlds", world.json.id);
  const logFile = path.join(worldFolder, "world.sqlite-wal");
  const databaseFile = path.join(worldFolder, "world.sqlite");
  // Everything else in the world's folder: copies the server makes of the database, say.
  const otherFiles = () => readdirSync(worldFolder).filter((name) => !/^world\.sqlite(-wal|-shm)?$/.test(name));
  const sentAt = new Map();
  const latencies = [];
  let applied = 0;
  let refused = 0;
  let outstanding = 0;
  let step = 0;
  let wake = null;
  author.onMessage = (text) => {
    const rejected = text.startsWith('{"t":"rejected"');
    if (!rejected && !text.startsWith('{"t":"applied"')) return;
    const match = /"batch":"u(\d+)"/.exec(text);
    if (!match) return;
    const sent = sentAt.get(match[1]);
    sentAt.delete(match[1]);
    if (rejected) {
      if (refused++ < 5) console.error(`refused: ${text}`);
    } else {
      if (sent !== undefined) latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
      applied++;
    }
    outstanding--;
    wake?.();
  };

  const startedAt = Date.now();
  const end = startedAt + seconds * 1000;
  let largest = 0;
  let largestDatabase = 0;
  const othersSeen = new Set();
  let nextReport = startedAt + reportEvery * 1000;
  const sampler = setInterval(() => {
    const size = logSize(logFile);
    largest = Math.max(largest, size);
    largestDatabase = Math.max(largestDatabase, logSize(databaseFile));
    for (const name of otherFiles()) othersSeen.add(name);
    if (Date.now() >= nextReport) {
      nextReport += reportEvery * 1000;
      console.error(`${((Date.now() - startedAt) / 1000).toFixed(0)} s: log ${(size / MiB).toFixed(1)} MiB, largest ${(largest / MiB).toFixed(1)} MiB, ` +
        `database ${(logSize(databaseFile) / MiB).toFixed(2)} MiB, ${applied} applied`);
    }
  }, 50);
  while (Date.now() < end) {
    if (outstanding >= inFlight) {
      await new Promise((resolve) => (wake = resolve));
      wake = null;
      continue;
    }
    const id = String(step++);
    sentAt.set(id, process.hrtime.bigint());
    outstanding++;
    author.socket.send(JSON.stringify({ t: "submit", batch: `u${id}`, ops: [{ op: "update", id: actor, base_version: 0, patch: { name: `Hero ${id}` } }] }));
    if (pauseMs > 0) await sleep(pauseMs);
    else if (step % 64 === 0) await sleep(0);  // lets the socket's answers in
  }
  clearInterval(sampler);
  const elapsed = (Date.now() - startedAt) / 1000;
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] ?? NaN;
  console.log(`${process.env.KESTU_SERVER}: ${inFlight} in flight, ${pauseMs} ms pause after each send, ${seconds} s`);
  console.log(`largest database ${(largestDatabase / MiB).toFixed(2)} MiB, last ${(logSize(databaseFile) / MiB).toFixed(2)} MiB; ` +
    `other files seen in the world's folder: ${[...othersSeen].join(", ") || "none"}`);
  console.log(`largest log ${(largest / MiB).toFixed(1)} MiB, last ${(logSize(logFile) / MiB).toFixed(1)} MiB; ` +
    `${(applied / elapsed).toFixed(0)} batches/s applied, ${refused} refused; p50 ${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms, max ${at(1).toFixed(2)} ms`);
  author.socket.close();
  gmClient.socket.close();
} finally {
  started.child.kill("SIGINT");
  await new Promise((resolve) => started.child.once("exit", resolve));
  rmSync(dataFolder, { recursive: true, force: true });
}
