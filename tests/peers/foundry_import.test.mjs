// The Foundry world import over HTTP and as the `import` subcommand, against the real program,
// with a world whose stores the real classic-level wrote.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { connectTable, next, systemsRoot } from "./kestu_server.mjs";
import { importHold, startWithAdmin, stopAndRemove, writeStore } from "./import_peer.mjs";

let peer;
let dataFolder;
let api;
let server;
let adminCookie;
let worldFolder;
let port;
let holdFolder;
let hold;
// The world the first import made; later tests import into it again.
let keepId;

// A small Foundry world: a user called Gamemaster with Foundry's GM role, a scene, an actor, a journal.
async function makeWorld(root) {
  const world = path.join(root, "worlds", "keep");
  mkdirSync(path.join(world, "data"), { recursive: true });
  writeFileSync(path.join(world, "world.json"), JSON.stringify({ id: "keep", title: "  Old Keep  ", system: "generic" }));
  await writeStore(path.join(world, "data", "users"), [
    ["!users!User000000000001", { name: "Gamemaster", role: 4 }],
    ["!users!User000000000002", { name: "Ann", role: 4 }],
  ]);
  await writeStore(path.join(world, "data", "scenes"), [
    ["!scenes!Scene00000000001", { name: "Keep", width: 4000, height: 3000, grid: { size: 100, distance: 5 } }],
  ]);
  await writeStore(path.join(world, "data", "actors"), [["!actors!Actor00000000001", { name: "Orc", type: "npc" }]]);
  await writeStore(path.join(world, "data", "journal"), [["!journal!Journal000000001", { name: "Lore", pages: [] }]]);
  return world;
}

before(async () => {
  holdFolder = mkdtempSync(path.join(tmpdir(), "kestu-import-hold-"));
  hold = importHold(holdFolder);
  peer = await startWithAdmin("kestu-import-peer-", { env: { KESTU_TEST_IMPORT_HOLD: holdFolder } });
  ({ dataFolder, api, server, adminCookie, port } = peer);
  worldFolder = await makeWorld(dataFolder);
});

after(async () => {
  await stopAndRemove(peer);
  rmSync(holdFolder, { recursive: true, force: true });
});

test("gates: 401 without a session, 422 for a body without path", async () => {
  assert.equal((await api("POST", "/import", { body: { path: worldFolder } })).status, 401);
  assert.equal((await api("POST", "/import", { cookie: adminCookie, body: { title: "x" } })).status, 422);
  assert.equal((await api("POST", "/import", { cookie: adminCookie, body: { path: worldFolder, packs: null } })).status, 422);
});

test("scan lists the world; a missing folder gives []", async () => {
  const scan = await api("GET", `/import/scan?path=${encodeURIComponent(dataFolder)}`, { cookie: adminCookie });
  assert.equal(scan.status, 200, scan.text);
  assert.deepEqual(scan.json.map((w) => [w.id, w.title, w.core_version]), [["keep", "  Old Keep  ", ""]]);
  const none = await api("GET", `/import/scan?path=${encodeURIComponent(path.join(dataFolder, "nope"))}`, { cookie: adminCookie });
  assert.deepEqual(none.json, []);
});

test("an unknown system is refused before any world is made", async () => {
  const before = await api("GET", "/worlds", { cookie: adminCookie });
  const refused = await api("POST", "/import", { cookie: adminCookie, body: { path: worldFolder, system: "" } });
  assert.equal(refused.status, 400);
  assert.deepEqual(refused.json, { error: "unknown game system" });
  const afterList = await api("GET", "/worlds", { cookie: adminCookie });
  assert.equal(afterList.json.length, before.json.length);
});

