// The AI endpoint on /mcp against the real program: the MCP SDK's own client (handshake, tool
// list, tool calls, a refused key), raw JSON-RPC framing, the Bearer header forms, the key API
// and the snapshot before the first AI change.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { apiClient, join, startServer } from "./kestu_server.mjs";
import { sdkClient } from "./mcp_peer.mjs";

let dataFolder;
let api;
let server;
let base;
let gm;
let pip;
let gmKey;
let worldId;

async function mcp(body, { authorization, method = "POST" } = {}) {
  const headers = { "content-type": "application/json" };
  if (authorization !== undefined) headers.authorization = authorization;
  const response = await fetch(`${base}/mcp`, { method, headers, body: method === "POST" ? body : undefined });
  const text = await response.text();
  return { status: response.status, headers: response.headers, text, json: text && response.headers.get("content-type")?.includes("json") ? JSON.parse(text) : undefined };
}

function sql(statement) {
  return execFileSync("sqlite3", [path.join(dataFolder, "server.sqlite"), statement], { encoding: "utf8" }).trim();
}

before(async () => {
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-mcp-peer-"));
  const started = await startServer(dataFolder);
  server = started.child;
  base = started.base;
  api = apiClient(base);
  gm = await join(api, started.token, "game master password");
  const made = await api("POST", "/keys", { cookie: gm.cookie, body: { name: "agent" } });
  assert.equal(made.status, 200, made.text);
  gmKey = made.json.secret;
  const world = await api("POST", "/worlds", { cookie: gm.cookie, body: { title: "Table", system: "generic" } });
  assert.equal(world.status, 200, world.text);
  worldId = world.json.id;
  assert.equal((await api("POST", `/worlds/${worldId}/launch`, { cookie: gm.cookie })).status, 200);
  const created = await api("POST", "/users", { cookie: gm.cookie, body: { name: "Pip", role: "player" } });
  assert.equal(created.status, 200, created.text);
  pip = await join(api, created.json.path.slice("/join/".length), "Pip password");
});

after(() => {
  if (server && server.exitCode === null) server.kill("SIGINT");
  if (dataFolder) rmSync(dataFolder, { recursive: true, force: true });
});

const worldToolOrder = ["world_info", "search", "read", "create_entry", "update_entry", "create_document",
  "update_document", "delete_document", "upload_asset", "set_image"];
const generationToolOrder = ["generate_image", "generate_model", "generation_status"];

test("the SDK client connects, lists the tools and calls them; a wrong key fails with 401", async () => {
  const client = await sdkClient(base, gmKey);
  assert.equal(client.getServerVersion().name, "kestu");
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names.filter((name) => worldToolOrder.includes(name)), worldToolOrder);
  assert.deepEqual(names.slice(-3), generationToolOrder);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
    assert.equal(tool.annotations.destructiveHint, tool.name === "delete_document", tool.name);
    assert.equal(tool.annotations.openWorldHint, tool.name === "upload_asset", tool.name);
    assert.equal(typeof tool.annotations.readOnlyHint, "boolean");
  }
  assert.equal((await api("POST", "/worlds/stop", { cookie: gm.cookie })).status, 200);
  const noWorld = await client.callTool({ name: "x", arguments: {} });
  assert.equal(noWorld.isError, true);
  assert.equal(noWorld.content[0].text, "no game is running in Kestu: the GM must launch the world first");

  const launched = await api("POST", `/worlds/${worldId}/launch`, { cookie: gm.cookie });
  assert.equal(launched.status, 200, launched.text);
  const unknown = await client.callTool({ name: "x", arguments: {} });
  assert.deepEqual(unknown.content, [{ type: "text", text: "no tool x" }]);
  assert.equal(unknown.isError, true);
  await client.close();

  // The SDK reports the 401 with its body.
  await assert.rejects(sdkClient(base, "kestu_wrong"), /make a key in Kestu/);
});

test("JSON-RPC framing over raw HTTP", async () => {
  const auth = `Bearer ${gmKey}`;
  const cases = [
    { body: "[]", status: 202, text: "" },
    { body: '{"id":1}', status: 202, text: "" },
    { body: '{"id":1,"method":""}', status: 202, text: "" },
    { body: "42", status: 202, text: "" },
    { body: '{"jsonrpc":"2.0","method":"notifications/initialized"}', status: 202, text: "" },
    { body: "", status: 200, json: (j) => assert.equal(j.id, null) || assert.equal(j.error.code, -32700) },
    { body: '{"id":"a","method":"nope"}', status: 200, json: (j) => assert.deepEqual(j, { jsonrpc: "2.0", id: "a", error: { code: -32601, message: "no method nope" } }) },
    { body: '{"id":null,"method":"ping"}', status: 200, text: '{"id":null,"jsonrpc":"2.0","result":{}}' },
    { body: '[{"id":7,"method":"ping"},{"method":"notifications/initialized"},{"id":"t","method":"tools/list"}]', status: 200,
      json: (j) => { assert.equal(j.length, 2); assert.equal(j[0].id, 7); assert.equal(j[1].id, "t"); } },
    { body: '{"id":1,"method":"initialize"}', status: 200, json: (j) => assert.equal(j.result.protocolVersion, "2025-06-18") },
    { body: '{"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}', status: 200, json: (j) => assert.equal(j.result.protocolVersion, "2024-11-05") },
    { body: '{"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}}', status: 200, json: (j) => assert.equal(j.result.protocolVersion, "2025-06-18") },
    { body: '{"id":1,"method":"prompts/list"}', status: 200, text: '{"id":1,"jsonrpc":"2.0","result":{"prompts":[]}}' },
    { body: "not json", authorization: "Bearer nope", status: 401,
      json: (j) => assert.deepEqual(j, { error: "make a key in Kestu (Settings → AI access) and send it as a Bearer token" }) },
  ];
  for (const c of cases) {
    const answer = await mcp(c.body, { authorization: c.authorization ?? auth });
    assert.equal(answer.status, c.status, `${c.body}: ${answer.text}`);
    if (c.text !== undefined) assert.equal(answer.text, c.text, c.body);
    if (c.json) c.json(answer.json);
    if (c.status === 401) assert.equal(answer.headers.get("www-authenticate"), 'Bearer realm="Kestu"');
  }
  for (const method of ["GET", "DELETE"]) {
    const answer = await mcp(undefined, { method, authorization: auth });
    assert.equal(answer.status, 405);
    assert.equal(answer.headers.get("allow"), "POST");
    assert.equal(answer.text, "POST JSON-RPC messages to this address");
  }
});

