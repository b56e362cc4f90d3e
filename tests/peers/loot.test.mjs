// Loot piles and merchants over /ws against the real program, with Node's ws as the browsers of
// a game master and a player in a world of the shipped dnd5e system: a purchase with change, a
// take from a loot pile, and refusals that reach only the asking player and change nothing.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, connectTable, next, settle, startTable, stopServer } from "./kestu_server.mjs";

let dataFolder;
let server;
let port;
let gm;
let pip;
let gmTable;
let pipTable;

const ids = {
  scene: "LootScene0000001",
  aria: "AriaCharacter001",
  chest: "OldChestPile0001",
  vendor: "VendorMerchant01",
  arrows: "ArrowStack000001",
  lantern: "LanternWare00001",
};

const create = (doc) => ({ op: "create", doc: { ownership: { default: "none" }, version: 0, ...doc } });
const token = (id, actor, x, y) =>
  create({ id, kind: "token", parent: ids.scene, data: { actor, x, y, width: 1, height: 1 } });

before(async () => {
  let api;
  ({ dataFolder, server, port, api, gm } = await startTable("kestu-loot-peer-", { title: "Market day", system: "dnd5e" }));
  pip = await addPlayer(api, gm.cookie, "Pip");

  gmTable = await connectTable(port, gm.cookie);
  await next(gmTable, "welcome");
  gmTable.socket.send(JSON.stringify({
    t: "submit",
    batch: "setup",
    ops: [
      create({ id: ids.scene, kind: "scene", data: { name: "Market", grid: { size: 100 } } }),
      create({
        id: ids.aria, kind: "actor", type: "character",
        ownership: { default: "none", users: { [pip.id]: "owner" } },
        data: { name: "Aria", system: { currency: { pp: 1 } } },
      }),
      create({
        id: ids.chest, kind: "actor", type: "npc",
        data: { name: "Old chest", pile: { mode: "loot" }, system: { currency: { gp: 10, sp: 4 } } },
      }),
      create({
        id: ids.vendor, kind: "actor", type: "npc",
        data: { name: "Vendor", pile: { mode: "merchant" }, system: { currency: { gp: 5 } } },
      }),
      token("AriaToken0000001", ids.aria, 200, 100),
      token("ChestToken000001", ids.chest, 100, 100),
      token("VendorToken00001", ids.vendor, 200, 200),
      create({ id: ids.arrows, kind: "item", type: "weapon", parent: ids.chest, data: { name: "Arrow", system: { quantity: 5 } } }),
      create({
        id: ids.lantern, kind: "item", type: "consumable", parent: ids.vendor,
        data: { name: "Lantern", system: { quantity: 1, price: { value: 15, denomination: "cp" } } },
      }),
    ],
  }));
  const setup = await next(gmTable, "applied");
  assert.equal(setup.batch, "setup", JSON.stringify(setup));

  pipTable = await connectTable(port, pip.cookie);
  await next(pipTable, "welcome");
  await settle(gmTable, pipTable);
  gmTable.received.length = 0;
  pipTable.received.length = 0;
});

after(() => {
  for (const table of [gmTable, pipTable]) table?.socket.close();
  stopServer(server, dataFolder);
});

const upserts = (applied) => Object.fromEntries(applied.changes.filter((change) => change.c === "upsert").map((change) => [change.doc.id, change.doc]));
const chatLine = (applied) => Object.values(upserts(applied)).find((doc) => doc.kind === "chat_message")?.data.content;

