// Load on the live table: a GM and N players at one world of 20,000 documents, each player
// dragging its token (30 moves a second by default), against the real program and, side by
// side, against a bare Node ws relay (ws_relay.mjs) that sends every message straight back out
// to every client and does nothing else: the floor any real server has to beat on latency.
// Prints the submit-to-`applied` latency p50/p99 and the batches per second of both (and the
// largest the world's write-ahead log grew for the real program), and the ratios, for each
// table size in turn (10 and 50 players by default), then runs stall.mjs (a 12 MiB batch
// beside plain HTTP connections) unless --no-stall.
//
//   node bench/table_load/load.mjs build/src/server/kestu-server [--players 10,50] [--seconds 20]
//        [--rate 30] [--docs 20000] [--threads N] [--server-cores LIST] [--no-stall]
//
// The players run in worker threads, a few to each (--threads, by default half the cores this
// process may use, at most 8), each timing its own moves from its send to its own echo, and the
// relay runs as a process of its own: at 50 players every move goes out to 51 sockets, more than
// one thread receives without queueing, so the figures would be the client's. --server-cores
// starts the program and the relay under `taskset -c LIST`; run node itself under `taskset -c`
// on the other cores, so that server and clients do not share cores:
//
//   taskset -c 7-14 node bench/table_load/load.mjs build/src/server/kestu-server --server-cores 0-6
//
// (stall.mjs starts its own program, not pinned.) Needs `npm ci` in tests/peers (it uses that
// folder's ws and its server starter). Everything listens on loopback only. `--rate 0` floods
// instead: every player sends its next move as soon as the server has acknowledged the
// previous one, so batches/s is the table's capacity.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { deal, defaultThreads, startMovers } from "./movers.mjs";
import { openClient, waitFor } from "./table_client.mjs";

const peers = new URL("../../tests/peers/", import.meta.url);

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    players: { type: "string", default: "10,50" },
    seconds: { type: "string", default: "20" },
    rate: { type: "string", default: "30" },
    docs: { type: "string", default: "20000" },
    threads: { type: "string", default: String(defaultThreads()) },
    "server-cores": { type: "string" },
    "no-stall": { type: "boolean", default: false },
  },
});
const tableSizes = options.players.split(",").map(Number);
let players = 0;
const seconds = Number(options.seconds);
const rate = Number(options.rate);
const documentCount = Number(options.docs);
const threads = Math.max(1, Number(options.threads));
const launcher = options["server-cores"] ? ["taskset", "-c", options["server-cores"]] : [];
process.env.KESTU_SERVER = path.resolve(positionals[0] ?? process.env.KESTU_SERVER ?? "build/src/server/kestu-server");
const { apiClient, join, startServer } = await import(new URL("kestu_server.mjs", peers));

const sceneId = "LoadScene0000001";
const tokenId = (player) => `LoadToken${String(player).padStart(7, "0")}`;
const noteId = (n) => `LoadNote${String(n).padStart(8, "0")}`;

// The players, dealt among the worker threads: each drags its own token along its own row.
const movers = (cookies) => deal(cookies.map((cookie, index) => ({ cookie, index, token: tokenId(index), y: 100 * (index + 1), inFlight: rate === 0 ? 1 : 0 })),
  Math.min(threads, players));

// Moves every player's token for `seconds` and sums up what the workers measured.
async function drive(table) {
  const report = await table.phase(seconds, rate === 0);
  const latencies = [...report.paced, ...report.flooded].sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { p50: at(0.5), p99: at(0.99), batchesPerSecond: latencies.length / report.elapsed, answered: latencies.length,
    lost: report.lost, rejected: report.rejected };
}

// Stops a child process and resolves once it has gone.
function stop(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill(signal);
  return gone;
}

