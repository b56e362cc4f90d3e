// The Foundry world import over HTTP and as the `import` subcommand, against the real program,
// with a world whose stores the real classic-level wrote.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ClassicLevel } from "classic-level";
import { apiClient, connectTable, cookieOf, next, startServer, systemsRoot } from "./kestu_server.mjs";

let dataFolder;
let api;
let server;
let base;
let adminCookie;
let worldFolder;
let port;

async function writeStore(folder, entries) {
  const db = new ClassicLevel(folder, { keyEncoding: "utf8", valueEncoding: "utf8" });
  await db.batch(entries.map(([key, value]) => ({ type: "put", key, value: JSON.stringify(value) })));
  await db.close();
}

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
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-import-peer-"));
  worldFolder = await makeWorld(dataFolder);
  const started = await startServer(dataFolder);
  server = started.child;
  base = started.base;
  port = started.port;
  api = apiClient(base);
  const joined = await api("POST", "/join", { body: { token: started.token, password: "correct horse battery" } });
  assert.equal(joined.status, 200, joined.text);
  adminCookie = cookieOf(joined);
});

after(async () => {
  if (server && server.exitCode === null) {
    await new Promise((resolve) => {
      server.once("exit", resolve);
      server.kill("SIGINT");
    });
  }
  rmSync(dataFolder, { recursive: true, force: true });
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

test("a second import while one runs is refused at once", async (t) => {
  // A world big enough that its import lasts while the second one is tried.
  const big = path.join(dataFolder, "worlds", "big");
  mkdirSync(path.join(big, "data"), { recursive: true });
  writeFileSync(path.join(big, "world.json"), JSON.stringify({ id: "big", title: "Big", system: "generic" }));
  const actors = [];
  for (let i = 0; i < 40000; i++) {
    const id = `Big${String(i).padStart(13, "0")}`;
    actors.push([`!actors!${id}`, { name: `Goblin ${i}`, type: "npc", system: { notes: "x".repeat(200) } }]);
  }
  await writeStore(path.join(big, "data", "actors"), actors);

  let done = false;
  const first = api("POST", "/import", { cookie: adminCookie, body: { path: big, packs: false } }).finally(() => {
    done = true;
  });
  // Whichever import finds the permit free runs; a path that does not exist fails at once
  // behind it, so only the refusal says the first one was running.
  let refused;
  while (!done && !refused) {
    const second = await api("POST", "/import", { cookie: adminCookie, body: { path: path.join(big, "nowhere") } });
    if (second.status === 409) refused = second;
  }
  // The refusal may also meet the first import, when a second request held the permit first.
  const firstAnswer = await first;
  if (firstAnswer.status === 409) refused ??= firstAnswer;
  else assert.equal(firstAnswer.status, 200);
  // A fast machine may finish the first import before any second request reaches it.
  if (!refused) return t.skip("the first import ended before a second one was tried");
  assert.deepEqual(refused.json, { error: "an import is already running" });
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

test("the subcommand beside a running server ends with 1 and says so", () => {
  const run = spawnSync(process.env.KESTU_SERVER, ["import", worldFolder, "--data", dataFolder, "--config",
    path.join(dataFolder, "kestu.toml"), "--no-packs"], { env: { ...process.env, KESTU_SYSTEMS: systemsRoot }, encoding: "utf8" });
  assert.equal(run.status, 1, run.stderr);
  assert.match(run.stderr, /the server is running on this data folder: stop it first/);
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
});
