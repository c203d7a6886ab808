// Starts the test host and headless Chromium for the browser tests; both are stopped by the caller.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const build = process.env.SC_BUILD_DIR ? path.resolve(process.env.SC_BUILD_DIR) : path.join(root, "build");

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// { url, token, home, stop() }: a test host with its own empty data and log folders. With
// `options.home` it runs over that folder (a restart) and leaves it in place; `options.env` adds
// to its environment.
export async function startHost(options = {}) {
  const keep = options.home !== undefined;
  const home = options.home ?? mkdtempSync(path.join(tmpdir(), "sc-e2e-host-"));
  const child = spawn(path.join(build, "testhost/testhost"), ["--port", "0"], {
    env: {
      ...process.env,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_STATE_HOME: path.join(home, "state"),
      ...(options.env ?? {}),
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const line = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the test host did not start within 20 s")), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end));
      }
    });
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the test host ended with ${code}`));
    });
  });
  const m = /^listening (http:\/\/127\.0\.0\.1:\d+\/) token ([0-9a-f]{64})$/.exec(line);
  if (!m) throw new Error(`unexpected ready line: ${line}`);
  return {
    url: m[1],
    token: m[2],
    home,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await done;
        clearTimeout(timer);
      }
      if (!keep) rmSync(home, { recursive: true, force: true });
    },
  };
}

// { context, page, stop() }: Chromium kept off the network, with a new empty profile.
export async function startBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "sc-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
