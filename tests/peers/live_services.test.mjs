// The live world's services against the real program, with Node's ws as the browsers: who
// receives a roll in each mode, initiative set from a roll, the rolls a player may not make,
// an entry revealed when its token is seen, and decoding progress shared.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, connectTable, next, settle, startTable, stopServer } from "./kestu_server.mjs";

let dataFolder;
let server;
let port;
let gm;
let pip;
let tam;

before(async () => {
  let api;
  ({ dataFolder, server, port, api, gm } = await startTable("kestu-rolls-peer-", { title: "Dice", system: "generic" }));
  for (const name of ["Pip", "Tam"]) {
    const joined = await addPlayer(api, gm.cookie, name);
    if (name === "Pip") pip = joined;
    else tam = joined;
  }
});

after(() => stopServer(server, dataFolder));

async function table() {
  const clients = {};
  for (const [name, user] of [["gm", gm], ["pip", pip], ["tam", tam]]) {
    clients[name] = await connectTable(port, user.cookie);
    await next(clients[name], "welcome");
  }
  await settle(...Object.values(clients));
  for (const client of Object.values(clients)) client.received.length = 0;
  return clients;
}

const rollsIn = (client) =>
  client.received.filter((message) => message.t === "applied")
    .flatMap((message) => message.changes)
    .filter((change) => change.c === "upsert" && change.doc.kind === "chat_message")
    .map((change) => change.doc);

test("a roll in each mode reaches exactly the users it names", async () => {
  const clients = await table();
  const cases = [
    // mode, roller, who receives the message, whisper, blind
    ["public", "pip", ["gm", "pip", "tam"], [], false],
    ["gm", "pip", ["gm", "pip"], [gm.id, pip.id].sort(), false],
    ["blind", "pip", ["gm"], [gm.id], true],
    // GM-level users see every message, whispered or not.
    ["self", "pip", ["gm", "pip"], [pip.id], false],
    ["gm", "gm", ["gm"], [gm.id], false],
  ];
  for (const [mode, roller, receivers, whisper, blind] of cases) {
    const batch = `roll-${mode}-${roller}`;
    clients[roller].socket.send(JSON.stringify({ t: "roll", batch, formula: "2d6 + 3", mode, flavor: "Attack" }));
    await settle(...Object.values(clients));
    for (const [name, client] of Object.entries(clients)) {
      const got = rollsIn(client);
      if (!receivers.includes(name)) {
        assert.deepEqual(got, [], `${mode} by ${roller}: ${name} must not receive it`);
        continue;
      }
      assert.equal(got.length, 1, `${mode} by ${roller}: ${name}`);
      const message = got[0];
      assert.equal(message.type, "roll");
      assert.equal(message.data.author, roller === "gm" ? gm.id : pip.id);
      assert.equal(message.data.content, "Attack");
      assert.equal(message.data.mode, mode);
      assert.deepEqual(message.data.whisper, whisper);
      assert.equal(message.data.blind, blind);
      assert.equal(message.data.roll.formula, "2d6 + 3");
      assert.ok(message.data.roll.total >= 5 && message.data.roll.total <= 15);
      assert.match(message.data.roll.expression, /^2d6 \(\d, \d\) \+ 3$/);
      assert.equal(message.data.roll.term.type, "binary");
      assert.equal(typeof message.data.created, "number");
    }
    // The batch id goes to the roller's own connection only.
    const own = clients[roller].received.filter((message) => message.t === "applied");
    assert.equal(own.length, 1);
    assert.equal(own[0].batch, batch);
    for (const client of Object.values(clients)) client.received.length = 0;
  }
  for (const client of Object.values(clients)) client.socket.close();
});

