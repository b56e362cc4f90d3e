// Over /ws against the real program: after the GM hands an actor to another player and hides an
// entry a chat message mentions, every open tab holds what a fresh join of its user is welcomed
// with: the hidden token linked to the actor moves with it, and the mention's label is gone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { addPlayer, connectTable, next, settle, startTable, stopServer } from "./kestu_server.mjs";

let dataFolder;
let server;
let port;
let api;
let gm;
let pip;
let rue;

before(async () => {
  ({ dataFolder, server, port, api, gm } = await startTable("kestu-held-views-", { title: "Held views", system: "generic" }));
  pip = await addPlayer(api, gm.cookie, "Pip");
  rue = await addPlayer(api, gm.cookie, "Rue");
});

after(() => {
  stopServer(server, dataFolder);
});

// A tab that folds every welcome and applied it receives into the documents it holds.
async function openTab(user) {
  const client = await connectTable(port, user.cookie);
  client.held = new Map();
  for (const doc of (await next(client, "welcome")).docs) client.held.set(doc.id, doc);
  return client;
}

function takeApplied(client) {
  for (const message of client.received.splice(0)) {
    if (message.t !== "applied") continue;
    for (const change of message.changes) {
      if (change.c === "upsert") client.held.set(change.doc.id, change.doc);
      else client.held.delete(change.id);
    }
  }
}

async function freshWelcome(user) {
  const client = await connectTable(port, user.cookie);
  const docs = (await next(client, "welcome")).docs;
  client.socket.close();
  return new Map(docs.map((doc) => [doc.id, doc]));
}

const sorted = (held) => [...held.values()].sort((a, b) => (a.id < b.id ? -1 : 1));

test("every tab holds what a fresh join of its user holds after ownership and visibility change", async () => {
  const sceneId = "heldScene0000001";
  const heroId = "heldHero00000001";
  const scoutId = "heldScout0000001";
  const traitorId = "heldTraitor00001";
  const chatId = "heldChat00000001";
  const shown = { default: "observer" };
  const setup = await connectTable(port, gm.cookie);
  setup.socket.send(JSON.stringify({ t: "submit", batch: "setup", ops: [
    { op: "create", doc: { id: sceneId, kind: "scene", data: {}, ownership: shown, version: 0 } },
    { op: "create", doc: { id: heroId, kind: "actor", data: { name: "Hero" }, ownership: { default: "none", users: { [pip.id]: "owner" } }, version: 0 } },
    { op: "create", doc: { id: scoutId, kind: "token", parent: sceneId, data: { link: true, actor: heroId, hidden: true }, version: 0 } },
    { op: "create", doc: { id: traitorId, kind: "entry", data: { name: "Lord Vexx" }, ownership: shown, version: 0 } },
    { op: "create", doc: { id: chatId, kind: "chat_message", ownership: shown, version: 0,
                           data: { author: gm.id, content: `<p>Ask <span data-mention="${traitorId}">the traitor</span>.</p>` } } },
  ] }));
  assert.equal((await next(setup, "applied")).batch, "setup");
  setup.socket.close();

  const gmTab = await openTab(gm);
  const tabs = [[pip, await openTab(pip)], [pip, await openTab(pip)], [rue, await openTab(rue)], [gm, gmTab]];
  assert.ok(tabs[0][1].held.has(scoutId));
  assert.ok(!tabs[2][1].held.has(scoutId));
  assert.match(tabs[0][1].held.get(chatId).data.content, /the traitor/);

  const update = (id, ownership) => ({ op: "update", id, base_version: 1, patch: {}, ownership });
  gmTab.socket.send(JSON.stringify({ t: "submit", batch: "hand-over", ops: [update(heroId, { default: "none", users: { [rue.id]: "owner" } })] }));
  gmTab.socket.send(JSON.stringify({ t: "submit", batch: "hide", ops: [update(traitorId, { default: "none" })] }));
  await settle(...tabs.map(([, client]) => client));
  for (const [user, client] of tabs) {
    takeApplied(client);
    assert.deepEqual(sorted(client.held), sorted(await freshWelcome(user)), `a tab of ${user.id}`);
  }
  const [pipHeld, rueHeld] = [tabs[0][1].held, tabs[2][1].held];
  assert.ok(!pipHeld.has(scoutId) && rueHeld.has(scoutId));
  for (const held of [pipHeld, rueHeld]) assert.doesNotMatch(held.get(chatId).data.content, /the traitor/);
  for (const [, client] of tabs) client.socket.close();
});
