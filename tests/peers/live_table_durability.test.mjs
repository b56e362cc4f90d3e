// A batch the table has acknowledged with `applied` is on disk: players flood the table with
// batches, the program is killed with SIGKILL while batches are still in flight, and after a
// restart on the same data folder every acknowledged batch's document is in the world and the
// world's sequence number is at least the highest one acknowledged.
import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { addPlayer, connectTable, next, startServer, startTable, stopServer } from "./kestu_server.mjs";

const noteId = (player, step) => `Ack${String(player).padStart(2, "0")}N${String(step).padStart(10, "0")}`;

test("every acknowledged batch survives a kill -9", { timeout: 120000 }, async () => {
  const table = await startTable("kestu-live-durable-", { title: "Durable", system: "generic" });
  let server = table.server;
  try {
    const players = [];
    for (let i = 0; i < 4; i++) players.push(await addPlayer(table.api, table.gm.cookie, `Player${i}`));
    const clients = [];
    for (const player of players) {
      const client = await connectTable(table.port, player.cookie);
      await next(client, "welcome");
      clients.push(client);
    }

    // Each player sends its next batch as soon as the last one is acknowledged: a batch is
    // always in flight when the kill comes.
    const acknowledged = [];
    let highestSeq = 0;
    let killed = false;
    const enough = 400;
    let reachedEnough;
    let failed;
    const reached = new Promise((resolve, reject) => { reachedEnough = resolve; failed = reject; });
    clients.forEach((client, player) => {
      const owner = players[player].id;
      let step = 0;
      const send = () => {
        step += 1;
        const id = noteId(player, step);
        const doc = { id, kind: "entry", data: { name: id }, ownership: { default: "none", users: { [owner]: "owner" } }, version: 0 };
        client.socket.send(JSON.stringify({ t: "submit", batch: id, ops: [{ op: "create", doc }] }));
      };
      client.socket.on("message", (data) => {
        const message = JSON.parse(data.toString());
        if (message.t === "rejected") failed(new Error(`rejected: ${JSON.stringify(message)}`));
        if (message.t !== "applied" || message.batch === null || killed) return;
        acknowledged.push(message.batch);
        highestSeq = Math.max(highestSeq, message.seq);
        if (acknowledged.length >= enough) reachedEnough();
        send();
      });
      send();
    });
    await reached;
    killed = true;
    server.kill("SIGKILL");
    await once(server, "exit");

    const restarted = await startServer(table.dataFolder);
    server = restarted.child;
    const gmClient = await connectTable(restarted.port, table.gm.cookie);
    const welcome = await next(gmClient, "welcome", 30000);
    const held = new Set(welcome.docs.map((doc) => doc.id));
    const lost = acknowledged.filter((id) => !held.has(id));
    assert.deepEqual(lost, [], `${lost.length} of ${acknowledged.length} acknowledged batches lost`);
    assert.ok(welcome.seq >= highestSeq, `seq ${welcome.seq} behind the acknowledged ${highestSeq}`);
    gmClient.socket.close();
  } finally {
    stopServer(server, table.dataFolder);
  }
});
