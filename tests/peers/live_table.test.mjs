// The live table over /ws against the real program, with Node's ws as the browser: the
// handshake's refusals in order, welcome per role, submits and their fan-out, backlinks, ping, bad
// frames, and a world restored or stopped under connected clients.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { addPlayer, connectTable, next, settle, startTable, stopServer } from "./kestu_server.mjs";

let dataFolder;
let api;
let server;
let base;
let port;
let gm;
let pip;
let world;

const connect = (cookie, headers) => connectTable(port, cookie, headers);

function scene(id, ownership) {
  return { op: "create", doc: { id, kind: "scene", data: {}, ownership, version: 0 } };
}

before(async () => {
  ({ dataFolder, server, port, base, api, gm, world } =
    await startTable("kestu-live-peer-", { title: "Table", system: "generic" }));
  pip = await addPlayer(api, gm.cookie, "Pip");
});

after(() => {
  stopServer(server, dataFolder);
});

function rawHandshake(headers) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: "127.0.0.1", port, path: "/ws", headers });
    request.on("response", (response) => {
      let body = "";
      response.on("data", (chunk) => { body += chunk; });
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, body }));
    });
    request.on("upgrade", (response, socket) => { socket.destroy(); resolve({ status: response.statusCode, headers: response.headers, body: "" }); });
    request.on("error", reject);
    request.end();
  });
}

test("the handshake's refusals come in order, before the member gate", async () => {
  const valid = { connection: "Upgrade", upgrade: "websocket", "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==", "sec-websocket-version": "13" };
  const cases = [
    [{ connection: "keep-alive" }, 400, "Connection header did not include 'upgrade'"],
    [{ ...valid, upgrade: undefined }, 400, "`Upgrade` header did not include 'websocket'"],
    [{ ...valid, upgrade: "h2c" }, 400, "`Upgrade` header did not include 'websocket'"],
    [{ ...valid, "sec-websocket-key": undefined }, 400, "`Sec-WebSocket-Key` header missing"],
    [{ ...valid, "sec-websocket-version": "8" }, 400, "`Sec-WebSocket-Version` header did not include '13'"],
    [{ ...valid, origin: "http://evil.example" }, 403, "WebSocket request from another site's page"],
    [{ ...valid, origin: `http://127.0.0.1:${port + 1}` }, 403, "WebSocket request from another site's page"],
    [valid, 401, JSON.stringify({ error: "not signed in" })],
    [{ ...valid, cookie: `kestu_session=${"ab".repeat(32)}` }, 401, null],
  ];
  for (const [headers, status, body] of cases) {
    const clean = Object.fromEntries(Object.entries(headers).filter(([, value]) => value !== undefined));
    const answer = await rawHandshake(clean);
    assert.equal(answer.status, status, JSON.stringify(headers));
    if (body !== null) assert.equal(answer.body, body, JSON.stringify(headers));
  }
  // The page's own origin is let through.
  const own = await connect(gm.cookie, { origin: `http://127.0.0.1:${port}` });
  await next(own, "welcome");
  own.socket.close();
});

// Connections of an earlier test may still be leaving, each leave telling who is online: the
// presence that counts is the first that lists exactly these users.
async function presenceOf(client, online) {
  const wanted = JSON.stringify([...online].sort());
  for (;;) {
    const presence = await next(client, "presence");
    if (JSON.stringify(presence.online) === wanted) return presence;
  }
}