test("Bearer header forms", async () => {
  const ping = '{"id":1,"method":"ping"}';
  const cases = [
    [`Bearer ${gmKey}`, 200], [`bearer ${gmKey}`, 200], [`Bearer ${gmKey}  `, 200], [`BEARER ${gmKey}`, 401],
    [`Basic ${gmKey}`, 401], ["Bearer", 401], ["Bearer   ", 401], [undefined, 401],
  ];
  for (const [authorization, status] of cases) {
    const answer = await mcp(ping, { authorization });
    assert.equal(answer.status, status, String(authorization));
  }
  // A revoked key and a removed owner's key are refused.
  const made = await api("POST", "/keys", { cookie: pip.cookie, body: { name: "pip's" } });
  assert.equal((await mcp(ping, { authorization: `Bearer ${made.json.secret}` })).status, 200);
  assert.equal((await api("DELETE", `/keys/${made.json.id}`, { cookie: pip.cookie })).status, 200);
  assert.equal((await mcp(ping, { authorization: `Bearer ${made.json.secret}` })).status, 401);
});

test("the key API: names, the limit, other users' keys, no secret in the list, last use", async () => {
  const names = [
    ["  padded  ", 200, "padded"], ["é".repeat(60), 200, "é".repeat(60)], ["é".repeat(61), 400], ["   ", 400],
  ];
  for (const [name, status, stored] of names) {
    const answer = await api("POST", "/keys", { cookie: pip.cookie, body: { name } });
    assert.equal(answer.status, status, name);
    if (status === 200) assert.equal(answer.json.name, stored);
    else assert.deepEqual(answer.json, { error: "a key's name must be 1–60 characters" });
  }
  for (let i = 0; i < 18; i += 1) assert.equal((await api("POST", "/keys", { cookie: pip.cookie, body: { name: `k${i}` } })).status, 200);
  const over = await api("POST", "/keys", { cookie: pip.cookie, body: { name: "one more" } });
  assert.deepEqual([over.status, over.json], [400, { error: "you have 20 keys already: revoke one first" }]);
  const list = await api("GET", "/keys", { cookie: pip.cookie });
  assert.equal(list.json.length, 20);
  assert.deepEqual(list.json.slice(2).map((key) => key.name), Array.from({ length: 18 }, (_, i) => `k${i}`));
  assert.deepEqual(Object.keys(list.json[0]), ["id", "user_id", "name", "created", "last_used"]);
  assert.ok(!list.text.includes("kestu_"));

  const gmList = await api("GET", "/keys", { cookie: gm.cookie });
  const other = await api("DELETE", `/keys/${gmList.json[0].id}`, { cookie: pip.cookie });
  assert.deepEqual([other.status, other.json], [404, { error: "no such key" }]);
  assert.equal((await mcp('{"id":1,"method":"ping"}', { authorization: `Bearer ${gmKey}` })).status, 200);
  const used = (await api("GET", "/keys", { cookie: gm.cookie })).json[0].last_used;
  assert.ok(Math.abs(used - Date.now() / 1000) < 5, String(used));
  assert.equal((await api("DELETE", `/keys/${list.json[0].id}`, { cookie: pip.cookie })).status, 200);
  assert.equal((await api("DELETE", `/keys/${list.json[0].id}`, { cookie: pip.cookie })).status, 404);
  // One revoked, the twentieth fits again, under a name already in use.
  assert.equal((await api("POST", "/keys", { cookie: pip.cookie, body: { name: "k0" } })).status, 200);
  assert.equal((await api("GET", "/keys")).status, 401);
});

test("the snapshot before AI changes: once per world, none for reading tools; activity", async () => {
  const call = (name) => mcp(JSON.stringify({ id: 1, method: "tools/call", params: { name, arguments: {} } }), { authorization: `Bearer ${gmKey}` });
  const count = () => Number(sql(`SELECT count(*) FROM snapshots WHERE world_id = '${worldId}' AND reason = 'ai' AND name = 'Before AI changes'`));
  await call("read");
  assert.equal(count(), 0);
  const first = await call("delete_document");
  assert.deepEqual(first.json.result, { content: [{ type: "text", text: "id is required" }], isError: true });
  assert.equal(count(), 1);
  await call("update_document");
  assert.equal(count(), 1);

  const activity = await api("GET", "/keys/activity", { cookie: gm.cookie });
  assert.deepEqual([activity.status, activity.json], [200, []]);
  const player = await api("GET", "/keys/activity", { cookie: pip.cookie });
  assert.equal(player.status, 403);
});
