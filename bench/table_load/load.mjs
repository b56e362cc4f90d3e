// Load on the live table: a GM and N players at one world of 20,000 documents, each player
// dragging its token (30 moves a second by default), against the real program and, side by
// side, against a bare Node ws relay that sends every message straight back out to every
// client and does nothing else: the floor any real server has to beat on latency. Prints the
// submit-to-`applied` latency p50/p99 and the batches per second of both (and the largest the
// world's write-ahead log grew for the real program), and the ratios, for
// each table size in turn (10 and 50 players by default), then runs stall.mjs (a 12 MiB batch
// beside plain HTTP connections) unless --no-stall.
//
//   node bench/table_load/load.mjs build/src/server/kestu-server [--players 10,50] [--seconds 20]
//        [--rate 30] [--docs 20000] [--no-stall]
//
// Needs `npm ci` in tests/peers (it uses that folder's ws and its server starter). Everything
// listens on loopback only. `--rate 0` floods instead: every player sends its next move as
// soon as the server has acknowledged the previous one, so batches/s is the table's capacity.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";

const peers = new URL("../../tests/peers/", import.meta.url);
const { WebSocket, WebSocketServer } = createRequire(new URL("package.json", peers))("ws");

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    players: { type: "string", default: "10,50" },
    seconds: { type: "string", default: "20" },
    rate: { type: "string", default: "30" },
    docs: { type: "string", default: "20000" },
    "no-stall": { type: "boolean", default: false },
  },
});
const tableSizes = options.players.split(",").map(Number);
let players = 0;
const seconds = Number(options.seconds);
const rate = Number(options.rate);
const documentCount = Number(options.docs);
process.env.KESTU_SERVER = path.resolve(positionals[0] ?? process.env.KESTU_SERVER ?? "build/src/server/kestu-server");
const { apiClient, join, startServer } = await import(new URL("kestu_server.mjs", peers));

const sceneId = "LoadScene0000001";
const tokenId = (player) => `LoadToken${String(player).padStart(7, "0")}`;
const noteId = (n) => `LoadNote${String(n).padStart(8, "0")}`;

// One client: its socket, the messages it is waiting for and what it measured.
function openClient(url, headers) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers, maxPayload: 256 * 1024 * 1024 });
    const client = { socket, waiting: new Map(), latencies: [], rejected: 0, onBatch: null };
    socket.on("message", (data) => client.onMessage?.(data.toString()));
    socket.on("open", () => resolve(client));
    socket.on("error", reject);
  });
}

function waitFor(client, predicate, timeout = 120000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer in time")), timeout);
    client.onMessage = (text) => {
      const message = JSON.parse(text);
      if (message.t === "rejected") reject(new Error(`rejected: ${message.reason}`));
      if (predicate(message)) {
        clearTimeout(timer);
        client.onMessage = null;
        resolve(message);
      }
    };
  });
}

// Drives every player's token for `seconds`; `ownBatch(text)` names the batch id a client
// recognises as its own echo in a message, or null.
async function drive(clients, ownBatch) {
  const movers = clients.slice(1);
  const flood = rate === 0;
  let running = true;
  movers.forEach((client, index) => {
    let step = 0;
    client.sendMove = () => {
      step += 1;
      const batch = `m${index}-${step}`;
      const x = 100 * (step % 40), y = 100 * (index + 1);
      client.sentAt.set(batch, process.hrtime.bigint());
      client.socket.send(JSON.stringify({ t: "submit", batch, ops: [{ op: "update", id: tokenId(index), base_version: 0, patch: { x, y } }] }));
    };
  });
  for (const client of clients) {
    client.sentAt = new Map();
    client.onMessage = (text) => {
      const batch = ownBatch(text);
      if (batch === null) return;
      const sent = client.sentAt.get(batch);
      if (sent === undefined) return;
      client.sentAt.delete(batch);
      client.latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
      if (flood && running) client.sendMove();
    };
  }
  const started = process.hrtime.bigint();
  const timers = flood ? [] : movers.map((client) => setInterval(client.sendMove, 1000 / rate));
  if (flood) for (const client of movers) client.sendMove();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  running = false;
  for (const timer of timers) clearInterval(timer);
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  await new Promise((resolve) => setTimeout(resolve, 2000));  // stragglers
  const latencies = movers.flatMap((client) => client.latencies).sort((a, b) => a - b);
  const lost = movers.reduce((sum, client) => sum + client.sentAt.size, 0);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { p50: at(0.5), p99: at(0.99), batchesPerSecond: latencies.length / elapsed, answered: latencies.length, lost };
}

