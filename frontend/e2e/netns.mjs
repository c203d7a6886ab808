// Test hosts on one network of their own: each device in a network namespace with one address on
// a bridge (held in a further namespace), its own headless Chromium in the same namespace. The
// hosts listen on every interface, so discovery on the bridge is real. Needs root; every
// namespace is named after this process and removed by stop().
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM_FLAGS, hostReady } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.SC_BUILD_DIR ? path.resolve(process.env.SC_BUILD_DIR) : path.resolve(here, "../../build");

// Why namespaces can't be made here, or null when they can.
export function namespacesUnavailable() {
  if (process.getuid?.() !== 0) return "network namespaces need root";
  const probe = spawnSync("ip", ["netns", "list"], { encoding: "utf8" });
  return probe.status === 0 ? null : "the ip tool can't list network namespaces";
}

function ip(...args) {
  const r = spawnSync("ip", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`ip ${args.join(" ")}: ${r.stderr.trim()}`);
}

// { devices: { name: { ns, address } }, stop() } with addresses 10.88.0.11, .12, … in order.
export function makeNetwork(names) {
  const tag = `sc${process.pid}`;
  const sw = `${tag}-sw`;
  const made = [];
  const stop = () => {
    for (const ns of made.reverse()) spawnSync("ip", ["netns", "del", ns]);
    made.length = 0;
  };
  try {
    ip("netns", "add", sw);
    made.push(sw);
    ip("-n", sw, "link", "set", "lo", "up");
    ip("-n", sw, "link", "add", "br0", "type", "bridge");
    ip("-n", sw, "link", "set", "br0", "up");
    const devices = {};
    names.forEach((name, i) => {
      const ns = `${tag}-${name}`;
      const address = `10.88.0.${11 + i}`;
      ip("netns", "add", ns);
      made.push(ns);
      ip("-n", ns, "link", "set", "lo", "up");
      ip("link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", `p${i}`, "netns", sw);
      ip("-n", sw, "link", "set", `p${i}`, "master", "br0");
      ip("-n", sw, "link", "set", `p${i}`, "up");
      ip("-n", ns, "addr", "add", `${address}/24`, "dev", "eth0");
      ip("-n", ns, "link", "set", "eth0", "up");
      devices[name] = { ns, address };
    });
    return { devices, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

// Takes a device's one link down or up again.
export function setLink(ns, up) {
  ip("-n", ns, "link", "set", "eth0", up ? "up" : "down");
}

// A test host in namespace `ns` over a new folder, without a user name in its environment (so
// its user starts with the name a user has until they choose one), its page open in Chromium in
// the same namespace. { page, call(cmd, args), stop() }
export async function startDevice(ns) {
  const home = mkdtempSync(path.join(tmpdir(), "sc-e2e-ns-"));
  const env = { ...process.env, XDG_DATA_HOME: path.join(home, "data"), XDG_STATE_HOME: path.join(home, "state") };
  delete env.USER;
  delete env.USERNAME;
  delete env.LOGNAME;
  const child = spawn(
    "ip",
    ["netns", "exec", ns, path.join(build, "testhost/testhost"), "--port", "0", "--net-any-interface"],
    { env, stdio: ["ignore", "pipe", "inherit"] },
  );
  const stopHost = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const done = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await done;
    clearTimeout(timer);
  };
  let context;
  try {
    const { url, token } = await hostReady(child);
    const wrapper = path.join(home, "chromium.sh");
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${ns} /usr/bin/chromium "$@"\n`);
    chmodSync(wrapper, 0o755);
    context = await chromium.launchPersistentContext(path.join(home, "profile"), {
      executablePath: wrapper,
      headless: true,
      args: CHROMIUM_FLAGS,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(15000);
    await page.goto(`${url}?token=${token}`);
    // The host is reached from its own namespace only, so commands go through the page.
    const call = async (cmd, args = {}) => {
      const r = await page.evaluate(
        async ([u, t, c, a]) => {
          const res = await fetch(`${u}invoke/${encodeURIComponent(c)}`, {
            method: "POST",
            headers: { Authorization: `Bearer ${t}` },
            body: JSON.stringify(a),
          });
          return { status: res.status, text: await res.text() };
        },
        [url, token, cmd, args],
      );
      const body = JSON.parse(r.text);
      if (r.status !== 200) throw new Error(`${cmd}: ${body}`);
      return body;
    };
    return {
      page,
      call,
      async stop() {
        await context.close();
        await stopHost();
        rmSync(home, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await context?.close();
    await stopHost();
    rmSync(home, { recursive: true, force: true });
    throw e;
  }
}

// Until `check` gives a true value (returned), at most `ms` milliseconds; else throws `what`.
export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
