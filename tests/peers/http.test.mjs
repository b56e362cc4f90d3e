// The program from outside: start-up on a free port with its banner, the web client, the
// router's answers (404, 405 with allow, HEAD, 413 at the body limit), byte ranges, and the
// stop signals; a second start on a port in use fails with the program's own message.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";

const program = process.env.KESTU_SERVER;
const twoMiB = 2 * 1024 * 1024;

let dataFolder;
let server;
let adminCookie;  // the first administrator's session, once joined

// Starts the program with a fresh settings file in `folder`; resolves once the banner shows.
function startServer(folder, extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      program,
      ["--port", "0", "--bind", "127.0.0.1", "--data", path.join(folder, "data"), "--config",
        path.join(folder, "kestu.toml"), "--no-browser", ...extra],
      { env: { ...process.env, NO_COLOR: "1" }, stdio: ["ignore", "pipe", "pipe"] },
    );
    const started = { child, output: "", errors: "", port: 0 };
    const timer = setTimeout(() => reject(new Error(`no banner in time:\n${started.output}`)), 60000);
    child.stdout.on("data", (chunk) => {
      started.output += chunk;
      const banner = started.output.match(/  Data: +.*\n/) && started.output.match(/On this computer: +http:\/\/localhost:(\d+)/);
      if (banner && !started.port) {
        started.port = Number(banner[1]);
        clearTimeout(timer);
        resolve(started);
      }
    });
    child.stderr.on("data", (chunk) => (started.errors += chunk));
    started.exited = new Promise((done) => child.on("exit", (code, signal) => done({ code, signal })));
    started.exited.then(({ code }) => {
      clearTimeout(timer);
      if (!started.port) reject(new Error(`exited with ${code}:\n${started.output}${started.errors}`));
    });
  });
}

// Waits until the program's output matches `pattern`: a line arrives when the pipe delivers
// it, which may be after an answer the program sent later over a socket.
async function outputMatching(started, pattern, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (!pattern.test(started.output)) {
    if (Date.now() > deadline) throw new Error(`no ${pattern} in the output:\n${started.output}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// One request over a plain HTTP/1.1 connection, answering status, headers and body bytes.
function request(port, method, route, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const outgoing = http.request({ host: "127.0.0.1", port, method, path: route, headers, agent: false }, (incoming) => {
      const chunks = [];
      incoming.on("data", (chunk) => chunks.push(chunk));
      incoming.on("end", () => resolve({ status: incoming.statusCode, headers: incoming.headers, body: Buffer.concat(chunks) }));
      incoming.on("error", reject);
    });
    outgoing.on("error", reject);
    if (body !== undefined) outgoing.end(body);
    else outgoing.end();
  });
}

// Waits until the server answers, so that it is serving before a signal is sent.
async function waitUntilServing(port) {
  for (let i = 0; i < 100; i++) {
    try {
      await request(port, "GET", "/");
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error("the server never answered");
}

before(async () => {
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-http-peer-"));
  server = await startServer(dataFolder);
  await waitUntilServing(server.port);
});

after(async () => {
  if (server && server.child.exitCode === null) {
    server.child.kill("SIGTERM");
    await server.exited;
  }
  rmSync(dataFolder, { recursive: true, force: true });
});

test("the banner names the bound port, the settings file and the data folder", () => {
  assert.notEqual(server.port, 0);
  assert.match(server.output, /^Kestu is running\.$/m);
  assert.match(server.output, new RegExp(`^  On this computer:  http://localhost:${server.port}$`, "m"));
  assert.match(server.output, new RegExp(`^  Settings:          ${path.join(dataFolder, "kestu.toml")}$`, "m"));
  assert.match(server.output, new RegExp(`^  Data:              ${path.join(dataFolder, "data")}$`, "m"));
  // Bound to the loopback address: no network or internet lines.
  assert.doesNotMatch(server.output, /On your network|From the internet/);
  assert.match(server.output, /info kestu_server: serving .* on http:\/\/127\.0\.0\.1:\d+/);
});

test("the first-run link is printed once the accounts can make one", async () => {
  await outputMatching(server, new RegExp(`\\nFirst run: open http://localhost:${server.port}/join/[0-9a-f]{64} to set the admin password\\.\\n`));
});

test("the placeholder page's curl line makes the first administrator from the first-run link", async () => {
  const link = server.output.match(/First run: open http:\/\/localhost:\d+(\/join\/([0-9a-f]{64})) /);
  const page = (await request(server.port, "GET", link[1])).body.toString();
  // The line as the page shows it, its markup taken out; the page fills in the token itself.
  const line = page.match(/<pre>(curl [^<]*(?:<[^>]*>[^<]*)*?)<\/pre>/)[1].replace(/<[^>]*>/g, "");
  const body = line.match(/ -d '([^']*)'/)[1].replace("TOKEN-FROM-THE-LINK", link[2]);
  assert.match(line, /-H 'content-type: application\/json'/);
  assert.match(line, /\/api\/join$/);
  const joined = await request(server.port, "POST", "/api/join", { headers: { "content-type": "application/json" }, body });
  assert.equal(joined.status, 200, joined.body.toString());
  const admin = JSON.parse(joined.body);
  assert.equal(admin.name, "Gamemaster");
  assert.equal(admin.admin, true);
  assert.match(joined.headers["set-cookie"][0], /^kestu_session=/);
  adminCookie = joined.headers["set-cookie"][0].split(";")[0];
});

