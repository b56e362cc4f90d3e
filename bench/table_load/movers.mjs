// Players dragging their tokens, run in worker threads a few to each, so that receiving the
// fan-out in the measuring process does not decide the figures. Each worker opens its players'
// sockets one after another (waiting for each welcome from the real program), then on "go" moves
// every token: a paced player at `rate` moves a second, a flooder (only when the phase floods)
// with `inFlight` moves outstanding, the next sent on each answer. On "stop" it waits for
// stragglers and reports what it measured: each latency from its own send to its own echo, by
// hrtime in the worker. A `rejected` is counted, never thrown.
import { availableParallelism } from "node:os";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { openClient, waitFor } from "./table_client.mjs";

// How a client recognises the echo of its own move: the real program's `applied` (only the
// author's carries the batch id), or the relay's copy of the submit itself.
const echoes = {
  applied: /^\{"t":"applied","seq":\d+,"by":"[^"]*","batch":"([^"]*)"/,
  submit: /^\{"t":"submit","batch":"([^"]*)"/,
};
const stragglersMs = 2000;

// Half the cores this process may run on, at most 8: the rest are for the server.
export const defaultThreads = () => Math.max(1, Math.min(8, Math.floor(availableParallelism() / 2)));

async function runWorker() {
  const { url, players, rate, echo, welcome, welcomeDocs } = workerData;
  const ownBatch = echoes[echo];
  const clients = [];
  for (const player of players) {
    const client = await openClient(url, player.cookie);
    if (welcome) {
      let docs;
      await waitFor(client, (text) => text.startsWith('{"t":"welcome"') && (docs = JSON.parse(text).docs.length, true));
      if (welcomeDocs !== undefined && docs !== welcomeDocs) throw new Error(`player ${player.index} welcomed with ${docs} documents, not ${welcomeDocs}`);
    }
    Object.assign(client, player, { step: 0, sentAt: new Map(), latencies: [], rejected: 0, running: false });
    client.move = () => {
      client.step += 1;
      const batch = `m${client.index}-${client.step}`;
      const patch = { x: 100 * (client.step % 40) };
      if (client.y !== undefined) patch.y = client.y;
      client.sentAt.set(batch, process.hrtime.bigint());
      client.socket.send(JSON.stringify({ t: "submit", batch, ops: [{ op: "update", id: client.token, base_version: 0, patch }] }));
    };
    client.onMessage = (text) => {
      if (text.startsWith('{"t":"rejected"')) return void (client.rejected += 1);
      const batch = text.match(ownBatch)?.[1];
      const sent = batch === undefined ? undefined : client.sentAt.get(batch);
      if (sent === undefined) return;
      client.sentAt.delete(batch);
      client.latencies.push(Number(process.hrtime.bigint() - sent) / 1e6);
      if (client.inFlight && client.running) client.move();
    };
    clients.push(client);
  }
  let timers = [];
  parentPort.on("message", (message) => {
    if (message.go) {
      for (const client of clients) {
        Object.assign(client, { latencies: [], sentAt: new Map(), rejected: 0, running: true });
        if (!client.inFlight) timers.push(setInterval(client.move, 1000 / rate));
        else if (message.flood) for (let i = 0; i < client.inFlight; i++) client.move();
      }
      return;
    }
    for (const client of clients) client.running = false;
    for (const timer of timers) clearInterval(timer);
    timers = [];
    setTimeout(() => {
      const paced = clients.filter((c) => !c.inFlight), flooders = clients.filter((c) => c.inFlight);
      parentPort.postMessage({
        paced: paced.flatMap((c) => c.latencies),
        flooded: flooders.flatMap((c) => c.latencies),
        lost: clients.reduce((sum, c) => sum + c.sentAt.size, 0),
        rejected: clients.reduce((sum, c) => sum + c.rejected, 0),
      });
    }, stragglersMs);
  });
  parentPort.postMessage({ ready: true });
}

// Starts a worker for each slice of players ({ cookie, index, token, y?, inFlight? }) on `url`;
// `echo` is "applied" or "submit"; with `welcome` each player waits for its welcome (of
// `welcomeDocs` documents when that is given). Resolves once every socket is open, with `phase(seconds, flood)` that moves
// the tokens for `seconds` and answers the merged report and the seconds it took, and `close()`
// that ends the workers. A worker's failure fails whatever is waiting and ends the others.
export async function startMovers(url, slices, { rate, echo, welcome = false, welcomeDocs }) {
  const workers = slices.filter((slice) => slice.length > 0).map((players) =>
    new Worker(new URL(import.meta.url), { workerData: { movers: true, url, players, rate, echo, welcome, welcomeDocs } }));
  const inboxes = workers.map(() => []);
  let failure;
  const failed = new Promise((_, reject) => (failure = reject));
  failed.catch(() => {});
  workers.forEach((worker, i) => {
    worker.on("message", (message) => inboxes[i].shift()?.(message));
    worker.on("error", failure);
    worker.on("exit", (code) => failure(new Error(`a player worker ended (exit code ${code})`)));
  });
  const close = () => Promise.all(workers.map((worker) => worker.terminate()));
  const next = (i) => Promise.race([failed, new Promise((resolve) => inboxes[i].push(resolve))]);
  const fromAll = () => Promise.all(workers.map((_, i) => next(i)));
  try {
    await fromAll();
  } catch (error) {
    await close();
    throw error;
  }
  const phase = async (seconds, flood = false) => {
    for (const worker of workers) worker.postMessage({ go: true, flood });
    const started = process.hrtime.bigint();
    await Promise.race([failed, new Promise((resolve) => setTimeout(resolve, seconds * 1000))]);
    const reports = fromAll();
    for (const worker of workers) worker.postMessage({ stop: true });
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    const all = await reports;
    return {
      elapsed,
      paced: all.flatMap((r) => r.paced),
      flooded: all.flatMap((r) => r.flooded),
      lost: all.reduce((sum, r) => sum + r.lost, 0),
      rejected: all.reduce((sum, r) => sum + r.rejected, 0),
    };
  };
  return { phase, close };
}

// Deals `players` round-robin among `threads` slices.
export function deal(players, threads) {
  const slices = Array.from({ length: threads }, () => []);
  players.forEach((player, i) => slices[i % threads].push(player));
  return slices;
}

if (!isMainThread && workerData?.movers) await runWorker();
