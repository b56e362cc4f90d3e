// A 12 MiB batch on /ws and its neighbours: plain HTTP keep-alive connections, one at least on
// every runtime thread of the program, each asking for a small static file back to back. Prints
// the neighbours' worst wait while the batch is under way (from its first byte sent to its
// answer) against their worst wait over a quiet window of the same length, for a batch the
// table keeps and for one it refuses (its last op deletes a document that does not exist, so
// the refusal comes after the whole batch was read and checked).
//
//   node bench/table_load/stall.mjs build/src/server/kestu-server [--mib 12] [--rounds 3]
//
// The neighbours run on a worker thread of their own, so that building and sending the big
// frame in this thread never shows up as their wait.
import assert from "node:assert/strict";
import http from "node:http";
import { availableParallelism } from "node:os";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";

const peers = new URL("../../tests/peers/", import.meta.url);

// The neighbours: each loops over GET /index.html on its own keep-alive connection and keeps
// [start, wait] in milliseconds of the shared clock.
if (!isMainThread) {
  const { port, connections } = workerData;
  const samples = [];
  let running = true;
  const loop = async (agent) => {
    while (running) {
      const start = performance.timeOrigin + performance.now();
      await new Promise((resolve, reject) => {
        const request = http.get({ host: "127.0.0.1", port, path: "/index.html", agent }, (response) => {
          response.resume();
          response.on("end", resolve);
        });
        request.on("error", reject);
      });
      samples.push([start, performance.timeOrigin + performance.now() - start]);
    }
  };
  const loops = [];
  for (let i = 0; i < connections; i++) loops.push(loop(new http.Agent({ keepAlive: true, maxSockets: 1 })));
  parentPort.on("message", async (message) => {
    if (message === "samples") parentPort.postMessage(samples.splice(0));
    if (message === "stop") {
      running = false;
      await Promise.all(loops);
      parentPort.postMessage("stopped");
    }
  });
  parentPort.postMessage("started");
} else {
  await main();
}

// The neighbours' worst wait among the requests that overlap [from, to].
function worstWait(samples, from, to) {
  let worst = 0;
  for (const [start, wait] of samples) if (start <= to && start + wait >= from) worst = Math.max(worst, wait);
  return worst;
}

async function main() {
  const { values: options, positionals } = parseArgs({
    allowPositionals: true,
    options: { mib: { type: "string", default: "12" }, rounds: { type: "string", default: "3" } },
  });
  const mib = Number(options.mib);
  const rounds = Number(options.rounds);
  process.env.KESTU_SERVER = path.resolve(positionals[0] ?? process.env.KESTU_SERVER ?? "build/src/server/kestu-server");
  const { WebSocket } = createRequire(new URL("package.json", peers))("ws");
  const { apiClient, join, startServer } = await import(new URL("kestu_server.mjs", peers));

  const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-stall-"));
  const started = await startServer(dataFolder);
  let worker;
  try {
    const api = apiClient(started.base);
    const gm = await join(api, started.token, "game master password");
    const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Stall", system: "generic" } });
    assert.equal(world.status, 200, world.text);
    const launched = await api("POST", `/worlds/${world.json.id}/launch`, { cookie: gm.cookie });
    assert.equal(launched.status, 200, launched.text);

    const socket = new WebSocket(`ws://127.0.0.1:${started.port}/ws`, { headers: { cookie: gm.cookie }, maxPayload: 256 * 1024 * 1024 });
    let answered = null;
    socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (((message.t === "applied" || message.t === "rejected") && message.batch) || message.t === "notice") answered?.(message);
    });
    await new Promise((resolve, reject) => { socket.once("open", resolve); socket.once("error", reject); });
    // Connections are dealt out to the runtime threads in turn: twice as many neighbours as the
    // machine has cores, opened after the socket, put one beside it whatever the count of threads.
    worker = new Worker(new URL(import.meta.url), { workerData: { port: started.port, connections: 2 * availableParallelism() } });
    await new Promise((resolve) => worker.once("message", resolve));
    const samples = async () => {
      worker.postMessage("samples");
      return new Promise((resolve) => worker.once("message", resolve));
    };

    // A batch of entries of about 400 bytes each, `mib` MiB in all.
    const frameOf = (round, refused) => {
      const filler = "x".repeat(300);
      const ops = [];
      let size = 0;
      for (let n = 0; size < mib * 1024 * 1024; n++) {
        const id = `S${String(round).padStart(2, "0")}${refused ? "R" : "K"}${String(n).padStart(12, "0")}`;
        const op = { op: "create", doc: { id, kind: "entry", data: { name: id, body: { html: `<p>${filler}</p>` } }, ownership: { default: "observer" }, version: 0 } };
        size += JSON.stringify(op).length + 1;
        ops.push(op);
      }
      if (refused) ops.push({ op: "delete", id: "NoSuchDocument00", base_version: 0 });
      return JSON.stringify({ t: "submit", batch: `big-${round}-${refused}`, ops });
    };

    const results = { kept: [], refused: [] };
    for (let round = 0; round < rounds; round++) {
      for (const refused of [false, true]) {
        const frame = frameOf(round, refused);
        await new Promise((resolve) => setTimeout(resolve, 500));
        await samples();  // drop what came before
        const from = performance.timeOrigin + performance.now();
        const answer = new Promise((resolve) => { answered = resolve; });
        socket.send(frame);
        const message = await answer;
        const to = performance.timeOrigin + performance.now();
        assert.equal(message.t, refused ? "rejected" : "applied", JSON.stringify(message).slice(0, 200));
        const during = worstWait(await samples(), from, to);
        // A quiet window as long as the batch took.
        const quietFrom = performance.timeOrigin + performance.now();
        await new Promise((resolve) => setTimeout(resolve, Math.max(to - from, 200)));
        const quietTo = performance.timeOrigin + performance.now();
        const quiet = worstWait(await samples(), quietFrom, quietTo);
        results[refused ? "refused" : "kept"].push({ batchMs: to - from, during, quiet });
      }
    }
    socket.close();
    console.log(`a ${mib} MiB batch on /ws beside ${2 * availableParallelism()} plain HTTP connections, ${rounds} rounds`);
    for (const [name, list] of Object.entries(results)) {
      const during = Math.max(...list.map((r) => r.during));
      const quiet = Math.max(...list.map((r) => r.quiet));
      const batchMs = list.map((r) => r.batchMs.toFixed(0)).join(", ");
      console.log(`${name.padEnd(8)} batch ${batchMs} ms; neighbours' worst wait: during ${during.toFixed(2)} ms, quiet ${quiet.toFixed(2)} ms; ratio ${(during / quiet).toFixed(2)}x`);
    }
    return results;
  } finally {
    if (worker) {
      worker.postMessage("stop");
      await new Promise((resolve) => worker.once("message", resolve));
      await worker.terminate();
    }
    started.child.kill("SIGINT");
    await new Promise((resolve) => started.child.once("exit", resolve));
    rmSync(dataFolder, { recursive: true, force: true });
  }
}
