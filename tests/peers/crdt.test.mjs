// The co-edited text store held against the real Yjs and y-protocols: random editing traces of
// several clients (text with astral characters and formatting, XML elements, maps and arrays of
// any values, embeds, whole-document snapshots) are merged, diffed and summed up by our store and
// by Yjs, and Yjs reads what ours writes. The store is reached through tests/peers/crdt_peer.cpp.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import * as Y from "yjs";
import * as awarenessProtocol from "y-protocols/awareness";

let peer;
let lines;
const waiting = [];

before(() => {
  peer = spawn(process.env.KESTU_CRDT_PEER, [], { stdio: ["pipe", "pipe", "inherit"] });
  lines = createInterface({ input: peer.stdout });
  lines.on("line", (line) => waiting.shift()(line));
});

// An Awareness keeps a timer running until it is destroyed.
const awarenessesMade = [];
after(() => {
  peer.stdin.end();
  for (const awareness of awarenessesMade) awareness.destroy();
});

const b64 = (bytes) => (bytes.length === 0 ? "-" : Buffer.from(bytes).toString("base64"));
const unb64 = (text) => (text === "-" ? new Uint8Array() : new Uint8Array(Buffer.from(text, "base64")));

function ask(...words) {
  return new Promise((resolve) => {
    waiting.push((line) => {
      const space = line.indexOf(" ");
      resolve({ ok: line.startsWith("ok "), text: line.slice(space + 1) });
    });
    peer.stdin.write(words.join(" ") + "\n");
  });
}

async function ours(command, ...byteStrings) {
  const answer = await ask(command, ...byteStrings.map(b64));
  assert.ok(answer.ok, `${command}: ${answer.text}`);
  return unb64(answer.text);
}

// A small deterministic generator, so a failing trace can be replayed by its seed.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n) => Math.floor(next() * n), pick: (list) => list[Math.floor(next() * list.length)] };
}

// Editors never place the caret between the halves of a surrogate pair.
function snap(text, at) {
  const units = text.toDelta().map((op) => (typeof op.insert === "string" ? op.insert : "\u0000")).join("");
  const code = units.charCodeAt(at - 1);
  return code >= 0xd800 && code <= 0xdbff ? at - 1 : at;
}

const snippets = ["a", "bc", "é", "😀", "𝄞x", "漢字", "\n", "👍🏽", "z😀z"];

// Edits by `clientCount` docs that sync now and then; returns the local updates in the order they
// were made, with whole-document snapshots mixed in unless told not to, and the docs themselves.
function trace(seed, clientCount = 3, steps = 120, snapshots = true) {
  const random = generator(seed);
  const docs = [];
  const updates = [];
  for (let i = 0; i < clientCount; i++) {
    const doc = new Y.Doc();
    doc.clientID = 1 + random.int(2 ** 31);
    doc.on("update", (update, origin) => {
      if (origin !== "sync") updates.push(update);
    });
    docs.push(doc);
  }
  for (let step = 0; step < steps; step++) {
    const doc = random.pick(docs);
    const text = doc.getText("text");
    const fragment = doc.getXmlFragment("prosemirror");
    const choice = random.int(12);
    if (choice < 4) {
      text.insert(snap(text, random.int(text.length + 1)), random.pick(snippets) + random.pick(snippets));
    } else if (choice < 6 && text.length > 0) {
      const at = snap(text, random.int(text.length));
      text.delete(at, snap(text, Math.min(at + 1 + random.int(4), text.length)) - at);
    } else if (choice === 6 && text.length > 1) {
      const at = snap(text, random.int(text.length - 1));
      text.format(at, snap(text, Math.min(at + 1 + random.int(2), text.length)) - at, { bold: random.next() < 0.5 ? true : null });
    } else if (choice === 7) {
      const paragraph = new Y.XmlElement("paragraph");
      paragraph.setAttribute("align", random.pick(["left", "right"]));
      paragraph.insert(0, [new Y.XmlText(random.pick(snippets))]);
      fragment.insert(random.int(fragment.length + 1), [paragraph]);
    } else if (choice === 8 && fragment.length > 0) {
      fragment.delete(random.int(fragment.length), 1);
    } else if (choice === 9) {
      doc.getMap("meta").set(random.pick(["k", "title", "n"]), random.pick([
        1, -7, 2 ** 40, 1.5, "😀 text", null, true, { nested: [1, "two", { three: false }] }, new Uint8Array([1, 2, 255]),
      ]));
    } else if (choice === 10) {
      doc.getArray("list").insert(0, [random.int(100), "x", [1, 2]]);
      if (random.next() < 0.3) text.insertEmbed(snap(text, random.int(text.length + 1)), { image: "a.png" });
    } else if (snapshots && random.next() < 0.2) {
      updates.push(Y.encodeStateAsUpdate(doc));
    } else {
      const other = random.pick(docs);
      if (other !== doc) Y.applyUpdate(other, Y.encodeStateAsUpdate(doc, Y.encodeStateVector(other)), "sync");
    }
  }
  return { docs, updates, random };
}

