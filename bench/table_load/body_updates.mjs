// Co-edited text over /ws at full pace: the co-editing trace of bench/crdt_compare (56,435 Yjs
// updates from three writers) sent by one editor as `body_update` messages, as fast as the
// socket takes them, to the real program and, side by side, to a bare Node `ws` + `yjs`
// server that applies the same messages and relays them (yjs_relay.mjs). A second editor of the
// same text, on a worker thread of its own, counts the relayed updates; the time from the first
// update sent to the last one relayed gives the updates per second. Afterwards a third
// connection opens the text from nothing and its text must equal the trace's on both servers.
// Prints each server's median updates/s and CPU-seconds over the rounds, and the ratios; with
// --before, a second build of the program (say one of main) runs beside the first.
//
//   node bench/table_load/body_updates.mjs build/src/server/kestu-server [--before other/kestu-server]
//        [--trace bench/crdt_compare/trace.bin] [--rounds 3]
//
// Needs `npm ci` in tests/peers (ws, yjs and the server starter) and the trace, written by
// `node trace.mjs` in bench/crdt_compare (after `npm ci` there). Everything listens on loopback.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { readTrace } from "../crdt_compare/read_trace.mjs";

const peers = new URL("../../tests/peers/", import.meta.url);
const require = createRequire(new URL("package.json", peers));
const WebSocket = require("ws");
const Y = require("yjs");

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const emptyStateVector = b64(Y.encodeStateVector(new Y.Doc()));
const now = () => performance.timeOrigin + performance.now();

// A client that keeps what arrives from the start: the program's first message may come in the
// same packet as the handshake's answer.
function open(url, headers) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(url, { headers, maxPayload: 256 * 1024 * 1024 });
    const client = { socket, inbox: [], wake: () => {} };
    socket.on("message", (data) => {
      client.inbox.push(data.toString());
      client.wake();
    });
    socket.once("open", () => resolve(client));
    socket.once("error", reject);
  });
}

// The first message `accept` takes (parsed), passing over others; fails on `body_closed`,
// `rejected` or `notice`.
async function nextMessage(client, accept, timeout = 120000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    while (client.inbox.length > 0) {
      const message = JSON.parse(client.inbox.shift());
      if (["body_closed", "rejected", "notice"].includes(message.t)) throw new Error(JSON.stringify(message));
      if (accept(message)) return message;
    }
    const left = deadline - Date.now();
    if (left <= 0) throw new Error("no answer in time");
    await new Promise((resolve) => {
      client.wake = resolve;
      setTimeout(resolve, left);
    });
  }
}

// A connection that has opened the entry's text; the program greets first with `welcome`.
async function openEditor(url, headers, entry, greeted) {
  const client = await open(url, headers);
  if (greeted) await nextMessage(client, (message) => message.t === "welcome");
  client.socket.send(JSON.stringify({ t: "body_open", entry, sv: emptyStateVector }));
  client.sync = await nextMessage(client, (message) => message.t === "body_sync" && message.entry === entry);
  return client;
}

