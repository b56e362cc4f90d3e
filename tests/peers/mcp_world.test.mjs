// The AI world tools against the real program through the MCP SDK's own client: world_info,
// entries written in Markdown (kept safe) and read back, search in their text, documents made,
// changed and deleted, uploads from base64 and from a local address, and set_image with the
// uploaded reference.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { addPlayer, startTable, stopServer } from "./kestu_server.mjs";
import { call, refusal, sdkClient } from "./mcp_peer.mjs";
import { rgbPng } from "./png.mjs";

let dataFolder;
let server;
let base;
let gmAgent;
let pipAgent;
let pictureServer;
let gmCookie;

// A width x height RGB PNG of one colour.
const png = (width, height, rgb) => rgbPng(width, height, (x, y, c) => rgb[c]);

before(async () => {
  let api;
  let gm;
  ({ dataFolder, server, base, api, gm } = await startTable("kestu-mcp-world-peer-", { title: "Wiki", system: "generic" }));
  gmCookie = gm.cookie;
  const pip = await addPlayer(api, gm.cookie, "Pip");
  const gmKey = await api("POST", "/keys", { cookie: gm.cookie, body: { name: "gm agent" } });
  const pipKey = await api("POST", "/keys", { cookie: pip.cookie, body: { name: "pip agent" } });
  assert.equal(gmKey.status, 200, gmKey.text);
  assert.equal(pipKey.status, 200, pipKey.text);
  gmAgent = await sdkClient(base, gmKey.json.secret, "world-peer");
  pipAgent = await sdkClient(base, pipKey.json.secret, "world-peer");
  const picture = png(3, 2, [200, 40, 40]);
  pictureServer = createServer((request, response) => {
    response.writeHead(200, { "content-type": "image/png" });
    response.end(picture);
  });
  await new Promise((resolve) => pictureServer.listen(0, "127.0.0.1", resolve));
});

after(async () => {
  await gmAgent?.close();
  await pipAgent?.close();
  pictureServer?.close();
  stopServer(server, dataFolder);
});

test("entries from Markdown are read back safe, found in their text and appended to", async () => {
  const info = await call(gmAgent, "world_info", {});
  assert.deepEqual(info.world, { system: "generic", title: "Wiki" });
  assert.deepEqual(info.you, { gm: true, name: info.you.name, role: "gm" });
  assert.ok(info.entry_types.some((type) => type.id === "note"), JSON.stringify(info.entry_types));
  assert.deepEqual((await call(pipAgent, "world_info", {})).you, { gm: false, name: "Pip", role: "player" });

  const mill = await call(gmAgent, "create_entry", { name: "Old Mill", text: "A mill by the river." });
  const markdown = [
    "The keep stands over [[old mill]].",
    "",
    ":::secret",
    "The lord hides a dragon egg.",
    ":::",
    "",
    "| Floor | Room |",
    "| --- | --- |",
    "| 1 | Hall |",
    "",
    "~~Ruined~~ rebuilt.",
    "",
    "<div class=\"aside\">A note</div>",
    "",
    "<script>alert(1)</script>",
    "",
    "<img src=x onerror=\"alert(2)\">",
  ].join("\n");
  const keep = await call(gmAgent, "create_entry", { name: "Keep", type: "location", text: markdown });
  assert.equal(keep.name, "Keep");

  const read = await call(gmAgent, "read", { id: keep.id });
  assert.equal(read.kind, "entry");
  assert.equal(read.data.type, "location");
  const html = read.data.body.html;
  assert.match(html, /<section[^>]*>[\s\S]*dragon egg[\s\S]*<\/section>/);
  assert.ok(html.includes(`data-mention="${mill.id}"`), html);
  assert.match(html, /<table>[\s\S]*<td>Hall<\/td>/);
  assert.match(html, /<del>Ruined<\/del>/);
  assert.match(html, /<div[^>]*>A note<\/div>/);
  assert.doesNotMatch(html, /<script|onerror|alert/i);

  // The player sees neither the GM's entry nor, once it is shown, its secret.
  assert.equal(await refusal(pipAgent, "read", { id: keep.id }), "no such document (or you can't see it)");
  await call(gmAgent, "update_document", { id: keep.id, ownership: { default: "observer" } });
  const seen = await call(pipAgent, "read", { id: keep.id });
  assert.doesNotMatch(seen.data.body.html, /dragon egg/);

  await call(gmAgent, "update_entry", { id: keep.id, append: "Its **bell** rings at dusk." });
  const appended = (await call(gmAgent, "read", { id: keep.id })).data.body.html;
  assert.match(appended, /<strong>bell<\/strong> rings at dusk/);
  assert.match(appended, /<del>Ruined<\/del>/);

  const byName = await call(gmAgent, "search", { query: "bell" });
  assert.deepEqual(byName.results, []);
  const inText = await call(gmAgent, "search", { query: "BELL rings", in_text: true });
  assert.deepEqual(inText.results.map((result) => result.id), [keep.id]);
  assert.match(inText.results[0].snippet, /bell rings at dusk/);
  assert.equal(inText.more, 0);
  // A secret is text only its owners search.
  assert.deepEqual((await call(pipAgent, "search", { query: "dragon", in_text: true })).results, []);
});

