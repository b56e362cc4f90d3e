// Asset generators against the real program: a fake generator (the MCP SDK's McpServer behind
// its Streamable HTTP transport, stateful, once answering JSON and once event streams, wanting
// an API key), the administrator's setup and tools listing, GM generations polled to their end,
// the AI endpoint's generate_image through an SDK client, and the API key kept out of the
// database, the answers, the job errors and the log.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { apiClient, join, launchWorld, startServer } from "./kestu_server.mjs";
import { startFakeGenerator } from "./fake_generator.mjs";
import { sdkClient } from "./mcp_peer.mjs";

const apiKey = "sk-peer-test-4f9c2a7e";
let dataFolder;
let server;
let base;
let api;
let gm;
let generator;
let log = "";
let servers; // the saved view's servers: json, sse, wrong key, echo, and wrong key and echo with key "k"

function sql(statement) {
  return execFileSync("sqlite3", [path.join(dataFolder, "server.sqlite"), statement], { encoding: "utf8" }).trim();
}

async function setup({ image, model }) {
  const body = {
    servers: servers.map((s) => ({ ...s, has_header: true })),
    image: image ? { server: servers[image.on].id, tool: image.tool, prompt_arg: "prompt", extra: { size: 8, prompt: "replaced" } } : null,
    model: model ? { server: servers[model.on].id, tool: model.tool, prompt_arg: "prompt", extra: {} } : null,
  };
  const saved = await api("PUT", "/generators", { cookie: gm.cookie, body });
  assert.equal(saved.status, 200, saved.text);
  assert.ok(!saved.text.includes(apiKey));
}

