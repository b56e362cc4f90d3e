// A player renames their own actor, one batch at a time, nothing else running: the p50 and p99
// from the `submit` to the author's `applied`, for each world size and count of other players at
// the table. The world: a GM at the table, one actor per player (each owned by its player, seen
// by everyone) and entries of about 8 KiB each up to the count (the GM's notes, hidden from the
// players, so that the welcomes stay small; a batch's fan-out has the whole world around it all
// the same).
//
//   node bench/table_load/actor_updates.mjs build/src/server/kestu-server [--entries 2000,20000]
//        [--others 0,9] [--updates 300] [--kib 8] [--system dnd5e]
//
// Needs `npm ci` in tests/peers (it uses that folder's ws and its server starter).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { openClient, waitFor } from "./table_client.mjs";

const peers = new URL("../../tests/peers/", import.meta.url);

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    entries: { type: "string", default: "2000,20000" },
    others: { type: "string", default: "0,9" },
    updates: { type: "string", default: "300" },
    kib: { type: "string", default: "8" },
    system: { type: "string", default: "dnd5e" },
  },
});
const worldSizes = options.entries.split(",").map(Number);
const otherCounts = options.others.split(",").map(Number);
const updates = Number(options.updates);
const warmUp = Math.min(30, updates);
const filler = "x".repeat(Math.max(0, Number(options.kib) * 1024 - 200));
process.env.KESTU_SERVER = path.resolve(positionals[0] ?? process.env.KESTU_SERVER ?? "build/src/server/kestu-server");
const { apiClient, join, startServer } = await import(new URL("kestu_server.mjs", peers));

const actorId = (player) => `BenchActor${String(player).padStart(6, "0")}`;
const noteId = (n) => `BenchNote${String(n).padStart(7, "0")}`;

const isWelcome = (text) => text.startsWith('{"t":"welcome"');
// Only the author's own `applied` carries the batch id.
const answersBatch = (batch) => (text) => text.startsWith('{"t":"applied"') && text.includes(`"batch":"${batch}"`);

async function measure(documentCount, others) {
  const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-actor-updates-"));
  const started = await startServer(dataFolder);
  try {
    const api = apiClient(started.base);
    const gm = await join(api, started.token, "game master password");
    const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Actors", system: options.system } });
    assert.equal(world.status, 200, world.text);
    const launched = await api("POST", `/worlds/${world.json.id}/launch`, { cookie: gm.cookie });
    assert.equal(launched.status, 200, launched.text);
    const players = [];
    for (let i = 0; i <= others; i++) {
      const created = await api("POST", "/users", { cookie: gm.cookie, body: { name: `Player ${i}`, role: "player" } });
      assert.equal(created.status, 200, created.text);
      players.push(await join(api, created.json.path.slice("/join/".length), `Player ${i} password`));
    }
    const url = `ws://127.0.0.1:${started.port}/ws`;
    const gmClient = await openClient(url, gm.cookie);
    await waitFor(gmClient, isWelcome);

    const ops = players.map((player, i) => ({
      op: "create",
      doc: {
        id: actorId(i), kind: "actor", type: "character", data: { name: `Hero ${i}`, system: {} },
        ownership: { default: "observer", users: { [player.id]: "owner" } }, version: 0,
      },
    }));
    for (let n = ops.length; n < documentCount; n++) {
      ops.push({ op: "create", doc: { id: noteId(n), kind: "entry", data: { name: `Note ${n}`, body: { html: `<p>Note ${n}. ${filler}</p>` } }, ownership: { default: "none" }, version: 0 } });
    }
    for (let from = 0, part = 0; from < ops.length; from += 500, part++) {
      const answer = waitFor(gmClient, answersBatch(`setup-${part}`));
      gmClient.socket.send(JSON.stringify({ t: "submit", batch: `setup-${part}`, ops: ops.slice(from, from + 500) }));
      await answer;
    }

    const clients = [];
    for (const player of players) {
      const client = await openClient(url, player.cookie);
      await waitFor(client, isWelcome);
      clients.push(client);
    }
    // Everyone but the author takes what comes and is otherwise idle.
    for (const client of clients.slice(1)) client.onMessage = () => {};
    gmClient.onMessage = () => {};

    const author = clients[0];
    const latencies = [];
    for (let step = 0; step < warmUp + updates; step++) {
      const batch = `rename-${step}`;
      const answer = waitFor(author, answersBatch(batch));
      const sent = process.hrtime.bigint();
      author.socket.send(JSON.stringify({ t: "submit", batch, ops: [{ op: "update", id: actorId(0), base_version: 0, patch: { name: `Hero ${step}` } }] }));
      await answer;
      if (step >= warmUp) latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
    }
    for (const client of [gmClient, ...clients]) client.socket.close();
    latencies.sort((a, b) => a - b);
    const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
    return { p50: at(0.5), p99: at(0.99) };
  } finally {
    started.child.kill("SIGINT");
    await new Promise((resolve) => started.child.once("exit", resolve));
    rmSync(dataFolder, { recursive: true, force: true });
  }
}

const rows = [];
for (const documentCount of worldSizes) {
  for (const others of otherCounts) {
    const result = await measure(documentCount, others);
    rows.push({ documentCount, others, ...result });
    console.error(`${documentCount} entries, ${others} other players: p50 ${result.p50.toFixed(2)} ms, p99 ${result.p99.toFixed(2)} ms`);
  }
}
console.log(`${process.env.KESTU_SERVER}: a player renames their own actor, ${updates} updates one at a time, ${options.kib} KiB entries, system ${options.system}`);
console.log("| entries | other players at the table | p50 per update | p99 |");
console.log("|---|---|---|---|");
for (const row of rows) {
  console.log(`| ${row.documentCount.toLocaleString("en")} | ${row.others} | ${row.p50.toFixed(2)} ms | ${row.p99.toFixed(2)} ms |`);
}
