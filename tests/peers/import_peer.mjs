// The set-up the import peer tests share: Foundry stores written by the real classic-level, and
// a running program in a fresh data folder with its admin signed in.
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { ClassicLevel } from "classic-level";
import { apiClient, join, startServer } from "./kestu_server.mjs";

export const adminPassword = "correct horse battery";

// Writes a LevelDB store of [key, document] pairs, each document as JSON text.
export async function writeStore(folder, entries) {
  const db = new ClassicLevel(folder, { keyEncoding: "utf8", valueEncoding: "utf8" });
  await db.batch(entries.map(([key, value]) => ({ type: "put", key, value: JSON.stringify(value) })));
  await db.close();
}

// A fresh data folder named after `prefix`, the program on it (with `env` added to its
// environment) and the admin joined with the first-run link. `stop()` ends the program once.
export async function startWithAdmin(prefix, { env = {} } = {}) {
  const dataFolder = mkdtempSync(path.join(tmpdir(), prefix));
  const started = await startServer(dataFolder, { env });
  const api = apiClient(started.base);
  const { cookie: adminCookie } = await join(api, started.token, adminPassword);
  const server = started.child;
  const stop = () =>
    server.exitCode !== null || server.signalCode !== null
      ? Promise.resolve()
      : new Promise((resolve) => {
          server.once("exit", resolve);
          server.kill("SIGINT");
        });
  return { dataFolder, server, api, base: started.base, port: started.port, adminCookie, stop };
}

// Ends the program and removes its data folder.
export async function stopAndRemove(peer) {
  if (!peer) return;
  await peer.stop();
  rmSync(peer.dataFolder, { recursive: true, force: true });
}

// Waits until `file` exists: the program writes it when it has reached a point.
export async function fileAppears(file, timeout = 120000) {
  const deadline = Date.now() + timeout;
  while (!existsSync(file)) {
    if (Date.now() > deadline) throw new Error(`${file} did not appear`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The hold of the program's import (KESTU_TEST_IMPORT_HOLD names `folder`): arms it for the
// next import, waits until that import is held midway with its world marked busy, and lets it go.
export const importHold = (folder) => ({
  arm: () => writeFileSync(path.join(folder, "hold"), ""),
  reached: async () => {
    await fileAppears(path.join(folder, "held"));
    rmSync(path.join(folder, "held"));
  },
  release: () => writeFileSync(path.join(folder, "release"), ""),
});