async function generate(kind, prompt, timeout = 20000) {
  const started = await api("POST", "/generate", { cookie: gm.cookie, body: { kind, prompt } });
  assert.equal(started.status, 200, started.text);
  assert.equal(started.json.state, "running");
  const deadline = Date.now() + timeout;
  for (;;) {
    const job = await api("GET", `/generate/${started.json.id}`, { cookie: gm.cookie });
    assert.equal(job.status, 200, job.text);
    if (job.json.state !== "running") return job.json;
    if (Date.now() > deadline) throw new Error(`job still running: ${job.text}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

before(async () => {
  generator = await startFakeGenerator(apiKey);
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-generators-peer-"));
  process.env.KESTU_TEST_GENERATION_SECONDS = "3";
  const started = await startServer(dataFolder, { onOutput: (text) => { log += text; } });
  delete process.env.KESTU_TEST_GENERATION_SECONDS;
  server = started.child;
  base = started.base;
  api = apiClient(base);
  gm = await join(api, started.token, "game master password");
  await launchWorld(api, gm.cookie, { title: "Forge", system: "generic" });

  const first = await api("PUT", "/generators", {
    cookie: gm.cookie,
    body: {
      servers: [
        { id: "", name: "Json", url: `${generator.base}/json`, header_name: "X-Api-Key", header_value: apiKey },
        { id: "", name: "Stream", url: `${generator.base}/sse`, header_name: "X-Api-Key", header_value: apiKey },
        { id: "", name: "Wrong", url: `${generator.base}/sse`, header_name: "X-Api-Key", header_value: "not the key" },
        { id: "", name: "Echo", url: `${generator.base}/echo`, header_name: "X-Api-Key", header_value: apiKey },
        // A key of one letter that our own words are full of.
        { id: "", name: "Desk", url: `${generator.base}/sse`, header_name: "X-Api-Key", header_value: "k" },
        { id: "", name: "Desk echo", url: `${generator.base}/echo`, header_name: "X-Api-Key", header_value: "k" },
      ],
    },
  });
  assert.equal(first.status, 200, first.text);
  servers = first.json.servers;
  assert.deepEqual(servers.map((s) => s.has_header), [true, true, true, true, true, true]);
});

after(async () => {
  if (server && server.exitCode === null) server.kill("SIGINT");
  if (generator) await generator.close();
  if (dataFolder) rmSync(dataFolder, { recursive: true, force: true });
});

test("the tools listing shows each tool's arguments; a wrong key and an echoing server fail with 502", async () => {
  for (const at of [0, 1]) {
    const listed = await api("POST", `/generators/${servers[at].id}/tools`, { cookie: gm.cookie });
    assert.equal(listed.status, 200, listed.text);
    const paint = listed.json.find((tool) => tool.name === "paint");
    assert.equal(paint.description, "Paints a picture");
    assert.deepEqual(paint.args, [
      { description: "what to draw", name: "prompt", required: true, type: "string" },
      { description: null, name: "size", required: false, type: "number" },
    ]);
    assert.ok(listed.text.startsWith('[{"name":'), listed.text.slice(0, 40));
  }
  const wrong = await api("POST", `/generators/${servers[2].id}/tools`, { cookie: gm.cookie });
  assert.equal(wrong.status, 502);
  assert.deepEqual(wrong.json, { error: "couldn't connect to Wrong: 401 Unauthorized: check the generator's header (its API key)" });
  const echo = await api("POST", `/generators/${servers[3].id}/tools`, { cookie: gm.cookie });
  assert.equal(echo.status, 502);
  assert.equal(echo.json.error, "couldn't connect to Echo: 500 Internal Server Error bad key …");
  // The key is hidden in what the generator said, never in our own words or the server's name.
  const shortWrong = await api("POST", `/generators/${servers[4].id}/tools`, { cookie: gm.cookie });
  assert.deepEqual(shortWrong.json, { error: "couldn't connect to Desk: 401 Unauthorized: check the generator's header (its API key)" });
  const shortEcho = await api("POST", `/generators/${servers[5].id}/tools`, { cookie: gm.cookie });
  assert.deepEqual(shortEcho.json, { error: "couldn't connect to Desk echo: 500 Internal Server Error bad …ey …" });
  assert.equal((await api("POST", "/generators/nope/tools", { cookie: gm.cookie })).json.error, "no such generator");
});

test("images over event streams and models over JSON are stored as assets", async () => {
  await setup({ image: { on: 1, tool: "paint" }, model: { on: 0, tool: "sculpt" } });
  const style = await api("PUT", "/generate/style", { cookie: gm.cookie, body: { style: " ink wash " } });
  assert.equal(style.status, 200, style.text);
  const image = await generate("image", "  A red dragon, breathing fire over the hills at dusk  ");
  assert.equal(image.state, "done", JSON.stringify(image));
  assert.equal(image.prompt, "A red dragon, breathing fire over the hills at dusk");
  assert.equal(image.asset.mime, "image/png");
  assert.equal(image.asset.width, 8);
  assert.equal(image.asset.original_name, "a-red-dragon-breathing-fire-over.png");
  const call = generator.state.calls.find((c) => c.tool === "paint");
  assert.deepEqual(call.args, { prompt: "A red dragon, breathing fire over the hills at dusk. ink wash", size: 8 });

  const model = await generate("model", "a ship");
  assert.equal(model.state, "done", JSON.stringify(model));
  assert.equal(model.asset.mime, "model/gltf-binary");
  assert.equal(model.asset.original_name, "a-ship.glb");

  const listing = await api("GET", "/generate", { cookie: gm.cookie });
  assert.equal(listing.json.image, true);
  assert.equal(listing.json.model, true);
  assert.equal(listing.json.style, "ink wash");
  assert.deepEqual(listing.json.jobs.map((job) => job.id), [model.id, image.id]);
});

test("a generator's error, a notification first, a wrong kind, a link and the deadline", async () => {
  await setup({ image: { on: 1, tool: "refuse" }, model: { on: 1, tool: "paint" } });
  const refused = await generate("image", "anything");
  assert.equal(refused.state, "failed");
  assert.equal(refused.error, "the generator said: no credits left");
  assert.equal(refused.asset, null);
  assert.equal(typeof refused.finished, "number");

  const wrongKind = await generate("model", "a png instead");
  assert.equal(wrongKind.error, "the generator's answer had no model in it: here it is");

  await setup({ image: { on: 1, tool: "chatty" }, model: { on: 0, tool: "paint" } });
  const chatty = await generate("image", "with a notification first");
  assert.equal(chatty.state, "done", JSON.stringify(chatty));

  await setup({ image: { on: 2, tool: "paint" } });
  const badKey = await generate("image", "wrong key");
  assert.equal(badKey.error, "couldn't connect to Wrong: 401 Unauthorized: check the generator's header (its API key)");

  // A link to the generator's own host is fetched although it is on loopback; a link to
  // another local address is refused.
  await setup({ image: { on: 0, tool: "link" } });
  const linked = await generate("image", "a linked picture");
  assert.equal(linked.state, "done", JSON.stringify(linked));
  assert.equal(linked.asset.width, 5);
  await setup({ image: { on: 0, tool: "elsewhere" } });
  const elsewhere = await generate("image", "a picture elsewhere");
  assert.equal(elsewhere.state, "failed");
  assert.match(elsewhere.error, /that address is on this computer or its local network/);

  await setup({ image: { on: 1, tool: "slow" } });
  const slow = await generate("image", "take your time");
  assert.equal(slow.state, "failed");
  assert.equal(slow.error, "the generator took longer than 10 minutes");
});

test("generate_image through the AI endpoint", async () => {
  await setup({ image: { on: 0, tool: "paint" } });
  const made = await api("POST", "/keys", { cookie: gm.cookie, body: { name: "artist" } });
  assert.equal(made.status, 200, made.text);
  const client = await sdkClient(base, made.json.secret);
  const result = await client.callTool({ name: "generate_image", arguments: { prompt: "a lighthouse", wait_seconds: 20 } });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent.state, "done");
  assert.match(result.structuredContent.asset, /^asset:[0-9a-f]{64}\.png$/);
  const job = await api("GET", `/generate/${result.structuredContent.job}`, { cookie: gm.cookie });
  assert.ok(job.json.by.endsWith(" via artist"), job.json.by);
  await client.close();
});

test("the API key is kept out of the database, the answers and the log", async () => {
  const stored = sql("SELECT value FROM settings WHERE key = 'generators'");
  assert.ok(stored.includes("enc:v1:"), stored);
  assert.ok(!sql(".dump").includes(apiKey));
  assert.equal(statSync(path.join(dataFolder, "generator-secrets.key")).mode & 0o777, 0o600);
  const view = await api("GET", "/generators", { cookie: gm.cookie });
  assert.ok(!view.text.includes(apiKey));
  assert.ok(!view.text.includes("header_value"));
  const jobs = await api("GET", "/generate", { cookie: gm.cookie });
  assert.ok(!jobs.text.includes(apiKey));
  assert.ok(!log.includes(apiKey), "the key is in the log");
});
