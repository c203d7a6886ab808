// Driven by network_dialog.sh; prints the median, the fastest and the slowest of five openings.
import { call, startMainWindow } from "../frontend/e2e/support.mjs";

const PEERS = 500;
const ROUNDS = 5;

const { host, browser, page } = await startMainWindow({ DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-bench-bus" });
try {
  await call(host, "test_seed_peers", { count: PEERS });
  await call(host, "net_configure", { settings: { enabled: true, discovery: false, relay: "off", relayUrl: "", port: 0 } });
  page.setDefaultTimeout(60000);
  const entry = await page.getByRole("navigation", { name: "Sidebar" }).getByText("Network & peers…").elementHandle();
  const times = [];
  for (let round = 0; round < ROUNDS; round++) {
    // From the click to the end of the frame that first shows every peer row and the device's node id.
    const ms = await page.evaluate(
      ([el, count]) =>
        new Promise((resolve) => {
          const full = () =>
            document.querySelectorAll('[aria-label="Peers"] > li').length === count &&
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
      [entry, PEERS],
    );
    times.push(ms);
    await page.getByRole("dialog", { name: "Network & peers" }).getByRole("button", { name: "Close (Esc)" }).click();
    await page.getByRole("dialog", { name: "Network & peers" }).waitFor({ state: "detached" });
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(
    `network dialog open to full render, ${PEERS} peers: median ${sorted[Math.floor(ROUNDS / 2)].toFixed(1)} ms, ` +
      `min ${sorted[0].toFixed(1)} ms, max ${sorted[ROUNDS - 1].toFixed(1)} ms, n ${ROUNDS} (aim: under 150 ms)`,
  );
} finally {
  await browser.stop();
  await host.stop();
}