// CPU-seconds a process has used so far (user and system).
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// A client's text frame, masked with the key 0 (which leaves the bytes as they are): the sender
// writes all of them at once straight to its socket, so that the client's own framing, which
// costs more than either server's work on a message, never sets the pace.
function clientFrame(text) {
  const payload = Buffer.from(text);
  const length = payload.length;
  const header = length < 126 ? Buffer.from([0x81, 0x80 | length])
    : length < 65536 ? Buffer.from([0x81, 0x80 | 126, length >> 8, length & 0xff])
    : Buffer.concat([Buffer.from([0x81, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
  return Buffer.concat([header, Buffer.alloc(4), payload]);
}

// One round on one server: the updates (as one buffer of frames) through one editor, counted by
// another; then the text as a newcomer gets it.
async function round(server, entry, messages, count) {
  const target = { url: server.url, headers: server.headers, entry, greeted: server.greeted };
  const counter = new Worker(new URL(import.meta.url), { workerData: { ...target, count } });
  const finished = new Promise((resolve, reject) => {
    counter.on("message", (message) => {
      if (message.failed) reject(new Error(message.failed));
      if (message.last) resolve(message.last);
    });
    counter.on("error", reject);
  });
  await new Promise((resolve, reject) => {
    counter.once("message", (message) => (message === "ready" ? resolve() : reject(new Error(String(message)))));
    counter.once("error", reject);
  });
  const sender = await openEditor(target.url, target.headers, entry, target.greeted);
  const cpuBefore = cpuSeconds(server.pid);
  const started = now();
  sender.socket._socket.write(messages);
  const last = await finished;
  const cpu = cpuSeconds(server.pid) - cpuBefore;
  await counter.terminate();
  sender.socket.close();

  const newcomer = await openEditor(target.url, target.headers, entry, target.greeted);
  newcomer.socket.close();
  const doc = new Y.Doc();
  Y.applyUpdate(doc, Buffer.from(newcomer.sync.update, "base64"));
  return { updatesPerSecond: count / ((last - started) / 1000), cpu, text: doc.getText("body").toString() };
}

const entryId = (n) => `BodyBench${String(n).padStart(7, "0")}`;

async function startKestu(binary, rounds) {
  process.env.KESTU_SERVER = path.resolve(binary);
  const { startTable, stopServer } = await import(new URL("kestu_server.mjs", peers));
  const { dataFolder, server, port, gm } = await startTable("kestu-body-updates-", { title: "Texts", system: "generic" });
  const url = `ws://127.0.0.1:${port}/ws`;
  const headers = { cookie: gm.cookie };
  const setup = await open(url, headers);
  await nextMessage(setup, (message) => message.t === "welcome");
  const ops = [];
  for (let n = 0; n < rounds; n++) {
    ops.push({ op: "create", doc: { id: entryId(n), kind: "entry", data: { name: `Text ${n}` }, ownership: { default: "none" }, version: 0 } });
  }
  setup.socket.send(JSON.stringify({ t: "submit", batch: "entries", ops }));
  await nextMessage(setup, (message) => message.t === "applied" && message.batch === "entries");
  setup.socket.close();
  return { url, headers, greeted: true, pid: server.pid, stop: () => stopServer(server, dataFolder) };
}

async function startRelay() {
  const child = spawn(process.execPath, [new URL("yjs_relay.mjs", import.meta.url).pathname], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let seen = "";
    child.stdout.on("data", (chunk) => {
      seen += chunk;
      const listening = seen.match(/listening (\d+)/);
      if (listening) resolve(Number(listening[1]));
    });
    child.once("exit", (code) => reject(new Error(`the relay exited with ${code}`)));
  });
  return { url: `ws://127.0.0.1:${port}`, headers: {}, greeted: false, pid: child.pid, stop: () => child.kill() };
}

// The counting editor, on its own thread so that counting never slows the sending: reports
// "ready" once it has opened the text, then the time the last relayed update arrived.
async function countRelayed() {
  const { url, headers, entry, greeted, count } = workerData;
  const { socket, inbox } = await openEditor(url, headers, entry, greeted);
  let seen = 0;
  const take = (text) => {
    if (text.startsWith('{"t":"body_update"')) {
      if (++seen === count) {
        parentPort.postMessage({ last: now() });
        socket.close();
      }
    } else if (text.startsWith('{"t":"body_closed"') || text.startsWith('{"t":"notice"')) {
      parentPort.postMessage({ failed: text });
    }
  };
  socket.removeAllListeners("message");
  for (const text of inbox.splice(0)) take(text);
  socket.on("message", (data) => take(data.toString()));
  parentPort.postMessage("ready");
}

async function main() {
  const { values: options, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      before: { type: "string" },
      trace: { type: "string", default: new URL("../crdt_compare/trace.bin", import.meta.url).pathname },
      rounds: { type: "string", default: "3" },
    },
  });
  const rounds = Number(options.rounds);
  const updates = readTrace(options.trace);
  const expected = new Y.Doc();
  for (const update of updates) Y.applyUpdate(expected, update);
  const expectedText = expected.getText("body").toString();

  const servers = [["kestu", await startKestu(positionals[0] ?? "build/src/server/kestu-server", rounds)]];
  if (options.before) servers.push(["before", await startKestu(options.before, rounds)]);
  servers.push(["node", await startRelay()]);
  const results = new Map(servers.map(([name]) => [name, []]));
  try {
    // The rounds take turns between the servers, so that a busier moment of the machine falls
    // on all of them alike.
    for (let n = 0; n < rounds; n++) {
      const entry = entryId(n);
      const messages = Buffer.concat(updates.map((update) => clientFrame(JSON.stringify({ t: "body_update", entry, update: b64(update) }))));
      for (const [name, server] of servers) {
        const result = await round(server, entry, messages, updates.length);
        assert.equal(result.text, expectedText, `${name}: the text a newcomer gets differs from the trace's`);
        results.get(name).push(result);
      }
    }
  } finally {
    for (const [, server] of servers) server.stop();
  }

  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const summary = new Map();
  console.log(`${updates.length} updates as body_update over /ws, ${rounds} rounds, medians; the text the same on every server`);
  for (const [name, list] of results) {
    const rate = median(list.map((r) => r.updatesPerSecond));
    const cpu = median(list.map((r) => r.cpu));
    summary.set(name, rate);
    console.log(`${name.padEnd(7)} ${rate.toFixed(0).padStart(8)} updates/s  ${cpu.toFixed(2)} CPU-s  (rounds: ${list.map((r) => r.updatesPerSecond.toFixed(0)).join(", ")})`);
  }
  console.log(`ratio kestu/node: ${(summary.get("kestu") / summary.get("node")).toFixed(2)}x`);
  if (summary.has("before")) {
    console.log(`ratio before/node: ${(summary.get("before") / summary.get("node")).toFixed(2)}x`);
    console.log(`ratio kestu/before: ${(summary.get("kestu") / summary.get("before")).toFixed(2)}x`);
  }
}

if (isMainThread) await main();
else await countRelayed();
