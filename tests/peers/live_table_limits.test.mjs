// What one user can make the live table hold, against the real program with Node's ws as the
// browsers: a connection whose client stops reading is closed at the socket once its writes
// stall, one user's connections past the per-user limit end the oldest first, and the queues
// of clients that stop reading together stay within the server's budget, which counts a
// message shared by many queues once. Everyone else keeps being served throughout, and a world
// larger than a connection's queue limit is joined whole. The stall limit and the budget are
// lowered for the program under test.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, addSeenScenes, connectTable, next, settle, startTable, stopServer } from "./kestu_server.mjs";

const MiB = 1024 * 1024;
const shown = "sharedScene00001";
const fellBehind = "the connection fell too far behind the table";
const oldestClosed = "you opened too many connections to this table; this one, the oldest, was closed";

// A table with the GM connected and reading, the players Pip and Mo, and a scene all see.
async function startLimitedTable(prefix, env) {
  const table = await startTable(prefix, { title: "Limits", system: "generic" }, { env });
  table.pip = await addPlayer(table.api, table.gm.cookie, "Pip");
  table.mo = await addPlayer(table.api, table.gm.cookie, "Mo");
  table.gmClient = await connectTable(table.port, table.gm.cookie);
  // Who is online as the GM last heard, whatever else the tests take from the GM's messages.
  table.gmClient.socket.on("message", (data) => {
    const message = JSON.parse(data.toString());
    if (message.t === "presence") table.online = message.online;
  });
  await next(table.gmClient, "welcome");
  table.gmClient.socket.send(JSON.stringify({
    t: "submit", batch: "scene",
    ops: [{ op: "create", doc: { id: shown, kind: "scene", data: {}, ownership: { default: "observer" }, version: 0 } }],
  }));
  await next(table.gmClient, "applied");
  return table;
}

// Stalls: a write the client takes nothing of for 2 s ends the connection. Budget: the queues
// may hold 24 MiB together, and stalled writes keep their usual limit, so that a queue cut
// short is seen to end in `closed`. Both fill queues with broadcasts, so their bounds are
// raised there (64 MiB each, and 64 MiB a second). Bounds: the broadcast bounds as they ship.
let stalls;
let budget;
let bounds;

before(async () => {
  stalls = await startLimitedTable("kestu-limits-stall-", { KESTU_TEST_WS_STALL_SECONDS: "2", KESTU_TEST_BROADCAST_MIB: "64" });
  budget = await startLimitedTable("kestu-limits-budget-", { KESTU_TEST_OUTBOX_BUDGET_MIB: "24", KESTU_TEST_BROADCAST_MIB: "64" });
  bounds = await startLimitedTable("kestu-limits-broadcast-", {});
});

after(() => {
  for (const table of [stalls, budget, bounds]) if (table) stopServer(table.server, table.dataFolder);
});

// Waits until `holds()`, looking again at each message `client` receives.
async function waitFor(client, holds, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!holds()) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`not in time: ${what}`);
    await new Promise((resolve) => { client.waiters.push(resolve); setTimeout(resolve, Math.min(left, 200)); });
  }
}

const moOnline = (table) => table.online?.includes(table.mo.id);

// A client that reads nothing from now on: its socket takes no more bytes from the kernel.
async function stalledClient(port, cookie) {
  const client = await connectTable(port, cookie);
  client.socket.on("error", () => {});
  await next(client, "welcome");
  client.socket._socket.pause();
  return client;
}

const closedOf = (client) => new Promise((resolve) => (client.closed ? resolve() : client.socket.on("close", resolve)));

// Pip sends `count` broadcasts of `size` bytes to the shared scene, each one relayed to the GM
// before the next leaves, so that the server has handled them all on return.
async function broadcastFromPip(table, count, size) {
  const sender = await connectTable(table.port, table.pip.cookie);
  await next(sender, "welcome");
  const data = "x".repeat(size);
  for (let i = 0; i < count; i++) {
    sender.socket.send(JSON.stringify({ t: "broadcast", scene: shown, data }));
    await next(table.gmClient, "broadcast", 20000);
  }
  return sender;
}

async function stillServed(client, time) {
  client.socket.send(JSON.stringify({ t: "ping", time }));
  assert.equal((await next(client, "pong")).time, time);
}

