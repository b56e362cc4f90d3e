// The live table over wss:// against the real program with HTTPS from certificate files made by
// openssl: the same session as over ws:// (welcome, pong, fan-out between the two), the closing
// handshake over TLS, and the frame limit on the TLS connection.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, connectTable, next, startSecureTable, stopServer } from "./kestu_server.mjs";

let dataFolder;
let server;
let port;
let httpsPort;
let ca;
let api;
let gm;

before(async () => {
  ({ dataFolder, server, port, api, gm, httpsPort, ca } = await startSecureTable("kestu-https-peer-",
    { title: "Table", system: "generic" }));
});

after(() => stopServer(server, dataFolder));

test("the live table over wss:// is the one over ws://", async () => {
  const plain = await connectTable(port, gm.cookie);
  const plainWelcome = await next(plain, "welcome");
  const secure = await connectTable(httpsPort, gm.cookie, {}, { ca });
  const secureWelcome = await next(secure, "welcome");
  assert.deepEqual(secureWelcome, plainWelcome);
  assert.deepEqual((await next(secure, "presence")).online, [gm.id]);

  secure.socket.send(JSON.stringify({ t: "ping", time: 7 }));
  assert.equal((await next(secure, "pong")).time, 7);
  // A batch sent over TLS reaches the plain connection too, and the reverse.
  const scene = (id) => ({ op: "create", doc: { id, kind: "scene", data: {}, ownership: { default: "observer" }, version: 0 } });
  secure.socket.send(JSON.stringify({ t: "submit", batch: "over-tls", ops: [scene("sceneOverTls0001")] }));
  assert.equal((await next(secure, "applied")).batch, "over-tls");
  assert.equal((await next(plain, "applied")).batch, "over-tls");
  plain.socket.send(JSON.stringify({ t: "submit", batch: "over-tcp", ops: [scene("sceneOverTcp0001")] }));
  assert.equal((await next(secure, "applied")).batch, "over-tcp");
  plain.socket.close();
  secure.socket.close();
});

test("a wss:// client's close ends its session once TLS and the connection are shut down", async () => {
  const pip = await addPlayer(api, gm.cookie, "Pip");
  const watcher = await connectTable(port, gm.cookie);
  await next(watcher, "welcome");
  const secure = await connectTable(httpsPort, pip.cookie, {}, { ca });
  await next(secure, "welcome");
  for (;;) if ((await next(watcher, "presence")).online.includes(pip.id)) break;
  // The server answers the close, ends TLS and then the connection; only then is its read of the
  // socket over and the player gone for the others.
  const closed = new Promise((resolve) => secure.socket.on("close", (code) => resolve(code)));
  secure.socket.close(1000);
  assert.equal(await closed, 1000);
  for (;;) if (!(await next(watcher, "presence")).online.includes(pip.id)) break;
  watcher.socket.close();
});

test("a frame over the limit ends a wss:// connection, and others go on", async () => {
  const client = await connectTable(httpsPort, gm.cookie, {}, { ca });
  client.socket.on("error", () => {});
  await next(client, "welcome");
  // A masked text frame header announcing 16 MiB and one byte, written under ws.
  const header = Buffer.alloc(14);
  header[0] = 0x81;
  header[1] = 0x80 | 127;
  header.writeBigUInt64BE(16n * 1024n * 1024n + 1n, 2);
  client.socket._socket.write(header);
  await new Promise((resolve) => (client.closed ? resolve() : client.socket.on("close", resolve)));
  const after = await connectTable(httpsPort, gm.cookie, {}, { ca });
  await next(after, "welcome");
  after.socket.send(JSON.stringify({ t: "ping", time: 9 }));
  assert.equal((await next(after, "pong")).time, 9);
  after.socket.close();
});