function contentOf(update) {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, update);
  return {
    text: doc.getText("text").toDelta(),
    xml: doc.getXmlFragment("prosemirror").toString(),
    meta: doc.getMap("meta").toJSON(),
    list: doc.getArray("list").toJSON(),
    sv: Array.from(Y.encodeStateVector(doc)),
    state: Array.from(Y.encodeStateAsUpdate(doc)),
  };
}

test("merging random traces gives Yjs's merge, state vector and diffs", async () => {
  for (let seed = 1; seed <= 40; seed++) {
    // Updates of single transactions never overlap: the merge is Yjs's to the byte. Snapshots
    // overlap them, and where two copies of one range differ (a deleted item, or the range
    // collected) the two merges may keep different copies of the same content.
    const { updates: plain } = trace(seed, 3, 120, false);
    assert.deepEqual(await ours("merge", ...plain), Y.mergeUpdates(plain), `seed ${seed} plain`);

    const { docs, updates, random } = trace(seed);
    const theirs = Y.mergeUpdates(updates);
    const merged = await ours("merge", ...updates);
    assert.deepEqual(contentOf(merged), contentOf(theirs), `seed ${seed}`);

    assert.deepEqual(await ours("sv", ...updates), Y.encodeStateVectorFromUpdate(theirs), `seed ${seed}`);
    assert.deepEqual(Y.encodeStateVectorFromUpdate(merged), Y.encodeStateVectorFromUpdate(theirs), `seed ${seed}`);
    // Applying our merge in a shuffled order of the same updates changes nothing.
    const shuffled = updates.slice().sort(() => random.next() - 0.5);
    assert.deepEqual(contentOf(await ours("merge", ...shuffled)), contentOf(theirs), `seed ${seed} shuffled`);

    for (const peerDoc of docs) {
      const sv = Y.encodeStateVector(peerDoc);
      const diff = await ours("diff", sv, ...updates);
      // Passing both through Yjs's own reader and writer once evens out the one bit that Yjs
      // writes for a cut map item and drops when it reads it back.
      const even = (update) => Y.diffUpdate(update, new Uint8Array([0]));
      assert.deepEqual(even(diff), even(Y.diffUpdate(merged, sv)), `seed ${seed} diff`);
      // The peer that applies what it lacks ends up with the whole document.
      const caughtUp = new Y.Doc();
      Y.applyUpdate(caughtUp, Y.encodeStateAsUpdate(peerDoc));
      Y.applyUpdate(caughtUp, diff);
      assert.deepEqual(contentOf(Y.encodeStateAsUpdate(caughtUp)), contentOf(theirs), `seed ${seed} caught up`);
    }
    assert.deepEqual(await ours("diff", new Uint8Array([0]), ...updates), merged);
  }
});

test("a state vector inside an astral character cuts it as Yjs does", async () => {
  const doc = new Y.Doc();
  doc.clientID = 7;
  doc.getText("text").insert(0, "a😀b𝄞");
  const update = Y.encodeStateAsUpdate(doc);
  for (const clock of [1, 2, 3, 4, 5]) {
    const sv = Y.encodeStateVector(new Map([[7, clock]]));
    const diff = await ours("diff", sv, update);
    assert.deepEqual(diff, Y.diffUpdate(update, sv), `clock ${clock}`);
  }
  // Two updates that overlap inside the emoji merge to what Yjs merges.
  const tail = Y.diffUpdate(update, Y.encodeStateVector(new Map([[7, 2]])));
  const merged = await ours("merge", tail, update);
  assert.deepEqual(contentOf(merged), contentOf(Y.mergeUpdates([tail, update])));
  assert.deepEqual(merged, Y.mergeUpdates([tail, update]));
});