test("welcome holds what each user may see, then presence; submits fan out per user", async () => {
  const gmClient = await connect(gm.cookie);
  const gmWelcome = await next(gmClient, "welcome");
  assert.equal(gmWelcome.user.role, "gm");
  // Every member, connected or not.
  assert.deepEqual(gmWelcome.users.map((user) => user.id).sort(), [gm.id, pip.id].sort());
  await presenceOf(gmClient, [gm.id]);

  const hidden = "hiddenScene00001";
  const shown = "shownScene000001";
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "b-create", ops: [scene(hidden, { default: "none" }), scene(shown, { default: "observer" })] }));
  const applied = await next(gmClient, "applied");
  assert.equal(applied.batch, "b-create");
  assert.deepEqual(applied.changes.map((change) => [change.c, change.doc.id]), [["upsert", hidden], ["upsert", shown]]);

  // A second tab of the GM counts as the author's; the player sees only what is shown.
  const pipClient = await connect(pip.cookie);
  const pipWelcome = await next(pipClient, "welcome");
  assert.equal(pipWelcome.user.role, "player");
  assert.deepEqual(pipWelcome.docs.map((doc) => doc.id), [shown]);
  await presenceOf(pipClient, [gm.id, pip.id]);
  await presenceOf(gmClient, [gm.id, pip.id]);
  const gmWelcomeAgain = await connect(gm.cookie);
  assert.deepEqual((await next(gmWelcomeAgain, "welcome")).docs.map((doc) => doc.id).sort(), [hidden, shown]);

  // A change to the hidden scene reaches both GM tabs (batch id on both), never the player.
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "b-hidden", ops: [{ op: "update", id: hidden, base_version: 1, patch: { name: "x" } }] }));
  assert.equal((await next(gmClient, "applied")).batch, "b-hidden");
  assert.equal((await next(gmWelcomeAgain, "applied")).batch, "b-hidden");
  // A change to the shown scene reaches the player without the batch id.
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "b-shown", ops: [{ op: "update", id: shown, base_version: 1, patch: { name: "y" } }] }));
  assert.equal((await next(gmClient, "applied")).batch, "b-shown");
  const seenByPip = await next(pipClient, "applied");
  // Other users' connections get no batch member at all.
  assert.equal("batch" in seenByPip, false);
  assert.deepEqual(seenByPip.changes.map((change) => change.doc.id), [shown]);
  await settle(gmClient, pipClient);
  assert.deepEqual(pipClient.received.filter((message) => message.t === "applied"), []);

  // Scene broadcasts reach every other connection whose user may see the document.
  pipClient.socket.send(JSON.stringify({ t: "broadcast", scene: shown, data: [1, { cursor: null }] }));
  for (const client of [gmClient, gmWelcomeAgain])
    assert.deepEqual(await next(client, "broadcast"), { t: "broadcast", from: pip.id, scene: shown, data: [1, { cursor: null }] });
  gmClient.socket.send(JSON.stringify({ t: "broadcast", scene: hidden, data: "ping" }));
  assert.deepEqual(await next(gmWelcomeAgain, "broadcast"), { t: "broadcast", from: gm.id, scene: hidden, data: "ping" });
  pipClient.socket.send(JSON.stringify({ t: "broadcast", scene: hidden, data: "not relayed" }));
  pipClient.socket.send(JSON.stringify({ t: "broadcast", scene: "noSuchScene00001", data: "not relayed" }));
  await settle(pipClient, gmClient, gmWelcomeAgain);
  for (const client of [gmClient, pipClient, gmWelcomeAgain])
    assert.deepEqual(client.received.filter((message) => message.t === "broadcast"), []);

  // Hiding the shown scene withdraws it from the player.
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "b-hide", ops: [{ op: "update", id: shown, base_version: 2, patch: {}, ownership: { default: "none" } }] }));
  await next(gmClient, "applied");
  const withdrawn = await next(pipClient, "applied");
  assert.deepEqual(withdrawn.changes, [{ c: "remove", id: shown, kind: "scene" }]);

  // Refused batches echo the client's batch id and change nothing.
  const before = (await connect(gm.cookie));
  const docsBefore = (await next(before, "welcome")).docs;
  for (const [batch, ops] of [
    ["b-missing", [{ op: "update", id: "noSuchScene00001", base_version: 1, patch: {} }]],
    ["MCP:agent", [scene("byAgent000000001", { default: "none" })]],
    ["mcp:agent", [scene("byAgent000000002", { default: "none" })]],
    ["b-player", []],
  ]) {
    const client = batch === "b-player" ? pipClient : gmClient;
    const sent = batch === "b-player" ? [{ op: "update", id: hidden, base_version: 2, patch: { name: "z" } }] : ops;
    client.socket.send(JSON.stringify({ t: "submit", batch, ops: sent }));
    const rejected = await next(client, "rejected");
    assert.equal(rejected.batch, batch);
    assert.equal(typeof rejected.reason, "string");
  }
  const after = await connect(gm.cookie);
  assert.deepEqual((await next(after, "welcome")).docs, docsBefore);
  for (const client of [gmWelcomeAgain, before, after]) client.socket.close();
  // The player leaving: the others are told who is still online.
  pipClient.socket.close();
  for (;;) {
    const presence = await next(gmClient, "presence");
    if (!presence.online.includes(pip.id)) break;
  }
  gmClient.socket.close();
});

