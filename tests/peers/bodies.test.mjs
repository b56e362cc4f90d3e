// Co-edited entry texts against the real program, with npm yjs and y-protocols as the
// browser's editor: two editors converge through the server, a late third one catches up from
// its state vector, a reopened text comes back from the world database, awareness removal on
// leave, the text's refusals, and a player without owner access gets nothing of the text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as Y from "yjs";
import * as awarenessProtocol from "y-protocols/awareness";
import { addPlayer, connectTable, next, quiet, settle, startTable, stopServer } from "./kestu_server.mjs";

let dataFolder;
let api;
let server;
let base;
let port;
let gm;
let pip;
let gmClient;

const connect = (cookie, headers) => connectTable(port, cookie, headers);

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const unb64 = (text) => new Uint8Array(Buffer.from(text, "base64"));

async function until(condition, timeout = 5000) {
  for (const start = Date.now(); !condition(); await quiet(20))
    if (Date.now() - start > timeout) throw new Error("timed out waiting for the text");
}

const send = (client, message) => client.socket.send(JSON.stringify(message));

// The `applied` of one batch, passing over those of earlier batches.
async function appliedOf(client, batch) {
  for (;;) {
    const applied = await next(client, "applied");
    if (applied.batch === batch) return applied;
  }
}

// An editor: a Y.Doc wired to one connection for one entry, as the browser's editor is.
async function openEditor(cookie, entry) {
  const client = await connect(cookie);
  await next(client, "welcome");
  const doc = new Y.Doc();
  const editor = { client, doc, entry };
  doc.on("update", (update, origin) => {
    if (origin !== "server") send(client, { t: "body_update", entry, update: b64(update) });
  });
  client.socket.on("message", (data) => {
    const message = JSON.parse(data.toString());
    if (message.t === "body_update" && message.entry === entry) Y.applyUpdate(doc, unb64(message.update), "server");
  });
  send(client, { t: "body_open", entry, sv: b64(Y.encodeStateVector(doc)) });
  const sync = await next(client, "body_sync");
  Y.applyUpdate(doc, unb64(sync.update), "server");
  editor.sync = sync;
  return editor;
}

function entryOp(id, ownership) {
  return { op: "create", doc: { id, kind: "entry", data: { name: id }, ownership, version: 0 } };
}

before(async () => {
  ({ dataFolder, server, port, base, api, gm } = await startTable("kestu-bodies-peer-", { title: "Texts", system: "generic" }));
  pip = await addPlayer(api, gm.cookie, "Pip");
  gmClient = await connect(gm.cookie);
  await next(gmClient, "welcome");
  send(gmClient, { t: "submit", batch: "entries", ops: [
    entryOp("sharedEntry00001", { default: "none", users: { [pip.id]: "owner" } }),
    entryOp("secretEntry00001", { default: "none" }),
    entryOp("readOnlyEntry001", { default: "observer" }),
    entryOp("limitsEntry00001", { default: "none" }),
  ] });
  assert.equal((await next(gmClient, "applied")).batch, "entries");
});

after(() => {
  // An open socket would keep the test process alive.
  if (gmClient) gmClient.socket.terminate();
  stopServer(server, dataFolder);
});

