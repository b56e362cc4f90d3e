// The world thread's turns against the real program, with Node's ws as the browsers: one
// player's writes that each cost a slow schema check, her AI key's parallel searches or her
// joins over and over hold a calm neighbour's token moves for no more than a few times their
// quiet time; a GM whose players sit idle has none of her slow but valid writes refused; and
// one connection's pipelined batches are answered in their order, a refused reserved batch id in
// its place among them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { addPlayer, connectTable, next, startTable, stopServer } from "./kestu_server.mjs";

const sceneId = "turnsScene000001";
const tokenId = "turnsToken000001";
const actorId = "turnsActor000001";
const mottoActorId = "turnsMotto000001";

// A game system whose hero's title must match a pattern that takes exponential time on a run
// of "a" that ends otherwise: each check of such a title runs until it is cut short. Its motto
// may be a run of "a", which passes after a try that takes time exponential in its length.
function writeSlowSystem(systems) {
  const folder = path.join(systems, "slowpattern");
  mkdirSync(path.join(folder, "dist"), { recursive: true });
  writeFileSync(path.join(folder, "system.json"), JSON.stringify({ id: "slowpattern", title: "Slow pattern" }));
  const schema = { type: "object", properties: { name: { type: "string" }, title: { type: "string", pattern: "^(a+)+$" },
    motto: { type: "string", pattern: "^(?:(a+)+c|a*)$" } } };
  writeFileSync(path.join(folder, "dist", "schema.json"), JSON.stringify({ actor: { hero: { label: "Hero", schema } } }));
}

let table;
let systems;

before(async () => {
  systems = mkdtempSync(path.join(tmpdir(), "kestu-world-turns-systems-"));
  writeSlowSystem(systems);
  table = await startTable("kestu-world-turns-", { title: "Turns", system: "slowpattern" }, { env: { KESTU_SYSTEMS: systems } });
  table.pip = await addPlayer(table.api, table.gm.cookie, "Pip");
  table.mo = await addPlayer(table.api, table.gm.cookie, "Mo");
  const gmClient = await connectTable(table.port, table.gm.cookie);
  await next(gmClient, "welcome");
  gmClient.socket.send(JSON.stringify({
    t: "submit", batch: "setup",
    ops: [
      { op: "create", doc: { id: sceneId, kind: "scene", data: {}, ownership: { default: "observer" }, version: 0 } },
      { op: "create", doc: { id: actorId, kind: "actor", type: "hero", data: { name: "Pip's hero", title: "aaa" },
        ownership: { default: "none", users: { [table.pip.id]: "owner" } }, version: 0 } },
      { op: "create", doc: { id: mottoActorId, kind: "actor", type: "hero", data: { name: "The GM's hero" },
        ownership: { default: "none" }, version: 0 } },
      { op: "create", doc: { id: tokenId, kind: "token", parent: sceneId, data: { x: 0, y: 0, width: 1, height: 1 },
        ownership: { default: "none", users: { [table.mo.id]: "owner" } }, version: 0 } },
    ],
  }));
  const setup = await next(gmClient, "applied");
  assert.equal(setup.batch, "setup");
  gmClient.socket.close();
});

after(() => {
  if (table) stopServer(table.server, table.dataFolder);
  rmSync(systems, { recursive: true, force: true });
});

// Waits for the answer (`applied` or `rejected`) to `batch`, dropping what comes before it.
async function answerTo(client, batch, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const at = client.received.findIndex((message) => (message.t === "applied" || message.t === "rejected") && message.batch === batch);
    if (at >= 0) return client.received.splice(0, at + 1).pop();
    if (client.closed) throw new Error(`closed before the answer to ${batch}`);
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`no answer to ${batch} in time`);
    await waitForMessage(client, left);
  }
}