test("import, report file, role by name, re-import with skip_changed", async () => {
  const ann = await api("POST", "/accounts", { cookie: adminCookie, body: { name: "Ann" } });
  assert.equal(ann.status, 200, ann.text);
  const imported = await api("POST", "/import", { cookie: adminCookie, body: { path: `  ${worldFolder}  `, packs: false } });
  assert.equal(imported.status, 200, imported.text);
  assert.deepEqual(Object.keys(imported.json), ["world", "report", "packs"]);
  assert.equal(imported.json.world.title, "Old Keep");
  assert.deepEqual(imported.json.packs, []);
  const report = imported.json.report;
  assert.equal(report.notes.some((n) => n.what === "documents that break Kestu's limits"), false, imported.text);
  const gmNote = report.notes.find((n) => n.what === "Foundry game masters became players (give GM roles by hand)");
  assert.ok(gmNote, imported.text);
  assert.deepEqual(gmNote.examples, ["Ann"]);
  const members = await api("GET", `/worlds/${imported.json.world.id}/members`, { cookie: adminCookie });
  assert.match(members.text, /"Ann"[^}]*"player"/);

  const id = imported.json.world.id;
  keepId = id;
  const file = readFileSync(path.join(dataFolder, "worlds", id, "import-report.json"), "utf8");
  const stored = await api("GET", `/worlds/${id}/import-report`, { cookie: adminCookie });
  assert.equal(stored.status, 200);
  assert.deepEqual(stored.json, JSON.parse(file));
  assert.deepEqual(stored.json, report);
  assert.equal((await api("GET", "/worlds/short/import-report", { cookie: adminCookie })).status, 404);

  const again = await api("POST", "/import", {
    cookie: adminCookie,
    body: { path: worldFolder, world: id, skip_changed: true, packs: false },
  });
  assert.equal(again.status, 200, again.text);
  assert.equal(again.json.report.skipped_changed, 0);

  // An edit and a delete in play, then a re-import that skips what changed: both stay as play
  // left them, and both are counted.
  const launched = await api("POST", `/worlds/${id}/launch`, { cookie: adminCookie });
  assert.equal(launched.status, 200, launched.text);
  const table = await connectTable(port, adminCookie);
  await next(table, "welcome");
  table.socket.send(JSON.stringify({ t: "submit", batch: "play", ops: [
    { op: "update", id: "Actor00000000001", base_version: 2, patch: { name: "Orc chief" } },
    { op: "delete", id: "Journal000000001", base_version: 2 },
  ] }));
  assert.equal((await next(table, "applied")).batch, "play");
  table.socket.close();
  const skipping = await api("POST", "/import", {
    cookie: adminCookie,
    body: { path: worldFolder, world: id, skip_changed: true, packs: false },
  });
  assert.equal(skipping.status, 200, skipping.text);
  assert.equal(skipping.json.report.skipped_changed, 2);
  const after = await connectTable(port, adminCookie);
  const welcome = await next(after, "welcome");
  after.socket.close();
  const text = JSON.stringify(welcome);
  assert.match(text, /"Orc chief"/);
  assert.doesNotMatch(text, /"Journal000000001"/);
});

// The import is held midway (after its permit, with its world marked busy) by the program's
// test hold, so what is tried meanwhile certainly overlaps it.
async function whileImportIsHeld(during) {
  hold.arm();
  const first = api("POST", "/import", {
    cookie: adminCookie,
    body: { path: worldFolder, world: keepId, skip_changed: true, packs: false },
  });
  try {
    await hold.reached();
    await during();
  } finally {
    hold.release();
  }
  const answer = await first;
  assert.equal(answer.status, 200, answer.text);
}

test("a second import while one runs is refused at once", async () => {
  assert.ok(keepId);
  await whileImportIsHeld(async () => {
    const second = await api("POST", "/import", { cookie: adminCookie, body: { path: worldFolder, packs: false } });
    assert.equal(second.status, 409);
    assert.deepEqual(second.json, { error: "an import is already running" });
    const compendium = await api("POST", "/packs/import", { cookie: adminCookie, body: { path: worldFolder, world: keepId } });
    assert.equal(compendium.status, 409, compendium.text);
    assert.deepEqual(compendium.json, { error: "an import is already running" });
  });
});

test("a launch of the world during the import's write is refused; it runs again afterwards", async () => {
  assert.ok(keepId);
  await whileImportIsHeld(async () => {
    const launch = await api("POST", `/worlds/${keepId}/launch`, { cookie: adminCookie });
    assert.equal(launch.status, 409);
    assert.deepEqual(launch.json, { error: "this world is being imported" });
  });
  const launched = await api("POST", `/worlds/${keepId}/launch`, { cookie: adminCookie });
  assert.equal(launched.status, 200, launched.text);
});

