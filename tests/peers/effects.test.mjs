// Effect libraries against the real program from outside: an administrator imports a folder of
// WebM clips, follows the job to its end and deletes a library; members of the running game,
// observers included, list the clips and fetch the clip files with byte ranges and revalidation.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { apiClient, cookieOf, startServer } from "./kestu_server.mjs";

let dataFolder;
let api;
let server;
let base;
let admin;
let observer;
let worldId;

// The smallest WebM head that states a frame size (EBML header, Segment, Tracks, one video track).
function webmHead(width, height, padding = 0) {
  const element = (id, data) => Buffer.concat([Buffer.from(id), Buffer.from([0x80 | data.length]), data]);
  const two = (n) => Buffer.from([n >> 8, n & 0xff]);
  const video = element([0xe0], Buffer.concat([element([0xb0], two(width)), element([0xba], two(height))]));
  const tracks = element([0x16, 0x54, 0xae, 0x6b], element([0xae], video));
  return Buffer.concat([element([0x1a, 0x45, 0xdf, 0xa3], element([0x42, 0x82], Buffer.from("webm"))),
    element([0x18, 0x53, 0x80, 0x67], tracks), Buffer.alloc(padding, 7)]);
}

function put(file, bytes) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

const member = (cookie) => ({ headers: { cookie } });

async function waitIdle() {
  for (let i = 0; i < 600; ++i) {
    const listed = await api("GET", "/effects", { cookie: admin });
    assert.equal(listed.status, 200, listed.text);
    if (!listed.json.import.running) return listed.json;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("the import did not end");
}

before(async () => {
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-effects-peer-"));
  const source = path.join(dataFolder, "source", "embers");
  put(path.join(source, "Fire", "Big Flame 1.webm"), webmHead(64, 32, 200));
  put(path.join(source, "Fire", "Bolt_30ft_1600x400.webm"), Buffer.alloc(50, 1));
  put(path.join(source, "a", "b.webm"), webmHead(8, 8));
  put(path.join(source, "module.json"), JSON.stringify({ id: "embers", title: "Embers", version: "1.0" }));
  // A large library, so that an import of it is still running when the next requests arrive.
  const bulk = path.join(dataFolder, "source", "bulk");
  for (let i = 0; i < 1500; ++i) put(path.join(bulk, `Spark_${i}_4x4.webm`), Buffer.alloc(40000, i & 0xff));

  const started = await startServer(dataFolder);
  server = started.child;
  base = started.base;
  api = apiClient(base);
  const joined = await api("POST", "/join", { body: { token: started.token, password: "game master password" } });
  assert.equal(joined.status, 200, joined.text);
  admin = cookieOf(joined);
});

after(() => {
  if (server && server.exitCode === null) server.kill("SIGINT");
  if (dataFolder) rmSync(dataFolder, { recursive: true, force: true });
});

test("with no game running the member routes answer 409 and the admin routes work", async () => {
  const listed = await api("GET", "/effects", { cookie: admin });
  assert.equal(listed.status, 200, listed.text);
  assert.deepEqual(listed.json, { libraries: [], import: { running: false, library: null, total: 0, done: 0, error: null } });
  const clips = await api("GET", "/effects/clips", { cookie: admin });
  assert.equal(clips.status, 409);
  assert.deepEqual(clips.json, { error: "no game in session" });
  const file = await fetch(`${base}/effects/embers/a/b.webm`, member(admin));
  assert.equal(file.status, 409);
  const notFolder = await api("POST", "/effects/import", { cookie: admin, body: { path: "/no/such place" } });
  assert.equal(notFolder.status, 400);
  assert.deepEqual(notFolder.json, { error: "/no/such place is not a folder on the server" });
});

test("an import runs to its end; a second one meanwhile is refused, and so is a delete", async () => {
  const started = await api("POST", "/effects/import", { cookie: admin, body: { path: path.join(dataFolder, "source", "bulk") } });
  assert.equal(started.status, 202, started.text);
  assert.equal(started.text, "");
  const [second, removal] = await Promise.all([
    api("POST", "/effects/import", { cookie: admin, body: { path: path.join(dataFolder, "source", "embers") } }),
    api("DELETE", "/effects/bulk", { cookie: admin }),
  ]);
  assert.equal(second.status, 409);
  assert.deepEqual(second.json, { error: "an effects import is already running" });
  assert.equal(removal.status, 409);
  assert.deepEqual(removal.json, { error: "not while an import is running" });
  const ended = await waitIdle();
  assert.deepEqual(ended.import, { running: false, library: "bulk", total: 1500, done: 1500, error: null });

  assert.equal((await api("POST", "/effects/import", { cookie: admin, body: { path: path.join(dataFolder, "source", "embers") } })).status, 202);
  assert.equal((await waitIdle()).import.error, null);
  // The list and the job are read at different moments: the list is read again once idle.
  const after = (await api("GET", "/effects", { cookie: admin })).json;
  assert.deepEqual(after.libraries.map((l) => [l.id, l.title, l.version, l.clips]),
    [["bulk", "bulk", "", 1500], ["embers", "Embers", "1.0", 3]]);
});

test("members, observers included, list the clips and fetch the files", async () => {
  const world = await api("POST", "/worlds", { cookie: admin, body: { title: "Fx", system: "generic" } });
  assert.equal(world.status, 200, world.text);
  worldId = world.json.id;
  assert.equal((await api("POST", `/worlds/${worldId}/launch`, { cookie: admin })).status, 200);
  const created = await api("POST", "/users", { cookie: admin, body: { name: "Oscar", role: "observer" } });
  assert.equal(created.status, 200, created.text);
  const joined = await api("POST", "/join", { body: { token: created.json.path.slice("/join/".length), password: "Oscar password" } });
  assert.equal(joined.status, 200, joined.text);
  observer = cookieOf(joined);

  const clips = await api("GET", "/effects/clips", { cookie: observer });
  assert.equal(clips.status, 200, clips.text);
  const embers = clips.json.filter((clip) => clip.url.startsWith("/effects/embers/"));
  assert.deepEqual(embers, [
    { name: "jb2a.b", file: "a/b.webm", category: "a", width: 8, height: 8, url: "/effects/embers/a/b.webm" },
    { name: "jb2a.big.flame.1", file: "Fire/Big Flame 1.webm", category: "fire", width: 64, height: 32,
      url: "/effects/embers/Fire/Big%20Flame%201.webm" },
    { name: "jb2a.bolt", file: "Fire/Bolt_30ft_1600x400.webm", category: "fire", width: 1600, height: 400, ft: 30,
      url: "/effects/embers/Fire/Bolt_30ft_1600x400.webm" },
  ]);
  assert.deepEqual(Object.keys(embers[2]), ["name", "file", "category", "width", "height", "ft", "url"]);

  const whole = readFileSync(path.join(dataFolder, "source", "embers", "Fire", "Big Flame 1.webm"));
  const served = await fetch(`${base}/effects/embers/Fire/Big%20Flame%201.webm`, member(observer));
  assert.equal(served.status, 200);
  assert.equal(served.headers.get("content-type"), "video/webm");
  assert.equal(served.headers.get("cache-control"), "private, no-cache");
  assert.ok(Buffer.from(await served.arrayBuffer()).equals(whole));
  const tag = served.headers.get("etag");
  assert.ok(tag, "an ETag");

  const ranged = await fetch(`${base}/effects/embers/Fire/Big%20Flame%201.webm`,
    { headers: { cookie: observer, range: "bytes=0-99" } });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.headers.get("content-range"), `bytes 0-99/${whole.length}`);
  assert.ok(Buffer.from(await ranged.arrayBuffer()).equals(whole.subarray(0, 100)));

  const again = await fetch(`${base}/effects/embers/Fire/Big%20Flame%201.webm`,
    { headers: { cookie: observer, "if-none-match": tag } });
  assert.equal(again.status, 304);
});

