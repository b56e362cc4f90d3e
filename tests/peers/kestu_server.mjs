// Starts the real program for a peer test: a free loopback port, the data folder and settings
// file given, the shipped game systems, no browser.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const systemsRoot = path.resolve(here, "../../bundle/systems");

// Resolves with { child, port, base, token } once the banner and the first-run block that
// follows it at once have been printed (token is null when there is no first-run link).
// Everything the program prints goes to `onOutput` as well.
export function startServer(dataFolder, { onOutput = () => {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      process.env.KESTU_SERVER,
      ["--port", "0", "--bind", "127.0.0.1", "--data", dataFolder, "--config", path.join(dataFolder, "kestu.toml"),
        "--no-browser"],
      { env: { ...process.env, KESTU_SYSTEMS: systemsRoot, NO_COLOR: "1" }, stdio: ["ignore", "pipe", "pipe"] },
    );
    let seen = "";
    let settle;
    const timer = setTimeout(() => reject(new Error(`no banner in time:\n${seen}`)), 60000);
    const onExit = (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code ?? signal}:\n${seen}`));
    };
    const take = (chunk) => {
      seen += chunk;
      onOutput(String(chunk));
    };
    child.stdout.on("data", (chunk) => {
      take(chunk);
      const banner = seen.match(/On this computer: +http:\/\/localhost:(\d+)/);
      if (!banner || settle) return;
      settle = setTimeout(() => {
        clearTimeout(timer);
        child.off("exit", onExit);
        const link = seen.match(/First run: open http:\/\/localhost:\d+\/join\/([0-9a-f]{64}) to set the admin password\./);
        const port = Number(banner[1]);
        resolve({ child, port, base: `http://127.0.0.1:${port}`, token: link ? link[1] : null });
      }, 500);
    });
    child.stderr.on("data", take);
    child.on("exit", onExit);
  });
}
