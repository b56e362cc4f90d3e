// A stranger's flood of wrong-password sign-ins against the real program: from 127.0.0.5 it
// keeps 64 logins in flight, while a player on 127.0.0.1 fetches a map and signs in. The flood
// is answered 401 or 429 (with Retry-After and the JSON error); the player's requests go
// through, within a bound far below what queuing behind the flood's hashes costs, and the
// program's resident size grows by no more than the password lane's few hashes, and gives their
// memory back once they are done.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readFileSync } from "node:fs";
import { addPlayer, startTable, stopServer } from "./kestu_server.mjs";
import { rgbPng } from "./png.mjs";

let table;
let player;
let asset;

const residentBytes = () =>
  Number(readFileSync(`/proc/${table.server.pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;

// One request from `source` over `agent`; answers status, headers and the parsed JSON body.
function request(agent, source, method, route, { body, cookie } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (cookie) headers.cookie = cookie;
    if (body !== undefined) headers["content-type"] = "application/json";
    const sent = http.request(
      { host: "127.0.0.1", port: table.port, localAddress: source, agent, method, path: route, headers },
      (answer) => {
        const chunks = [];
        answer.on("data", (chunk) => chunks.push(chunk));
        answer.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          const json = answer.headers["content-type"]?.includes("json") ? JSON.parse(text) : undefined;
          resolve({ status: answer.statusCode, headers: answer.headers, json, bytes: text.length });
        });
        answer.on("error", reject);
      },
    );
    sent.on("error", reject);
    sent.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

before(async () => {
  table = await startTable("kestu-sign-in-flood-", { title: "Maps", system: "generic" });
  player = await addPlayer(table.api, table.gm.cookie, "Pip");
  const png = rgbPng(512, 512, (x, y, c) => x * 7 + y * 13 + c * 101);
  const uploaded = await table.api("POST", "/assets?name=map.png", { cookie: table.gm.cookie, body: png, json: false });
  assert.equal(uploaded.status, 200, uploaded.text);
  asset = uploaded.json;
});

after(() => stopServer(table?.server, table?.dataFolder));

test("a stranger's wrong-password flood holds up neither a player's map nor a player's sign-in", async (t) => {
  const home = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const strangers = new http.Agent({ keepAlive: true, maxSockets: 64 });
  const timed = async (work) => {
    const start = performance.now();
    const answer = await work();
    return { answer, ms: performance.now() - start };
  };
  const fetchMap = () => request(home, "127.0.0.1", "GET", `/assets/${asset.hash}`, { cookie: player.cookie });
  const signIn = () =>
    request(home, "127.0.0.1", "POST", "/api/login", { body: { name: "Pip", password: "Pip password" } });

  const quietMap = await timed(fetchMap);
  assert.equal(quietMap.answer.status, 200);
  const restingSize = residentBytes();

  // 64 loops from the stranger's address, each sending wrong-password logins at the game master's
  // name and at names of its own until the player's requests are done.
  let flooding = true;
  const answers = new Map();
  let refusedWell = true;
  let peakSize = restingSize;
  const loop = async (n) => {
    for (let i = 0; flooding; i++) {
      const name = i % 2 ? "Gamemaster" : `guess-${n}-${i}`;
      const answer = await request(strangers, "127.0.0.5", "POST", "/api/login", { body: { name, password: "wrong" } });
      answers.set(answer.status, (answers.get(answer.status) ?? 0) + 1);
      if (answer.status === 429)
        refusedWell &&= /^\d+$/.test(answer.headers["retry-after"] ?? "") && /^too many /.test(answer.json?.error ?? "");
      peakSize = Math.max(peakSize, residentBytes());
    }
  };
  const flood = Array.from({ length: 64 }, (_, n) => loop(n));
  // Under way: the stranger has had answers of both kinds before the player is measured.
  const deadline = Date.now() + 30000;
  while (!((answers.get(401) ?? 0) > 0 && (answers.get(429) ?? 0) > 0)) {
    assert.ok(Date.now() < deadline, `the flood is answered 401 and 429: ${JSON.stringify([...answers])}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }

  const maps = [];
  const logins = [];
  try {
    for (let round = 0; round < 10; round++) {
      const map = await timed(fetchMap);
      assert.equal(map.answer.status, 200);
      maps.push(map.ms);
      if (round % 2 === 0) {
        const login = await timed(signIn);
        assert.equal(login.answer.status, 200, "the player's own sign-in is never refused");
        logins.push(login.ms);
      }
    }
  } finally {
    flooding = false;
    await Promise.all(flood);
    home.destroy();
    strangers.destroy();
  }

  const growth = (peakSize - restingSize) / 2 ** 20;
  t.diagnostic(`quiet map fetch ${quietMap.ms.toFixed(1)} ms`);
  t.diagnostic(`under the flood: map median ${median(maps).toFixed(1)} ms, worst ${Math.max(...maps).toFixed(1)} ms`);
  t.diagnostic(`under the flood: login median ${median(logins).toFixed(1)} ms, worst ${Math.max(...logins).toFixed(1)} ms`);
  t.diagnostic(`resident growth ${growth.toFixed(1)} MiB; flood answers ${JSON.stringify([...answers])}`);

  assert.deepEqual([...answers.keys()].filter((s) => s !== 401 && s !== 429), [], "the flood gets 401 or 429 only");
  assert.ok(refusedWell, "every 429 carries Retry-After and the JSON error");
  // Bounds with room for a loaded machine: queued behind the flood's hashes, a map took about a
  // second and a sign-in over one and a half.
  assert.ok(median(maps) < 250, `map median ${median(maps)} ms`);
  assert.ok(Math.max(...logins) < 1000, `slowest player sign-in ${Math.max(...logins)} ms`);
  // The lane's hashes (19 MiB each, a few at once) and what the allocator keeps of them.
  assert.ok(growth < 120, `resident growth ${growth} MiB`);
  // Once the hashes are done their memory goes back to the system: no thread of the lane keeps
  // one (four would keep 76 MiB).
  const settled = Date.now() + 10000;
  let kept;
  while ((kept = (residentBytes() - restingSize) / 2 ** 20) >= 16) {
    assert.ok(Date.now() < settled, `the flood's hashes still hold ${kept.toFixed(1)} MiB`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  t.diagnostic(`kept after the flood ${kept.toFixed(1)} MiB`);
});
