// The bare ws relay load.mjs measures beside the real program: every message straight back out
// to every client, nothing else. Run as a process of its own (so that it shares no event loop
// with the clients, and can be pinned like the server); prints "port N" once it listens and
// stops on SIGTERM.
import { createRequire } from "node:module";

const peers = new URL("../../tests/peers/", import.meta.url);
const { WebSocketServer } = createRequire(new URL("package.json", peers))("ws");

const relay = new WebSocketServer({ host: "127.0.0.1", port: 0, maxPayload: 64 * 1024 * 1024 });
relay.on("connection", (socket) => {
  socket.on("error", () => {});
  socket.on("message", (data, isBinary) => {
    for (const peer of relay.clients) peer.send(data, { binary: isBinary });
  });
});
relay.once("listening", () => console.log(`port ${relay.address().port}`));
process.once("SIGTERM", () => {
  for (const socket of relay.clients) socket.terminate();
  relay.close(() => process.exit(0));
});
