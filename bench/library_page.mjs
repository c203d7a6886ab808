// Driven by library_page.sh; prints median, p95 and count for each figure.
import { call, startBrowser, startHost } from "../frontend/e2e/support.mjs";

const COUNT = 10_000;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? NaN;
  return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${(s[s.length - 1] ?? NaN).toFixed(2)} ms, n ${s.length}`;
};

const host = await startHost({ env: { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-bench-bus" } });
const browser = await startBrowser();
try {
  await call(host, "setup_identity", { password: null });
  await call(host, "test_seed_connections", { count: COUNT });
  const page = browser.page;
  page.setDefaultTimeout(60000);
  await page.goto(`${host.url}?token=${host.token}`);
  await page.getByLabel("I have read and accept the End User License Agreement").check();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByTestId("list-count").getByText(`${COUNT} connections`).waitFor();
  await page.evaluate(() => {
    window.__frames = [];
    window.addEventListener(
      "keydown",
      (e) => requestAnimationFrame(() => window.__frames.push(performance.now() - e.timeStamp)),
      true,
    );
  });

  const filter = page.getByLabel("Filter", { exact: true });
  for (const query of ["web prod", "env:prod db"]) {
    const searches = [];
    const frames = [];
    for (let round = 0; round < 5; round++) {
      await filter.fill("");
      await filter.focus();
      await page.evaluate(() => {
        performance.clearMeasures("search");
        window.__frames = [];
      });
      for (const ch of query) {
        await page.keyboard.type(ch);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      }
      const r = await page.evaluate(() => ({
        searches: performance.getEntriesByName("search").map((m) => m.duration),
        frames: window.__frames,
      }));
      searches.push(...r.searches);
      frames.push(...r.frames);
    }
    console.log(`search "${query}": ${stats(searches)}`);
    console.log(`keystroke to frame "${query}": ${stats(frames)}`);
  }

  await filter.fill("");
  // The same frames with nothing to do, for comparison: a loaded machine or a headless browser
  // without a display may not reach 60 frames a second at all.
  const idle = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const gaps = [];
        let last = performance.now();
        const step = (t) => {
          gaps.push(t - last);
          last = t;
          if (gaps.length < 120) requestAnimationFrame(step);
          else resolve(gaps.slice(1));
        };
        requestAnimationFrame(step);
      }),
  );
  console.log(`idle frame time: ${stats(idle)}`);
  const gaps = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const el = document.querySelector('[aria-label="Connections"][role="list"]');
        const gaps = [];
        const start = performance.now();
        let last = start;
        const step = (t) => {
          gaps.push(t - last);
          last = t;
          const f = Math.min(1, (t - start) / 5000);
          el.scrollTop = f * (el.scrollHeight - el.clientHeight);
          if (f < 1) requestAnimationFrame(step);
          else resolve(gaps.slice(1));
        };
        requestAnimationFrame(step);
      }),
  );
  console.log(`scroll frame time: ${stats(gaps)}, frames over 20 ms: ${gaps.filter((g) => g > 20).length}`);
} finally {
  await browser.stop();
  await host.stop();
}