test("state vectors: the single zero byte asks for everything, an empty one is refused", async () => {
  const { updates } = trace(99, 2, 40);
  const merged = await ours("merge", ...updates);
  assert.deepEqual(await ours("diff", new Uint8Array([0]), ...updates), merged);
  const empty = await ask("diff", "-", ...updates.map(b64));
  assert.equal(empty.ok, false);
  assert.match(empty.text, /^bad state vector: /);
  // A peer that has everything gets an update without structs.
  const full = await ours("diff", Y.encodeStateVectorFromUpdate(merged), ...updates);
  assert.equal(Y.decodeUpdate(full).structs.length, 0);
});

test("whatever the store accepts, Yjs can read", async () => {
  const { updates, random } = trace(7, 2, 60);
  const base = Y.mergeUpdates(updates);
  let accepted = 0;
  for (let round = 0; round < 400; round++) {
    const mutated = new Uint8Array(base);
    const changes = 1 + random.int(3);
    for (let i = 0; i < changes; i++) mutated[random.int(mutated.length)] = random.int(256);
    const cut = random.next() < 0.2 ? mutated.slice(0, random.int(mutated.length)) : mutated;
    const answer = await ask("merge", b64(cut));
    if (!answer.ok) {
      assert.match(answer.text, /^bad update: /);
      continue;
    }
    accepted++;
    const stored = unb64(answer.text);
    assert.doesNotThrow(() => Y.decodeUpdate(stored), `round ${round}`);
    // Structs that refer to what no update holds can break Yjs itself; when the input does not,
    // what we store from it does not either.
    let appliesAsGiven = true;
    try {
      Y.applyUpdate(new Y.Doc(), cut);
    } catch {
      appliesAsGiven = false;
    }
    if (appliesAsGiven) assert.doesNotThrow(() => Y.applyUpdate(new Y.Doc(), stored), `round ${round}`);
  }
  assert.ok(accepted > 0);
});

test("awareness updates of y-protocols are read, and our removal is understood", async () => {
  const docs = [];
  const awarenesses = [];
  for (let i = 0; i < 10; i++) {
    const doc = new Y.Doc();
    doc.clientID = 100 + i;
    const awareness = new awarenessProtocol.Awareness(doc);
    awarenessesMade.push(awareness);
    awareness.setLocalState({ user: { name: `Ünïcode ${i} 😀`, color: "#ff0000" }, cursor: null });
    docs.push(doc);
    awarenesses.push(awareness);
  }
  const first = awarenesses[0];
  first.setLocalStateField("cursor", { anchor: 3 });
  const update = awarenessProtocol.encodeAwarenessUpdate(first, [100]);
  const clock = first.meta.get(100).clock;
  const read = await ask("awareness", b64(update));
  assert.ok(read.ok, read.text);
  const [client, readClock, state] = read.text.split(":");
  assert.equal(Number(client), 100);
  assert.equal(Number(readClock), clock);
  assert.deepEqual(JSON.parse(Buffer.from(state, "base64").toString("utf8")), first.getLocalState());

  // One session announcing ten clients: only the first eight are remembered, and the removal on
  // leaving ends exactly those for every other editor.
  const observer = new awarenessProtocol.Awareness(new Y.Doc());
  awarenessesMade.push(observer);
  const announced = awarenesses.map((a) => awarenessProtocol.encodeAwarenessUpdate(a, [a.clientID]));
  for (const a of announced) awarenessProtocol.applyAwarenessUpdate(observer, a, "server");
  assert.equal(observer.getStates().size, 11);
  const removal = await ours("leave", ...announced);
  awarenessProtocol.applyAwarenessUpdate(observer, removal, "server");
  const left = [...observer.getStates().keys()].sort((x, y) => x - y);
  assert.deepEqual(left, [observer.clientID, 108, 109].sort((x, y) => x - y));

  // Limits and malformed updates.
  const encodeEntries = (count) => {
    const states = new Map();
    const meta = new Map();
    const clients = [];
    for (let i = 0; i < count; i++) {
      states.set(i + 1, { n: i });
      meta.set(i + 1, { clock: i, lastUpdated: 0 });
      clients.push(i + 1);
    }
    return awarenessProtocol.encodeAwarenessUpdate({ meta }, clients, states);
  };
  assert.equal((await ask("awareness", b64(encodeEntries(64)))).ok, true);
  assert.equal((await ask("awareness", b64(encodeEntries(0)))).text, "-");
  assert.equal((await ask("awareness", b64(encodeEntries(65)))).text, "bad awareness update");
  assert.equal((await ask("awareness", "-")).text, "bad awareness update");
  assert.equal((await ask("awareness", b64(update.slice(0, update.length - 1)))).text, "bad awareness update");
  assert.equal((await ask("awareness", b64(new Uint8Array([...update, 0])))).text, "bad awareness update");
});
