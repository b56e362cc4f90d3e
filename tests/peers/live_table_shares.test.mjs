// What one user can make the live table hold for them while reading nothing, against the real
// program with Node's ws as the browsers: one user's tabs hold one welcome between them, and a
// flood of broadcasts past the allowance brings its sender a notice a second, not one a
// broadcast. The program's resident memory is measured around each, and everyone else keeps
// joining and being served meanwhile.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { addPlayer, addSeenScenes, connectTable, next, startTable, stopServer } from "./kestu_server.mjs";

const MiB = 1024 * 1024;

// The program's resident memory, in bytes.
function residentBytes(server) {
  const status = readFileSync(`/proc/${server.pid}/status`, "utf8");
  return Number(status.match(/^VmRSS:\s+(\d+) kB$/m)[1]) * 1024;
}

// A client that reads nothing from the moment it is connected.
async function stalledClient(port, cookie) {
  const client = await connectTable(port, cookie);
  client.socket.on("error", () => {});
  client.socket._socket.pause();
  return client;
}

async function stillServed(client, time) {
  client.socket.send(JSON.stringify({ t: "ping", time }));
  assert.equal((await next(client, "pong", 30000)).time, time);
}

test("one user's tabs that read nothing hold one welcome between them; other users, and one user's reading tabs, join whole", { timeout: 240000 }, async (t) => {
  // Writes that take nothing for a minute end a connection: Mo's stalled tabs stay for the test.
  const table = await startTable("kestu-shares-welcome-", { title: "Big", system: "generic" },
    { env: { KESTU_TEST_WS_STALL_SECONDS: "60" } });
  try {
    const pip = await addPlayer(table.api, table.gm.cookie, "Pip");
    const mo = await addPlayer(table.api, table.gm.cookie, "Mo");
    const creator = await connectTable(table.port, table.gm.cookie);
    await next(creator, "welcome");
    // 24 scenes every member sees, about 1 MiB of data each: a welcome of about 24 MiB.
    const scenes = 24;
    const wholeWorld = await addSeenScenes(creator, scenes, "n".repeat(MiB), 8);
    // One welcome built and sent before the count starts, so that the figure is what the tabs add.
    const warm = await connectTable(table.port, pip.cookie);
    assert.ok(wholeWorld(await next(warm, "welcome", 60000)));
    warm.socket.close();
    const before = residentBytes(table.server);

    // Mo opens sixteen tabs, as many as one user may have, and none of them reads.
    const stalled = [];
    for (let i = 0; i < 16; i++) stalled.push(await stalledClient(table.port, mo.cookie));
    // Pip opens four tabs at once and each gets the whole world; so does the GM, after them.
    const tabs = await Promise.all([0, 1, 2, 3].map(() => connectTable(table.port, pip.cookie)));
    for (const [index, tab] of tabs.entries()) assert.ok(wholeWorld(await next(tab, "welcome", 60000)), `Pip's tab ${index}`);
    const gm = await connectTable(table.port, table.gm.cookie);
    assert.ok(wholeWorld(await next(gm, "welcome", 60000)));
    await stillServed(gm, 1);
    for (const [index, tab] of tabs.entries()) await stillServed(tab, 10 + index);
    await stillServed(creator, 2);

    const grown = residentBytes(table.server) - before;
    t.diagnostic(`Mo's 16 stalled tabs and the joins beside them grew the program by ${(grown / MiB).toFixed(0)} MiB (world about ${scenes} MiB)`);
    // Sixteen welcomes held would be some 400 MiB; one, with the others built and sent beside it, a few times the world.
    assert.ok(grown < 6 * scenes * MiB, `grew by ${(grown / MiB).toFixed(0)} MiB`);
    for (const client of [creator, gm, ...tabs, ...stalled]) client.socket.terminate();
  } finally {
    stopServer(table.server, table.dataFolder);
  }
});

test("a sender that floods broadcasts and reads nothing is told once a second, and holds next to nothing for it", { timeout: 120000 }, async (t) => {
  const table = await startTable("kestu-shares-flood-", { title: "Flood", system: "generic" });
  try {
    const pip = await addPlayer(table.api, table.gm.cookie, "Pip");
    const gm = await connectTable(table.port, table.gm.cookie);
    await next(gm, "welcome");
    const shown = "sharedScene00001";
    gm.socket.send(JSON.stringify({
      t: "submit", batch: "scene",
      ops: [{ op: "create", doc: { id: shown, kind: "scene", data: {}, ownership: { default: "observer" }, version: 0 } }],
    }));
    await next(gm, "applied");
    const sender = await connectTable(table.port, pip.cookie);
    sender.socket.on("error", () => {});
    await next(sender, "welcome");
    await stillServed(sender, 1);
    const before = residentBytes(table.server);

    // 400,000 tiny broadcasts, sent as fast as the socket takes them, while Pip reads nothing.
    sender.socket._socket.pause();
    const count = 400000;
    const started = Date.now();
    const frame = JSON.stringify({ t: "broadcast", scene: shown, data: 0 });
    for (let i = 0; i < count; i++) {
      sender.socket.send(frame);
      if (i % 1000 === 999 && sender.socket.bufferedAmount > 4 * MiB) await new Promise((resolve) => sender.socket.send(frame, resolve));
    }
    // Pip's messages are handled in order: once the GM sees Pip's roll, the flood is behind it,
    // and the pong asked for after it comes after everything the flood put on Pip's connection.
    sender.socket.send(JSON.stringify({ t: "roll", batch: "after-the-flood", formula: "1d6" }));
    sender.socket.send(JSON.stringify({ t: "ping", time: 2 }));
    await next(gm, "applied", 60000);
    await stillServed(gm, 3);
    const grown = residentBytes(table.server) - before;
    const notices = [];
    sender.socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.t === "notice") notices.push(message);
    });
    sender.socket._socket.resume();
    assert.equal((await next(sender, "pong", 60000)).time, 2);
    const seconds = Math.ceil((Date.now() - started) / 1000);
    t.diagnostic(`${count} broadcasts in ${seconds} s: ${notices.length} notices; the program grew by ${(grown / MiB).toFixed(1)} MiB`);
    assert.ok(notices.every((message) => message.text === "The broadcast was dropped: more than 256 KiB a second"));
    assert.ok(notices.length >= 1 && notices.length <= seconds + 1, `${notices.length} notices in ${seconds} s`);
    assert.ok(grown < 16 * MiB, `grew by ${(grown / MiB).toFixed(1)} MiB`);
    for (const client of [gm, sender]) client.socket.terminate();
  } finally {
    stopServer(table.server, table.dataFolder);
  }
});