test("two editors converge through the server and a late third one catches up", async () => {
  const entry = "sharedEntry00001";
  const first = await openEditor(gm.cookie, entry);
  assert.equal(first.sync.empty, true);
  const second = await openEditor(pip.cookie, entry);
  assert.equal(second.sync.empty, true);

  // Both found the text empty: the first init fills it and is echoed to both, the second is dropped.
  const seed = new Y.Doc();
  seed.getText("title").insert(0, "Seed");
  send(first.client, { t: "body_init", entry, update: b64(Y.encodeStateAsUpdate(seed)) });
  // The two sockets race to the server; the second init must arrive after the first is applied.
  await until(() => second.doc.getText("title").toString() === "Seed");
  const other = new Y.Doc();
  other.getText("title").insert(0, "Other");
  send(second.client, { t: "body_init", entry, update: b64(Y.encodeStateAsUpdate(other)) });
  await settle(second.client, first.client);
  assert.equal(first.doc.getText("title").toString(), "Seed");
  assert.equal(second.doc.getText("title").toString(), "Seed");

  // Concurrent edits of a text and an XML fragment, astral characters included.
  for (let round = 0; round < 20; round++) {
    first.doc.getText("title").insert(round % 3, `😀${round}`);
    second.doc.getText("title").insert(0, "𝄞");
    const paragraph = new Y.XmlElement("p");
    paragraph.insert(0, [new Y.XmlText(`line ${round} ✨`)]);
    (round % 2 ? first : second).doc.getXmlFragment("prosemirror").insert(0, [paragraph]);
    if (round % 5 === 4) second.doc.getText("title").delete(1, 2);
  }
  await settle(first.client, second.client);
  assert.equal(first.doc.getText("title").toString(), second.doc.getText("title").toString());
  assert.equal(first.doc.getXmlFragment("prosemirror").toString(), second.doc.getXmlFragment("prosemirror").toString());
  assert.equal(first.doc.getXmlFragment("prosemirror").length, 20);

  // A late editor sends its empty state vector and receives the whole text.
  const third = await openEditor(gm.cookie, entry);
  assert.equal(third.sync.empty, false);
  assert.equal(third.doc.getText("title").toString(), first.doc.getText("title").toString());
  assert.equal(third.doc.getXmlFragment("prosemirror").toString(), first.doc.getXmlFragment("prosemirror").toString());
  // Its own state vector then gives it nothing new.
  send(third.client, { t: "body_open", entry, sv: b64(Y.encodeStateVector(third.doc)) });
  const again = await next(third.client, "body_sync");
  const before = Y.encodeStateAsUpdate(third.doc);
  Y.applyUpdate(third.doc, unb64(again.update), "server");
  assert.deepEqual(Y.encodeStateAsUpdate(third.doc), before);
  assert.deepEqual(Y.decodeStateVector(unb64(again.sv)), Y.decodeStateVector(Y.encodeStateVector(third.doc)));

  // Awareness is relayed; a leaving editor's clients are announced gone.
  const awareness = new awarenessProtocol.Awareness(new Y.Doc());
  awareness.setLocalState({ user: { name: "Pip" } });
  send(second.client, { t: "body_awareness", entry, update: b64(awarenessProtocol.encodeAwarenessUpdate(awareness, [awareness.clientID])) });
  const relayed = await next(first.client, "body_awareness");
  assert.equal(relayed.update, b64(awarenessProtocol.encodeAwarenessUpdate(awareness, [awareness.clientID])));
  const clock = awareness.meta.get(awareness.clientID).clock;
  second.client.socket.close();
  const removal = await next(first.client, "body_awareness");
  const seen = new awarenessProtocol.Awareness(new Y.Doc());
  awarenessProtocol.applyAwarenessUpdate(seen, unb64(relayed.update), "server");
  assert.equal(seen.getStates().has(awareness.clientID), true);
  awarenessProtocol.applyAwarenessUpdate(seen, unb64(removal.update), "server");
  assert.equal(seen.getStates().has(awareness.clientID), false);
  assert.equal(seen.meta.get(awareness.clientID).clock, clock + 1);
  // An awareness instance runs a timer that would keep the test process alive.
  awareness.destroy();
  seen.destroy();

  // Every editor leaves: the text is saved and comes back from the world database.
  const expected = first.doc.getText("title").toString();
  first.client.socket.close();
  third.client.socket.close();
  await quiet(500);
  const reopened = await openEditor(pip.cookie, entry);
  assert.equal(reopened.sync.empty, false);
  assert.equal(reopened.doc.getText("title").toString(), expected);
  reopened.client.socket.close();
});

test("a player without owner access gets nothing of a text", async () => {
  const watcher = await openEditor(gm.cookie, "secretEntry00001");
  watcher.doc.getText("t").insert(0, "the GM's secret");
  await settle(watcher.client);
  for (const entry of ["secretEntry00001", "readOnlyEntry001", "noSuchEntry00001"]) {
    const client = await connect(pip.cookie);
    await next(client, "welcome");
    send(client, { t: "body_open", entry, sv: b64(new Uint8Array([0])) });
    const closed = await next(client, "body_closed");
    const reason = entry === "noSuchEntry00001" ? "no such entry" : "only the entry's owners can edit it";
    assert.deepEqual(closed, { t: "body_closed", entry, reason });
    // Nor does it hear the GM's further edits.
    watcher.doc.getText("t").insert(0, "more ");
    await settle(watcher.client, client);
    assert.deepEqual(client.received.filter((message) => message.t.startsWith("body_")), []);
    client.socket.close();
  }
  watcher.client.socket.close();
});