test("GET / serves the web client's index page", async () => {
  const answer = await request(server.port, "GET", "/");
  assert.equal(answer.status, 200);
  assert.equal(answer.headers["content-type"], "text/html; charset=utf-8");
  assert.equal(answer.headers["cache-control"], "no-cache");
  const webRoot = readFileSync(path.join(dataFolder, "data", "app", readBuildFolder(), "web", "index.html"));
  assert.deepEqual(answer.body, webRoot);
});

function readBuildFolder() {
  const version = spawnSync(program, ["--version"], { encoding: "utf8" }).stdout;
  return version.match(/\(build ([0-9a-f]{16})\)/)[1];
}

test("an API path no route has reaches the web-client fallback, and other methods are refused there", async () => {
  const got = await request(server.port, "GET", "/api/no/such/route");
  assert.equal(got.status, 200);
  assert.equal(got.headers["content-type"], "text/html; charset=utf-8");
  const posted = await request(server.port, "POST", "/api/no/such/route", { body: "" });
  assert.equal(posted.status, 405);
  assert.equal(posted.headers.allow, "GET,HEAD");
  // /api/me with a trailing slash is not /api/me.
  assert.equal((await request(server.port, "GET", "/api/me/")).headers["content-type"], "text/html; charset=utf-8");
});

test("a route without the method answers 405 with allow", async () => {
  const cases = [
    ["PUT", "/api/worlds", "GET,HEAD,POST"],
    ["GET", "/api/sources/baselines", "PUT"],
    ["GET", "/api/generate/style", "PUT"],
    ["PUT", "/mcp", "POST,GET,HEAD,DELETE"],
  ];
  for (const [method, route, allow] of cases) {
    const answer = await request(server.port, method, route, { body: "" });
    assert.equal(answer.status, 405, `${method} ${route}`);
    assert.equal(answer.headers.allow, allow, `${method} ${route}`);
  }
});

test("HEAD answers the GET's status and headers without a body", async () => {
  for (const route of ["/", "/api/snapshots", "/index.html"]) {
    const got = await request(server.port, "GET", route);
    const head = await request(server.port, "HEAD", route);
    assert.equal(head.status, got.status, route);
    assert.equal(head.headers["content-type"], got.headers["content-type"], route);
    assert.equal(head.headers["content-length"], String(got.body.length), route);
    assert.equal(head.body.length, 0, route);
  }
});

