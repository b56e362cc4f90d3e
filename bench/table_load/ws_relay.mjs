// The bare ws relay load.mjs measures beside the real program: every message straight back out
// to every client, nothing else. Run as a process of its own (so that it shares no event loop
// with the clients, and can be pinned like the server); prints "port N" once it listens and
// stops on SIGTERM.
//
// At 50 players a move goes out 51 times, some 75,000 frames a second: one ws send and one
// write each would saturate this one thread, and the floor would be Node's. So each message is
// framed once and the same bytes are written to every client's socket, corked until the loop
// turn ends, so that one write carries all that turn brought each client.
import http from "node:http";
import { createRequire } from "node:module";

const peers = new URL("../../tests/peers/", import.meta.url);
const { WebSocketServer, Sender } = createRequire(new URL("package.json", peers))("ws");

const relay = new WebSocketServer({ noServer: true, maxPayload: 64 * 1024 * 1024 });
const sockets = new Set();  // every open client's own socket
const corked = new Set();
const uncork = () => {
  for (const socket of corked) socket.uncork();
  corked.clear();
};

const server = http.createServer();
server.on("upgrade", (request, socket, head) => relay.handleUpgrade(request, socket, head, (client) => {
  sockets.add(socket);
  client.on("close", () => sockets.delete(socket));
  client.on("error", () => {});
  client.on("message", (data, isBinary) => {
    const frame = Sender.frame(data, { fin: true, rsv1: false, opcode: isBinary ? 2 : 1, mask: false, readOnly: false });
    if (corked.size === 0) setImmediate(uncork);
    for (const peer of sockets) {
      if (!corked.has(peer)) {
        peer.cork();
        corked.add(peer);
      }
      for (const part of frame) peer.write(part);
    }
  });
}));
server.listen(0, "127.0.0.1", () => console.log(`port ${server.address().port}`));
process.once("SIGTERM", () => {
  for (const client of relay.clients) client.terminate();
  server.close(() => process.exit(0));
});
