// Accounts over HTTP against the real program: the first-run link, joining, signing in and
// out with the session cookie, the gates of the world routes, invitations that work once,
// and a password hash that an independent Argon2 implementation accepts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { apiClient, cookieOf, startServer } from "./kestu_server.mjs";

let dataFolder;
let api;
let server;
let base;
let output = "";
let firstRunToken;
let adminCookie;
const adminPassword = "correct horse battery";

function stopServer() {
  return new Promise((resolve) => {
    server.once("exit", () => resolve());
    server.kill("SIGINT");
  });
}

async function joinAndSignIn(joinPath, password) {
  const joined = await api("POST", "/join", { body: { token: joinPath.slice("/join/".length), password } });
  assert.equal(joined.status, 200, joined.text);
  return { cookie: cookieOf(joined), view: joined.json };
}

function sql(statement) {
  return execFileSync("sqlite3", [path.join(dataFolder, "server.sqlite"), statement], { encoding: "utf8" }).trim();
}

before(async () => {
  dataFolder = mkdtempSync(path.join(tmpdir(), "kestu-accounts-peer-"));
  const started = await startServer(dataFolder, { onOutput: (text) => (output += text) });
  server = started.child;
  base = started.base;
  api = apiClient(base);
  firstRunToken = started.token;
});

after(() => {
  if (server && server.exitCode === null) server.kill("SIGINT");
  if (dataFolder) rmSync(dataFolder, { recursive: true, force: true });
});

test("the first-run link makes the first administrator, once", async () => {
  assert.ok(firstRunToken, `an empty data folder prints the first-run link:\n${output}`);
  // The console shows the link; the log line does not carry the token.
  assert.equal(output.split(firstRunToken).length - 1, 1, output);
  assert.match(output, /first run: open http:\/\/localhost:\d+\/join\/… to set the admin password/);

  // Length first: a short password is refused even with an unknown token, counted in characters.
  const short = await api("POST", "/join", { body: { token: "nope", password: "ééééééé" } });
  assert.equal(short.status, 400);
  assert.deepEqual(short.json, { error: "password must be at least 8 characters" });
  const unknown = await api("POST", "/join", { body: { token: "0".repeat(64), password: "long enough" } });
  assert.equal(unknown.status, 404);
  assert.deepEqual(unknown.json, { error: "invite link is invalid or already used" });
  const missing = await api("POST", "/join", { body: { token: firstRunToken } });
  assert.equal(missing.status, 422);

  const joined = await api("POST", "/join", { body: { token: firstRunToken, password: adminPassword } });
  assert.equal(joined.status, 200, joined.text);
  assert.deepEqual(Object.keys(joined.json), ["id", "name", "admin", "world", "role"]);
  assert.equal(joined.json.name, "Gamemaster");
  assert.equal(joined.json.admin, true);
  assert.equal(joined.json.world, null);
  assert.equal(joined.json.role, null);
  assert.equal(joined.setCookies.length, 1);
  adminCookie = cookieOf(joined);

  const again = await api("POST", "/join", { body: { token: firstRunToken, password: adminPassword } });
  assert.equal(again.status, 404);
  assert.deepEqual(again.json, { error: "invite link is invalid or already used" });
});

