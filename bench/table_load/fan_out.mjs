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
import { deal, startMovers } from "./movers.mjs";

const peers = new URL("../../tests/peers/", import.meta.url);
const sceneId = "FanScene00000001";
const tokenId = (player) => `FanToken${String(player).padStart(8, "0")}`;
const noteId = (n) => `FanNote${String(n).padStart(9, "0")}`;
// The flooder's moves in flight: as many as the server takes.
const flooderInFlight = 64;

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
    const movers = cookies.map((player) => ({ cookie: player.cookie, index: player.index, token: tokenId(player.index),
      inFlight: player.flooder ? flooderInFlight : 0 }));
    const table = await startMovers(url, [[movers[players]], ...deal(movers.slice(0, players), threads - 1)],
      { rate: Number(options.rate), echo: "applied", welcome: true });
    const phase = async (flood) => {
      const report = await table.phase(seconds, flood);
      const latencies = report.paced.sort((a, b) => a - b);
      const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
      return { p50: at(0.5), p99: at(0.99), answered: latencies.length, floodRate: report.flooded.length / seconds };
    };
    let quiet, flooded;
    try {
      quiet = await phase(false);
      flooded = await phase(true);
    } finally {
      await table.close();
    }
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

await main();