test("the clip path table", async () => {
  const table = [
    ["/effects/embers/a%2F.%2Fb.webm", 200],
    ["/effects/embers/A/B.WEBM", 404, "no such asset"],
    ["/effects/embers/none.webm", 404, "no such asset"],
    ["/effects/embers/..%2Fother%2Fx.webm", 404, "not found"],
    ["/effects/embers/a%2F..%2F..%2Fx.webm", 404, "not found"],
    ["/effects/embers/.%2Fx.webm", 404, "not found"],
    ["/effects/embers/C:x.webm", 404, "not found"],
    ["/effects/embers/%5Ca%5Cb.webm", 404, "not found"],
    ["/effects/embers/a/b.mp4", 404, "not found"],
    ["/effects/bad.id/x.webm", 404, "not found"],
    ["/effects/embers/a%00.webm", 404, "not found"],
  ];
  for (const [route, status, error] of table) {
    const answer = await fetch(`${base}${route}`, member(observer));
    assert.equal(answer.status, status, route);
    if (error) assert.deepEqual(await answer.json(), { error }, route);
    else await answer.arrayBuffer();
  }
});

test("a delete removes the library from both lists", async () => {
  assert.equal((await api("DELETE", "/effects/nothing", { cookie: admin })).status, 404);
  const removed = await api("DELETE", "/effects/bulk", { cookie: admin });
  assert.equal(removed.status, 204, removed.text);
  assert.equal(removed.text, "");
  const listed = await api("GET", "/effects", { cookie: admin });
  assert.deepEqual(listed.json.libraries.map((l) => l.id), ["embers"]);
  const clips = await api("GET", "/effects/clips", { cookie: observer });
  assert.ok(clips.json.every((clip) => clip.url.startsWith("/effects/embers/")));
  assert.equal(clips.json.length, 3);
  const refused = await api("GET", "/effects", { cookie: observer });
  assert.equal(refused.status, 403);
  assert.deepEqual(refused.json, { error: "server admin only" });
});
