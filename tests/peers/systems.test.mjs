// Game systems and the world catalogue over HTTP: the listing of systems, and a world
// created, listed, launched and stopped by the first administrator.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { apiClient, join, startServer, stopServer } from "./kestu_server.mjs";

let server;
let dataFolder;
let base;
let joinToken;
let cookie;
let callApi;

// The API as the signed-in administrator, once there is one.
const api = (method, route, body) => callApi(method, route, { body, cookie });

before(async () => {
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-systems-peer-"));
  const started = await startServer(dataFolder);
  server = started.child;
  base = started.base;
  callApi = apiClient(base);
  joinToken = started.token;
  assert.ok(joinToken, "an empty data folder prints the first-run link");
  const joined = await api("POST", "/join", { token: joinToken, password: "correct horse battery" });
  assert.equal(joined.status, 200, joined.text);
  const setCookie = joined.headers.get("set-cookie");
  assert.match(setCookie, /kestu_session=/);
  cookie = setCookie.split(";")[0];
});

after(() => {
  if (server) server.kill("SIGINT");
  if (dataFolder) rmSync(dataFolder, { recursive: true, force: true });
});

test("the listing offers generic and dnd5e, never the runtime", async () => {
  const anonymous = await fetch(`${base}/api/systems`);
  assert.equal(anonymous.status, 401);
  assert.deepEqual(await anonymous.json(), { error: "not signed in" });

  const listing = await api("GET", "/systems");
  assert.equal(listing.status, 200, listing.text);
  const ids = listing.json.map((system) => system.id);
  assert.ok(ids.includes("generic"), ids.join(","));
  assert.ok(ids.includes("dnd5e"), ids.join(","));
  assert.ok(!ids.includes("custom"), "the Divide Zoravuz runtime is never offered");
  const titles = listing.json.map((system) => system.title);
  assert.deepEqual(titles, [...titles].sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1)));

  const dnd5e = listing.json.find((system) => system.id === "dnd5e");
  assert.deepEqual(dnd5e.actor_types.map((type) => type.id), ["character", "npc"]);
  assert.deepEqual(dnd5e.item_types.map((type) => type.id), ["consumable", "equipment", "feat", "spell", "weapon"]);
  assert.equal(dnd5e.any_type, false);
  assert.equal(dnd5e.custom, undefined);
  assert.deepEqual(dnd5e.inventory.currency.denominations.map((coin) => [coin.id, coin.value]),
    [["pp", 1000], ["gp", 100], ["ep", 50], ["sp", 10], ["cp", 1]]);
  // Coin values are floating-point numbers on the wire: 100.0, not 100.
  assert.match(listing.text, /"id":"gp","label":"Gold","value":100\.0,/);
  assert.equal(dnd5e.rulesets[0].id, "srd51");
});

test("a world is created, listed, launched and stopped", async () => {
  const refused = await api("POST", "/worlds", { title: "   ", system: "dnd5e" });
  assert.equal(refused.status, 400);
  assert.deepEqual(refused.json, { error: "title must be 1–100 characters" });
  const runtime = await api("POST", "/worlds", { title: "Nope", system: "custom" });
  assert.equal(runtime.status, 400);
  assert.deepEqual(runtime.json, { error: "unknown game system" });

  const created = await api("POST", "/worlds", { title: "  Keep on the Borderlands ", system: "dnd5e" });
  assert.equal(created.status, 200, created.text);
  const world = created.json;
  assert.equal(world.title, "Keep on the Borderlands");
  assert.equal(world.system, "dnd5e");
  assert.equal(world.last_played, null);
  assert.equal(world.branch_of, null);
  assert.equal(world.content.ruleset, "srd51");
  assert.deepEqual(Object.keys(created.json), ["id", "title", "system", "created", "last_played", "archived", "branch_of", "content"]);

  let list = await api("GET", "/worlds");
  assert.equal(list.status, 200, list.text);
  let entry = list.json.find((candidate) => candidate.id === world.id);
  assert.equal(entry.active, false);
  assert.equal(entry.players, 1);

  const members = await api("GET", `/worlds/${world.id}/members`);
  assert.equal(members.status, 200, members.text);
  assert.equal(members.json.length, 1);
  assert.equal(members.json[0].role, "gm");

  const launched = await api("POST", `/worlds/${world.id}/launch`);
  assert.equal(launched.status, 200, launched.text);
  assert.equal(typeof launched.json.last_played, "number");
  list = await api("GET", "/worlds");
  assert.deepEqual(list.json.filter((candidate) => candidate.active).map((candidate) => candidate.id), [world.id]);

  const stopped = await api("POST", "/worlds/stop");
  assert.equal(stopped.status, 200);
  assert.equal(stopped.text, "");
  list = await api("GET", "/worlds");
  assert.ok(list.json.every((candidate) => !candidate.active));

  const missing = await api("POST", "/worlds/NoSuchWorld00000/launch");
  assert.equal(missing.status, 404);
  assert.deepEqual(missing.json, { error: "no such world" });
});

// A system folder whose type schema holds a "$ref" naming no place inside it once overflowed
// the stack at every start. The server starts, says why it skipped it, and lists the others.
test("a system whose schema has a reference leading nowhere is skipped at the start", async () => {
  const folder = mkdtempSync(path.join(tmpdir(), "kestu-systems-refs-peer-"));
  const systems = path.join(folder, "systems");
  const writeSystem = (name, schema) => {
    mkdirSync(path.join(systems, name, "dist"), { recursive: true });
    writeFileSync(path.join(systems, name, "system.json"), JSON.stringify({ id: name, title: name }));
    writeFileSync(path.join(systems, name, "dist", "schema.json"),
      JSON.stringify({ actor: { hero: { label: "Hero", schema } } }));
  };
  writeSystem("stray", { $ref: "x" });
  writeSystem("sound", { type: "object", properties: { hp: { $ref: "#/definitions/hp" } }, definitions: { hp: { type: "integer" } } });
  const data = path.join(folder, "data");
  mkdirSync(data);
  let output = "";
  let child;
  try {
    const started = await startServer(data, { env: { KESTU_SYSTEMS: systems }, onOutput: (text) => { output += text; } });
    child = started.child;
    const api = apiClient(started.base);
    const { cookie } = await join(api, started.token, "correct horse battery");
    const listing = await api("GET", "/systems", { cookie });
    assert.equal(listing.status, 200, listing.text);
    assert.deepEqual(listing.json.map((system) => system.id).sort(), ["generic", "sound"]);
    assert.match(output, /skipping game system \S*stray: hero: a "\$ref" leads to no value inside the schema: "x"/);
  } finally {
    stopServer(child, folder);
  }
});