test("the text's refusals take the editor out of the text", async () => {
  const entry = "limitsEntry00001";
  const awarenessOf = (count) => {
    const parts = [count];
    for (let i = 0; i < count; i++) parts.push(i + 1, 1, 4, ...Buffer.from("null"));
    return b64(new Uint8Array(parts));
  };
  const cases = [
    [{ t: "body_open", entry, sv: "" }, "bad state vector: "],
    [{ t: "body_open", entry, sv: "QR==" }, "bad base64: Invalid last symbol "],
    [{ t: "body_open", entry, sv: "A".repeat(21849) }, "too large (the limit is 16 KB)"],
    [{ t: "body_update", entry, update: b64(new Uint8Array([0, 0])) }, "the text isn't open"],
    [{ t: "body_update", entry, update: "A".repeat(2796209) }, "too large (the limit is 2048 KB)", true],
    [{ t: "body_update", entry, update: b64(new Uint8Array([1, 200])) }, "bad update: ", true],
    [{ t: "body_awareness", entry, update: awarenessOf(65) }, "bad awareness update", true],
  ];
  for (const [message, reason, opened] of cases) {
    const client = await connect(gm.cookie);
    await next(client, "welcome");
    if (opened) {
      send(client, { t: "body_open", entry, sv: "AA==" });
      await next(client, "body_sync");
    }
    send(client, message);
    const closed = await next(client, "body_closed");
    assert.equal(closed.entry, entry);
    assert.ok(closed.reason.startsWith(reason), `${JSON.stringify(closed)} for ${message.t}`);
    client.socket.close();
  }
  // An awareness update of no entries is relayed.
  const one = await openEditor(gm.cookie, entry);
  const two = await openEditor(gm.cookie, entry);
  send(one.client, { t: "body_awareness", entry, update: awarenessOf(0) });
  assert.equal((await next(two.client, "body_awareness")).update, awarenessOf(0));
  one.client.socket.close();
  two.client.socket.close();
});

test("losing owner access or the entry takes editors out of the text", async () => {
  const shared = "sharedEntry00001";
  const player = await openEditor(pip.cookie, shared);
  send(gmClient, { t: "submit", batch: "demote", ops: [{ op: "update", id: shared, base_version: 1, patch: {}, ownership: { default: "observer" } }] });
  assert.deepEqual(await next(player.client, "body_closed"), { t: "body_closed", entry: shared, reason: "only the entry's owners can edit it" });
  player.client.socket.close();

  const entry = "readOnlyEntry001";
  const editor = await openEditor(gm.cookie, entry);
  editor.doc.getText("t").insert(0, "soon gone");
  await settle(editor.client);
  send(gmClient, { t: "submit", batch: "delete", ops: [{ op: "delete", id: entry, base_version: 1 }] });
  assert.deepEqual(await next(editor.client, "body_closed"), { t: "body_closed", entry, reason: "the entry was deleted" });
  editor.client.socket.close();
});

test("an editor's snapshot becomes the entry's reader text, once per change", async () => {
  const entry = "snapshotEntry001";
  send(gmClient, { t: "submit", batch: "snap-entry", ops: [{ op: "create", doc: {
    id: entry, kind: "entry", version: 0, data: { name: "Snap", body: { format: "html", html: "<p>imported</p>" } },
    ownership: { default: "observer", users: { [pip.id]: "owner" } } } }] });
  await appliedOf(gmClient, "snap-entry");
  const reader = await connect(pip.cookie);
  await next(reader, "welcome");
  const editor = await openEditor(gm.cookie, entry);
  editor.doc.getXmlFragment("prosemirror").insert(0, [new Y.XmlText("co-edited 😀")]);

  send(editor.client, { t: "body_snapshot", entry, html: "<p>co-edited 😀</p>" });
  const applied = await next(reader, "applied");
  assert.deepEqual(applied.changes[0].doc.data.body, { format: "yjs", html: "<p>co-edited 😀</p>", original: "<p>imported</p>" });
  // The same HTML again makes no batch.
  send(editor.client, { t: "body_snapshot", entry, html: "<p>co-edited 😀</p>" });
  await settle(editor.client, reader);
  assert.deepEqual(reader.received.filter((message) => message.t === "applied"), []);

  // Too long: a notice, and the editor stays in the text.
  send(editor.client, { t: "body_snapshot", entry, html: "a".repeat(4194305) });
  assert.deepEqual(await next(editor.client, "notice"), {
    t: "notice", text: "The text couldn't be saved for readers: the text is too long (the limit is 4 MB)" });
  editor.doc.getText("t").insert(0, "still here");
  send(editor.client, { t: "body_snapshot", entry, html: "<p>second</p>" });
  assert.deepEqual((await next(reader, "applied")).changes[0].doc.data.body,
    { format: "yjs", html: "<p>second</p>", original: "<p>imported</p>" });
  assert.deepEqual(editor.client.received.filter((message) => message.t === "body_closed"), []);
  // A reader without the text open gets a notice, not a place in it.
  send(reader, { t: "body_snapshot", entry, html: "<p>mine</p>" });
  assert.deepEqual(await next(reader, "notice"), { t: "notice", text: "The text couldn't be saved for readers: the text isn't open" });
  editor.client.socket.close();
  reader.socket.close();
});

