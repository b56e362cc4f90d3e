// The front door shared fairly, against the real program from raw sockets and Node's HTTP/2
// client: two addresses holding their share of idle kept-alive connections lock no one out,
// a stranger's request bodies hold only the bytes they sent, within its address's share, while
// a signed-in user's login, JSON write and upload are served, and an HTTP/2 body trickled below
// the pace or too slowly for its size ends as an HTTP/1.1 one does; a stranger behind the GM's own address who holds its
// share with connections that show no whole request, or with sign-ins whose bodies trickle at the
// pace's floor (over HTTP and HTTPS, and with her requests over HTTP/2), keeps none of her new
// requests out while its own past the share are refused, a sign-in whose client half-closes after sending it is answered at the
// share, a client that never holds more than its share of connections is never refused, and the
// connection cap follows the open file limit the program raised at its start. The connection
// cap, the budgets and the pace's allowance are lowered for one program under test, the
// allowance for another, nothing for a third.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import http from "node:http";
import http2 from "node:http2";
import https from "node:https";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import tls from "node:tls";
import { addPlayer, startSecureTable, startServer, stopServer } from "./kestu_server.mjs";
import { rgbPng } from "./png.mjs";

const MiB = 1024 * 1024;
const loginBody = 2 * MiB;  // the default body limit
const share = 64;           // connections one address may hold
const bodyBudgetMiB = 24;
const http2BudgetMiB = 8;
const allowanceSeconds = 3;

const world = { title: "Door", system: "generic" };
let limited;  // cap and budgets lowered
let paced;    // the body's allowance shortened
let open;     // the limits as they are

before(async () => {
  limited = await startSecureTable("kestu-door-limits-", world, { env: {
    KESTU_TEST_CONNECTION_CAP: String(2 * share),
    KESTU_TEST_BODY_BUDGET_MIB: String(bodyBudgetMiB),
    KESTU_TEST_HTTP2_BODY_BUDGET_MIB: String(http2BudgetMiB),
  } });
  paced = await startSecureTable("kestu-door-pace-", world,
    { env: { KESTU_TEST_BODY_ALLOWANCE_SECONDS: String(allowanceSeconds) } });
  open = await startSecureTable("kestu-door-open-", world);
});

after(() => {
  for (const table of [limited, paced, open]) if (table) stopServer(table.server, table.dataFolder);
});

