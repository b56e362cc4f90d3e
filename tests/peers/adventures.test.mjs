// Adventures between two real programs with two data folders: exported and zipped on one,
// installed from the zip and imported into the running world on the other, with a live-table
// client watching the import. Also a pack without an assets folder and one for another system.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, rmSync } from "node:fs";
import path from "node:path";
import { connectTable, launchWorld, next } from "./kestu_server.mjs";
import { startWithAdmin, stopAndRemove } from "./import_peer.mjs";

let source;
let target;
const sounds = [Buffer.from("OggS first sound"), Buffer.from("OggS second, longer sound")];
const hashes = sounds.map((bytes) => createHash("sha256").update(bytes).digest("hex"));

async function runningWorld(peer, title, system = "generic") {
  return (await launchWorld(peer.api, peer.adminCookie, { title, system })).id;
}

async function submit(peer, batch, ops) {
  const table = await connectTable(peer.port, peer.adminCookie);
  await next(table, "welcome");
  table.socket.send(JSON.stringify({ t: "submit", batch, ops }));
  const applied = await next(table, "applied");
  assert.equal(applied.batch, batch, JSON.stringify(applied));
  table.socket.close();
}

// Waits until the messages the client holds satisfy `found`; takes none of them.
async function until(client, found, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (!found(client.received)) {
    if (client.closed) throw new Error(`closed: ${JSON.stringify(client.received)}`);
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`not in time: ${JSON.stringify(client.received)}`);
    await new Promise((resolve) => { client.waiters.push(resolve); setTimeout(resolve, left); });
  }
}

const create = (id, kind, data) => ({ op: "create", doc: { id, kind, data, version: 0 } });

async function exportAndDownload(peer, body) {
  const exported = await peer.api("POST", "/adventures/export", { cookie: peer.adminCookie, body });
  assert.equal(exported.status, 200, exported.text);
  const zip = await fetch(`${peer.base}/api/adventures/${body.id}/zip`, { headers: { cookie: peer.adminCookie } });
  assert.equal(zip.status, 200);
  return Buffer.from(await zip.arrayBuffer());
}

async function install(peer, zip) {
  const installed = await peer.api("POST", "/content", { cookie: peer.adminCookie, body: zip, json: false });
  assert.equal(installed.status, 200, installed.text);
}

before(async () => {
  [source, target] = await Promise.all([startWithAdmin("kestu-adventure-source-"), startWithAdmin("kestu-adventure-target-")]);
  await runningWorld(source, "Source");
  for (const [i, bytes] of sounds.entries()) {
    const uploaded = await source.api("POST", `/assets?name=sound${i}.ogg`, { cookie: source.adminCookie, body: bytes, json: false });
    assert.equal(uploaded.status, 200, uploaded.text);
  }
  await submit(source, "seed", [
    create("sceneKeep0000000", "scene", { name: "Keep", background: `asset:${hashes[0]}.ogg` }),
    create("entryLore0000000", "entry", { name: "Lore", html: `<p><a href="/assets/${hashes[1]}.ogg">song</a></p>` }),
    create("entryBare0000000", "entry", { name: "Bare" }),
  ]);
});

after(async () => {
  await Promise.all([stopAndRemove(source), stopAndRemove(target)]);
});

test("a zip exported on one server installs on another and imports into its running world", async () => {
  const zip = await exportAndDownload(source, { id: "keep", title: "Keep", roots: ["sceneKeep0000000", "entryLore0000000"] });
  await install(target, zip);
  await runningWorld(target, "Target");
  const table = await connectTable(target.port, target.adminCookie);
  await next(table, "welcome");

  const imported = await target.api("POST", "/adventures/keep/import", { cookie: target.adminCookie, body: {} });
  assert.equal(imported.status, 200, imported.text);
  assert.equal(imported.json.assets, 2);
  // A batch of this client's own comes after whatever the import sent: up to it, exactly one
  // applied batch arrived, the import's, and one notice saying what was imported.
  table.socket.send(JSON.stringify({ t: "submit", batch: "marker", ops: [create("entryMark0000000", "entry", { name: "Mark" })] }));
  await until(table, (received) => received.some((m) => m.t === "applied" && m.batch === "marker"));
  const seen = table.received.slice(0, table.received.findIndex((m) => m.t === "applied" && m.batch === "marker"));
  const applied = seen.filter((m) => m.t === "applied");
  assert.equal(applied.length, 1, JSON.stringify(seen));
  assert.match(applied[0].batch, /^adventure-/);
  const notices = seen.filter((m) => m.t === "notice");
  assert.equal(notices.length, 1, JSON.stringify(seen));
  assert.match(notices[0].text, new RegExp(`imported Keep \\(${imported.json.created} documents\\)$`));
  table.socket.close();

  // The second server now holds the asset bytes under their names.
  for (const hash of hashes) {
    const object = await fetch(`${target.base}/assets/${hash}.ogg`, { headers: { cookie: target.adminCookie } });
    assert.equal(object.status, 200, hash);
    assert.equal(createHash("sha256").update(Buffer.from(await object.arrayBuffer())).digest("hex"), hash);
  }
});

test("a pack without an assets folder imports its documents", async () => {
  const zip = await exportAndDownload(source, { id: "bare", title: "Bare", roots: ["entryBare0000000"] });
  await install(target, zip);
  const assets = path.join(target.dataFolder, "content", "bare", "assets");
  rmSync(assets, { recursive: true, force: true });
  assert.equal(existsSync(path.join(target.dataFolder, "content", "bare", "pack.json")), true);
  const imported = await target.api("POST", "/adventures/bare/import", { cookie: target.adminCookie, body: {} });
  assert.equal(imported.status, 200, imported.text);
  assert.equal(imported.json.assets, 0);
  assert.ok(imported.json.created >= 1, imported.text);
});

test("an adventure of another game system is refused with its text", async () => {
  await runningWorld(target, "Elsewhere", "dnd5e");
  const refused = await target.api("POST", "/adventures/keep/import", { cookie: target.adminCookie, body: { again: true } });
  assert.equal(refused.status, 409, refused.text);
  assert.deepEqual(refused.json, { error: "Keep is for generic; this world uses dnd5e" });
});