test("documents are made, changed and deleted; uploads and images", async () => {
  const orc = await call(gmAgent, "create_document", { kind: "actor", type: "npc", name: "Orc", data: { system: { hp: 7 } } });
  assert.equal(orc.name, "Orc");
  await call(gmAgent, "update_document", { id: orc.id, patch: { system: { hp: 5, mood: "grim" } } });
  const changed = await call(gmAgent, "read", { id: orc.id });
  assert.deepEqual([changed.kind, changed.type, changed.data.system], ["actor", "npc", { hp: 5, mood: "grim" }]);
  assert.equal(await refusal(gmAgent, "create_document", { kind: "entry", name: "Nope" }),
    "create_document makes actors, items, roll tables, folders, macros and playlists (create_entry makes wiki entries)");

  // Uploads: GM only; base64 wins over a url; the name's folders go.
  const picture = png(4, 4, [10, 120, 200]);
  assert.equal(await refusal(pipAgent, "upload_asset", { filename: "a.png", data_base64: picture.toString("base64") }),
    "only the GM can upload");
  const uploaded = await call(gmAgent, "upload_asset", {
    filename: "art/orc.png", data_base64: picture.toString("base64"), url: "http://127.0.0.1:1/never" });
  assert.match(uploaded.asset, /^asset:[0-9a-f]{64}\.png$/);
  assert.deepEqual([uploaded.mime, uploaded.width, uploaded.height], ["image/png", 4, 4]);
  const served = await fetch(`${base}${uploaded.url}`, { headers: { cookie: gmCookie } });
  assert.equal(served.status, 200);
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), picture);

  // A local address is refused while the settings file leaves fetch_private_addresses off.
  const local = `http://127.0.0.1:${pictureServer.address().port}/orc.png`;
  assert.equal(await refusal(gmAgent, "upload_asset", { filename: "orc.png", url: local }),
    "couldn't fetch it: that address is on this computer or its local network");

  const placed = await call(gmAgent, "set_image", { id: orc.id, asset: uploaded.asset.toUpperCase().replace("ASSET:", "asset:"), as: "token" });
  assert.deepEqual(placed, { tokens_updated: 0, updated: orc.id });
  const withArt = await call(gmAgent, "read", { id: orc.id });
  assert.equal(withArt.data.prototypeToken.texture.src, uploaded.asset);
  await call(gmAgent, "set_image", { id: orc.id, asset: uploaded.asset, as: "image" });
  assert.equal((await call(gmAgent, "read", { id: orc.id })).data.img, uploaded.asset);
  assert.equal(await refusal(gmAgent, "set_image", { id: orc.id, asset: uploaded.asset, as: "model" }),
    "a model must be a .glb asset");

  assert.deepEqual(await call(gmAgent, "delete_document", { id: orc.id }), { deleted: orc.id });
  assert.equal(await refusal(gmAgent, "read", { id: orc.id }), "no such document (or you can't see it)");
  assert.equal(await refusal(gmAgent, "delete_document", { id: orc.id }), "no such document");
});