test("login, me and logout with the session cookie's exact attributes", async () => {
  const before = Math.floor(Date.now() / 1000);
  const login = await api("POST", "/login", { body: { name: "gAMEMASTER", password: adminPassword } });
  assert.equal(login.status, 200, login.text);
  assert.equal(login.json.name, "Gamemaster");
  assert.equal(login.setCookies.length, 1);
  const match = login.setCookies[0].match(
    /^kestu_session=([0-9a-f]{64}); HttpOnly; SameSite=Lax; Path=\/; Max-Age=630720000; Expires=(.+ GMT)$/,
  );
  assert.ok(match, login.setCookies[0]);
  const expires = Date.parse(match[2]) / 1000;
  assert.ok(Math.abs(expires - (before + 630720000)) <= 5, match[2]);
  const cookie = `kestu_session=${match[1]}`;
  // The database keeps the token's SHA-256, never the token.
  const digest = createHash("sha256").update(match[1]).digest("hex");
  assert.equal(sql(`SELECT count(*) FROM sessions WHERE token = '${digest}'`), "1");
  assert.equal(sql(`SELECT count(*) FROM sessions WHERE token = '${match[1]}'`), "0");

  for (const [name, password] of [[" Gamemaster", adminPassword], ["Gamemaster", "wrong password"], ["Nobody", "whatever1"]]) {
    const refused = await api("POST", "/login", { body: { name, password } });
    assert.equal(refused.status, 401, name);
    assert.deepEqual(refused.json, { error: "wrong name or password" });
    assert.equal(refused.setCookies.length, 0);
  }
  const notJson = await api("POST", "/login", { rawBody: "{" });
  assert.equal(notJson.status, 400);
  assert.match(notJson.text, /^Failed to parse the request body as JSON: /);

  const me = await api("GET", "/me", { cookie });
  assert.equal(me.status, 200);
  assert.deepEqual(me.json, login.json);
  const anonymous = await api("GET", "/me");
  assert.equal(anonymous.status, 401);
  assert.deepEqual(anonymous.json, { error: "not signed in" });

  const out = await api("POST", "/logout", { cookie });
  assert.equal(out.status, 200);
  assert.equal(out.text, "");
  assert.equal(out.setCookies.length, 1);
  const removal = out.setCookies[0].match(/^kestu_session=; Path=\/; Max-Age=0; Expires=(.+ GMT)$/);
  assert.ok(removal, out.setCookies[0]);
  assert.ok(Date.parse(removal[1]) < Date.now() - 300 * 24 * 3600 * 1000);
  const expired = await api("GET", "/me", { cookie });
  assert.equal(expired.status, 401);
  assert.deepEqual(expired.json, { error: "session expired" });

  const withoutCookie = await api("POST", "/logout");
  assert.equal(withoutCookie.status, 200);
  assert.equal(withoutCookie.setCookies.length, 0);
  // Other sessions of the user stay open.
  assert.equal((await api("GET", "/me", { cookie: adminCookie })).status, 200);
});

test("the stored hash verifies with Python's argon2-cffi", () => {
  const hash = sql("SELECT pw_hash FROM users WHERE name = 'Gamemaster'");
  assert.match(hash, /^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/);
  const check = (password) =>
    execFileSync("/usr/bin/python3", ["-c",
      "import sys\nfrom argon2 import PasswordHasher\ntry:\n  PasswordHasher().verify(sys.argv[1], sys.argv[2]); print('yes')\nexcept Exception:\n  print('no')",
      hash, password], { encoding: "utf8" }).trim();
  assert.equal(check(adminPassword), "yes");
  assert.equal(check("correct horse batterY"), "no");
});

test("two joins with one token: exactly one succeeds", async () => {
  const created = await api("POST", "/accounts", { cookie: adminCookie, body: { name: "Racer" } });
  assert.equal(created.status, 200, created.text);
  const token = created.json.path.slice("/join/".length);
  const answers = await Promise.all(
    ["first password", "second password"].map((password) => api("POST", "/join", { body: { token, password } })),
  );
  assert.deepEqual(answers.map((answer) => answer.status).sort(), [200, 404]);
  const winner = answers.find((answer) => answer.status === 200);
  const password = winner === answers[0] ? "first password" : "second password";
  assert.equal((await api("POST", "/login", { body: { name: "racer", password } })).status, 200);
});

// A running world: launched through the world routes when they answer, else recorded as the
// active world in the server database and relaunched by a restart.
async function runWorld(gmId) {
  const created = await api("POST", "/worlds", { cookie: adminCookie, body: { title: "Keep", system: "generic" } });
  if (created.status !== 501) {
    assert.equal(created.status, 200, created.text);
    const launched = await api("POST", `/worlds/${created.json.id}/launch`, { cookie: adminCookie });
    assert.equal(launched.status, 200, launched.text);
    return created.json.id;
  }
  await stopServer();
  const id = "KeepWorld0000001";
  sql(`INSERT INTO worlds (id, title, system, created) VALUES ('${id}', 'Keep', 'generic', 1700000000);
       INSERT INTO members (world_id, user_id, role) VALUES ('${id}', '${gmId}', 'gm');
       INSERT INTO settings (key, value) VALUES ('active_world', '${id}')`);
  const restarted = await startServer(dataFolder, { onOutput: (text) => (output += text) });
  server = restarted.child;
  base = restarted.base;
  api = apiClient(base);
  return id;
}

