// Starts the test host and headless Chromium for the browser tests; both are stopped by the caller.
import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const build = process.env.SC_BUILD_DIR ? path.resolve(process.env.SC_BUILD_DIR) : path.join(root, "build");

// A build setting (a CMake cache variable) of the build under test.
export function buildSetting(name) {
  const cache = readFileSync(path.join(build, "CMakeCache.txt"), "utf8");
  const m = new RegExp(`^${name}:[A-Z]+=(.*)$`, "m").exec(cache);
  if (!m) throw new Error(`${name} is not a setting of ${build}`);
  return m[1];
}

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
  const { url, token } = await hostReady(child);
  return {
    url,
    token,
    home,
    logFile: path.join(home, "state", "com.spindlecrest.app", "logs", "spindlecrest.log"),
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

// { url, token } from a starting test host's ready line.
export async function hostReady(child) {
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
  return { url: m[1], token: m[2] };
}

// One command on a test host: { ok, body } with the body parsed.
export async function invoke(host, cmd, args = {}) {
  const res = await fetch(host.url + "invoke/" + encodeURIComponent(cmd), {
    method: "POST",
    headers: { Authorization: "Bearer " + host.token },
    body: JSON.stringify(args),
  });
  return { ok: res.status === 200, body: JSON.parse(await res.text()) };
}

// A session bus of its own with gnome-keyring's Secret Service on it, unlocked, keeping its
// keyrings in a new folder. { env, stop() }: pass env to startHost.
export async function startKeyring() {
  const dir = mkdtempSync(path.join(tmpdir(), "sc-e2e-keyring-"));
  const run = path.join(dir, "run");
  mkdirSync(run, { mode: 0o700 });
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await firstLine(bus, "dbus-daemon");
  const env = { DBUS_SESSION_BUS_ADDRESS: address };
  const daemonEnv = { ...process.env, ...env, HOME: dir, XDG_DATA_HOME: path.join(dir, "data"), XDG_RUNTIME_DIR: run };
  const keyring = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets", "--foreground"], {
    env: daemonEnv,
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin.end("session-password");
  const stop = async () => {
    for (const p of [keyring, bus]) {
      if (p.exitCode === null && p.signalCode === null) {
        const done = new Promise((resolve) => p.once("exit", resolve));
        p.kill("SIGTERM");
        await done;
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 100; i++) {
    const owned = spawnSync(
      "dbus-send",
      [
        "--session",
        "--print-reply",
        "--dest=org.freedesktop.DBus",
        "/org/freedesktop/DBus",
        "org.freedesktop.DBus.NameHasOwner",
        "string:org.freedesktop.secrets",
      ],
      { env: daemonEnv, encoding: "utf8" },
    );
    if (owned.stdout?.includes("boolean true")) return { env, stop };
    await new Promise((r) => setTimeout(r, 100));
  }
  await stop();
  throw new Error("the Secret Service did not come up");
}

function firstLine(child, name) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${name} did not start within 10 s`)), 10000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end).trim());
      }
    });
    child.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// { context, page, stop() }: Chromium kept off the network, with a new empty profile; `args` adds flags.
export async function startBrowser(args = []) {
  const profile = mkdtempSync(path.join(tmpdir(), "sc-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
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

// Calls a command of the test host directly; a refusal throws with its text.
export async function call(host, cmd, args = {}) {
  const res = await fetch(`${host.url}invoke/${encodeURIComponent(cmd)}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify(args),
  });
  const body = JSON.parse(await res.text());
  if (res.status !== 200) throw new Error(`${cmd}: ${body}`);
  return body;
}

// Queues the answers the test host's next file and message dialogs give, in order.
export async function queueDialogAnswers(host, answers) {
  const res = await fetch(`${host.url}dialog-answers`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify(answers),
  });
  if (res.status !== 200) throw new Error(`dialog-answers: ${await res.text()}`);
}