test("a purchase from a merchant pays with platinum and gets change back", async () => {
  pipTable.socket.send(JSON.stringify({ t: "transfer", batch: "buy-1", from: ids.vendor, to: ids.aria, item: ids.lantern }));
  const mine = await next(pipTable, "applied");
  assert.equal(mine.batch, "buy-1");
  assert.equal(mine.by, pip.id);
  const seen = upserts(mine);
  assert.deepEqual(seen[ids.aria].data.system.currency, { pp: 0, gp: 9, ep: 0, sp: 8, cp: 5 });
  const lantern = Object.values(seen).find((doc) => doc.kind === "item");
  assert.equal(lantern.parent, ids.aria);
  assert.equal(lantern.data.name, "Lantern");
  assert.equal(chatLine(mine), "**Aria** bought Lantern from **Vendor** for 1 sp, 5 cp.");

  // The game master sees the merchant's side: the coins it took and the ware gone.
  const theirs = await next(gmTable, "applied");
  assert.ok(theirs.batch == null);  // the batch id is the author's alone
  assert.equal(theirs.seq, mine.seq);
  assert.deepEqual(upserts(theirs)[ids.vendor].data.system.currency, { pp: 0, gp: 5, ep: 0, sp: 1, cp: 5 });
  assert.ok(theirs.changes.some((change) => change.c === "remove" && change.id === ids.lantern));
});

test("a take from a loot pile moves part of a stack and coins", async () => {
  pipTable.socket.send(JSON.stringify({
    t: "transfer", batch: "take-1", from: ids.chest, to: ids.aria, item: ids.arrows, quantity: 3, currency: { gp: 5, sp: 2 },
  }));
  const mine = await next(pipTable, "applied");
  assert.equal(mine.batch, "take-1");
  const seen = upserts(mine);
  const arrows = Object.values(seen).find((doc) => doc.kind === "item");
  assert.equal(arrows.parent, ids.aria);
  assert.equal(arrows.data.system.quantity, 3);
  assert.deepEqual(seen[ids.aria].data.system.currency, { pp: 0, gp: 14, ep: 0, sp: 10, cp: 5 });
  assert.equal(chatLine(mine), "**Aria** took Arrow ×3 and 5 gp, 2 sp from **Old chest**.");
  // The chest and its stack are the game master's to see.
  assert.equal(seen[ids.chest], undefined);

  const theirs = upserts(await next(gmTable, "applied"));
  assert.equal(theirs[ids.arrows].data.system.quantity, 2);
  assert.deepEqual(theirs[ids.chest].data.system.currency, { gp: 5, sp: 2 });
});

test("refusals reach only the asking player and change nothing", async () => {
  const cases = [
    [{ from: ids.chest, to: ids.aria, item: ids.arrows, quantity: 10 }, "there aren't 10 of Arrow"],
    [{ from: ids.chest, to: ids.aria, currency: { gp: 500 } }, "there aren't 500 gp to move"],
    [{ from: ids.aria, to: ids.chest, item: ids.arrows }, "that item isn't there"],
    [{ from: ids.vendor, to: ids.chest, item: ids.arrows }, "you can only take for (or give from) your own characters"],
    [{ from: ids.chest, to: ids.aria, currency: { gp: 1 }, batch: "mcp:key:1" }, "batch ids beginning with \"mcp:\" are kept for AI agents"],
  ];
  for (const [fields, reason] of cases) {
    const batch = fields.batch ?? `refused-${reason.length}`;
    pipTable.socket.send(JSON.stringify({ t: "transfer", batch, ...fields }));
    assert.deepEqual(await next(pipTable, "rejected"), { t: "rejected", batch, reason });
  }
  await settle(pipTable, gmTable);
  assert.deepEqual(gmTable.received.filter((message) => message.t === "applied"), []);
  assert.deepEqual(pipTable.received.filter((message) => message.t === "applied"), []);

  // The stack is as the take left it.
  pipTable.socket.send(JSON.stringify({ t: "transfer", batch: "take-2", from: ids.chest, to: ids.aria, item: ids.arrows }));
  const all = await next(pipTable, "applied");
  assert.equal(chatLine(all), "**Aria** took Arrow ×2 from **Old chest**.");
  assert.equal(Object.values(upserts(all)).find((doc) => doc.kind === "item").data.system.quantity, 5);
});
