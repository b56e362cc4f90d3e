// What one player's moves make everyone else receive: N players at one world drag their tokens
// (30 moves a second), and one more player drags a token everyone sees as fast as the server
// takes it (64 moves in flight). Prints the other players' submit-to-`applied` p50/p99 without the flooder and with
// it, their ratio, and the flooder's moves per second. The clients run in worker threads, a few
// players to each, so that their own receiving of the fan-out does not decide the figures.
//
//   node bench/table_load/fan_out.mjs build/src/server/kestu-server [--players 49] [--seconds 15]
//        [--rate 30] [--docs 2000] [--threads 6]
//
// Needs `npm ci` in tests/peers (it uses that folder's ws and its server starter). Loopback only.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

const peers = new URL("../../tests/peers/", import.meta.url);
const sceneId = "FanScene00000001";
const tokenId = (player) => `FanToken${String(player).padStart(8, "0")}`;
const noteId = (n) => `FanNote${String(n).padStart(9, "0")}`;
// The flooder's moves in flight: as many as the server takes.
const flooderInFlight = 64;

// A worker: its players' sockets; on "go", each moves its token (the flooder as fast as it is
// answered) until "stop", then it reports their latencies.
async function runWorker() {
  const { WebSocket } = createRequire(new URL("package.json", peers))("ws");
  const { url, players, rate } = workerData;
  const clients = await Promise.all(players.map(({ cookie, index, flooder }) => new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers: { cookie }, maxPayload: 256 * 1024 * 1024 });
    const client = { socket, index, flooder, sentAt: new Map(), latencies: [], welcomed: null };
    client.welcomed = new Promise((welcomed) => { client.onWelcome = welcomed; });
    socket.on("message", (data) => {
      const text = data.toString();
      if (text.startsWith('{"t":"welcome"')) return client.onWelcome();
      if (text.startsWith('{"t":"rejected"')) throw new Error(text);
      if (!text.startsWith('{"t":"applied"')) return;
      const batch = text.match(/^\{"t":"applied","seq":\d+,"by":"[^"]*","batch":"([^"]*)"/)?.[1];
      const sent = batch ? client.sentAt.get(batch) : undefined;
      if (sent === undefined) return;
      client.sentAt.delete(batch);
      client.latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
      if (client.flooder && client.running) client.move();
    });
    socket.on("open", () => resolve(client));
    socket.on("error", reject);
  })));
  await Promise.all(clients.map((client) => client.welcomed));
  let step = 0;
  for (const client of clients) {
    client.move = () => {
      step += 1;
      const batch = `m${client.index}-${step}`;
      client.sentAt.set(batch, process.hrtime.bigint());
      client.socket.send(JSON.stringify({ t: "submit", batch,
        ops: [{ op: "update", id: tokenId(client.index), base_version: 0, patch: { x: 100 * (step % 40) } }] }));
    };
  }
  let timers = [];
  parentPort.on("message", (message) => {
    if (message.go) {
      for (const client of clients) {
        client.latencies = [];
        client.running = true;
        if (client.flooder) { if (message.flood) for (let i = 0; i < flooderInFlight; i++) client.move(); } else timers.push(setInterval(client.move, 1000 / rate));
      }
      return;
    }
    for (const client of clients) client.running = false;
    for (const timer of timers) clearInterval(timer);
    timers = [];
    setTimeout(() => {
      parentPort.postMessage({ latencies: clients.filter((c) => !c.flooder).flatMap((c) => c.latencies),
        flooded: clients.filter((c) => c.flooder).reduce((sum, c) => sum + c.latencies.length, 0) });
      if (message.end) { for (const client of clients) client.socket.close(); parentPort.close(); }
    }, 2000);  // stragglers
  });
  parentPort.postMessage({ ready: true });
}

