// Starts the real program for a peer test: a free loopback port, the data folder and settings
// file given, the shipped game systems, no browser.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import tls from "node:tls";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";

const here = path.dirname(fileURLToPath(import.meta.url));
export const systemsRoot = path.resolve(here, "../../bundle/systems");

// Resolves with { child, port, base, token } once the banner and the first-run block that
// follows it at once have been printed (token is null when there is no first-run link).
// Everything the program prints goes to `onOutput` as well; `env` adds to its environment;
// `launcher` is a command and its arguments that run the program (prlimit, say).
export function startServer(dataFolder, { onOutput = () => {}, env = {}, launcher = [] } = {}) {
  return new Promise((resolve, reject) => {
    const [command, ...launcherArgs] = [...launcher, process.env.KESTU_SERVER];
    const child = spawn(
      command,
      [...launcherArgs, "--port", "0", "--bind", "127.0.0.1", "--data", dataFolder, "--config", path.join(dataFolder, "kestu.toml"),
        "--no-browser"],
      { env: { ...process.env, KESTU_SYSTEMS: systemsRoot, NO_COLOR: "1", ...env }, stdio: ["ignore", "pipe", "pipe"] },
    );
    let seen = "";
    let answered;
    const timer = setTimeout(() => reject(new Error(`no banner in time:\n${seen}`)), 60000);
    const onExit = (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code ?? signal}:\n${seen}`));
    };
    const take = (chunk) => {
      seen += chunk;
      onOutput(String(chunk));
    };
    child.stdout.on("data", (chunk) => {
      take(chunk);
      const banner = seen.match(/On this computer: +http:\/\/localhost:(\d+)/);
      if (!banner || answered) return;
      const port = Number(banner[1]);
      // The program prints the first-run block before it serves: once it answers a request,
      // the block (if any) is in the pipe, read here before the answer's own events run.
      answered = answeredOnce(port).then(() => new Promise((done) => setImmediate(done))).then(() => {
        clearTimeout(timer);
        child.off("exit", onExit);
        const link = seen.match(/First run: open http:\/\/localhost:\d+\/join\/([0-9a-f]{64}) to set the admin password\./);
        resolve({ child, port, base: `http://127.0.0.1:${port}`, token: link ? link[1] : null });
      }, reject);
    });
    child.stderr.on("data", take);
    child.on("exit", onExit);
  });
}

// Resolves once the program on `port` answers a plain request, whatever the answer.
async function answeredOnce(port, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      await (await fetch(`http://127.0.0.1:${port}/api/server`)).arrayBuffer();
      return;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`the program never answered: ${error}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
}

// A caller of the JSON API under `base`. `body` goes as JSON, or as it is with `json: false`;
// `rawBody` goes as it is, labelled JSON. Answers status, headers, text, the parsed JSON when
// the answer is JSON, and the Set-Cookie lines.
export function apiClient(base) {
  return async function api(method, route, { body, cookie, rawBody, json = true } = {}) {
    const headers = {};
    if (cookie) headers.cookie = cookie;
    if ((body !== undefined && json) || rawBody !== undefined) headers["content-type"] = "application/json";
    const response = await fetch(`${base}/api${route}`, {
      method,
      headers,
      body: rawBody ?? (body === undefined ? undefined : json ? JSON.stringify(body) : body),
    });
    const text = await response.text();
    return {
      status: response.status,
      headers: response.headers,
      text,
      json: text && response.headers.get("content-type")?.includes("json") ? JSON.parse(text) : undefined,
      setCookies: response.headers.getSetCookie(),
    };
  };
}

// The session cookie of an answer that signed someone in.
export const cookieOf = (answer) => answer.setCookies[0].split(";")[0];

// Joins with an invitation or first-run token; answers the session cookie and the account id.
export async function join(api, token, password) {
  const joined = await api("POST", "/join", { body: { token, password } });
  assert.equal(joined.status, 200, joined.text);
  return { cookie: cookieOf(joined), id: joined.json.id };
}

// Makes a world with `body` (title and system) and launches it; answers the new world.
export async function launchWorld(api, cookie, body) {
  const world = await api("POST", "/worlds", { cookie, body });
  assert.equal(world.status, 200, world.text);
  const launched = await api("POST", `/worlds/${world.json.id}/launch`, { cookie });
  assert.equal(launched.status, 200, launched.text);
  return world.json;
}

// The real program in a fresh data folder named from `prefix`, its first-run administrator joined
// as the game master with "game master password", and a world made from `world` (title and
// system) and launched. `prepare(dataFolder)` runs before the start (to write kestu.toml, say);
// `env` adds to the program's environment.
// Answers { dataFolder, server, port, base, api, gm, world }; a failure on the way stops what started.
export async function startTable(prefix, world, { prepare, env } = {}) {
  const dataFolder = mkdtempSync(path.join(tmpdir(), prefix));
  let server;
  try {
    await prepare?.(dataFolder);
    const started = await startServer(dataFolder, { env });
    server = started.child;
    const api = apiClient(started.base);
    const gm = await join(api, started.token, "game master password");
    const launched = await launchWorld(api, gm.cookie, world);
    return { dataFolder, server, port: started.port, base: started.base, api, gm, world: launched };
  } catch (error) {
    stopServer(server, dataFolder);
    throw error;
  }
}

// A port that was free a moment ago.
function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

// Resolves once a TLS handshake on `port` that trusts `ca` succeeds.
async function httpsListening(port, ca) {
  for (let tries = 0; tries < 100; tries++) {
    const ok = await new Promise((resolve) => {
      const socket = tls.connect({ host: "127.0.0.1", port, servername: "localhost", ca }, () => {
        socket.end();
        resolve(true);
      });
      socket.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the HTTPS listener did not come up");
}

// As startTable, with the program also serving HTTPS from certificate files made by openssl
// for localhost; answers as startTable does, with `httpsPort` and `ca` (the certificate to trust)
// once the HTTPS listener takes connections.
export async function startSecureTable(prefix, world, { env } = {}) {
  let ca;
  let httpsPort;
  const prepare = async (folder) => {
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-keyout", path.join(folder, "key.pem"), "-out", path.join(folder, "cert.pem"), "-days", "2",
      "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"], { stdio: "ignore" });
    ca = readFileSync(path.join(folder, "cert.pem"));
    httpsPort = await freePort();
    writeFileSync(path.join(folder, "kestu.toml"),
      `[https]\nmode = "files"\ncert = "cert.pem"\nkey = "key.pem"\nport = ${httpsPort}\n`);
  };
  const table = await startTable(prefix, world, { prepare, env });
  try {
    await httpsListening(httpsPort, ca);
  } catch (error) {
    stopServer(table.server, table.dataFolder);
    throw error;
  }
  return { ...table, httpsPort, ca };
}

// Ends the program if it still runs and removes its data folder.
export function stopServer(server, dataFolder) {
  if (server && server.exitCode === null) server.kill("SIGINT");
  if (dataFolder) rmSync(dataFolder, { recursive: true, force: true });
}

// Invites a player and joins as them with the password "<name> password"; answers what `join` does.
export async function addPlayer(api, gmCookie, name) {
  const created = await api("POST", "/users", { cookie: gmCookie, body: { name, role: "player" } });
  assert.equal(created.status, 200, created.text);
  return join(api, created.json.path.slice("/join/".length), `${name} password`);
}

// A live-table client on /ws that keeps every message it receives, in order; with `ca` (the
// certificate to trust) over wss:// to localhost.
export function connectTable(port, cookie, headers = {}, { ca } = {}) {
  return new Promise((resolve, reject) => {
    const url = ca ? `wss://localhost:${port}/ws` : `ws://127.0.0.1:${port}/ws`;
    const socket = new WebSocket(url, { headers: { cookie, ...headers }, ca });
    const client = { socket, received: [], waiters: [] };
    socket.on("message", (data) => {
      client.received.push(JSON.parse(data.toString()));
      for (const waiter of client.waiters.splice(0)) waiter();
    });
    socket.on("close", () => { client.closed = true; for (const waiter of client.waiters.splice(0)) waiter(); });
    socket.on("open", () => resolve(client));
    socket.on("error", reject);
  });
}