test("undo and redo replay one's own batches for everyone; someone else's change is a conflict", async () => {
  const gmClient = await connect(gm.cookie);
  const pipClient = await connect(pip.cookie);
  await next(gmClient, "welcome");
  await next(pipClient, "welcome");
  const id = "UndoScene0000001";
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "u-create", ops: [scene(id, { default: "observer", users: { [pip.id]: "owner" } })] }));
  await next(pipClient, "applied");
  await next(gmClient, "applied");
  const nameOf = (applied) => applied.changes.find((change) => change.doc?.id === id)?.doc.data.name;

  // Pip renames twice; both steps undo in turn, and both come back on redo.
  for (const name of ["One", "Two"]) {
    pipClient.socket.send(JSON.stringify({ t: "submit", batch: `u-${name}`, ops: [{ op: "update", id, base_version: 0, patch: { name } }] }));
    assert.equal((await next(pipClient, "applied")).batch, `u-${name}`);
    assert.equal(nameOf(await next(gmClient, "applied")), name);
  }
  for (const [kind, expected] of [["undo", "One"], ["undo", undefined], ["redo", "One"], ["redo", "Two"]]) {
    pipClient.socket.send(JSON.stringify({ t: kind }));
    const own = await next(pipClient, "applied");
    assert.equal(own.batch, undefined, kind);
    assert.equal(nameOf(own), expected, kind);
    assert.equal(nameOf(await next(gmClient, "applied")), expected, kind);
  }
  pipClient.socket.send(JSON.stringify({ t: "redo" }));
  assert.deepEqual(await next(pipClient, "notice"), { t: "notice", text: "nothing to redo" });

  // The GM changes the scene after Pip: Pip's undo is refused and the step is gone.
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "u-gm", ops: [{ op: "update", id, base_version: 0, patch: { name: "Gm" } }] }));
  await next(pipClient, "applied");
  await next(gmClient, "applied");
  pipClient.socket.send(JSON.stringify({ t: "undo" }));
  assert.deepEqual(await next(pipClient, "notice"), { t: "notice", text: "can't undo: something was changed by someone else since" });
  // The step before it (the first rename) is next; the GM's change still stands in its way.
  pipClient.socket.send(JSON.stringify({ t: "undo" }));
  assert.equal((await next(pipClient, "notice")).text, "can't undo: something was changed by someone else since");
  pipClient.socket.send(JSON.stringify({ t: "undo" }));
  assert.deepEqual(await next(pipClient, "notice"), { t: "notice", text: "nothing to undo" });
  await settle(pipClient, gmClient);
  assert.equal(gmClient.received.filter((message) => message.t === "applied").length, 0);
  // The GM's own undo still works.
  gmClient.socket.send(JSON.stringify({ t: "undo" }));
  assert.equal(nameOf(await next(pipClient, "applied")), "Two");
  gmClient.socket.close();
  pipClient.socket.close();
});

test("the first GM connection starts the session with a snapshot; later ones take none", async () => {
  const first = await connect(gm.cookie);
  const second = await connect(gm.cookie);
  await next(first, "welcome");
  await next(second, "welcome");
  const listed = await api("GET", "/snapshots", { cookie: gm.cookie });
  assert.equal(listed.status, 200, listed.text);
  const sessions = listed.json.snapshots.filter((snapshot) => snapshot.name === "Session start");
  assert.equal(sessions.length, 1, listed.text);
  assert.equal(sessions[0].reason, "session");
  first.socket.close();
  second.socket.close();
});

test("a requested subprotocol is ignored: the answer names none", async () => {
  const answer = await rawHandshake({ connection: "Upgrade", upgrade: "websocket", "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==",
    "sec-websocket-version": "13", "sec-websocket-protocol": "kestu, chat", cookie: gm.cookie });
  assert.equal(answer.status, 101);
  assert.equal(answer.headers["sec-websocket-protocol"], undefined);
});