const residentBytes = (table) =>
  Number(readFileSync(`/proc/${table.server.pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;

// The highest resident size over a second and a half: what a body still in the kernel's buffers
// adds once the program has read it.
async function peakResident(table) {
  let peak = 0;
  for (let i = 0; i < 15; i++) {
    peak = Math.max(peak, residentBytes(table));
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return peak;
}

// A raw connection from `source` (any address of 127/8 is loopback) that gathers what it
// receives and notes when the server closes it.
function rawConnection(port, source) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port, localAddress: source }, () => resolve(conn));
    const conn = { socket, received: "", closed: false, waiters: [] };
    socket.on("data", (data) => {
      conn.received += data.toString("latin1");
      for (const wake of conn.waiters.splice(0)) wake();
    });
    socket.on("close", () => {
      conn.closed = true;
      for (const wake of conn.waiters.splice(0)) wake();
    });
    socket.on("error", () => {});
    socket.once("error", reject);
  });
}

// Waits until `holds(conn)`, looking again at each thing `conn` receives.
async function until(conn, holds, what, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!holds(conn)) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`not in time: ${what}`);
    await new Promise((resolve) => { conn.waiters.push(resolve); setTimeout(resolve, Math.min(left, 200)); });
  }
}

// Waits until `holds()`, looking again every 20 ms.
async function eventually(holds, what, timeout = 30000) {
  for (const deadline = Date.now() + timeout; !holds();) {
    if (Date.now() > deadline) throw new Error(`not in time: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Sends one request that keeps the connection alive and waits for its whole (empty-bodied or
// short) answer.
async function askKeptAlive(conn, request) {
  const before = conn.received.length;
  conn.socket.write(request);
  await until(conn, (c) => /\r\n\r\n[^]*\}$/.test(c.received.slice(before)) || c.closed, "an answer");
  return conn.received.slice(before);
}

const getMe = "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n";

// What a stranger may send to sign in: a body of the sign-in's limit, and one past it (the
// routes' default limit).
const signInLimit = 64 * 1024;
const loginHead = (length) =>
  `POST /api/login HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\ncontent-length: ${length}\r\n\r\n`;
const refused = (c) => c.received.startsWith("HTTP/1.1 503");
const busyText = /too many request bodies are being received at once/;

// What a signed-in GM and a player signing in do while strangers press on the front door: each
// must be served.
async function honestChecks(table, pip) {
  const { api, gm } = table;
  const login = await api("POST", "/login", { body: { name: "Pip", password: pip } });
  assert.equal(login.status, 200, login.text);
  const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Meanwhile", system: "generic" } });
  assert.equal(world.status, 200, world.text);
  // 200 KiB of picture that does not compress.
  const picture = rgbPng(260, 260, (x, y, c) => (x * 7919 + y * 104729 + c * 31337) ^ ((x * y * 2654435761) >>> 13));
  const upload = await api("POST", "/assets?name=meanwhile.png", { cookie: gm.cookie, body: picture, json: false });
  assert.equal(upload.status, 200, upload.text);
}

test("a stranger's bodies from one address hold only what they send, within its share, and signed-in users are served", { timeout: 120000 }, async () => {
  const pip = "Pip password";
  await addPlayer(limited.api, limited.gm.cookie, "Pip");
  const before = await peakResident(limited);
  const conns = [];
  try {
    // The routes' default limit is past what a sign-in takes: refused unread.
    for (let i = 0; i < share; i++) {
      const conn = await rawConnection(limited.port, "127.0.0.5");
      conns.push(conn);
      conn.socket.write(loginHead(loginBody));
    }
    await eventually(() => conns.every((c) => c.received.startsWith("HTTP/1.1 413")), "every body past the limit refused");
    for (const conn of conns.splice(0)) conn.socket.destroy();
    // A whole share of connections: half declare a body and send none of it, which holds
    // nothing; half send all but its last byte, which holds what came until the address's
    // share of strangers' bodies is full, past which they are refused.
    // (From an address of its own: the refused connections may still be closing.)
    for (let i = 0; i < share; i++) {
      const conn = await rawConnection(limited.port, "127.0.0.7");
      conns.push(conn);
      conn.socket.write(loginHead(signInLimit));
      if (i % 2 === 1) conn.socket.write(Buffer.alloc(signInLimit - 1, 0x20));
    }
    await eventually(() => conns.some(refused), "the bodies past the share refused");
    for (const conn of conns.filter(refused)) assert.match(conn.received, busyText);
    assert.ok(conns.filter((c, i) => i % 2 === 0).every((c) => c.received === ""), "bodies that hold nothing are kept");
    const grown = (await peakResident(limited)) - before;
    assert.ok(grown < 16 * MiB, `grew ${grown / MiB} MiB`);
    await honestChecks(limited, pip);
  } finally {
    for (const conn of conns) conn.socket.destroy();
  }
});

function http2Session(table, localAddress) {
  // The client holds what it has yet to send of every stream: let it hold all of it.
  const session = http2.connect(`https://localhost:${table.httpsPort}`, { ca: table.ca, maxSessionMemory: 1024, localAddress });
  session.on("error", () => {});
  return session;
}

// A request on an HTTP/2 session; answers the status once the answer comes.
function http2Ask(session, headers, body) {
  return new Promise((resolve, reject) => {
    const stream = session.request(headers);
    stream.on("response", (answer) => resolve(answer[":status"]));
    stream.on("error", reject);
    stream.resume();
    stream.end(body);
  });
}

test("HTTP/2 streams that declare bodies and send none hold nothing, and a sign-in over HTTPS is served", { timeout: 120000 }, async () => {
  const { gm } = limited;
  const before = await peakResident(limited);
  const sessions = [];
  const statuses = [];
  let pastLimit = 0;  // streams past the sign-in's limit answered, or refused as past what a stranger may open
  let refusedStreams = 0;
  try {
    for (let i = 0; i < 8; i++) {
      const session = http2Session(limited, "127.0.0.6");
      sessions.push(session);
      for (let j = 0; j < 8; j++) {
        // Past the sign-in's limit (refused at once), and within it (held, with nothing to hold).
        for (const length of [loginBody, signInLimit]) {
          const stream = session.request({ ":method": "POST", ":path": "/api/login", "content-type": "application/json",
            "content-length": String(length) });
          stream.on("response", (headers) => {
            statuses.push(headers[":status"]);
            if (length === loginBody) pastLimit++;
          });
          stream.on("close", () => {
            if (stream.rstCode !== http2.constants.NGHTTP2_REFUSED_STREAM) return;
            refusedStreams++;
            if (length === loginBody) pastLimit++;
          });
          stream.on("error", () => {});
          stream.resume();
        }
      }
    }
    await eventually(() => pastLimit >= 64, "the streams past the limit answered or refused");
    assert.ok(refusedStreams > 0, "a stranger's connection may open fewer streams");
    // (Measured before the sign-in, whose password hash takes memory of its own.)
    const grown = (await peakResident(limited)) - before;
    assert.ok(grown < 16 * MiB, `grew ${grown / MiB} MiB`);
    const honest = http2Session(limited);
    sessions.push(honest);
    const login = JSON.stringify({ name: "Gamemaster", password: "game master password" });
    assert.equal(await http2Ask(honest, { ":method": "POST", ":path": "/api/login", "content-type": "application/json" }, login), 200);
    assert.equal(await http2Ask(honest, { ":method": "POST", ":path": "/api/worlds", "content-type": "application/json",
      cookie: gm.cookie }, JSON.stringify({ title: "Over h2", system: "generic" })), 200);
    assert.deepEqual([...new Set(statuses)], [413], "only the bodies past the limit are answered");
  } finally {
    for (const session of sessions) session.destroy();
  }
});

// Waits until `session` has answered a ping: the server has read all that was sent before it.
function http2Pinged(session) {
  return new Promise((resolve, reject) => session.ping((error) => (error ? reject(error) : resolve())));
}

test("strangers' HTTP/2 streams from many connections hold no more than their addresses' shares, and give it back when they close", { timeout: 180000 }, async () => {
  const sessions = [];
  // The GM's requests over a connection of her own (no sign-in: its password hash keeps memory
  // of its own).
  const honest = http2Session(open);
  sessions.push(honest);
  const me = () => http2Ask(honest, { ":method": "GET", ":path": "/api/me", cookie: open.gm.cookie });
  assert.equal(await me(), 200);
  const before = await peakResident(open);
  let refusedStreams = 0;
  try {
    // Four addresses, each with a whole share of connections, each connection asking for 99
    // sign-ins whose bodies stay short of their end (past the streams a stranger may open).
    for (const source of ["127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4"]) {
      for (let i = 0; i < share; i++) {
        const session = http2Session(open, source);
        sessions.push(session);
        await new Promise((resolve) => session.once("remoteSettings", resolve));
        for (let j = 0; j < 99; j++) {
          const stream = session.request({ ":method": "POST", ":path": "/api/login", "content-type": "application/json",
            "content-length": "8000" });
          stream.on("error", () => {});
          stream.on("close", () => { if (stream.rstCode === http2.constants.NGHTTP2_REFUSED_STREAM) refusedStreams++; });
          stream.write(Buffer.alloc(7000, 0x20));
        }
      }
    }
    await Promise.all(sessions.map(http2Pinged));
    const grown = (await peakResident(open)) - before;
    assert.ok(grown < 64 * MiB, `grew ${grown / MiB} MiB`);
    assert.ok(refusedStreams > 0);
    // Meanwhile the GM is served.
    assert.equal(await me(), 200);
  } finally {
    for (const session of sessions) session.destroy();
  }
  // What they held goes back to the system once they are closed.
  await eventually(() => residentBytes(open) - before < 24 * MiB, `given back: ${(residentBytes(open) - before) / MiB} MiB held`);
});

// Sends `piece` bytes of a `length`-byte sign-in body every `every` ms on a new stream of
// `session`; the reset code that ended it and after how many seconds.
async function trickledSignIn(session, length, piece, every) {
  const trickled = session.request({ ":method": "POST", ":path": "/api/login", "content-type": "application/json",
    "content-length": String(length) });
  trickled.on("error", () => {});
  trickled.on("response", () => {});
  const began = Date.now();
  const sender = setInterval(() => trickled.write(" ".repeat(piece)), every);
  const ended = await new Promise((resolve) => trickled.on("close", () => resolve(trickled.rstCode)));
  clearInterval(sender);
  return { ended, took: (Date.now() - began) / 1000 };
}

test("an HTTP/2 body trickled below the pace, or too slowly for its size, ends in time; one that keeps both is read", { timeout: 60000 }, async () => {
  const session = http2Session(paced);
  try {
    // What the body wholly takes at the pace its size sets (8 KiB a second).
    const wholeRate = 8 * 1024;
    const cases = [
      // A byte every half second: progress to every wait, far below the pace.
      { label: "below the floor", length: 1000, piece: 1, every: 500, cut: allowanceSeconds },
      // 60 KiB at 1 KiB a second keeps the floor, but its size needs it whole far sooner.
      { label: "too slow for its size", length: 60 * 1024, piece: 256, every: 250,
        cut: allowanceSeconds + (60 * 1024) / wholeRate },
    ];
    const results = await Promise.all(cases.map((c) => trickledSignIn(session, c.length, c.piece, c.every)));
    cases.forEach((c, i) => {
      const { ended, took } = results[i];
      assert.equal(ended, http2.constants.NGHTTP2_CANCEL, c.label);
      assert.ok(took > c.cut - 0.3 && took < c.cut + 5, `${c.label}: ended after ${took} s, not about ${c.cut} s`);
    });

    // 1 KiB every 100 ms, above both paces, for longer than the allowance: read whole.
    const body = " ".repeat(40 * 1024) + JSON.stringify({ name: "Nobody", password: "wrong password" });
    const steady = session.request({ ":method": "POST", ":path": "/api/login", "content-type": "application/json",
      "content-length": String(Buffer.byteLength(body)) });
    const status = new Promise((resolve, reject) => {
      steady.on("response", (headers) => resolve(headers[":status"]));
      steady.on("error", reject);
    });
    steady.resume();
    for (let sent = 0; sent < body.length; sent += 1024) {
      steady.write(body.slice(sent, sent + 1024));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    steady.end();
    assert.equal(await status, 401);
  } finally {
    session.destroy();
  }
});

test("a player holding the signed-in budget with token uploads keeps none of the GM's upload out, and only his bodies are cut", { timeout: 120000 }, async () => {
  const { api, gm, port } = limited;
  const pip = await addPlayer(api, gm.cookie, "Pipkin");
  const tokenHead = (length) => `POST /api/assets/token?actor=none HTTP/1.1\r\nHost: x\r\ncookie: ${pip.cookie}\r\n` +
    `content-type: image/webp\r\ncontent-length: ${length}\r\n\r\n`;
  const uploads = [];
  // A token image of the route's 2 MiB, held short of its last byte.
  const holdUpload = async () => {
    const conn = await rawConnection(port, "127.0.0.9");
    conn.socket.write(tokenHead(loginBody));
    conn.socket.write(Buffer.alloc(loginBody - 1, 0x20));
    return conn;
  };
  try {
    // Twelve of them: the whole budget, which he alone may take.
    for (let i = 0; i < bodyBudgetMiB / 2; i++) uploads.push(await holdUpload());
    // Once they are held, his next body finds no room. The server may read a probe before the
    // last of them has come, and then refuse that one: it is sent again.
    let probe;
    for (const deadline = Date.now() + 30000; ;) {
      for (const [i, conn] of uploads.entries()) {
        if (!conn.closed) continue;
        conn.socket.destroy();
        uploads[i] = await holdUpload();
      }
      const conn = await rawConnection(port, "127.0.0.9");
      conn.socket.end(tokenHead(512 * 1024) + " ".repeat(512 * 1024));
      await until(conn, (c) => c.closed, "the probe's answer");
      probe = conn.received;
      if ((refused(conn) && uploads.every((c) => !c.closed)) || Date.now() > deadline) break;
    }
    assert.match(probe, busyText, "the player's uploads hold the budget");
    // The GM's 3 MiB map, within her even share, is received: room comes from his bodies.
    const map = rgbPng(1040, 1040, (x, y, c) => (x * 7919 + y * 104729 + c * 31337) ^ ((x * y * 2654435761) >>> 13));
    assert.ok(map.length > 3 * MiB, `${map.length}`);
    const upload = await api("POST", "/assets?name=door%20map.png", { cookie: gm.cookie, body: map, json: false });
    assert.equal(upload.status, 200, upload.text);
    // His bodies that gave the room are refused as over budget once they next grow; the rest
    // are read whole (and then refused for what they are).
    for (const conn of uploads) conn.socket.write(" ");
    await eventually(() => uploads.every((c) => /^HTTP\/1\.1 \d{3}/.test(c.received)), "every upload answered");
    const cut = uploads.filter(refused);
    assert.ok(cut.length >= 1 && cut.length < uploads.length, `${cut.length} cut`);
    for (const conn of cut) assert.match(conn.received, busyText);
    for (const conn of uploads.filter((c) => !refused(c))) assert.match(conn.received, /^HTTP\/1\.1 4\d\d/);
  } finally {
    for (const conn of uploads) conn.socket.destroy();
  }
});

test("two addresses holding their share of idle kept-alive connections lock no one out", { timeout: 120000 }, async () => {
  const held = [];
  try {
    for (const source of ["127.0.0.2", "127.0.0.3"]) {
      for (let i = 0; i < share; i++) {
        const conn = await rawConnection(limited.port, source);
        held.push(conn);
        assert.match(await askKeptAlive(conn, getMe), /^HTTP\/1\.1 401/);
      }
    }
    // The cap is reached: a third address is served at once, in place of the connection that
    // has waited longest.
    const third = await rawConnection(limited.port, "127.0.0.4");
    const answer = await askKeptAlive(third, getMe);
    assert.match(answer, /^HTTP\/1\.1 401/, answer);
    third.socket.destroy();
    await until(held[0], (c) => c.closed, "the connection that waited longest closed");
    // Only the longest waiting were closed, oldest first.
    const closed = held.map((c) => c.closed);
    assert.ok(closed.indexOf(false) >= 1);
    assert.ok(closed.slice(closed.indexOf(false)).every((c) => !c), "closed oldest first");
    // Past its share, an address's new connection takes the place of its own longest waiting one.
    const newest = await rawConnection(limited.port, "127.0.0.3");
    assert.match(await askKeptAlive(newest, getMe), /^HTTP\/1\.1 401/);
    await until(held[share], (c) => c.closed, "127.0.0.3's longest waiting connection closed");
    assert.match(await askKeptAlive(held.at(-1), getMe), /^HTTP\/1\.1 401/);
    newest.socket.destroy();
  } finally {
    for (const conn of held) conn.socket.destroy();
  }
});

// The status of one request sent on a new connection from `source` that closes after its answer.
async function statusOnNewConnection(port, source, request) {
  const conn = await rawConnection(port, source);
  conn.socket.write(request);
  await until(conn, (c) => c.closed, "the answer and the close");
  return Number(conn.received.slice(9, 12)) || 0;
}

// Holds the share of 127.0.0.1 on `port` with connections opened by `kinds` in turn (each one
// given what `connect` made, once it is connected) while `during()` runs; every one that ends
// is opened again at once, as a stranger that takes every place that frees.
async function holdingTheShare(connect, kinds, during) {
  let attacking = true;
  const stranger = new Set();
  const openStranger = (kind) => {
    const socket = connect(() => kinds[kind](socket));
    stranger.add(socket);
    socket.on("error", () => {});
    socket.on("close", () => {
      stranger.delete(socket);
      if (attacking) setTimeout(() => openStranger(kind), 5);
    });
    return new Promise((resolve) => socket.once("connect", resolve).once("close", resolve));
  };
  try {
    // Connections are accepted in the order they arrive: what `during` opens comes after the
    // stranger holds its share.
    await Promise.all(Array.from({ length: share }, (_, i) => openStranger(i % kinds.length)));
    return await during();
  } finally {
    attacking = false;
    for (const socket of stranger) socket.destroy();
  }
}

// Twenty of the GM's requests, each on a new connection, a quarter of a second apart: their statuses.
async function gmAsksTwentyTimes(ask) {
  const statuses = [];
  for (let i = 0; i < 20; i++) {
    statuses.push(await ask());
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  return statuses;
}

test("a stranger holding the share of the GM's own address with unfinished connections keeps no new request of hers out", { timeout: 120000 }, async () => {
  const { port, gm } = open;
  // Behind one router: the stranger's address is hers. Its connections never show a whole
  // request: a third send nothing, a third stop halfway through a header, and a third send a
  // small body the handler leaves unread, a little above the pace, so that it is drained for
  // half an hour.
  const unreadBody = `GET /api/me HTTP/1.1\r\nHost: x\r\ncontent-length: ${2 * MiB}\r\n\r\n`;
  const kinds = [
    () => {},
    (socket) => socket.write("GET /api/me HTTP/1.1\r\nHost: x\r\n"),
    (socket) => {
      socket.write(unreadBody);
      const drip = setInterval(() => socket.write(Buffer.alloc(150, 0x20)), 100);
      socket.on("close", () => clearInterval(drip));
    },
  ];
  const me = `GET /api/me HTTP/1.1\r\nHost: x\r\ncookie: ${gm.cookie}\r\nconnection: close\r\n\r\n`;
  const statuses = await holdingTheShare(
    (connected) => net.connect({ host: "127.0.0.1", port, localAddress: "127.0.0.1" }, connected), kinds,
    () => gmAsksTwentyTimes(() => statusOnNewConnection(port, "127.0.0.1", me)));
  const refused = statuses.filter((status) => status !== 200).length;
  assert.equal(refused, 0, `${refused} of ${statuses.length} of the GM's requests not served: ${statuses.join()}`);
});

test("over HTTPS too, a stranger's connections that show no whole request keep none of the GM's out", { timeout: 120000 }, async () => {
  const { httpsPort, ca, gm } = open;
  // Half never begin their handshake; half end it and send no request.
  const statuses = await holdingTheShare(
    (connected) => net.connect({ host: "127.0.0.1", port: httpsPort, localAddress: "127.0.0.1" }, connected),
    [() => {}, (socket) => tls.connect({ socket, ca, servername: "localhost" }).on("error", () => {})],
    () => gmAsksTwentyTimes(() => new Promise((resolve) => {
      const asked = https.get({ host: "127.0.0.1", port: httpsPort, path: "/api/me", servername: "localhost", ca,
        agent: false, headers: { cookie: gm.cookie } }, (answer) => {
        answer.resume();
        answer.on("end", () => resolve(answer.statusCode));
      });
      asked.on("error", () => resolve(0));
    })));
  const refused = statuses.filter((status) => status !== 200).length;
  assert.equal(refused, 0, `${refused} of ${statuses.length} of the GM's requests not served: ${statuses.join()}`);
});

// The two ways in, each from 127.0.0.1: a new connection to `table`, and one request on a new
// connection of its own (its status, 0 when it failed).
const transports = [
  { name: "HTTP",
    connect: (table) => net.connect({ host: "127.0.0.1", port: table.port, localAddress: "127.0.0.1" }),
    connected: "connect",
    request: http.request,
    options: (table) => ({ port: table.port }) },
  { name: "HTTPS",
    connect: (table) => tls.connect({ host: "127.0.0.1", port: table.httpsPort, localAddress: "127.0.0.1", ca: table.ca,
      servername: "localhost" }),
    connected: "secureConnect",
    request: https.request,
    options: (table) => ({ port: table.httpsPort, ca: table.ca, servername: "localhost" }) },
];

function askOnNewConnection(transport, table, method, path, headers, body) {
  return new Promise((resolve) => {
    const asked = transport.request({ host: "127.0.0.1", localAddress: "127.0.0.1", agent: false, method, path, headers,
      ...transport.options(table) }, (answer) => {
      answer.resume();
      answer.on("end", () => resolve(answer.statusCode));
    });
    asked.on("error", () => resolve(0));
    asked.end(body);
  });
}

// A stranger behind the GM's address holds its share with sign-ins whose handler is reading their
// body (each has been told to go on), trickled at the body pace's floor, and opens each again as
// it ends, while `during()` runs.
async function tricklingSignIns(transport, table, during) {
  let attacking = true;
  const stranger = new Set();
  const head = `POST /api/login HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n` +
    `content-length: ${60 * 1024}\r\nexpect: 100-continue\r\n\r\n`;
  const open = () => new Promise((resolve) => {
    const socket = transport.connect(table);
    stranger.add(socket);
    let drip;
    let received = "";
    socket.on(transport.connected, () => socket.write(head));
    socket.on("data", (data) => {
      received += data.toString("latin1");
      if (!drip && received.includes("100 Continue")) {
        drip = setInterval(() => socket.write(Buffer.alloc(128, 0x20)), 125);
        resolve();
      }
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      clearInterval(drip);
      stranger.delete(socket);
      resolve();
      if (attacking) open();
    });
  });
  try {
    await Promise.all(Array.from({ length: share }, open));
    return await during();
  } finally {
    attacking = false;
    for (const socket of stranger) socket.destroy();
  }
}

for (const transport of transports) {
  test(`over ${transport.name}, a stranger holding the GM's address with sign-ins trickled at the floor keeps none of her requests out`, { timeout: 120000 }, async () => {
    const { gm } = open;
    const picture = rgbPng(200, 200, (x, y, c) => (x * 7919 + y * 104729 + c * 31337) ^ ((x * y * 2654435761) >>> 13));
    const { statuses, upload } = await tricklingSignIns(transport, open, async () => ({
      statuses: await gmAsksTwentyTimes(() => askOnNewConnection(transport, open, "GET", "/api/me", { cookie: gm.cookie })),
      upload: await askOnNewConnection(transport, open, "POST", `/api/assets?name=door-${transport.name}.png`,
        { cookie: gm.cookie, "content-type": "image/png", "content-length": picture.length }, picture),
    }));
    const refused = statuses.filter((status) => status !== 200).length;
    assert.equal(refused, 0, `${refused} of ${statuses.length} of the GM's requests not served: ${statuses.join()}`);
    assert.equal(upload, 200, "the GM's new upload");
    // A stranger's request past the share is still refused.
    const stranger = await tricklingSignIns(transport, open,
      () => askOnNewConnection(transport, open, "GET", "/api/me", {}));
    assert.equal(stranger, 503);
  });
}

// One request on a new HTTP/2 connection from 127.0.0.1: its status (0 when it failed) and text.
async function http2AskOnNewConnection(table, headers, body) {
  const session = http2Session(table, "127.0.0.1");
  try {
    return await new Promise((resolve) => {
      const stream = session.request(headers);
      let status = 0;
      let text = "";
      stream.setEncoding("utf8");
      stream.on("response", (answer) => { status = answer[":status"]; });
      stream.on("data", (chunk) => { text += chunk; });
      stream.on("end", () => resolve({ status, text }));
      stream.on("error", () => resolve({ status: 0, text }));
      stream.end(body);
    });
  } finally {
    session.close();
  }
}

test("over HTTP/2, a stranger holding the GM's address keeps none of her requests out, and its own past the share are refused", { timeout: 120000 }, async () => {
  const { gm } = open;
  const https11 = transports.find((transport) => transport.name === "HTTPS");
  const ask = (headers, body) => http2AskOnNewConnection(open, headers, body);
  const { statuses, made } = await tricklingSignIns(https11, open, async () => ({
    statuses: await gmAsksTwentyTimes(async () => (await ask({ ":method": "GET", ":path": "/api/me", cookie: gm.cookie })).status),
    // A request with a body, read on the place past the share since it is hers.
    made: await ask({ ":method": "POST", ":path": "/api/worlds", "content-type": "application/json", cookie: gm.cookie },
      JSON.stringify({ title: "Past the share", system: "generic" })),
  }));
  const refused = statuses.filter((status) => status !== 200).length;
  assert.equal(refused, 0, `${refused} of ${statuses.length} of the GM's requests not served: ${statuses.join()}`);
  assert.equal(made.status, 200, made.text);
  const stranger = await tricklingSignIns(https11, open, () => ask({ ":method": "GET", ":path": "/api/me" }));
  assert.equal(stranger.status, 503);
  assert.match(stranger.text, /too many connections from your address; try again shortly/);
});

test("a sign-in whose client half-closes after sending it is answered while its address is at its share", { timeout: 120000 }, async () => {
  const { port } = open;
  let idle = [];
  try {
    const outcomes = [];
    for (let round = 0; round < 10; round++) {
      // The share all but one held by kept-alive connections between requests.
      idle = idle.filter((conn) => !conn.closed);
      while (idle.length < share - 1) {
        const conn = await rawConnection(port, "127.0.0.8");
        assert.match(await askKeptAlive(conn, getMe), /^HTTP\/1.1 401/);
        idle.push(conn);
      }
      const conn = await rawConnection(port, "127.0.0.8");
      const body = JSON.stringify({ name: "Gamemaster", password: "game master password" });
      conn.socket.end(`${loginHead(body.length)}${body}`);
      // Arrives while the sign-in's password is being checked.
      const newcomer = statusOnNewConnection(port, "127.0.0.8", "GET /api/me HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n");
      await until(conn, (c) => c.closed, "the sign-in's answer and close");
      outcomes.push(`${conn.received.slice(9, 12) || "lost"}/${await newcomer}`);
    }
    assert.deepEqual([...new Set(outcomes)], ["200/401"], outcomes.join());
  } finally {
    for (const conn of idle) conn.socket.destroy();
  }
});

test("a client that never holds more than its share of connections, one request each, is never refused", { timeout: 120000 }, async () => {
  const { port } = open;
  // Each answer read whole, the client closes its connection and opens the next: half of them
  // at once, half only after the server has closed its side.
  const request = "GET /api/me HTTP/1.1\r\nHost: x\r\nconnection: close\r\n\r\n";
  // Bounded in time and in count, so that the client's side never runs out of ports.
  const statuses = [];
  const until = Date.now() + 5000;
  const client = async (closesFirst) => {
    while (Date.now() < until && statuses.length < 10000) {
      const status = await new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port, localAddress: "127.0.0.7" }, () => socket.write(request));
        let received = "";
        const whole = () => {
          const head = received.indexOf("\r\n\r\n");
          const length = received.match(/content-length: *(\d+)/i);
          return head >= 0 && length && received.length >= head + 4 + Number(length[1]);
        };
        socket.on("data", (data) => {
          received += data.toString("latin1");
          if (closesFirst && whole()) socket.destroy();
        });
        socket.on("error", () => {});
        socket.on("close", () => resolve(Number(received.slice(9, 12)) || 0));
      });
      statuses.push(status);
    }
  };
  await Promise.all(Array.from({ length: share }, (_, i) => client(i % 2 === 0)));
  const refused = statuses.filter((status) => status === 503).length;
  assert.ok(statuses.length > 500, `only ${statuses.length} requests`);
  assert.equal(refused, 0, `${refused} of ${statuses.length} requests refused`);
  assert.ok(statuses.every((status) => status === 401), [...new Set(statuses)].join());
});

test("the server raises its open file limit to the hard limit at start-up and logs the connection cap that follows", { timeout: 60000 }, async () => {
  const hard = execFileSync("sh", ["-c", "ulimit -Hn"]).toString().trim();
  const dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-door-descriptors-"));
  let output = "";
  let started;
  try {
    started = await startServer(dataFolder, { onOutput: (text) => { output += text; }, launcher: ["prlimit", "--nofile=1024:"] });
    const soft = readFileSync(`/proc/${started.child.pid}/limits`, "utf8").match(/Max open files\s+(\S+)/)[1];
    assert.equal(soft, hard);
    const logged = output.match(/at most (\d+) connections at once, (\d+) from one address \(open file limit (\S+)\)/);
    assert.ok(logged, output);
    assert.equal(logged[3], hard);
    // What a limit of 1024 gave: 512.
    const expected = hard === "unlimited" ? 10000 : Math.min(10000, Number(hard) > 2000 ? Number(hard) - 1000 : Number(hard) / 2);
    assert.equal(Number(logged[1]), expected);
    assert.equal(Number(logged[2]), share);
  } finally {
    stopServer(started?.child, dataFolder);
  }
});