test("a world whose store cannot be read leaves no world behind", async () => {
  const broken = path.join(dataFolder, "worlds", "broken");
  mkdirSync(path.join(broken, "data", "actors"), { recursive: true });
  writeFileSync(path.join(broken, "world.json"), JSON.stringify({ id: "broken", title: "Broken", system: "generic" }));
  writeFileSync(path.join(broken, "data", "actors", "CURRENT"), "MANIFEST-000099\n");
  const before = await api("GET", "/worlds", { cookie: adminCookie });
  const failed = await api("POST", "/import", { cookie: adminCookie, body: { path: broken, packs: false } });
  assert.equal(failed.status, 400, failed.text);
  const afterList = await api("GET", "/worlds", { cookie: adminCookie });
  assert.deepEqual(afterList.json, before.json);
});

test("the subcommand beside a running server ends with 1 and says so, with the flags before or after it", () => {
  const flags = ["--data", dataFolder, "--config", path.join(dataFolder, "kestu.toml"), "--no-browser"];
  for (const args of [["import", worldFolder, ...flags, "--no-packs"], [...flags, "import", worldFolder, "--no-packs"]]) {
    const run = spawnSync(process.env.KESTU_SERVER, args, { env: { ...process.env, KESTU_SYSTEMS: systemsRoot }, encoding: "utf8" });
    assert.equal(run.status, 1, `${args.join(" ")}\n${run.stderr}`);
    assert.match(run.stderr, /the server is running on this data folder: stop it first/);
  }
});

test("the subcommand: usage, then an import of a stopped server", async () => {
  await new Promise((resolve) => {
    server.once("exit", resolve);
    server.kill("SIGINT");
  });
  const runImport = (...args) =>
    spawnSync(process.env.KESTU_SERVER, ["import", ...args, "--data", dataFolder, "--config", path.join(dataFolder, "kestu.toml")],
      { env: { ...process.env, KESTU_SYSTEMS: systemsRoot }, encoding: "utf8" });
  for (const args of [[], ["--help"], ["a", "b"], ["--no-packs"]]) {
    const usage = runImport(...args);
    assert.equal(usage.status, 2, args.join(" "));
    assert.match(usage.stderr, /^usage: kestu-server import <foundry world folder>/m);
  }
  const done = runImport(worldFolder, "--title", "From the console", "--no-packs");
  assert.equal(done.status, 0, done.stderr);
  const printed = JSON.parse(done.stdout);
  assert.equal(printed.world, "keep");
  const id = done.stderr.match(/imported into world "From the console" \(([A-Za-z0-9]{16})\)/)[1];
  assert.equal(readFileSync(path.join(dataFolder, "worlds", id, "import-report.json"), "utf8") + "\n", done.stdout);
  const missing = runImport(path.join(dataFolder, "nowhere"));
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^import failed: ApiError\(400, "/m);

  // The start-up's own flags may stand before the subcommand as well.
  const flagsFirst = spawnSync(process.env.KESTU_SERVER,
    ["--data", dataFolder, "--config", path.join(dataFolder, "kestu.toml"), "--no-browser", "import", worldFolder,
      "--title", "Flags first", "--no-packs"],
    { env: { ...process.env, KESTU_SYSTEMS: systemsRoot }, encoding: "utf8" });
  assert.equal(flagsFirst.status, 0, flagsFirst.stderr);
  assert.equal(JSON.parse(flagsFirst.stdout).world, "keep");
  assert.match(flagsFirst.stderr, /imported into world "Flags first" \([A-Za-z0-9]{16}\)/);
});

test("the subcommand on a data folder without an admin ends with 1 and says so", () => {
  const fresh = mkdtempSync(path.join(tmpdir(), "kestu-import-no-admin-"));
  try {
    const run = spawnSync(process.env.KESTU_SERVER, ["import", worldFolder, "--data", fresh, "--config",
      path.join(fresh, "kestu.toml"), "--no-packs"], { env: { ...process.env, KESTU_SYSTEMS: systemsRoot }, encoding: "utf8" });
    assert.equal(run.status, 1, run.stderr);
    assert.equal(run.stdout, "");
    assert.match(run.stderr, /^no admin account yet: start the server once and set the admin password$/m);
  } finally {
    rmSync(fresh, { recursive: true, force: true });
  }
});
