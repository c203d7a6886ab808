// Driven by network_dialog.sh; prints the median, the fastest and the slowest of five openings, and
// the processor time the page's renderer and the test host spent per opening (a figure that a busy
// machine inflates far less than the elapsed time).
import { readFileSync, readdirSync } from "node:fs";
import { call, startMainWindow } from "../frontend/e2e/support.mjs";

const PEERS = 500;
const ROUNDS = 5;
const TICK_MS = 10; // the kernel's clock tick: 100 per second

// { renderer, host }: user plus system milliseconds of this script's descendant processes.
function cpuTimes() {
  const stats = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const args = readFileSync(`/proc/${name}/cmdline`, "utf8");
      stats.push({
        pid: Number(name),
        ppid: Number(fields[1]),
        ms: (Number(fields[11]) + Number(fields[12])) * TICK_MS,
        args,
      });
    } catch {
      // The process ended meanwhile.
    }
  }
  const mine = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of stats) {
      if (!mine.has(p.pid) && mine.has(p.ppid)) {
        mine.add(p.pid);
        grew = true;
      }
    }
  }
  const sum = (keep) => stats.filter((p) => mine.has(p.pid) && keep(p.args)).reduce((t, p) => t + p.ms, 0);
  return { renderer: sum((a) => a.includes("--type=renderer")), host: sum((a) => a.includes("testhost/testhost")) };
}

const { host, browser, page } = await startMainWindow({
  DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-bench-bus",
});
try {
  await call(host, "test_seed_peers", { count: PEERS });
  await call(host, "net_configure", {
    settings: { enabled: true, discovery: false, relay: "off", relayUrl: "", port: 0 },
  });
  page.setDefaultTimeout(60000);
  const entry = await page.getByRole("navigation", { name: "Sidebar" }).getByText("Network & peers…").elementHandle();
  const times = [];
  let renderer = 0;
  let hostCpu = 0;
  for (let round = 0; round < ROUNDS; round++) {
    // From the click to the end of the frame that first shows the peer list (with the rows in view)
    // and the device's node id.
    const before = cpuTimes();
    const ms = await page.evaluate(
      ([el]) =>
        new Promise((resolve) => {
          const full = () =>
            document.querySelector('[aria-label="Peers"] > li') !== null &&
            document.querySelector('[role="dialog"] .key-value') !== null;
          const start = performance.now();
          const watch = new MutationObserver(() => {
            if (!full()) return;
            watch.disconnect();
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
          });
          watch.observe(document.body, { childList: true, subtree: true });
          el.click();
        }),
      [entry],
    );
    const after = cpuTimes();
    renderer += after.renderer - before.renderer;
    hostCpu += after.host - before.host;
    times.push(ms);
    await page.getByRole("dialog", { name: "Network & peers" }).getByRole("button", { name: "Close (Esc)" }).click();
    await page.getByRole("dialog", { name: "Network & peers" }).waitFor({ state: "detached" });
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(
    `network dialog open to full render, ${PEERS} peers: median ${sorted[Math.floor(ROUNDS / 2)].toFixed(1)} ms, ` +
      `min ${sorted[0].toFixed(1)} ms, max ${sorted[ROUNDS - 1].toFixed(1)} ms, n ${ROUNDS} (aim: under 150 ms)`,
  );
  console.log(
    `network dialog processor time per opening: renderer ${(renderer / ROUNDS).toFixed(0)} ms, ` +
      `test host ${(hostCpu / ROUNDS).toFixed(0)} ms (clock ticks of ${TICK_MS} ms)`,
  );
} finally {
  await browser.stop();
  await host.stop();
}