// Resolves at `client`'s next message, or after `ms`, leaving no timer behind.
function waitForMessage(client, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    client.waiters.push(() => { clearTimeout(timer); resolve(); });
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Mo moves the token `moves` times, one after another; answers each move's time in ms.
let moveCount = 0;
async function timeMoves(mo, moves) {
  const times = [];
  for (let i = 0; i < moves; i++) {
    const batch = `move-${++moveCount}`;
    const started = process.hrtime.bigint();
    mo.socket.send(JSON.stringify({ t: "submit", batch, ops: [{ op: "update", id: tokenId, base_version: moveCount, patch: { x: moveCount % 2 } }] }));
    const answer = await answerTo(mo, batch);
    assert.equal(answer.t, "applied", JSON.stringify(answer));
    times.push(Number(process.hrtime.bigint() - started) / 1e6);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return times;
}

test("pipelined batches are answered in their order, a refused reserved batch id in its place", async () => {
  const gm = await connectTable(table.port, table.gm.cookie);
  await next(gm, "welcome");
  const scene = (id) => ({ op: "create", doc: { id, kind: "scene", data: {}, ownership: { default: "none" }, version: 0 } });
  const frames = [];
  const expected = [];
  for (let i = 0; i < 20; i++) {
    frames.push(JSON.stringify({ t: "submit", batch: `good-${i}`, ops: [scene(`ReservedOrd${String(i).padStart(5, "0")}`)] }));
    expected.push(`applied good-${i}`);
    frames.push(JSON.stringify({ t: "submit", batch: `mcp:taken-${i}`, ops: [scene(`ReservedMcp${String(i).padStart(5, "0")}`)] }));
    expected.push(`rejected mcp:taken-${i}`);
  }
  for (const frame of frames) gm.socket.send(frame);
  const seen = [];
  while (seen.length < expected.length) {
    const at = gm.received.findIndex((message) => (message.t === "applied" || message.t === "rejected") &&
      /^(good|mcp:taken)-/.test(message.batch ?? ""));
    if (at < 0) {
      await waitForMessage(gm, 10000);
      if (gm.closed) throw new Error(`closed after ${seen.join(", ")}`);
      continue;
    }
    const message = gm.received.splice(0, at + 1).pop();
    seen.push(`${message.t} ${message.batch}`);
  }
  assert.deepEqual(seen, expected);
  gm.socket.close();
});

test("a GM whose players sit idle at the table has none of her slow valid writes refused", async () => {
  const idle = [];
  for (const player of [table.pip, table.mo]) {
    const client = await connectTable(table.port, player.cookie);
    await next(client, "welcome");
    idle.push(client);
  }
  const gm = await connectTable(table.port, table.gm.cookie);
  await next(gm, "welcome");
  let writes = 0;
  const send = (length) => {
    const batch = `motto-${++writes}`;
    gm.socket.send(JSON.stringify({ t: "submit", batch, ops: [{ op: "update", id: mottoActorId, base_version: 1, patch: { motto: "a".repeat(length) } }] }));
    return batch;
  };
  // A motto whose check takes about 20 ms here, each letter doubling it.
  let length = 12;
  for (;;) {
    const started = process.hrtime.bigint();
    const answer = await answerTo(gm, send(length));
    assert.equal(answer.t, "applied", JSON.stringify(answer));
    if (Number(process.hrtime.bigint() - started) / 1e6 >= 20 || length >= 40) break;
    length += 1;
  }
  // 30 of them, one every 50 ms: more than her share in all, with no one else's work waiting.
  const sent = new Map();
  const done = [];
  let allDone;
  const finished = new Promise((resolve) => { allDone = resolve; });
  gm.socket.on("message", (data) => {
    const message = JSON.parse(data.toString());
    if ((message.t !== "applied" && message.t !== "rejected") || !sent.has(message.batch)) return;
    done.push({ answer: message, ms: Number(process.hrtime.bigint() - sent.get(message.batch)) / 1e6 });
    if (done.length === 30) allDone();
  });
  for (let i = 0; i < 30; i++) {
    sent.set(`motto-${writes + 1}`, process.hrtime.bigint());
    send(length);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  let timer;
  await Promise.race([finished, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${done.length} of 30 answered in time`)), 60000); })]);
  clearTimeout(timer);
  const refused = done.filter(({ answer }) => answer.t !== "applied");
  const figures = `motto of ${length}: median answer ${median(done.map(({ ms }) => ms)).toFixed(2)} ms; ${refused.length} of 30 refused`;
  console.log(figures);
  assert.deepEqual(refused.map(({ answer }) => answer), [], figures);
  gm.socket.close();
  for (const client of idle) client.socket.close();
});

test("a player's writes that each take a slow check hold a neighbour's moves for a few times their quiet time", async () => {
  const mo = await connectTable(table.port, table.mo.cookie);
  await next(mo, "welcome");
  await timeMoves(mo, 5);
  const quiet = await timeMoves(mo, 20);

  // Pip keeps 48 writes in flight on each of two connections, each refused once its check
  // is cut short.
  const slowTitle = `${"a".repeat(40)}b`;
  let stopping = false;
  let refused = 0;
  const flooders = [];
  for (let c = 0; c < 2; c++) {
    const pip = await connectTable(table.port, table.pip.cookie);
    await next(pip, "welcome");
    flooders.push(pip);
  }
  flooders.forEach((pip, c) => {
    let sent = 0;
    const write = () => pip.socket.send(JSON.stringify({
      t: "submit", batch: `slow-${c}-${++sent}`, ops: [{ op: "update", id: actorId, base_version: 1, patch: { title: slowTitle } }],
    }));
    pip.socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.t !== "rejected") return;
      refused += 1;
      if (!stopping) write();
    });
    for (let i = 0; i < 48; i++) write();
  });
  // The flood is under way once its first checks have been refused.
  while (refused < 4) await new Promise((resolve) => setTimeout(resolve, 20));
  const refusedBefore = refused;
  const flooded = await timeMoves(mo, 20);
  stopping = true;
  const refusedDuringMoves = refused - refusedBefore;
  for (const pip of flooders) pip.socket.close();
  mo.socket.close();

  const figures = `quiet median ${median(quiet).toFixed(2)} ms, worst ${Math.max(...quiet).toFixed(2)} ms; ` +
    `flooded median ${median(flooded).toFixed(2)} ms, worst ${Math.max(...flooded).toFixed(2)} ms; ${refusedDuringMoves} refused`;
  console.log(figures);
  // The flood went on all along: its checks kept being refused. Alone, a check of hers runs to
  // its full allowance; each move that finds one running cuts it short, as most do.
  assert.ok(refusedDuringMoves >= 10, figures);
  // A few times the quiet time, with room for a loaded machine's scheduling.
  assert.ok(median(flooded) <= 5 * median(quiet) + 20, figures);
  assert.ok(Math.max(...flooded) <= 10 * Math.max(...quiet) + 100, figures);
});

// Documents Pip sees, each of which her searches and her joins copy.
async function addSeenScenes(count) {
  const gm = await connectTable(table.port, table.gm.cookie);
  await next(gm, "welcome");
  for (let first = 0; first < count; first += 250) {
    const ops = [];
    for (let i = first; i < Math.min(count, first + 250); i++)
      ops.push({ op: "create", doc: { id: `seen${String(i).padStart(12, "0")}`, kind: "scene", data: { name: `Scene ${i}` },
        ownership: { default: "observer" }, version: 0 } });
    gm.socket.send(JSON.stringify({ t: "submit", batch: `seen-${first}`, ops }));
    assert.equal((await answerTo(gm, `seen-${first}`)).t, "applied");
  }
  gm.socket.close();
}

// Keeps `inFlight` of `one()` going until `stop()` is called; `done()` counts those finished,
// and `stop()` resolves once the last has.
function keepGoing(inFlight, one) {
  let stopping = false;
  let done = 0;
  const loops = Array.from({ length: inFlight }, async () => {
    while (!stopping) {
      await one();
      done += 1;
    }
  });
  return { done: () => done, stop: () => { stopping = true; return Promise.all(loops); } };
}

test("a player's parallel AI searches, or her joins over and over, hold a neighbour's moves for a few times their quiet time", async () => {
  await addSeenScenes(2000);
  const made = await table.api("POST", "/keys", { cookie: table.pip.cookie, body: { name: "flood" } });
  assert.equal(made.status, 200, made.text);
  const key = made.json.secret;
  let callId = 0;
  const floods = [
    {
      name: "AI searches",
      inFlight: 32,
      slack: 20,
      one: async () => {
        const response = await fetch(`${table.base}/mcp`, {
          method: "POST",
          headers: { "content-type": "application/json", authorization: `Bearer ${key}` },
          body: JSON.stringify({ jsonrpc: "2.0", id: ++callId, method: "tools/call", params: { name: "search", arguments: { query: "Scene" } } }),
        });
        const answer = await response.json();
        assert.notEqual(answer.result?.isError, true, JSON.stringify(answer));
      },
    },
    {
      name: "joins",
      inFlight: 32,
      // Every join's welcome is read by this same client, which a loaded machine slows too.
      slack: 60,
      one: async () => {
        const pip = await connectTable(table.port, table.pip.cookie);
        await next(pip, "welcome", 60000);
        pip.socket.close();
      },
    },
  ];
  const mo = await connectTable(table.port, table.mo.cookie);
  await next(mo, "welcome", 60000);
  await timeMoves(mo, 5);
  const failures = [];
  for (const flood of floods) {
    const quiet = await timeMoves(mo, 20);
    const running = keepGoing(flood.inFlight, flood.one);
    // The flood is under way once some of it has been answered.
    while (running.done() < 2 * flood.inFlight) await new Promise((resolve) => setTimeout(resolve, 20));
    const doneBefore = running.done();
    const flooded = await timeMoves(mo, 20);
    const doneDuringMoves = running.done() - doneBefore;
    await running.stop();
    const figures = `${flood.name}: quiet median ${median(quiet).toFixed(2)} ms, worst ${Math.max(...quiet).toFixed(2)} ms; ` +
      `flooded median ${median(flooded).toFixed(2)} ms, worst ${Math.max(...flooded).toFixed(2)} ms; ${doneDuringMoves} answered meanwhile`;
    console.log(figures);
    // The flood went on all along, and the moves were held for a few times their quiet time,
    // with room for a loaded machine's scheduling: one move of twenty may meet a longer stall of
    // its own, yet none waits for the flood's whole queue (seconds).
    if (doneDuringMoves < flood.inFlight) failures.push(`the flood stalled: ${figures}`);
    if (median(flooded) > 5 * median(quiet) + flood.slack) failures.push(`median: ${figures}`);
    const slowest = [...flooded].sort((a, b) => b - a);
    if (slowest[1] > 10 * Math.max(...quiet) + 100) failures.push(`second worst: ${figures}`);
    if (slowest[0] > 10 * Math.max(...quiet) + 500) failures.push(`worst: ${figures}`);
  }
  mo.socket.close();
  assert.deepEqual(failures, []);
});