async function runKestu() {
  const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-table-load-"));
  let started, gmClient, table, sampler;
  try {
    started = await startServer(dataFolder, { launcher });
    const api = apiClient(started.base);
    const gm = await join(api, started.token, "game master password");
    const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Load", system: "generic" } });
    assert.equal(world.status, 200, world.text);
    const launched = await api("POST", `/worlds/${world.json.id}/launch`, { cookie: gm.cookie });
    assert.equal(launched.status, 200, launched.text);
    const playerCookies = [];
    for (let i = 0; i < players; i++) {
      const created = await api("POST", "/users", { cookie: gm.cookie, body: { name: `Player ${i}`, role: "player" } });
      assert.equal(created.status, 200, created.text);
      const player = await join(api, created.json.path.slice("/join/".length), `player ${i} password`);
      playerCookies.push({ id: player.id, cookie: player.cookie });
    }
    const url = `ws://127.0.0.1:${started.port}/ws`;
    gmClient = await openClient(url, gm.cookie);
    await waitFor(gmClient, (text) => text.startsWith('{"t":"welcome"'));

    // The world: one scene, a token per player (everyone sees every token), notes up to the count.
    const create = (doc) => ({ op: "create", doc: { ownership: { default: "observer" }, version: 0, ...doc } });
    const ops = [create({ id: sceneId, kind: "scene", data: { name: "Field", grid: { size: 100 } } })];
    playerCookies.forEach((player, i) => ops.push(create({
      id: tokenId(i), kind: "token", parent: sceneId, data: { name: `Token ${i}`, x: 0, y: 100 * (i + 1), width: 1, height: 1 },
      ownership: { default: "observer", users: { [player.id]: "owner" } },
    })));
    for (let n = ops.length; n < documentCount; n++) {
      ops.push(create({ id: noteId(n), kind: "entry", data: { name: `Note ${n}`, body: { html: `<p>Note ${n} of the load world.</p>` } } }));
    }
    for (let from = 0, part = 0; from < ops.length; from += 1000, part++) {
      gmClient.socket.send(JSON.stringify({ t: "submit", batch: `setup-${part}`, ops: ops.slice(from, from + 1000) }));
      await waitFor(gmClient, (text) => text.startsWith('{"t":"applied"') && JSON.parse(text).batch === `setup-${part}`);
    }
    gmClient.onMessage = () => {};  // the GM watches the table from here on

    table = await startMovers(url, movers(playerCookies.map((player) => player.cookie)),
      { rate, echo: "applied", welcome: true, welcomeDocs: documentCount });
    // The world's write-ahead log, watched while the table plays.
    const logFile = path.join(dataFolder, "worlds", world.json.id, "world.sqlite-wal");
    let largestLog = 0;
    sampler = setInterval(() => {
      try {
        largestLog = Math.max(largestLog, statSync(logFile).size);
      } catch {}
    }, 50);
    const result = await drive(table);
    return { ...result, largestLog };
  } finally {
    clearInterval(sampler);
    await table?.close();
    gmClient?.socket.close();
    if (started) await stop(started.child, "SIGINT");
    rmSync(dataFolder, { recursive: true, force: true });
  }
}

// The relay as a process of its own, under the same launcher as the program; resolves with the
// child and its port.
function startRelay() {
  return new Promise((resolve, reject) => {
    const [command, ...args] = [...launcher, process.execPath, fileURLToPath(new URL("ws_relay.mjs", import.meta.url))];
    const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
    let seen = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error("the relay did not listen in time"));
    }, 30000);
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the relay exited with ${code ?? signal}`));
    });
    child.once("error", reject);
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const port = seen.match(/^port (\d+)$/m);
      if (!port) return;
      clearTimeout(timer);
      resolve({ child, port: Number(port[1]) });
    });
  });
}

async function runRelay() {
  let relay, gmClient, table;
  try {
    relay = await startRelay();
    const url = `ws://127.0.0.1:${relay.port}`;
    gmClient = await openClient(url);
    gmClient.onMessage = () => {};
    table = await startMovers(url, movers(Array(players).fill(undefined)), { rate, echo: "submit" });
    return await drive(table);
  } finally {
    await table?.close();
    gmClient?.socket.close();
    if (relay) await stop(relay.child, "SIGTERM");
  }
}

const fixed = (value, digits = 2) => (value === undefined ? "-" : value.toFixed(digits));
const summary = [];
for (const size of tableSizes) {
  players = size;
  const kestu = await runKestu();
  const relay = await runRelay();
  console.log(`${players} players at ${rate === 0 ? "as many" : rate} moves/s for ${seconds} s, world of ${documentCount} documents`);
  for (const [name, r] of [["kestu", kestu], ["ws relay", relay]]) {
    console.log(`${name.padEnd(9)} p50 ${fixed(r.p50)} ms  p99 ${fixed(r.p99)} ms  ${fixed(r.batchesPerSecond, 1)} batches/s  (${r.answered} answered, ${r.lost} unanswered${r.rejected ? `, ${r.rejected} rejected` : ""})${r.largestLog === undefined ? "" : `, largest world.sqlite-wal ${fixed(r.largestLog / 1048576, 1)} MiB`}`);
  }
  const ratios = `p50 ${fixed(kestu.p50 / relay.p50)}x  p99 ${fixed(kestu.p99 / relay.p99)}x  batches/s ${fixed(kestu.batchesPerSecond / relay.batchesPerSecond)}x`;
  console.log(`ratio kestu/relay: ${ratios}`);
  summary.push(`${String(players).padStart(3)} players: ${ratios}`);
}
console.log("ratios kestu/relay of this run:");
for (const line of summary) console.log(line);
if (!options["no-stall"]) {
  process.argv = [process.argv[0], new URL("stall.mjs", import.meta.url).pathname, process.env.KESTU_SERVER];
  await import(new URL("stall.mjs", import.meta.url));
}