test("a roll for a combatant sets its initiative; a player only rolls for their own", async () => {
  const clients = await table();
  const combat = "DiceCombat000001";
  const mine = "PipsCombatant001";
  const theirs = "TamsCombatant001";
  clients.gm.socket.send(JSON.stringify({
    t: "submit", batch: "setup", ops: [
      { op: "create", doc: { id: combat, kind: "combat", data: {}, ownership: { default: "none" }, version: 0 } },
      { op: "create", doc: { id: mine, kind: "combatant", parent: combat, data: { name: "Pip" }, ownership: { default: "none", users: { [pip.id]: "owner" } }, version: 0 } },
      { op: "create", doc: { id: theirs, kind: "combatant", parent: combat, data: { name: "Tam" }, ownership: { default: "none", users: { [tam.id]: "owner" } }, version: 0 } },
    ],
  }));
  assert.equal((await next(clients.gm, "applied")).batch, "setup");
  await settle(...Object.values(clients));
  for (const client of Object.values(clients)) client.received.length = 0;

  clients.pip.socket.send(JSON.stringify({ t: "roll", batch: "init", formula: "1d20 + 2", combatant: mine }));
  const applied = await next(clients.gm, "applied");
  const message = applied.changes.find((change) => change.doc?.kind === "chat_message").doc;
  const combatant = applied.changes.find((change) => change.doc?.id === mine).doc;
  assert.equal(combatant.data.initiative, message.data.roll.total);
  assert.equal(combatant.version, 2);
  assert.equal((await next(clients.pip, "applied")).batch, "init");
  await settle(...Object.values(clients));
  for (const client of Object.values(clients)) client.received.length = 0;

  // Someone else's combatant, a speaker Pip does not control, a formula with roll data, flags
  // that are no object, and a combatant no document has: each refused, nothing posted.
  const refusals = [
    [{ combatant: theirs }, "you can only roll initiative for your own combatants"],
    [{ speaker: { actor: "NoSuchActor00001", name: "Someone" } }, "no such speaker"],
    [{ formula: "1d20 + @abilities.str" }, "missing roll data `@abilities.str` at position 7"],
    [{ flags: [1] }, "roll flags must be an object of at most 16 KB"],
    [{ flags: { decode: { entry: "x", block: "" } } }, "a decode roll names an entry, a block and a character"],
    [{ formula: "2d" }, "syntax error at position 1: unexpected `d`"],
  ];
  for (const [fields, reason] of refusals) {
    const batch = `refused-${reason.slice(0, 10)}`;
    clients.pip.socket.send(JSON.stringify({ t: "roll", batch, formula: "1d20", ...fields }));
    assert.deepEqual(await next(clients.pip, "rejected"), { t: "rejected", batch, reason });
  }
  clients.pip.socket.send(JSON.stringify({ t: "roll", batch: "ghost", formula: "1d20", combatant: "NoSuchCombatant1" }));
  assert.equal((await next(clients.pip, "rejected")).batch, "ghost");
  await settle(...Object.values(clients));
  for (const client of Object.values(clients)) assert.deepEqual(rollsIn(client), []);

  // The GM may roll for anyone's combatant.
  clients.gm.socket.send(JSON.stringify({ t: "roll", batch: "gm-init", formula: "10", combatant: theirs, mode: "gm" }));
  const byGm = await next(clients.gm, "applied");
  assert.equal(byGm.changes.find((change) => change.doc?.id === theirs).doc.data.initiative, 10);
  for (const client of Object.values(clients)) client.socket.close();
});

test("a token seen by a player reveals its marked entry once, and the GM is told", async () => {
  const clients = await table();
  const scene = "RevealScene00001";
  const token = "RevealToken00001";
  const entry = "RevealEntry00001";
  clients.gm.socket.send(JSON.stringify({
    t: "submit", batch: "reveal-setup", ops: [
      { op: "create", doc: { id: scene, kind: "scene", data: {}, ownership: { default: "observer" }, version: 0 } },
      { op: "create", doc: { id: entry, kind: "entry", data: { name: "The Stranger", revealWhenSeen: true }, ownership: { default: "none" }, version: 0 } },
      { op: "create", doc: { id: token, kind: "token", parent: scene, data: { entry }, ownership: { default: "none" }, version: 0 } },
    ],
  }));
  assert.equal((await next(clients.gm, "applied")).batch, "reveal-setup");
  await settle(...Object.values(clients));
  for (const client of Object.values(clients)) client.received.length = 0;

  // The GM's own report changes nothing.
  clients.gm.socket.send(JSON.stringify({ t: "seen", tokens: [token] }));
  clients.pip.socket.send(JSON.stringify({ t: "seen", tokens: ["NoSuchToken00001", token, token] }));
  const revealed = await next(clients.pip, "applied");
  assert.deepEqual(revealed.changes.map((change) => [change.c, change.doc.id]), [["upsert", entry]]);
  assert.equal(revealed.changes[0].doc.ownership.users[pip.id], "observer");
  assert.equal(revealed.by, "reveal-when-seen");
  assert.deepEqual(await next(clients.gm, "notice"), { t: "notice", text: "Pip saw The Stranger: revealed to them" });
  // A second report reveals nothing more; Tam was not shown the entry.
  clients.pip.socket.send(JSON.stringify({ t: "seen", tokens: [token] }));
  await settle(clients.pip, clients.gm, clients.tam);
  for (const client of Object.values(clients)) {
    assert.deepEqual(client.received.filter((message) => message.t === "notice"), []);
  }
  assert.deepEqual(clients.tam.received.filter((message) => message.t === "applied").flatMap((message) => message.changes.map((change) => change.doc?.id)).filter((id) => id === entry), []);
  for (const client of Object.values(clients)) client.socket.close();
});

test("decoding progress is shared with the players below it", async () => {
  const clients = await table();
  const entry = "CodedEntry000001";
  clients.gm.socket.send(JSON.stringify({
    t: "submit", batch: "code-setup", ops: [
      { op: "create", doc: { id: entry, kind: "entry", data: { name: "Letter", codes: { b1: { users: { [pip.id]: 40 } } } }, ownership: { default: "observer" }, version: 0 } },
    ],
  }));
  assert.equal((await next(clients.gm, "applied")).batch, "code-setup");
  await next(clients.pip, "applied");
  clients.pip.socket.send(JSON.stringify({ t: "share_code", batch: "share", entry, block: "b1", with: [] }));
  assert.equal((await next(clients.pip, "applied")).batch, "share");
  // The GM sees the whole record.
  const shared = await next(clients.gm, "applied");
  assert.deepEqual(shared.changes[0].doc.data.codes.b1.users, { [pip.id]: 40, [tam.id]: 40 });
  clients.pip.socket.send(JSON.stringify({ t: "share_code", batch: "again", entry, block: "b1", with: [] }));
  assert.deepEqual(await next(clients.pip, "rejected"), { t: "rejected", batch: "again", reason: "They already have as much of it as you." });
  for (const client of Object.values(clients)) client.socket.close();
});
