// A bare co-editing server for comparison with the live table's entry texts: Node's `ws` and
// `yjs` and nothing else. It speaks the part of the table's protocol that co-editing uses:
// `body_open` {entry, sv} is answered with `body_sync` {entry, update} (what the text holds that
// the state vector lacks); `body_update` {entry, update} is applied to the entry's Y.Doc and
// the message is relayed as it came to the other connections that opened the entry. Prints
// "listening <port>" once it listens on loopback.
//
//   node bench/table_load/yjs_relay.mjs
//
// Needs `npm ci` in tests/peers (it uses that folder's ws and yjs).
import { createRequire } from "node:module";

const peers = new URL("../../tests/peers/", import.meta.url);
const require = createRequire(new URL("package.json", peers));
const { WebSocketServer } = require("ws");
const Y = require("yjs");

const texts = new Map();  // entry id -> { doc, editors }

const relay = new WebSocketServer({ host: "127.0.0.1", port: 0, maxPayload: 64 * 1024 * 1024 });
relay.on("connection", (socket) => {
  const opened = new Set();
  socket.on("message", (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    const message = JSON.parse(text);
    if (message.t === "body_open") {
      let body = texts.get(message.entry);
      if (!body) texts.set(message.entry, (body = { doc: new Y.Doc(), editors: new Set() }));
      body.editors.add(socket);
      opened.add(message.entry);
      const update = Y.encodeStateAsUpdate(body.doc, Buffer.from(message.sv, "base64"));
      socket.send(JSON.stringify({ t: "body_sync", entry: message.entry, update: Buffer.from(update).toString("base64") }));
    } else if (message.t === "body_update") {
      const body = texts.get(message.entry);
      if (!body || !body.editors.has(socket)) return;
      Y.applyUpdate(body.doc, Buffer.from(message.update, "base64"));
      for (const editor of body.editors) if (editor !== socket) editor.send(text);
    }
  });
  socket.on("close", () => {
    for (const entry of opened) texts.get(entry)?.editors.delete(socket);
  });
});
relay.on("listening", () => console.log(`listening ${relay.address().port}`));
