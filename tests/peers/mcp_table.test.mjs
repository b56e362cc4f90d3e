// The AI table tools against the real program: the MCP SDK's client with a GM's key and a
// player's key, and Node's ws as the browsers of that player and of another player, who must
// receive only what they may see.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, connectTable, next, settle, startTable, stopServer } from "./kestu_server.mjs";
import { call, refusal, sdkClient } from "./mcp_peer.mjs";

let dataFolder;
let server;
let port;
let base;
let gm;
let pip;
let quinn;
let gmAgent;
let pipAgent;
let gmTable;
let pipTable;
let quinnTable;

const scene = "TableScene000001";
const heroActor = "HeroActor0000001";
const orcActor = "OrcActor00000001";
const settings = "CoreSettings0001";

// Submits a batch and waits for its own `applied` (earlier messages are taken on the way).
async function submit(client, batch, ops) {
  client.socket.send(JSON.stringify({ t: "submit", batch, ops }));
  for (;;) {
    const message = client.received.find((m) => m.t === "rejected");
    assert.equal(message, undefined, JSON.stringify(message));
    if ((await next(client, "applied")).batch === batch) return;
  }
}

// Every document a table client was sent as changed, and every removed id.
function seenBy(client) {
  const docs = [];
  for (const message of client.received) {
    if (message.t !== "applied") continue;
    for (const change of message.changes) if (change.c === "upsert") docs.push(change.doc);
  }
  return docs;
}

before(async () => {
  let api;
  ({ dataFolder, server, port, base, api, gm } =
    await startTable("kestu-mcp-table-peer-", { title: "Table tools", system: "generic" }));
  for (const name of ["Pip", "Quinn"]) {
    const joined = await addPlayer(api, gm.cookie, name);
    if (name === "Pip") pip = joined;
    else quinn = joined;
  }
  const gmKey = await api("POST", "/keys", { cookie: gm.cookie, body: { name: "gm agent" } });
  const pipKey = await api("POST", "/keys", { cookie: pip.cookie, body: { name: "pip agent" } });
  assert.equal(gmKey.status, 200, gmKey.text);
  gmAgent = await sdkClient(base, gmKey.json.secret, "table-peer");
  pipAgent = await sdkClient(base, pipKey.json.secret, "table-peer");

  gmTable = await connectTable(port, gm.cookie);
  pipTable = await connectTable(port, pip.cookie);
  quinnTable = await connectTable(port, quinn.cookie);
  for (const client of [gmTable, pipTable, quinnTable]) await next(client, "welcome");
  await submit(gmTable, "setup", [
    { op: "create", doc: { id: scene, kind: "scene", data: { name: "Field", grid: { size: 100 } }, ownership: { default: "observer" }, version: 0 } },
    { op: "create", doc: { id: "TableWall0000001", kind: "wall", parent: scene, data: { shape: { kind: "segment", a: [300, 0], b: [300, 1000] } }, ownership: { default: "none" }, version: 0 } },
    { op: "create", doc: { id: heroActor, kind: "actor", type: "character", data: { name: "Hero", system: { attributes: { hp: { value: 10, max: 12 } } } }, ownership: { default: "none", users: { [pip.id]: "owner" } }, version: 0 } },
    { op: "create", doc: { id: orcActor, kind: "actor", type: "npc", data: { name: "Orc", system: { attributes: { hp: { value: 8 } } } }, ownership: { default: "none" }, version: 0 } },
  ]);
  await settle(gmTable, pipTable, quinnTable);
  for (const client of [gmTable, pipTable, quinnTable]) client.received.length = 0;
});

after(async () => {
  for (const client of [gmTable, pipTable, quinnTable]) client?.socket.close();
  await gmAgent?.close();
  await pipAgent?.close();
  stopServer(server, dataFolder);
});