async function runKestu() {
  const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-table-load-"));
  const started = await startServer(dataFolder);
  try {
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
    const gmClient = await openClient(url, { cookie: gm.cookie });
    await waitFor(gmClient, (message) => message.t === "welcome");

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
      await waitFor(gmClient, (message) => message.t === "applied" && message.batch === `setup-${part}`);
    }

    const clients = [gmClient];
    for (const player of playerCookies) {
      const client = await openClient(url, { cookie: player.cookie });
      const welcome = await waitFor(client, (message) => message.t === "welcome");
      assert.equal(welcome.docs.length, documentCount);
      clients.push(client);
    }
    // The world's write-ahead log, watched while the table plays.
    const logFile = path.join(dataFolder, "worlds", world.json.id, "world.sqlite-wal");
    let largestLog = 0;
    const sampler = setInterval(() => {
      try {
        largestLog = Math.max(largestLog, statSync(logFile).size);
      } catch {}
    }, 50);
    // Only the author's own `applied` carries the batch id.
    const result = await drive(clients, (text) => {
      if (!text.startsWith('{"t":"applied"')) {
        if (text.startsWith('{"t":"rejected"')) throw new Error(text);
        return null;
      }
      const batch = text.match(/^\{"t":"applied","seq":\d+,"by":"[^"]*","batch":"([^"]*)"/);
      return batch ? batch[1] : null;
    });
    clearInterval(sampler);
    for (const client of clients) client.socket.close();
    return { ...result, largestLog };
  } finally {
    started.child.kill("SIGINT");
    await new Promise((resolve) => started.child.once("exit", resolve));
    rmSync(dataFolder, { recursive: true, force: true });
  }
}

async function runRelay() {
  const relay = new WebSocketServer({ host: "127.0.0.1", port: 0, maxPayload: 64 * 1024 * 1024 });
  await new Promise((resolve) => relay.once("listening", resolve));
  relay.on("connection", (socket) => {
    socket.on("message", (data, isBinary) => {
      for (const peer of relay.clients) peer.send(data, { binary: isBinary });
    });
  });
  const url = `ws://127.0.0.1:${relay.address().port}`;
  const clients = [];
  for (let i = 0; i <= players; i++) clients.push(await openClient(url, {}));
  const result = await drive(clients, (text) => {
    const batch = text.match(/^\{"t":"submit","batch":"([^"]*)"/);
    return batch ? batch[1] : null;
  });
  for (const client of clients) client.socket.close();
  await new Promise((resolve) => relay.close(resolve));
  return result;
}

const fixed = (value, digits = 2) => (value === undefined ? "-" : value.toFixed(digits));
const summary = [];
for (const size of tableSizes) {
  players = size;
  const kestu = await runKestu();
  const relay = await runRelay();
  console.log(`${players} players at ${rate === 0 ? "as many" : rate} moves/s for ${seconds} s, world of ${documentCount} documents`);
  for (const [name, r] of [["kestu", kestu], ["ws relay", relay]]) {
    console.log(`${name.padEnd(9)} p50 ${fixed(r.p50)} ms  p99 ${fixed(r.p99)} ms  ${fixed(r.batchesPerSecond, 1)} batches/s  (${r.answered} answered, ${r.lost} unanswered)${r.largestLog === undefined ? "" : `, largest world.sqlite-wal ${fixed(r.largestLog / 1048576, 1)} MiB`}`);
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