test("a client that stops reading is closed at the socket once its writes stall", { timeout: 60000 }, async () => {
  const table = stalls;
  const stalled = [await stalledClient(table.port, table.mo.cookie), await stalledClient(table.port, table.mo.cookie)];
  await waitFor(table.gmClient, () => moOnline(table), "Mo online");
  // 16 MiB each: more than the kernel's buffers take, far less than a queue's limit.
  const sender = await broadcastFromPip(table, 8, 2 * MiB);
  // Nothing more is sent; both of Mo's connections end, and with them Mo's presence.
  await waitFor(table.gmClient, () => !moOnline(table), "Mo's stalled connections ended");
  for (const client of stalled) {
    client.socket._socket.resume();
    await closedOf(client);
    assert.ok(client.received.filter((message) => message.t === "broadcast").length < 8);
  }
  await stillServed(table.gmClient, 1);
  await stillServed(sender, 2);
  sender.socket.close();
});

test("one user's connections past the limit end the oldest first, with a reason", { timeout: 60000 }, async () => {
  const table = stalls;
  const opened = [];
  for (let i = 0; i < 16; i++) {
    const client = await connectTable(table.port, table.pip.cookie);
    await next(client, "welcome");
    opened.push(client);
  }
  for (const [newer, oldest] of [[16, 0], [17, 1]]) {
    const client = await connectTable(table.port, table.pip.cookie);
    await next(client, "welcome");
    opened.push(client);
    assert.deepEqual(await next(opened[oldest], "closed"), { t: "closed", reason: oldestClosed }, `connection ${newer}`);
    await closedOf(opened[oldest]);
  }
  for (const [index, client] of opened.entries()) if (index >= 2) await stillServed(client, index);
  // The user is still at the table; the GM is served as before.
  await stillServed(table.gmClient, 100);
  for (const client of opened.slice(2)) client.socket.close();
});

test("past the server's budget the queues of clients that stop reading are cut short, not those of clients that read", { timeout: 60000 }, async () => {
  const table = budget;
  const stalled = [];
  for (let i = 0; i < 3; i++) stalled.push(await stalledClient(table.port, table.mo.cookie));
  // 56 MiB for each of Mo's connections, 168 MiB in all: far past the 24 MiB budget, though
  // none reaches its own connection's limit.
  const count = 28;
  const sender = await broadcastFromPip(table, count, 2 * MiB);
  // The GM, who reads, got every one (broadcastFromPip waited for each) and is served on.
  await stillServed(table.gmClient, 3);
  await stillServed(sender, 4);
  // Mo's connections, once they read again, get what was in flight, then `closed`.
  for (const client of stalled) {
    client.socket._socket.resume();
    await closedOf(client);
    const last = client.received.at(-1);
    assert.deepEqual(last, { t: "closed", reason: fellBehind });
    assert.ok(client.received.filter((message) => message.t === "broadcast").length < count);
  }
  await waitFor(table.gmClient, () => !moOnline(table), "Mo's connections ended");
  sender.socket.close();
});

test("past the server's budget a broadcast shared by many reading connections ends none of them", { timeout: 60000 }, async () => {
  const table = budget;
  // With the GM, twelve readers get each 3 MiB broadcast: 39 MiB if every queue counted its
  // own copy, past the 24 MiB budget; it is held, and counted, once.
  const readers = [];
  for (let i = 0; i < 12; i++) {
    const client = await connectTable(table.port, table.mo.cookie);
    await next(client, "welcome");
    readers.push(client);
  }
  const count = 4;
  const sender = await broadcastFromPip(table, count, 3 * MiB);
  for (const [index, client] of readers.entries()) {
    await settle(client);
    assert.equal(client.received.filter((message) => message.t === "broadcast").length, count, `reader ${index}`);
    assert.ok(!client.received.some((message) => message.t === "closed"), `reader ${index}`);
    await stillServed(client, 10 + index);
  }
  await stillServed(table.gmClient, 5);
  for (const client of [...readers, sender]) client.socket.close();
});

