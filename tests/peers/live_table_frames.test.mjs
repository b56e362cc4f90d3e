// The live table's size limits on what a client sends, against the real program with Node's
// ws as the browser: one frame may carry up to 16 MiB and one message up to 64 MiB; a larger
// frame or message ends the connection, and the server goes on serving others.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { connectTable, next, startTable, stopServer } from "./kestu_server.mjs";

const MiB = 1024 * 1024;
let dataFolder;
let server;
let port;
let gm;

before(async () => {
  ({ dataFolder, server, port, gm } = await startTable("kestu-frames-peer-", { title: "Frames", system: "generic" }));
});

after(() => stopServer(server, dataFolder));

// A ping padded with spaces (which may follow a message) to `total` bytes, cut into frames of
// the given sizes; ws sends each piece as one frame, the first as text and the rest as
// continuations.
function sendPaddedPing(client, time, frameSizes) {
  const total = frameSizes.reduce((sum, size) => sum + size, 0);
  const text = Buffer.alloc(total, 0x20);
  text.write(JSON.stringify({ t: "ping", time }));
  let at = 0;
  frameSizes.forEach((size, index) => {
    client.socket.send(text.subarray(at, at + size), { binary: false, fin: index === frameSizes.length - 1 });
    at += size;
  });
}

const closedOf = (client) => new Promise((resolve) => (client.closed ? resolve() : client.socket.on("close", resolve)));

test("frames and messages up to their limits pass; larger ones end the connection", { timeout: 120000 }, async () => {
  const cases = [
    ["one frame of exactly 16 MiB", [16 * MiB], true],
    ["a message of three 16 MiB frames and a small one", [16 * MiB, 16 * MiB, 16 * MiB, 1000], true],
    ["one frame of 16 MiB and one byte", [16 * MiB + 1], false],
    ["a small first frame, then one over the limit", [100, 16 * MiB + 1], false],
    ["a message of 64 MiB and one byte in 16 MiB frames", [16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 1], false],
  ];
  for (const [name, frames, passes] of cases) {
    const client = await connectTable(port, gm.cookie);
    client.socket.on("error", () => {});  // writing on after the server dropped the connection
    await next(client, "welcome");
    sendPaddedPing(client, 7, frames);
    if (passes) {
      assert.equal((await next(client, "pong", 60000)).time, 7, name);
      // The connection stays usable.
      client.socket.send(JSON.stringify({ t: "ping", time: 8 }));
      assert.equal((await next(client, "pong")).time, 8, name);
      client.socket.close();
    } else {
      await closedOf(client);
      assert.equal(client.received.some((message) => message.t === "pong"), false, name);
    }
  }
  // Others are still served.
  const after = await connectTable(port, gm.cookie);
  await next(after, "welcome");
  after.socket.send(JSON.stringify({ t: "ping", time: 9 }));
  assert.equal((await next(after, "pong")).time, 9);
  after.socket.close();
});
