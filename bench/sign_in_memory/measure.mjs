// Resident memory of the real program before and after 50 sign-ins, two at a time, and once
// they have all finished: what the password hashes keep once they are done.
//   KESTU_SERVER=build/src/server/kestu-server node bench/sign_in_memory/measure.mjs
import { readFileSync } from "node:fs";
import { startTable, stopServer } from "../../tests/peers/kestu_server.mjs";

const MiB = 1024 * 1024;
const signIns = 50;
const atOnce = 2;  // what one principal may have on the password lane at once
const resident = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;

const table = await startTable("kestu-sign-in-memory-", { title: "Memory", system: "generic" });
try {
  const before = resident(table.server.pid);
  const login = { name: "Gamemaster", password: "game master password" };
  for (let done = 0; done < signIns; done += atOnce) {
    const answers = await Promise.all(Array.from({ length: atOnce }, () => table.api("POST", "/login", { body: login })));
    for (const answer of answers) if (answer.status !== 200) throw new Error(`sign-in answered ${answer.status}: ${answer.text}`);
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const after = resident(table.server.pid);
  console.log(`resident before ${(before / MiB).toFixed(1)} MiB, after ${signIns} sign-ins ${(after / MiB).toFixed(1)} MiB, ` +
    `kept ${((after - before) / MiB).toFixed(1)} MiB`);
} finally {
  stopServer(table.server, table.dataFolder);
}