test("ping answers pong; unreadable frames answer a notice and keep the connection", async () => {
  const client = await connect(gm.cookie);
  await next(client, "welcome");
  const sentAt = Date.now();
  client.socket.send(JSON.stringify({ t: "ping", time: 12.5 }));
  const pong = await next(client, "pong");
  assert.equal(pong.time, 12.5);
  assert.ok(pong.server >= sentAt - 1000 && pong.server <= Date.now() + 1000, String(pong.server));

  const cases = [
    ['{"t":"ping","time":1} x', /^bad message: trailing characters/],
    ['{"t":"ping","time":1}  \r\n\t', null],
    ["[".repeat(128) + "]".repeat(128), /^bad message: /],
    ['{"t":"dance"}', /^bad message: /],
  ];
  for (const [text, notice] of cases) {
    client.socket.send(text);
    if (notice) assert.match((await next(client, "notice")).text, notice, text.slice(0, 40));
    else assert.equal((await next(client, "pong")).time, 1);
  }
  client.socket.send(JSON.stringify({ t: "ping", time: 2 }));
  assert.equal((await next(client, "pong")).time, 2);
  client.socket.close();
});

// The next message of any kind; `context` tells what came before when none comes.
async function nextMessage(client, context, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (client.received.length === 0) {
    const left = deadline - Date.now();
    if (client.closed || left <= 0) throw new Error(`no message in time; ${context}`);
    await new Promise((resolve) => { client.waiters.push(resolve); setTimeout(resolve, left); });
  }
  return client.received.shift();
}

test("messages sent back to back are applied and answered in their order; a close comes after them", async () => {
  const gmClient = await connect(gm.cookie);
  const pipClient = await connect(pip.cookie);
  await next(gmClient, "welcome");
  await next(pipClient, "welcome");
  await settle(gmClient, pipClient);
  gmClient.received.length = 0;
  pipClient.received.length = 0;
  const sceneId = (round, i) => `Order${round}Scene${String(i).padStart(5, "0")}`;
  const submit = (batch, id) => JSON.stringify({ t: "submit", batch, ops: [scene(id, { default: "observer" })] });

  // Every kind of answer, and for each frame the answer it must bring, all sent before any comes.
  const frames = [];
  const expected = [];
  for (let i = 0; i < 60; i++) {
    frames.push(submit(`order-${i}`, sceneId(1, i)));
    expected.push(`applied order-${i}`);
    frames.push(JSON.stringify({ t: "ping", time: i }));
    expected.push(`pong ${i}`);
    if (i % 10 === 3) {
      frames.push("{ not json");
      expected.push("notice");
    }
    if (i % 10 === 7) {
      frames.push(submit(`mcp:order-${i}`, sceneId(2, i)));
      expected.push(`rejected mcp:order-${i}`);
    }
  }
  for (const frame of frames) gmClient.socket.send(frame);
  const seen = [];
  while (seen.length < expected.length) {
    const message = await nextMessage(gmClient, `answers so far: ${seen.join(", ")}`);
    if (message.t === "applied") seen.push(`applied ${message.batch}`);
    else if (message.t === "pong") seen.push(`pong ${message.time}`);
    else if (message.t === "notice") seen.push("notice");
    else if (message.t === "rejected") seen.push(`rejected ${message.batch}`);
  }
  assert.deepEqual(seen, expected);

  // Batches sent just before a close are still applied, and the other users hear of them
  // before they hear that the sender left.
  await settle(pipClient);
  pipClient.received.length = 0;
  for (let i = 0; i < 30; i++) gmClient.socket.send(submit(`last-${i}`, sceneId(3, i)));
  gmClient.socket.close();
  const heard = [];
  for (;;) {
    const message = await nextMessage(pipClient, `heard so far: ${heard.join(", ")}`);
    if (message.t === "applied") heard.push(...message.changes.map((change) => change.doc.id));
    if (message.t === "presence" && !message.online.includes(gm.id)) break;
  }
  assert.deepEqual(heard, Array.from({ length: 30 }, (_, i) => sceneId(3, i)));
  pipClient.socket.close();
});

