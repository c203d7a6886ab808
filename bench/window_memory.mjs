// Driven by window_memory.sh: the release program in a real window under an Xvfb of its own.
// For the agreement screen (a fresh data folder) and the main window (a folder prepared by the
// test host): exec to the page's "first render" line, and the proportional set size of the whole
// process tree (program, web process, network process) 10 s after that line.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { call, startHost } from "../frontend/e2e/support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const build = path.resolve(process.env.SC_BUILD_DIR ?? path.join(root, "build-release"));
const program = path.join(build, "spindlecrest");
const ROUNDS = Number(process.env.SC_BENCH_ROUNDS ?? 3);
const SETTLE_MS = 10_000;
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-bench-bus" };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function startXvfb() {
  const dir = mkdtempSync(path.join(tmpdir(), "sc-bench-xvfb-"));
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start within 20 s")), 20000);
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${out.trim()}`);
      }
    });
    child.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return {
    display,
    async stop() {
      const done = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await done;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The pid and every descendant, from each process's parent in /proc.
function tree(pid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // Gone meanwhile.
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    for (const [child, parent] of parents) if (parent === out[i]) out.push(child);
  }
  return out;
}

// { total MB, per process name MB }
function pss(pid) {
  const parts = {};
  let total = 0;
  for (const p of tree(pid)) {
    try {
      const kb = Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, "utf8"))[1]);
      const name = readFileSync(`/proc/${p}/comm`, "utf8").trim();
      parts[name] = (parts[name] ?? 0) + kb / 1024;
      total += kb / 1024;
    } catch {
      // Gone meanwhile.
    }
  }
  return { total, parts };
}

// A data folder whose identity is set up (no master password) and whose agreement is accepted.
async function preparedHome() {
  const home = mkdtempSync(path.join(tmpdir(), "sc-bench-window-"));
  const host = await startHost({ home, env: NO_BUS });
  try {
    const eula = readFileSync(path.join(root, "frontend/src/features/agreement/eula.txt"), "utf8");
    const version = /^Version:[^\S\r\n]*(\S+)/m.exec(eula)[1];
    await call(host, "setup_identity", { password: null });
    await call(host, "accept_eula", { version });
    await call(host, "configure_updates", { enabled: false, channel: "stable" });
  } finally {
    await host.stop();
  }
  return home;
}

async function run(display, home) {
  const log = path.join(home, "state", "com.spindlecrest.app", "logs", "spindlecrest.log");
  const started = performance.now();
  const child = spawn(program, [], {
    env: {
      ...process.env,
      ...NO_BUS,
      DISPLAY: display,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_STATE_HOME: path.join(home, "state"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      XDG_CONFIG_HOME: path.join(home, "config"),
    },
    stdio: "ignore",
  });
  const ended = new Promise((r) => child.once("exit", r));
  try {
    let painted = null;
    const seen = (text) => existsSync(log) && readFileSync(log, "utf8").includes(text);
    for (let i = 0; i < 6000 && painted === null && child.exitCode === null; i++) {
      if (seen("first render")) painted = performance.now() - started;
      else await sleep(5);
    }
    if (painted === null) throw new Error("no first render within 30 s");
    await sleep(SETTLE_MS);
    if (child.exitCode !== null) throw new Error(`the program ended with ${child.exitCode}`);
    const failed = readFileSync(log, "utf8").split("\n").filter((l) => /\[error\]|panic/.test(l));
    if (failed.length) throw new Error(`the log has errors:\n${failed.join("\n")}`);
    return { painted, memory: pss(child.pid) };
  } finally {
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    await ended;
    clearTimeout(timer);
  }
}

const xvfb = await startXvfb();
try {
  for (const stage of ["agreement screen", "main window"]) {
    const paints = [];
    const totals = [];
    let last;
    for (let round = 0; round < ROUNDS; round++) {
      const home =
        stage === "main window" ? await preparedHome() : mkdtempSync(path.join(tmpdir(), "sc-bench-window-"));
      try {
        last = await run(xvfb.display, home);
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
      paints.push(last.painted);
      totals.push(last.memory.total);
    }
    const parts = Object.entries(last.memory.parts)
      .map(([name, mb]) => `${name} ${mb.toFixed(0)}`)
      .join(", ");
    console.log(
      `${stage}: exec to first render median ${median(paints).toFixed(0)} ms; whole-tree PSS ${SETTLE_MS / 1000} s ` +
        `later median ${median(totals).toFixed(0)} MB (last run: ${parts}); ${ROUNDS} runs`,
    );
  }
} finally {
  await xvfb.stop();
}
