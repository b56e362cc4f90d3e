// How live-table connections end, against the real program with Node's ws as the browser: the
// reason a connection ends reaches a client that is still sending when it comes, however much
// it has in flight; and a user who comes back is served though an older tab of theirs takes its
// welcome slowly.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, addSeenScenes, connectTable, next, startTable, stopServer } from "./kestu_server.mjs";

const MiB = 1024 * 1024;

let table;
let pip;

before(async () => {
  table = await startTable("kestu-endings-", { title: "Endings", system: "generic" });
  pip = await addPlayer(table.api, table.gm.cookie, "Pip");
});

after(() => {
  if (table) stopServer(table.server, table.dataFolder);
});

const closedOf = (client) => new Promise((resolve) => (client.closed ? resolve() : client.socket.on("close", resolve)));

// Keeps submits going out as fast as the socket takes them until it closes: there is always
// input the server has not read yet. Each is refused (there is no such document), so the
// client has answers coming in all the while too.
function pipeline(client) {
  let sent = 0;
  const pump = () => {
    if (client.socket.readyState !== client.socket.OPEN) return;
    for (let burst = 0; burst < 200 && client.socket.bufferedAmount < MiB; burst++) {
      client.socket.send(JSON.stringify({
        t: "submit", batch: `b${sent++}`, ops: [{ op: "delete", id: "missingDocument0", base_version: 1 }],
      }));
    }
    setImmediate(pump);
  };
  pump();
}

const ask = async (method, route, body) => {
  const answer = await table.api(method, route, { cookie: table.gm.cookie, body });
  assert.equal(answer.status, 200, answer.text);
};

test("the reason a connection ends reaches a client that keeps sending", { timeout: 120000 }, async () => {
  const cases = [
    {
      name: "the game is stopped",
      reason: "the game was stopped",
      end: () => ask("POST", "/worlds/stop"),
      again: () => ask("POST", `/worlds/${table.world.id}/launch`),
    },
    {
      name: "the player's role changes",
      reason: "your role in this game changed",
      end: () => ask("PUT", `/worlds/${table.world.id}/members/${pip.id}`, { role: "observer" }),
      again: () => ask("PUT", `/worlds/${table.world.id}/members/${pip.id}`, { role: "player" }),
    },
  ];
  const tries = 25;
  for (const { name, reason, end, again } of cases) {
    const lost = [];
    for (let attempt = 0; attempt < tries; attempt++) {
      const client = await connectTable(table.port, pip.cookie);
      client.socket.on("error", () => {});
      await next(client, "welcome");
      pipeline(client);
      // The server is answering the stream of submits when the end comes.
      await next(client, "rejected");
      await end();
      await closedOf(client);
      const last = client.received.at(-1);
      if (last?.t !== "closed" || last.reason !== reason) lost.push(attempt);
      await again();
    }
    assert.deepEqual(lost, [], `${name}: the reason was lost on ${lost.length} of ${tries} tries`);
  }
});

// A tab that takes its welcome a little at a time: enough that its writes never stall, far too
// slowly to get a large one out in a test's time.
async function slowTab(port, cookie) {
  const client = await connectTable(port, cookie);
  client.socket.on("error", () => {});
  const raw = client.socket._socket;
  raw.pause();
  client.trickle = setInterval(() => {
    raw.resume();
    setImmediate(() => raw.pause());
  }, 1500);
  client.readAll = () => {
    clearInterval(client.trickle);
    raw.resume();
  };
  client.socket.on("close", () => clearInterval(client.trickle));
  return client;
}

// Resolves once `holds()`, looking again at each message `client` receives; fails after `timeout`.
async function waitFor(client, holds, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!holds()) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`not in time: ${what}`);
    await new Promise((resolve) => { client.waiters.push(resolve); setTimeout(resolve, Math.min(left, 200)); });
  }
}

test("a user's new join is served within moments though an older tab takes its welcome slowly", { timeout: 240000 }, async () => {
  // A join waits 2 s at most behind its user's earlier welcome; a write that takes no byte for
  // 6 s ends its connection.
  const big = await startTable("kestu-endings-welcome-", { title: "Big", system: "generic" },
    { env: { KESTU_TEST_WELCOME_WAIT_SECONDS: "2", KESTU_TEST_WS_STALL_SECONDS: "6" } });
  const slow = [];
  try {
    const mo = await addPlayer(big.api, big.gm.cookie, "Mo");
    const gm = await connectTable(big.port, big.gm.cookie);
    await next(gm, "welcome");
    let online = false;
    gm.socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.t === "presence") online = message.online.includes(mo.id);
    });
    // 48 scenes Mo sees, 1 MiB of data each: a welcome far larger than the kernel's buffers.
    const wholeWorld = await addSeenScenes(gm, 48, "n".repeat(MiB), 8);
    const cases = [
      { name: "one slow tab ahead", newerSlowTabs: 0 },
      // When a turn passes, a newer join of the same user goes ahead of the waiting tab.
      { name: "a slow tab ahead and a newer slow one behind", newerSlowTabs: 1 },
    ];
    for (const { name, newerSlowTabs } of cases) {
      const ahead = await slowTab(big.port, mo.cookie);
      slow.push(ahead);
      // Joined, and so holding Mo's turn until its welcome is out.
      await waitFor(gm, () => online, `${name}: the slow tab joined`);
      const realTab = await connectTable(big.port, mo.cookie);
      for (let i = 0; i < newerSlowTabs; i++) slow.push(await slowTab(big.port, mo.cookie));
      // The wait, then the whole welcome over loopback: far less than the slow tab would take.
      const welcome = await next(realTab, "welcome", 15000).catch((error) => assert.fail(`${name}: ${error.message.slice(0, 200)}`));
      assert.ok(wholeWorld(welcome), name);
      // The tab it waited behind was ended, its welcome never whole.
      ahead.readAll();
      await waitFor(ahead, () => ahead.closed, `${name}: the slow tab ended`);
      assert.ok(!ahead.received.some((message) => message.t === "welcome"), name);
      realTab.socket.close();
      await waitFor(realTab, () => realTab.closed, `${name}: the real tab closed`);
      for (const client of slow) client.socket.terminate();
      await waitFor(gm, () => !online, `${name}: Mo's tabs gone`);
    }
    gm.socket.close();
  } finally {
    for (const client of slow) {
      clearInterval(client.trickle);
      client.socket.terminate();
    }
    stopServer(big.server, big.dataFolder);
  }
});