test("the gates of the world routes", async () => {
  const anonymous = await api("GET", "/users");
  assert.equal(anonymous.status, 401);
  assert.deepEqual(anonymous.json, { error: "not signed in" });
  const stale = await api("GET", "/users", { cookie: `kestu_session=${"ab".repeat(32)}` });
  assert.equal(stale.status, 401);
  assert.deepEqual(stale.json, { error: "session expired" });
  const quiet = await api("GET", "/users", { cookie: adminCookie });
  assert.equal(quiet.status, 409);
  assert.deepEqual(quiet.json, { error: "no game in session" });
  // The gate answers before the body is read.
  const gateFirst = await api("POST", "/users", { cookie: adminCookie, rawBody: "not json" });
  assert.equal(gateFirst.status, 409);

  const adminId = (await api("GET", "/me", { cookie: adminCookie })).json.id;
  const outsiderAccount = await api("POST", "/accounts", { cookie: adminCookie, body: { name: "Olive" } });
  assert.equal(outsiderAccount.status, 200, outsiderAccount.text);
  const worldId = await runWorld(adminId);

  const me = await api("GET", "/me", { cookie: adminCookie });
  assert.equal(me.json.world.id, worldId);
  assert.equal(me.json.role, "gm");

  const people = {};
  for (const [name, role] of [["Ash", "assistant_gm"], ["Pip", "player"], ["Oscar", "observer"]]) {
    const created = await api("POST", "/users", { cookie: adminCookie, body: { name: ` ${name} `, role } });
    assert.equal(created.status, 200, created.text);
    assert.deepEqual(Object.keys(created.json), ["user", "path"]);
    assert.deepEqual(created.json.user, { id: created.json.user.id, name, role });
    people[name] = await joinAndSignIn(created.json.path, `${name} password`);
    assert.equal(people[name].view.role, role);
  }
  people.Olive = await joinAndSignIn(outsiderAccount.json.path, "Olive password");
  assert.equal(people.Olive.view.world.id, worldId);
  assert.equal(people.Olive.view.role, null);

  const expectations = [
    ["Ash", 403, "GM only"],
    ["Pip", 403, "GM only"],
    ["Oscar", 403, "GM only"],
    ["Olive", 403, "you are not a member of this game"],
  ];
  for (const [name, status, error] of expectations) {
    for (const [method, route, body] of [["GET", "/users"], ["POST", "/users", { name: "X", role: "gm" }],
      ["PUT", `/users/${adminId}`, { role: "player" }]]) {
      const refused = await api(method, route, { cookie: people[name].cookie, body });
      assert.equal(refused.status, status, `${name} ${method} ${route}`);
      assert.deepEqual(refused.json, { error }, `${name} ${method} ${route}`);
    }
  }

  const listed = await api("GET", "/users", { cookie: adminCookie });
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.json.map((user) => [user.name, user.role]),
    [["Ash", "assistant_gm"], ["Gamemaster", "gm"], ["Oscar", "observer"], ["Pip", "player"]]);

  // The gm resets a player: a new link; the old password keeps working until it is used.
  const pipId = people.Pip.view.id;
  const reset = await api("POST", `/users/${pipId}/invite`, { cookie: adminCookie });
  assert.equal(reset.status, 200, reset.text);
  assert.equal(reset.json.user.role, "player");
  assert.equal((await api("POST", "/login", { body: { name: "Pip", password: "Pip password" } })).status, 200);
  await joinAndSignIn(reset.json.path, "Pip renewed");
  assert.equal((await api("POST", "/login", { body: { name: "Pip", password: "Pip password" } })).status, 401);
  // Pip's earlier session stays open.
  assert.equal((await api("GET", "/me", { cookie: people.Pip.cookie })).status, 200);
  const refusedReset = await api("POST", `/users/${adminId}/invite`, { cookie: people.Ash.cookie });
  assert.equal(refusedReset.status, 403);
  assert.deepEqual(refusedReset.json, { error: "you cannot reset this user's password" });
});
