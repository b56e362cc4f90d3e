// The asset store against the real program from outside: a game master uploads a PNG wide
// enough for a tile pyramid; its object, thumbnail and tiles come back over loopback to Node's
// fetch and to curl alike, byte ranges on the object as curl -r asks for them, and webpinfo
// reads the thumbnail and every tile as plain lossless WebP.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startTable, stopServer } from "./kestu_server.mjs";
import { rgbPng } from "./png.mjs";

let dataFolder;
let api;
let server;
let base;
let gm;

// curl's view of one file route: status, headers it printed and the body bytes.
function curl(route, range) {
  const out = path.join(dataFolder, "curl-body");
  const args = ["-s", "-o", out, "-D", "-", "-H", `cookie: ${gm.cookie}`];
  if (range !== undefined) args.push("-r", range);
  const run = spawnSync("curl", [...args, `${base}${route}`], { encoding: "latin1" });
  assert.equal(run.status, 0, run.stderr);
  const status = Number(run.stdout.match(/^HTTP\/[\d.]+ (\d+)/)[1]);
  const contentRange = run.stdout.match(/^content-range: *(.*?)\r?$/im)?.[1];
  return { status, contentRange, body: readFileSync(out) };
}

// An 8-bit RGB PNG whose every pixel differs from its neighbours.
const png = rgbPng(8193, 3, (x, y, c) => x * 7 + y * 13 + c * 101);
let asset;

before(async () => {
  ({ dataFolder, server, base, api, gm } = await startTable("kestu-assets-peer-", { title: "Maps", system: "generic" }));
  const uploaded = await api("POST", "/assets?name=wide%20map.png", { cookie: gm.cookie, body: png, json: false });
  assert.equal(uploaded.status, 200, uploaded.text);
  asset = uploaded.json;
});

after(() => stopServer(server, dataFolder));

test("the upload answers the stored picture with its thumbnail and pyramid", () => {
  assert.equal(asset.mime, "image/png");
  assert.equal(asset.width, 8193);
  assert.equal(asset.height, 3);
  assert.ok(asset.thumbnail, JSON.stringify(asset));
  assert.deepEqual(asset.tiles.levels.map((l) => [l.width, l.height, l.columns, l.rows]),
    [[8193, 3, 5, 1], [4097, 2, 3, 1], [2049, 1, 2, 1], [1025, 1, 1, 1]], JSON.stringify(asset.tiles));
});

test("byte ranges of the object as curl -r asks for them", async () => {
  const L = png.length;
  // curl -r value, status, first and last byte answered (inclusive)
  const table = [
    [undefined, 200, 0, L - 1],
    ["0-99", 206, 0, 99],
    ["0-0", 206, 0, 0],
    ["500-", 206, 500, L - 1],
    [`${L - 10}-${L + 5000}`, 206, L - 10, L - 1],
    ["-100", 206, L - 100, L - 1],
    [`-${L + 5000}`, 206, 0, L - 1],
    [`${L}-`, 416],
    ["5-3", 416],
    ["0-1,5-6", 200, 0, L - 1],
  ];
  for (const [range, status, first, last] of table) {
    const got = curl(`/assets/${asset.hash}`, range);
    assert.equal(got.status, status, `range ${range}`);
    if (status === 416) {
      assert.equal(got.contentRange, `bytes */${L}`);
      continue;
    }
    assert.ok(got.body.equals(png.subarray(first, last + 1)), `range ${range}`);
    assert.equal(got.contentRange, status === 206 ? `bytes ${first}-${last}/${L}` : undefined, `range ${range}`);
    // Node's fetch sending the same header gets the same bytes.
    const headers = { cookie: gm.cookie };
    if (range !== undefined) headers.range = `bytes=${range}`;
    const fetched = await fetch(`${base}/assets/${asset.hash}`, { headers });
    assert.equal(fetched.status, status);
    assert.ok(Buffer.from(await fetched.arrayBuffer()).equals(got.body), `range ${range}`);
  }
});

test("thumbnail and tiles are whole plain lossless WebP files, a range or not", () => {
  const routes = [`/assets/thumbs/${asset.hash}.webp`];
  for (const l of asset.tiles.levels)
    for (let r = 0; r < l.rows; ++r)
      for (let c = 0; c < l.columns; ++c) routes.push(`/assets/tiles/${asset.hash}/${l.level}/${c}_${r}.webp`);
  const hasWebpinfo = spawnSync("webpinfo", ["-version"]).status === 0;
  for (const route of routes) {
    const whole = curl(route);
    assert.equal(whole.status, 200, route);
    const ranged = curl(route, "0-9");
    assert.equal(ranged.status, 200, route);
    assert.ok(ranged.body.equals(whole.body), route);
    assert.equal(whole.body.subarray(0, 4).toString("latin1"), "RIFF");
    if (!hasWebpinfo) continue;
    const file = path.join(dataFolder, "picture.webp");
    writeFileSync(file, whole.body);
    const info = spawnSync("webpinfo", [file], { encoding: "utf8" });
    assert.equal(info.status, 0, info.stdout + info.stderr);
    const chunks = [...info.stdout.matchAll(/Chunk (\S+)/g)].map((m) => m[1]);
    assert.deepEqual(chunks, ["VP8L"], `${route}: ${info.stdout}`);
    assert.match(info.stdout, /No error detected/);
  }
});
