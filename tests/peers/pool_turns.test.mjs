// A stranger's flood of file fetches against the real program: from 127.0.0.5 it keeps 64
// fetches of a published link's map in flight, each a job on the blocking pool, while a player on
// 127.0.0.1 fetches the same map from the table. The flood is served; the player's fetches go
// through within a bound, their jobs taken before the stranger's queued ones.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { addPlayer, connectTable, next, startTable, stopServer } from "./kestu_server.mjs";
import { rgbPng } from "./png.mjs";

let table;
let player;
let asset;
let link;

// One GET from `source` over `agent`; answers the status once the body has been read.
function fetchFrom(agent, source, route, cookie) {
  return new Promise((resolve, reject) => {
    const headers = cookie ? { cookie } : {};
    const sent = http.request(
      { host: "127.0.0.1", port: table.port, localAddress: source, agent, method: "GET", path: route, headers },
      (answer) => {
        answer.on("data", () => {});
        answer.on("end", () => resolve(answer.statusCode));
        answer.on("error", reject);
      },
    );
    sent.on("error", reject);
    sent.end();
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

before(async () => {
  table = await startTable("kestu-pool-turns-", { title: "Maps", system: "generic" });
  player = await addPlayer(table.api, table.gm.cookie, "Pip");
  const png = rgbPng(512, 512, (x, y, c) => x * 7 + y * 13 + c * 101);
  const uploaded = await table.api("POST", "/assets?name=map.png", { cookie: table.gm.cookie, body: png, json: false });
  assert.equal(uploaded.status, 200, uploaded.text);
  asset = uploaded.json;
  // An entry everyone may read shows the map, so a link for everyone serves it.
  const gm = await connectTable(table.port, table.gm.cookie);
  const html = `<p><img src="/assets/${asset.hash}"></p>`;
  const doc = { id: "mapEntry00000001", kind: "entry", data: { name: "Map", body: { format: "html", html } },
                ownership: { default: "observer" }, version: 0 };
  gm.socket.send(JSON.stringify({ t: "submit", batch: "map-entry", ops: [{ op: "create", doc }] }));
  assert.equal((await next(gm, "applied", 10000)).batch, "map-entry");
  gm.socket.close();
  const made = await table.api("POST", "/publish", { cookie: table.gm.cookie, body: { label: "Map", reader: "everyone" } });
  assert.equal(made.status, 200, made.text);
  link = `/p/${made.json.token}/assets/${asset.hash}`;
});

after(() => stopServer(table?.server, table?.dataFolder));

test("a stranger's flood of file fetches does not hold up a player's map", async (t) => {
  const home = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const strangers = new http.Agent({ keepAlive: true, maxSockets: 64 });
  const fetchMap = async () => {
    const start = performance.now();
    const status = await fetchFrom(home, "127.0.0.1", `/assets/${asset.hash}`, player.cookie);
    return { status, ms: performance.now() - start };
  };

  const quiet = [];
  for (let round = 0; round < 10; round++) {
    const map = await fetchMap();
    assert.equal(map.status, 200);
    quiet.push(map.ms);
  }

  let flooding = true;
  const answers = new Map();
  const loop = async () => {
    while (flooding) {
      const status = await fetchFrom(strangers, "127.0.0.5", link);
      answers.set(status, (answers.get(status) ?? 0) + 1);
    }
  };
  const flood = Array.from({ length: 64 }, loop);
  // Under way: the stranger has had a few hundred of its fetches served before the player is measured.
  const deadline = Date.now() + 30000;
  while (!((answers.get(200) ?? 0) >= 256)) {
    assert.ok(Date.now() < deadline, `the flood is served: ${JSON.stringify([...answers])}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }

  const maps = [];
  try {
    for (let round = 0; round < 40; round++) {
      const map = await fetchMap();
      assert.equal(map.status, 200);
      maps.push(map.ms);
    }
  } finally {
    flooding = false;
    await Promise.all(flood);
    home.destroy();
    strangers.destroy();
  }

  t.diagnostic(`quiet map fetch: median ${median(quiet).toFixed(1)} ms, worst ${Math.max(...quiet).toFixed(1)} ms`);
  t.diagnostic(`under the flood: map median ${median(maps).toFixed(1)} ms, worst ${Math.max(...maps).toFixed(1)} ms`);
  t.diagnostic(`flood answers ${JSON.stringify([...answers])}`);
  assert.deepEqual([...answers.keys()], [200], "the stranger's fetches are served");
  // Bounds with room for a loaded machine.
  assert.ok(median(maps) < 100, `map median ${median(maps)} ms`);
  assert.ok(Math.max(...maps) < 1000, `slowest map ${Math.max(...maps)} ms`);
});
