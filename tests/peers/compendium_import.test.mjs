// The compendium import over HTTP against the real program: the packages of a folder with
// their compendiums, a module's compendiums as packs, and a Foundry world's compendiums brought
// in with the world. Stores written by the real classic-level.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startWithAdmin, stopAndRemove, writeStore } from "./import_peer.mjs";

let peer;
let dataFolder;
let api;
let adminCookie;
let foundryData;

async function makePackages(root) {
  const module = path.join(root, "modules", "beasts");
  mkdirSync(module, { recursive: true });
  writeFileSync(path.join(module, "module.json"), JSON.stringify({
    id: "beasts", title: "Beasts", version: "1.2",
    packs: [
      { name: "monsters", label: "Monsters", type: "Actor" },
      { name: "lore", label: "Lore", type: "JournalEntry", ownership: { PLAYER: "NONE" } },
    ],
  }));
  await writeStore(path.join(module, "packs", "monsters"), [["!actors!Actor00000000001", { name: "Orc", type: "npc" }]]);
  await writeStore(path.join(module, "packs", "lore"), [["!journal!Journal000000001", { name: "Legends", pages: [] }]]);

  const world = path.join(root, "worlds", "keep");
  mkdirSync(path.join(world, "data"), { recursive: true });
  writeFileSync(path.join(world, "world.json"), JSON.stringify({
    id: "keep", title: "Old Keep", system: "generic", packs: [{ name: "loot", label: "Loot", type: "Item" }],
  }));
  await writeStore(path.join(world, "data", "actors"), [["!actors!Actor00000000009", { name: "Guard", type: "npc" }]]);
  await writeStore(path.join(world, "packs", "loot"), [["!items!Item000000000001", { name: "Sword", type: "weapon" }]]);
  return { module, world };
}

let packages;

before(async () => {
  peer = await startWithAdmin("kestu-compendium-peer-");
  ({ dataFolder, api, adminCookie } = peer);
  foundryData = path.join(dataFolder, "foundry");
  packages = await makePackages(foundryData);
});

after(() => stopAndRemove(peer));

test("sources: modules before worlds, each with its compendiums; gates", async () => {
  const query = `/packs/sources?path=${encodeURIComponent(foundryData)}`;
  assert.equal((await api("GET", query)).status, 401);
  const sources = await api("GET", query, { cookie: adminCookie });
  assert.equal(sources.status, 200, sources.text);
  assert.deepEqual(sources.json.map((p) => [p.kind, p.id, p.system, p.packs.map((c) => c.name)]),
    [["module", "beasts", null, ["lore", "monsters"]], ["world", "keep", "generic", ["loot"]]]);
  assert.deepEqual(Object.keys(sources.json[0]), ["path", "kind", "id", "title", "version", "system", "packs"]);
  const none = await api("GET", `/packs/sources?path=${encodeURIComponent(path.join(dataFolder, "nope"))}`, { cookie: adminCookie });
  assert.deepEqual(none.json, []);
});

test("a module's compendiums become packs; [] imports none", async () => {
  const imported = await api("POST", "/packs/import", { cookie: adminCookie, body: { path: packages.module } });
  assert.equal(imported.status, 200, imported.text);
  assert.deepEqual(imported.json.map((r) => [r.pack.id, r.pack.entries, r.pack.players, r.pack.source]),
    [["beasts.lore", 1, false, "Beasts 1.2"], ["beasts.monsters", 1, true, "Beasts 1.2"]]);
  assert.deepEqual(Object.keys(imported.json[0]), ["pack", "report"]);
  const none = await api("POST", "/packs/import", { cookie: adminCookie, body: { path: packages.module, packs: [] } });
  assert.equal(none.status, 200);
  assert.deepEqual(none.json, []);
  const worldWithout = await api("POST", "/packs/import", { cookie: adminCookie, body: { path: packages.world } });
  assert.equal(worldWithout.status, 400);
  assert.deepEqual(worldWithout.json, { error: "a world's compendiums need a Kestu world to belong to" });
});

test("a world import brings the world's compendiums as its packs", async () => {
  const imported = await api("POST", "/import", { cookie: adminCookie, body: { path: packages.world } });
  assert.equal(imported.status, 200, imported.text);
  const id = imported.json.world.id;
  assert.deepEqual(imported.json.packs.map((r) => [r.pack.id, r.pack.world, r.pack.system]),
    [[`world.${id}.loot`, id, "generic"]]);
});