test("the table tools through the SDK client, as far as each browser may see", async () => {
  const { tools } = await gmAgent.listTools();
  assert.deepEqual(tools.slice(10, 17).map((tool) => tool.name),
    ["scene_state", "chat", "roll", "place_token", "update_token", "combat", "change_hp"]);

  // The scene as the player sees it.
  const empty = await call(pipAgent, "scene_state", {});
  assert.deepEqual(empty.scene, { id: scene, name: "Field", size: [4000, 3000] });
  assert.deepEqual(empty.grid, { cell: 100, columns: 40, distance: 5, kind: "square", rows: 30, units: "ft" });
  assert.deepEqual([empty.tokens, empty.levels, empty.combat], [[], [], null]);

  // Placing: the GM's hidden orc, a visible one and the player's hero; the orc actor the player
  // cannot see does not exist for the player.
  const hiddenOrc = (await call(gmAgent, "place_token", { actor: orcActor, col: 5, row: 1, hidden: true, name: "Lurker" })).token;
  const orc = await call(gmAgent, "place_token", { actor: orcActor, col: 5, row: 5 });
  assert.deepEqual([orc.x, orc.y], [550, 550]);
  const hero = await call(gmAgent, "place_token", { actor: heroActor, x: 160, y: 140 });
  assert.deepEqual([hero.x, hero.y], [150, 150]);
  assert.equal(await refusal(pipAgent, "place_token", { actor: orcActor, col: 1, row: 1 }), "no such actor");
  assert.equal(await refusal(pipAgent, "place_token", { actor: heroActor, col: 1, row: 1 }), "players cannot create token documents");
  const seen = await call(pipAgent, "scene_state", { scene });
  assert.deepEqual(seen.tokens.map((token) => [token.id, token.yours, token.cell]).sort(),
    [[hero.token, true, [1, 1]], [orc.token, false, [5, 5]]].sort());

  // Moving: a step, then a step through the wall for the player, the same for the GM's orc.
  assert.deepEqual(await call(pipAgent, "update_token", { id: hero.token, dcol: 1 }), { token: hero.token, x: 250, y: 150 });
  assert.equal(await refusal(pipAgent, "update_token", { id: hero.token, dcol: 2 }), "blocked by a wall");
  assert.equal(await refusal(pipAgent, "update_token", { id: orc.token, dcol: 1 }), "you do not own this token");
  assert.deepEqual(await call(gmAgent, "update_token", { id: orc.token, dcol: -3, rotation: -90 }),
    { token: orc.token, x: 250, y: 550, rotation: 270 });

  // The player's browser undoes the AI's move in one step (the moves' own `applied` come first).
  await settle(pipTable);
  pipTable.received.length = 0;
  pipTable.socket.send(JSON.stringify({ t: "undo" }));
  const undone = await next(pipTable, "applied");
  assert.deepEqual(undone.changes.map((change) => [change.doc.id, change.doc.data.x]), [[hero.token, 150]]);

  // Paused: the player's moves stop, the GM's do not.
  await submit(gmTable, "pause", [{ op: "create", doc: { id: settings, kind: "setting", type: "system", data: { values: { "core.paused": true } }, ownership: { default: "none" }, version: 0 } }]);
  assert.equal(await refusal(pipAgent, "update_token", { id: hero.token, drow: 1 }), "the GM has paused the game");
  assert.deepEqual(await call(pipAgent, "update_token", { id: hero.token, rotation: 90 }), { token: hero.token, rotation: 90 });
  await submit(gmTable, "unpause", [{ op: "update", id: settings, base_version: 1, patch: { values: { "core.paused": false } } }]);

  // Chat and rolls.
  const said = (await call(pipAgent, "chat", { text: "Hello, table", speaker: hero.token })).posted;
  const whispered = (await call(pipAgent, "chat", { text: "psst", whisper: [gm.id] })).posted;
  assert.equal(await refusal(pipAgent, "chat", { text: "x", whisper: ["Nobody"] }), "no player Nobody");
  const rolls = {};
  for (const mode of ["public", "gm", "self"]) {
    const rolled = await call(pipAgent, "roll", { formula: "3", mode, label: mode });
    assert.deepEqual([rolled.total, rolled.formula], [3, "3"]);
    rolls[mode] = rolled;
  }
  assert.deepEqual(await call(pipAgent, "roll", { formula: "4", mode: "blind" }), { rolled: "blind: only the GMs see the result" });

  // Combat: the player may not roll a monster's initiative; the GM's public roll for the
  // hidden orc shows to GMs only.
  const started = await call(gmAgent, "combat", { action: "start", tokens: [hero.token, orc.token, hiddenOrc] });
  assert.equal(started.added, 3);
  assert.equal(await refusal(pipAgent, "combat", { action: "initiative", tokens: [orc.token] }), "you do not own this combatant");
  const mine = await call(pipAgent, "combat", { action: "initiative", formula: "7" });
  assert.deepEqual(mine.rolled, [{ name: "Hero", token: hero.token, initiative: 7 }]);
  const rest = await call(gmAgent, "combat", { action: "initiative", formulas: { [hiddenOrc]: "20" }, formula: "2" });
  assert.deepEqual(rest.rolled.map((item) => [item.token, item.initiative]), [[hiddenOrc, 20], [orc.token, 2]]);
  assert.deepEqual(await call(gmAgent, "combat", { action: "next" }), { round: 1, turn_of: "Lurker" });
  assert.deepEqual(await call(gmAgent, "combat", { action: "next" }), { round: 1, turn_of: "Hero" });
  const state = await call(pipAgent, "scene_state", {});
  assert.equal(state.combat.started, true);
  assert.deepEqual(state.combat.turn_of, { name: "Hero", token: hero.token, yours: true });

  // Hit points: the linked hero changes its actor, the unlinked orc its own override.
  assert.deepEqual(await call(gmAgent, "change_hp", { target: hero.token, amount: -3 }), { name: "Hero", hp: 7, max: 12, temp: 0, was: 10 });
  assert.deepEqual(await call(gmAgent, "change_hp", { target: orc.token, amount: -2 }), { name: "Orc", hp: 6, max: null, temp: 0, was: 8 });
  const orcHp = await call(gmAgent, "change_hp", { target: orc.token, amount: 1 });
  assert.equal(orcHp.was, 6);

  assert.deepEqual(await call(gmAgent, "combat", { action: "end" }), { ended: started.combat });
  await settle(quinnTable);

  // What the other player's browser was sent.
  const quinnDocs = seenBy(quinnTable);
  const quinnIds = new Set(quinnDocs.map((doc) => doc.id));
  assert.ok(quinnIds.has(hero.token) && quinnIds.has(orc.token) && quinnIds.has(said));
  assert.ok(!quinnIds.has(hiddenOrc), "a hidden token");
  assert.ok(!quinnIds.has(whispered), "a whisper to someone else");
  const quinnRolls = quinnDocs.filter((doc) => doc.kind === "chat_message" && doc.type === "roll");
  assert.ok(quinnRolls.every((doc) => doc.data.mode === "public"), JSON.stringify(quinnRolls.map((doc) => doc.data.mode)));
  assert.ok(!quinnRolls.some((doc) => doc.data.speaker?.token === hiddenOrc), "the hidden orc's initiative");
  assert.ok(quinnRolls.some((doc) => doc.data.content === "public" && doc.data.via === "pip agent"));
  assert.ok(quinnRolls.some((doc) => doc.data.content === "Orc rolls for Initiative!"));
  // The GM's browser saw the hidden orc's roll, shown to GMs.
  const gmRoll = seenBy(gmTable).find((doc) => doc.kind === "chat_message" && doc.data.speaker?.token === hiddenOrc);
  assert.equal(gmRoll.data.mode, "gm");
  assert.equal(gmRoll.data.via, "gm agent");
});