async function main() {
  const { values: options, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      players: { type: "string", default: "49" },
      seconds: { type: "string", default: "15" },
      rate: { type: "string", default: "30" },
      docs: { type: "string", default: "2000" },
      threads: { type: "string", default: "6" },
    },
  });
  const players = Number(options.players);
  const seconds = Number(options.seconds);
  process.env.KESTU_SERVER = path.resolve(positionals[0] ?? process.env.KESTU_SERVER ?? "build/src/server/kestu-server");
  const { apiClient, join, startServer } = await import(new URL("kestu_server.mjs", peers));
  const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-fan-out-"));
  const started = await startServer(dataFolder);
  try {
    const api = apiClient(started.base);
    const gm = await join(api, started.token, "game master password");
    const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Fan-out", system: "generic" } });
    assert.equal(world.status, 200, world.text);
    assert.equal((await api("POST", `/worlds/${world.json.id}/launch`, { cookie: gm.cookie })).status, 200);
    // The players, the last of them the flooder.
    const cookies = [];
    for (let i = 0; i <= players; i++) {
      const created = await api("POST", "/users", { cookie: gm.cookie, body: { name: `Player ${i}`, role: "player" } });
      assert.equal(created.status, 200, created.text);
      const player = await join(api, created.json.path.slice("/join/".length), `player ${i} password`);
      cookies.push({ id: player.id, cookie: player.cookie, index: i, flooder: i === players });
    }
    const { WebSocket } = createRequire(new URL("package.json", peers))("ws");
    const url = `ws://127.0.0.1:${started.port}/ws`;
    const gmSocket = new WebSocket(url, { headers: { cookie: gm.cookie } });
    const answers = [];
    gmSocket.on("message", (data) => answers.push(JSON.parse(data.toString())));
    await new Promise((resolve) => gmSocket.once("open", resolve));
    const create = (doc) => ({ op: "create", doc: { ownership: { default: "observer" }, version: 0, ...doc } });
    const ops = [create({ id: sceneId, kind: "scene", data: { name: "Field", grid: { size: 100 } } })];
    for (const player of cookies) ops.push(create({ id: tokenId(player.index), kind: "token", parent: sceneId,
      data: { name: `Token ${player.index}`, x: 0, y: 100 * (player.index + 1), width: 1, height: 1 },
      ownership: { default: "observer", users: { [player.id]: "owner" } } }));
    for (let n = ops.length; n < Number(options.docs); n++)
      ops.push(create({ id: noteId(n), kind: "entry", data: { name: `Note ${n}` } }));
    for (let from = 0, part = 0; from < ops.length; from += 1000, part++) {
      gmSocket.send(JSON.stringify({ t: "submit", batch: `setup-${part}`, ops: ops.slice(from, from + 1000) }));
      while (!answers.some((m) => m.batch === `setup-${part}`)) await new Promise((resolve) => setTimeout(resolve, 20));
      assert.equal(answers.find((m) => m.batch === `setup-${part}`).t, "applied");
    }
    gmSocket.close();

    // The flooder has a worker of its own; the others are dealt among the rest.
    const threads = Math.max(2, Number(options.threads));
    const slices = Array.from({ length: threads }, () => []);
    slices[0].push(cookies[players]);
    cookies.slice(0, players).forEach((player, i) => slices[1 + (i % (threads - 1))].push(player));
    const workers = slices.map((slice) => new Worker(new URL(import.meta.url), { workerData: { url, players: slice, rate: Number(options.rate) } }));
    await Promise.all(workers.map((worker) => new Promise((resolve) => worker.once("message", resolve))));
    const phase = async (flood, end) => {
      for (const worker of workers) worker.postMessage({ go: true, flood });
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      const reports = Promise.all(workers.map((worker) => new Promise((resolve) => worker.once("message", resolve))));
      for (const worker of workers) worker.postMessage({ stop: true, end });
      const all = await reports;
      const latencies = all.flatMap((r) => r.latencies).sort((a, b) => a - b);
      const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
      return { p50: at(0.5), p99: at(0.99), answered: latencies.length, floodRate: all.reduce((s, r) => s + r.flooded, 0) / seconds };
    };
    const quiet = await phase(false, false);
    const flooded = await phase(true, true);
    const fixed = (value) => value.toFixed(2);
    console.log(`${players} players at ${options.rate} moves/s and one flooder, ${seconds} s each, world of ${options.docs} documents`);
    console.log(`quiet    p50 ${fixed(quiet.p50)} ms  p99 ${fixed(quiet.p99)} ms  (${quiet.answered} answered)`);
    console.log(`flooded  p50 ${fixed(flooded.p50)} ms  p99 ${fixed(flooded.p99)} ms  (${flooded.answered} answered; flooder ${flooded.floodRate.toFixed(0)} moves/s)`);
    console.log(`ratio flooded/quiet: p50 ${fixed(flooded.p50 / quiet.p50)}x  p99 ${fixed(flooded.p99 / quiet.p99)}x`);
  } finally {
    started.child.kill("SIGINT");
    await new Promise((resolve) => started.child.once("exit", resolve));
    rmSync(dataFolder, { recursive: true, force: true });
  }
}

if (isMainThread) await main();
else await runWorker();
