// A snapshot or a branch whose copy a kill -9 cuts short leaves nothing behind: the next start
// removes the half-written file or folder, while every copy that has a row stays.
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { apiClient, connectTable, next, startServer, startTable, stopServer } from "./kestu_server.mjs";

const entryId = (n) => `Bulk${String(n).padStart(12, "0")}`;

// Fills the running world with `count` entries of `bytes` each, a few batches in flight at once,
// so that a copy of it takes long enough to be caught half-way.
async function fillWorld(client, owner, count, bytes) {
  const text = "x".repeat(bytes);
  let sent = 0;
  let applied = 0;
  await new Promise((resolve, reject) => {
    const send = () => {
      sent += 1;
      const id = entryId(sent);
      const doc = { id, kind: "entry", data: { name: id, text }, ownership: { default: "none", users: { [owner]: "owner" } }, version: 0 };
      client.socket.send(JSON.stringify({ t: "submit", batch: id, ops: [{ op: "create", doc }] }));
    };
    client.socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.t === "rejected") reject(new Error(`rejected: ${JSON.stringify(message)}`));
      if (message.t !== "applied" || message.batch === null) return;
      applied += 1;
      if (applied === count) resolve();
      else if (sent < count) send();
    });
    for (let i = 0; i < 8; i++) send();
  });
}

const names = (folder) => (existsSync(folder) ? readdirSync(folder).sort() : []);

// The first name in `folder` not among `before` for which `ready(name)` holds; looked for
// again and again until it is there.
async function newName(folder, before, ready, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const found = names(folder).find((name) => !before.includes(name) && ready(name));
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`nothing new in ${folder} in time`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

test("a copy cut short by kill -9 is gone after the next start; copies with a row stay", { timeout: 240000 }, async () => {
  const table = await startTable("kestu-copies-", { title: "Keep", system: "generic" });
  let server = table.server;
  let api = table.api;
  const cookie = table.gm.cookie;
  const worlds = path.join(table.dataFolder, "worlds");
  const snapshots = path.join(worlds, table.world.id, "snapshots");
  try {
    const client = await connectTable(table.port, cookie);
    await next(client, "welcome", 30000);
    await fillWorld(client, table.gm.id, 400, 64 * 1024);
    client.socket.close();

    const kinds = [
      {
        what: "snapshot",
        folder: snapshots,
        ask: () => api("POST", "/snapshots", { cookie, body: { name: "Cut short" } }),
        ready: (name) => name.endsWith(".sqlite"),
        rowed: (listed, name) => listed.snapshots.some((row) => `${row.id}.sqlite` === name),
      },
      {
        what: "branch",
        folder: worlds,
        ask: () => api("POST", "/branches", { cookie, body: { title: "Cut short" } }),
        ready: (name) => existsSync(path.join(worlds, name, "world.sqlite")),
        rowed: (listed, name) => listed.branches.some((row) => row.id === name),
      },
    ];
    const caught = { snapshot: 0, branch: 0 };
    for (let round = 0; round < 8 && (caught.snapshot < 2 || caught.branch < 2); round++) {
      const kind = kinds[round % 2];
      const before = names(kind.folder);
      const asked = kind.ask().catch(() => null);  // the connection dies with the program
      const started = await newName(kind.folder, before, kind.ready);
      server.kill("SIGKILL");
      await once(server, "exit");
      await asked;

      const restarted = await startServer(table.dataFolder);
      server = restarted.child;
      api = apiClient(restarted.base);
      const listed = await api("GET", "/snapshots", { cookie });
      assert.equal(listed.status, 200, listed.text);
      if (!kind.rowed(listed.json, started)) caught[kind.what] += 1;
      // What is on disk is exactly what is listed.
      const expectedSnapshots = listed.json.snapshots.map((row) => `${row.id}.sqlite`).sort();
      assert.deepEqual(names(snapshots), expectedSnapshots, `${kind.what} round ${round}`);
      const expectedWorlds = [table.world.id, ...listed.json.branches.map((row) => row.id)].sort();
      assert.deepEqual(names(worlds), expectedWorlds, `${kind.what} round ${round}`);
    }
    // Each kind was caught half-way at least twice: otherwise the rounds above showed nothing.
    assert.ok(caught.snapshot >= 2 && caught.branch >= 2, `copies caught half-way: ${JSON.stringify(caught)}`);
  } finally {
    stopServer(server, table.dataFolder);
  }
});