test("backlinks lists the entries each user may see that link to an entry", async () => {
  const gmClient = await connect(gm.cookie);
  const pipClient = await connect(pip.cookie);
  await next(gmClient, "welcome");
  await next(pipClient, "welcome");
  const target = "blTarget00000001";
  const entry = (id, html, level) => ({ op: "create", doc: { id, kind: "entry", data: { name: id, body: { html } }, ownership: { default: level }, version: 0 } });
  const mention = `@UUID[JournalEntry.${target}]`;
  gmClient.socket.send(JSON.stringify({ t: "submit", batch: "bl", ops: [
    entry(target, "<p>the keep</p>", "observer"),
    entry("blAlpha000000001", `<p>see ${mention}</p>`, "observer"),
    entry("blBeta0000000001", `<p>${mention}</p>`, "none"),
    entry("blGamma000000001", `<div class="secret" id="s1"><p>${mention}</p></div>`, "observer"),
  ] }));
  assert.equal((await next(gmClient, "applied")).batch, "bl");
  await next(pipClient, "applied");
  const cases = [
    [pipClient, target, [["blAlpha000000001", "mention"]]],
    [gmClient, target, [["blAlpha000000001", "mention"], ["blBeta0000000001", "mention"], ["blGamma000000001", "mention"]]],
    [pipClient, "blBeta0000000001", []],
    [gmClient, "noSuchEntry00001", []],
  ];
  for (const [client, asked, links] of cases) {
    client.socket.send(JSON.stringify({ t: "backlinks", entry: asked }));
    assert.deepEqual(await next(client, "backlinks"),
      { t: "backlinks", entry: asked, links: links.map(([source, via]) => ({ source, via })) }, asked);
  }
  // The answer goes to the asking connection only.
  await settle(pipClient, gmClient);
  assert.equal(gmClient.received.filter((message) => message.t === "backlinks").length, 0);
  gmClient.socket.close();
  pipClient.socket.close();
});

test("a batch the world database does not take is a storage failure, not a refusal, and changes nothing", async () => {
  // The running world's own file, written by a second connection as a full disk would refuse it.
  const worldFile = path.join(dataFolder, "worlds", world.id, "world.sqlite");
  const sqlite = (statement) => execFileSync("sqlite3", [worldFile, statement], { encoding: "utf8" });
  const client = await connect(gm.cookie);
  const welcome = await next(client, "welcome");
  const submit = { t: "submit", batch: "b-full", ops: [scene("fullDisk00000001", { default: "none" })] };
  sqlite("CREATE TRIGGER fail_ops BEFORE INSERT ON ops BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  try {
    client.socket.send(JSON.stringify(submit));
    assert.deepEqual(await next(client, "rejected"), { t: "rejected", batch: "b-full", reason: "batch not stored: disk is full" });
  } finally {
    sqlite("DROP TRIGGER fail_ops");
  }
  const again = await connect(gm.cookie);
  const unchanged = await next(again, "welcome");
  assert.equal(unchanged.seq, welcome.seq);
  assert.deepEqual(unchanged.docs, welcome.docs);
  // Nothing was kept of the failed write: the same batch goes through once the database takes it.
  client.socket.send(JSON.stringify(submit));
  assert.equal((await next(client, "applied")).seq, welcome.seq + 1);
  for (const each of [client, again]) each.socket.close();
});

test("restoring a snapshot ends every session with its reason", async () => {
  const taken = await api("POST", "/snapshots", { cookie: gm.cookie, body: { name: "before the fight" } });
  assert.equal(taken.status, 200, taken.text);
  const gmClient = await connect(gm.cookie);
  const pipClient = await connect(pip.cookie);
  await next(gmClient, "welcome");
  await next(pipClient, "welcome");
  const restored = await api("POST", `/snapshots/${taken.json.id}/restore`, { cookie: gm.cookie });
  assert.equal(restored.status, 200, restored.text);
  for (const client of [gmClient, pipClient]) {
    assert.deepEqual(await next(client, "closed"), { t: "closed", reason: "the world was restored to a snapshot" });
  }
  // The restored world runs again: a new connection is welcome.
  const again = await connect(pip.cookie);
  await next(again, "welcome");
  again.socket.close();
});

test("stopping the world ends every session with closed", async () => {
  const gmClient = await connect(gm.cookie);
  const pipClient = await connect(pip.cookie);
  await next(gmClient, "welcome");
  await next(pipClient, "welcome");
  const stopped = await api("POST", "/worlds/stop", { cookie: gm.cookie });
  assert.equal(stopped.status, 200, stopped.text);
  for (const client of [gmClient, pipClient]) {
    assert.deepEqual(await next(client, "closed"), { t: "closed", reason: "the game was stopped" });
    await new Promise((resolve) => (client.closed ? resolve() : client.socket.on("close", resolve)));
  }
  const refused = await rawHandshake({ connection: "Upgrade", upgrade: "websocket", "sec-websocket-key": "dGhlIHNhbXBsZSBub25jZQ==", "sec-websocket-version": "13", cookie: gm.cookie });
  assert.equal(refused.status, 409);
});
