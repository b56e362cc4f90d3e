// A table client for the load scripts: a WebSocket to /ws and a wait for the message a step needs.
import { createRequire } from "node:module";

const peers = new URL("../../tests/peers/", import.meta.url);
const { WebSocket } = createRequire(new URL("package.json", peers))("ws");

// Messages that come while nobody waits (the welcome may come with the socket's opening) are
// kept for the next waitFor. Without a cookie the socket goes without one (to a bare relay).
export function openClient(url, cookie) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers: cookie ? { cookie } : {}, maxPayload: 1024 * 1024 * 1024 });
    const client = { socket, onMessage: null, early: [] };
    socket.on("message", (data) => (client.onMessage ? client.onMessage(data.toString()) : client.early.push(data.toString())));
    socket.on("open", () => resolve(client));
    socket.on("error", reject);
  });
}

// Resolves once `predicate` takes a message (its text); a `rejected` fails it.
export function waitFor(client, predicate, timeout = 300000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer in time")), timeout);
    const done = () => {
      clearTimeout(timer);
      client.onMessage = null;
    };
    client.onMessage = (text) => {
      if (text.startsWith('{"t":"rejected"')) {
        done();
        reject(new Error(text.slice(0, 300)));
      } else if (predicate(text)) {
        done();
        resolve();
      }
    };
    // Those after the one it takes stay for the next wait.
    while (client.onMessage && client.early.length > 0) client.onMessage(client.early.shift());
  });
}