test("a body one byte over the route's limit is refused with 413, one at the limit is read", async () => {
  const json = { "content-type": "application/json" };
  // The routes' default limit, and the smaller one of signing in (what strangers may send to).
  const cases = [["/api/worlds", { ...json, cookie: adminCookie }, twoMiB], ["/api/login", json, 64 * 1024]];
  for (const [route, headers, limit] of cases) {
    const over = await request(server.port, "POST", route, { headers, body: Buffer.alloc(limit + 1, 0x20) });
    assert.equal(over.status, 413, route);
    assert.equal(over.headers["content-type"], "text/plain; charset=utf-8");
    assert.match(over.body.toString(), /^Failed to buffer the request body: /);
    // Read whole: only blanks, so the JSON reader refuses it.
    const at = await request(server.port, "POST", route, { headers, body: Buffer.alloc(limit, 0x20) });
    assert.equal(at.status, 400, route);
    assert.match(at.body.toString(), /^Failed to parse the request body as JSON: /);
  }
  // An upload is gated before its body is read: without a sign-in it is refused at once.
  const upload = await request(server.port, "POST", "/api/assets", { headers: json, body: Buffer.alloc(twoMiB + 1, 0x20) });
  assert.equal(upload.status, 401);
});

test("a static file answers a single byte range", async () => {
  const whole = await request(server.port, "GET", "/index.html");
  assert.equal(whole.headers["accept-ranges"], "bytes");
  const part = await request(server.port, "GET", "/index.html", { headers: { range: "bytes=2-11" } });
  assert.equal(part.status, 206);
  assert.equal(part.headers["content-range"], `bytes 2-11/${whole.body.length}`);
  assert.deepEqual(part.body, whole.body.subarray(2, 12));
  const unchanged = await request(server.port, "GET", "/index.html", { headers: { "if-modified-since": whole.headers["last-modified"] } });
  assert.equal(unchanged.status, 304);
  assert.equal(unchanged.body.length, 0);
});

test("a second start on a port in use fails with the program's message", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "kestu-http-peer-busy-"));
  try {
    const second = spawnSync(
      program,
      ["--port", String(server.port), "--bind", "127.0.0.1", "--data", path.join(folder, "data"), "--config",
        path.join(folder, "kestu.toml"), "--no-browser"],
      { encoding: "utf8", env: { ...process.env, NO_COLOR: "1" }, timeout: 60000 },
    );
    assert.equal(second.status, 1);
    assert.equal(
      second.stderr,
      `Kestu: port ${server.port} is already in use (is Kestu already running?). Choose another with --port, or \`port\` in kestu.toml.\n`,
    );
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test("help, version and an unknown argument", () => {
  const help = spawnSync(program, ["--help"], { encoding: "utf8" });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^usage: kestu-server \[--port N\]/);
  const version = spawnSync(program, ["-V"], { encoding: "utf8" });
  assert.equal(version.status, 0);
  assert.match(version.stdout, /^kestu-server 1\.3\.0 \(build [0-9a-f]{16}\)\n$/);
  const folder = mkdtempSync(path.join(tmpdir(), "kestu-http-peer-args-"));
  try {
    const unknown = spawnSync(
      program,
      ["--port", "0", "--data", path.join(folder, "data"), "--config", path.join(folder, "kestu.toml"), "--bogus"],
      { encoding: "utf8", env: { ...process.env, NO_COLOR: "1" }, timeout: 60000 },
    );
    assert.equal(unknown.status, 1);
    assert.match(unknown.stderr, /^Kestu: unknown argument "--bogus"\nusage: kestu-server/);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

for (const [signal, logged] of [
  ["SIGINT", "shutting down"],
  ["SIGTERM", "the window was closed: saving and stopping"],
  ["SIGHUP", "the window was closed: saving and stopping"],
]) {
  test(`${signal} saves, stops serving and exits with status 0`, async () => {
    const folder = mkdtempSync(path.join(tmpdir(), "kestu-http-peer-stop-"));
    try {
      const running = await startServer(folder);
      await waitUntilServing(running.port);
      running.child.kill(signal);
      const { code, signal: killedBy } = await running.exited;
      assert.equal(killedBy, null);
      assert.equal(code, 0);
      assert.match(running.output, new RegExp(`info kestu_server: ${logged}\\n`));
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
}