test("editors list, read, save and name the revisions of a text", async () => {
  const entry = "historyEntry0001";
  send(gmClient, { t: "submit", batch: "history-entry", ops: [{ op: "create", doc: {
    id: entry, kind: "entry", version: 0, data: { name: "History", body: { format: "html", html: "<p>imported</p>" } },
    ownership: { default: "observer" } } }] });
  await appliedOf(gmClient, "history-entry");
  const editor = await openEditor(gm.cookie, entry);
  const watcher = await connect(gm.cookie);
  await next(watcher, "welcome");
  const player = await connect(pip.cookie);
  await next(player, "welcome");

  send(editor.client, { t: "body_snapshot", entry, html: "<p>first</p>" });
  await next(editor.client, "applied");
  send(editor.client, { t: "save_revision", entry, name: "  Act one  " });
  // Every owner hears of the new revision; the imported text leads the list.
  const pushed = await next(watcher, "revisions");
  assert.equal(pushed.entry, entry);
  assert.deepEqual(pushed.revisions.map(({ id, authors, name }) => [id, authors, name]),
    [[0, [], "Imported original"], [pushed.revisions[1].id, [gm.id], "Act one"]]);
  assert.equal(pushed.revisions[0].created, null);
  assert.equal(typeof pushed.revisions[1].created, "number");
  const first = pushed.revisions[1].id;

  send(editor.client, { t: "body_snapshot", entry, html: "<p>second</p>" });
  await next(editor.client, "applied");
  send(editor.client, { t: "save_revision", entry, name: null });
  const second = (await next(watcher, "revisions")).revisions[2].id;
  send(editor.client, { t: "name_revision", entry, id: second, name: "Act two" });
  assert.equal((await next(watcher, "revisions")).revisions[2].name, "Act two");

  send(editor.client, { t: "revisions", entry });
  let listed;
  do listed = await next(editor.client, "revisions"); while (listed.revisions.at(-1).name !== "Act two");
  assert.equal(listed.revisions.length, 3);
  send(editor.client, { t: "revision", entry, id: second });
  assert.deepEqual(await next(editor.client, "revision"), { t: "revision", entry, id: second, html: "<p>second</p>", before: "<p>first</p>" });
  send(editor.client, { t: "revision", entry, id: first });
  assert.deepEqual(await next(editor.client, "revision"), { t: "revision", entry, id: first, html: "<p>first</p>", before: "<p>imported</p>" });
  send(editor.client, { t: "revision", entry, id: 0 });
  assert.deepEqual(await next(editor.client, "revision"), { t: "revision", entry, id: 0, html: "<p>imported</p>", before: null });

  const refusals = [
    [editor.client, { t: "name_revision", entry, id: 0, name: "x" }, "The revision couldn't be named: no such revision"],
    [editor.client, { t: "revision", entry, id: second + 100 }, "The revision couldn't be read: no such revision"],
    [editor.client, { t: "save_revision", entry, name: "n".repeat(101) }, "The revision couldn't be saved: a revision's name is at most 100 characters"],
    [player, { t: "revisions", entry }, "The history couldn't be read: only the entry's owners can edit it"],
    [player, { t: "revision", entry, id: first }, "The revision couldn't be read: only the entry's owners can edit it"],
    [player, { t: "save_revision", entry }, "The revision couldn't be saved: only the entry's owners can edit it"],
    [player, { t: "name_revision", entry, id: first, name: "x" }, "The revision couldn't be named: only the entry's owners can edit it"],
  ];
  for (const [client, message, text] of refusals) {
    send(client, message);
    assert.deepEqual(await next(client, "notice"), { t: "notice", text });
  }
  // The observing player never heard of the history.
  assert.deepEqual(player.received.filter((message) => message.t.startsWith("revision")), []);
  editor.client.socket.close();
  watcher.socket.close();
  player.socket.close();
});