test("a world larger than a connection's queue limit is joined whole; a client that stops reading in its welcome is still closed", { timeout: 240000 }, async () => {
  // Writes that take nothing for 20 s end a connection: far longer than a reading client
  // pauses to parse its welcome.
  const table = await startTable("kestu-limits-big-", { title: "Big", system: "generic" },
    { env: { KESTU_TEST_WS_STALL_SECONDS: "20" } });
  try {
    const pip = await addPlayer(table.api, table.gm.cookie, "Pip");
    const mo = await addPlayer(table.api, table.gm.cookie, "Mo");
    const creator = await connectTable(table.port, table.gm.cookie);
    await next(creator, "welcome");
    // 70 scenes every member sees, about 1 MiB of data each, made ten to a submit.
    const wholeWorld = await addSeenScenes(creator, 70, "n".repeat(MiB), 10);
    creator.socket.close();
    // Mo stops reading at once and never takes the welcome in.
    const stalled = await connectTable(table.port, mo.cookie);
    stalled.socket.on("error", () => {});
    stalled.socket._socket.pause();
    // The GM and Pip join at the same time, both welcomes in flight together.
    const [gm, player] = await Promise.all([connectTable(table.port, table.gm.cookie), connectTable(table.port, pip.cookie)]);
    let online;
    gm.socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.t === "presence") online = message.online;
    });
    for (const [who, client] of [["GM", gm], ["Pip", player]]) {
      const welcome = await next(client, "welcome", 120000);
      assert.ok(wholeWorld(welcome), who);
      assert.ok(JSON.stringify(welcome).length > 64 * MiB, who);
      await next(client, "presence", 30000);
      await stillServed(client, who === "GM" ? 1 : 2);
    }
    // Mo's connection ends at the socket once its write of the welcome stalls, and Mo leaves.
    await waitFor(gm, () => online && !online.includes(mo.id), "Mo's stalled connection ended", 60000);
    stalled.socket._socket.resume();
    await closedOf(stalled);
    assert.ok(!stalled.received.some((message) => message.t === "welcome"));
    await stillServed(gm, 3);
    gm.socket.close();
    player.socket.close();
  } finally {
    stopServer(table.server, table.dataFolder);
  }
});

test("one player's broadcasts are bounded: too large or too fast is dropped with a notice to the sender", { timeout: 60000 }, async () => {
  const table = bounds;
  const tooLarge = "The broadcast was dropped: it is larger than 64 KiB";
  const tooFast = "The broadcast was dropped: more than 256 KiB a second";
  const mo = await connectTable(table.port, table.mo.cookie);
  await next(mo, "welcome");
  const pip = await connectTable(table.port, table.pip.cookie);
  await next(pip, "welcome");
  // 8 MiB at once goes to nobody; Pip is told.
  pip.socket.send(JSON.stringify({ t: "broadcast", scene: shown, data: "x".repeat(8 * MiB) }));
  assert.deepEqual(await next(pip, "notice", 20000), { t: "notice", text: tooLarge });
  // The next small one is the first that Mo and the GM see.
  pip.socket.send(JSON.stringify({ t: "broadcast", scene: shown, data: "small" }));
  assert.equal((await next(mo, "broadcast")).data, "small");
  assert.equal((await next(table.gmClient, "broadcast")).data, "small");

  // 200 broadcasts of 16 KiB sent at once: 3.2 MiB, twelve seconds of the allowance. About a
  // second's worth is relayed and every other one is dropped; Pip is told once a second.
  const count = 200;
  const started = Date.now();
  for (let i = 0; i < count; i++)
    pip.socket.send(JSON.stringify({ t: "broadcast", scene: shown, data: String(i).padEnd(16 * 1024, "x") }));
  // Each connection's messages are handled in order: Pip's pong follows every notice, and
  // Mo's pong, asked for after it, follows every broadcast relayed to Mo.
  pip.socket.send(JSON.stringify({ t: "ping", time: 7 }));
  await waitFor(pip, () => pip.received.some((message) => message.t === "pong"), "Pip's pong", 30000);
  mo.socket.send(JSON.stringify({ t: "ping", time: 8 }));
  await waitFor(mo, () => mo.received.some((message) => message.t === "pong"), "Mo's pong", 30000);
  const seconds = Math.ceil((Date.now() - started) / 1000);
  const notices = pip.received.filter((message) => message.t === "notice");
  const relayed = mo.received.filter((message) => message.t === "broadcast");
  assert.ok(notices.every((message) => message.text === tooFast), JSON.stringify(notices.slice(0, 3)));
  assert.ok(notices.length >= 1 && notices.length <= seconds + 1, `${notices.length} notices in ${seconds} s`);
  assert.ok(relayed.length >= 15, `${relayed.length} relayed`);
  assert.ok(relayed.length <= count - 100, `${relayed.length} relayed`);
  // Relayed in the order sent, the first second's worth among them.
  assert.deepEqual(relayed.slice(0, 15).map((message) => parseInt(message.data, 10)), [...Array(15).keys()]);
  await stillServed(table.gmClient, 9);
  for (const client of [mo, pip]) client.socket.close();
});