// The test host's next call of `command` fails with `text`, without running.
export async function failNext(host, command, text) {
  const res = await fetch(`${host.url}fail-next`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}` },
    body: JSON.stringify({ command, text }),
  });
  if (res.status !== 200) throw new Error(`fail-next: ${await res.text()}`);
}

// A test host with an identity (in a plain key file unless `password` is given), the agreement
// accepted and the question about automatic update checks answered (its card would cover the side
// panels), and a page on its main window. `env` adds to the host's environment, `browserArgs` to
// Chromium's flags. { host, browser, page }
export async function startMainWindow(env = {}, password = null, browserArgs = []) {
  const host = await startHost({ env });
  await call(host, "setup_identity", { password });
  await call(host, "configure_updates", { enabled: false, channel: "stable" });
  const browser = await startBrowser(browserArgs);
  const page = browser.page;
  page.setDefaultTimeout(15000);
  await page.goto(`${host.url}?token=${host.token}`);
  await page.getByText("Please read the End User License Agreement.").waitFor();
  await page.getByLabel("I have read and accept the End User License Agreement").check();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  return { host, browser, page };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The throwaway OpenSSH server of tests/fixtures/sshd in a new folder (needs root).
// { dir, port (every method), pubkeyPort (keys only), file(name), stop() }. With `ports` it
// listens on those again, with new host keys. `options.heldSftp` serves SFTP through the build's
// tests/fixtures/held_sftp: a request naming PATH is answered only once PATH.hold is gone.
export async function startSshd(ports, options = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "sc-e2e-sshd-"));
  const port = ports?.port ?? (await freePort());
  let pubkeyPort = ports?.pubkeyPort ?? (await freePort());
  while (pubkeyPort === port) pubkeyPort = await freePort();
  const child = spawn(
    "/bin/bash",
    [path.join(root, "tests/fixtures/sshd/start.sh"), path.join(dir, "s"), String(port), String(pubkeyPort)],
    {
      stdio: "ignore",
      detached: true,
      env: options.heldSftp
        ? { ...process.env, SC_SSHD_SFTP: path.join(build, "tests/fixtures/held_sftp") }
        : process.env,
    },
  );
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const done = new Promise((resolve) => child.once("exit", resolve));
      process.kill(-child.pid, "SIGTERM");
      await done;
    }
    // sshd's session children may outlive the group leader for a moment; wait for the ports.
    for (let i = 0; i < 100 && ((await portOpen(port)) || (await portOpen(pubkeyPort))); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 250; i++) {
    if ((await portOpen(port)) && (await portOpen(pubkeyPort))) {
      return { dir, port, pubkeyPort, file: (name) => path.join(dir, "s", name), stop };
    }
    await new Promise((r) => setTimeout(r, 40));
  }
  await stop();
  throw new Error("sshd did not start");
}

// Where the keyboard focus is and whether it shows: `where` is "terminal", "panel" (a session's side
// panel), "dialog", "window" or "page" (nothing focused); `name` the control's label or text;
// `visible` that the app's accent ring or accent border marks it (the terminal shows its cursor).
export function focusState(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { where: "page", name: null, visible: false };
    const probe = document.createElement("span");
    probe.style.color = "var(--color-accent)";
    document.body.append(probe);
    const accent = getComputedStyle(probe).color;
    probe.remove();
    const s = getComputedStyle(el);
    const ring = s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 1 && s.outlineColor === accent;
    const border = [el, el.closest(".tag-picker")].some((x) => x && getComputedStyle(x).borderTopColor === accent);
    const where = el.closest("[data-terminal]")
      ? "terminal"
      : el.closest('[role="dialog"]')
        ? "dialog"
        : el.closest(".session-panel")
          ? "panel"
          : "window";
    const name =
      el.getAttribute("aria-label") ||
      (el.matches(".file-row") ? el.querySelector(".file-name")?.textContent : null) ||
      el.labels?.[0]?.textContent?.trim() ||
      el.textContent.trim().replace(/\s+/g, " ");
    return { where, name, visible: where === "terminal" || ring || border };
  });
}

// Presses `key` (Tab by default) until the focused control's name matches `name` (a text or a
// RegExp), at most 60 times; every stop on the way must show its focus and stay `where` says.
export async function keyTo(page, name, { key = "Tab", where = null } = {}) {
  const seen = [];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(key);
    const f = await focusState(page);
    seen.push(`${f.where}:${f.name}${f.visible ? "" : " (no ring)"}`);
    if (!f.visible || (where !== null && f.where !== where)) throw new Error(`${key} walk: ${seen.join(" → ")}`);
    if (typeof name === "string" ? f.name === name : name.test(f.name ?? "")) return f;
  }
  throw new Error(`${key} never reached ${name}: ${seen.join(" → ")}`);
}

// Presses `keys` while the page is busy, so that they all land before the next frame, as on a
// loaded machine. The keys go once the page says it is busy; it waits for the first (at most 5 s),
// then 200 ms for the rest.
export async function pressInOneFrame(page, keys) {
  const note = "busy until the keys are in";
  const started = page.waitForEvent("console", (m) => m.text() === note);
  const busy = page.evaluate((text) => {
    console.log(text);
    const start = performance.now();
    while (!navigator.scheduling.isInputPending() && performance.now() - start < 5000);
    const first = performance.now();
    while (performance.now() - first < 200);
  }, note);
  await started;
  await Promise.all([busy, ...keys.map((key) => page.keyboard.press(key))]);
}

// Opens the dialog unless it is open and turns networking on without discovery and on a port the
// system picks, so that other hosts on this machine neither show up nor collide.
export async function turnOnNetworking(page) {
  const d = page.getByRole("dialog", { name: "Network & peers", exact: true });
  if ((await d.count()) === 0)
    await page.getByRole("navigation", { name: "Sidebar" }).getByText("Network & peers…").click();
  await d.getByText("Peer networking", { exact: true }).waitFor();
  await d.getByText("Off", { exact: true }).waitFor();
  await d.getByLabel("Find devices on this network").uncheck();
  await d.getByLabel("UDP port").fill("");
  await d.getByRole("button", { name: "Save", exact: true }).click();
  await d.getByRole("button", { name: "Save", exact: true }).waitFor({ state: "detached" });
  await d.getByRole("button", { name: "Turn on" }).click();
  await d.getByText("On", { exact: true }).waitFor();
  await d.getByRole("button", { name: "Turn off" }).waitFor();
  return d;
}