// The next message of kind `t` after those already taken; waits for it.
export async function next(client, t, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const at = client.received.findIndex((message) => message.t === t);
    if (at >= 0) return client.received.splice(0, at + 1).pop();
    if (client.closed) throw new Error(`closed before ${t}: ${JSON.stringify(client.received)}`);
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`no ${t} in time: ${JSON.stringify(client.received)}`);
    await new Promise((resolve) => { client.waiters.push(resolve); setTimeout(resolve, left); });
  }
}

// Lets messages that would come, come; only where nothing the test can ask marks the moment.
export const quiet = (ms = 300) => new Promise((resolve) => setTimeout(resolve, ms));

let pings = 0;

// Waits until every message the server has queued for these clients so far has arrived, and
// takes none of them. The server answers a ping after everything its connection sent before
// and after every message queued for it before; a second round brings in what one client's
// messages caused for another.
export async function settle(...clients) {
  for (let round = 0; round < 2; round++) {
    for (const client of clients) {
      const time = ++pings;
      const isPong = (message) => message.t === "pong" && message.time === time;
      client.socket.send(JSON.stringify({ t: "ping", time }));
      const deadline = Date.now() + 10000;
      while (!client.received.some(isPong)) {
        if (client.closed) throw new Error(`closed before the pong: ${JSON.stringify(client.received)}`);
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no pong in time: ${JSON.stringify(client.received)}`);
        await new Promise((resolve) => { client.waiters.push(resolve); setTimeout(resolve, left); });
      }
      client.received.splice(client.received.findIndex(isPong), 1);
    }
  }
}

// Fills the running world through `client` (a GM's) with `scenes` scenes every member sees,
// each holding `notes` as its data, `perSubmit` to a submit (a frame carries at most 16 MiB);
// answers whether a welcome holds all of them.
export async function addSeenScenes(client, scenes, notes, perSubmit) {
  for (let first = 0; first < scenes; first += perSubmit) {
    const ops = [];
    for (let i = first; i < Math.min(first + perSubmit, scenes); i++) {
      const id = `bigScene${String(i).padStart(8, "0")}`;
      ops.push({ op: "create", doc: { id, kind: "scene", data: { notes }, ownership: { default: "observer" }, version: 0 } });
    }
    client.socket.send(JSON.stringify({ t: "submit", batch: `scenes${first}`, ops }));
    assert.equal((await next(client, "applied", 60000)).batch, `scenes${first}`);
  }
  return (welcome) => welcome.docs.filter((doc) => doc.kind === "scene" && doc.data.notes === notes).length === scenes;
}
