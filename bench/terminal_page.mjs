// Driven by terminal_page.sh: the figures of bench_terminal_window, taken in the test host's page.
// `cat` of SC_BENCH_MIB (default 64) MiB of printable lines from Enter to the marker in xterm.js's
// buffer, and Ctrl+C two seconds into `seq 1 1000000000` to the marker of the command typed after
// it; medians of 5. Once with WebGL as headless Chromium offers it (drawn in software here), once
// with the DOM renderer, the one the window takes on a machine without a graphics processor.
import { readFileSync, rmSync, writeFileSync, mkdtempSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { call, startMainWindow, startSshd } from "../frontend/e2e/support.mjs";

const MIB = Number(process.env.SC_BENCH_MIB ?? 64);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const folder = mkdtempSync(path.join(tmpdir(), "sc-bench-term-page-"));
const file = path.join(folder, "lines.txt");
{
  let line = "";
  for (let i = 0; i < 99; i++) line += String.fromCharCode(33 + (i % 94));
  line += "\n";
  const total = MIB << 20;
  const whole = Math.floor((total - 1) / line.length);
  writeFileSync(file, line.repeat(whole) + "z".repeat(total - whole * line.length - 1) + "\n");
}

// One page's figures, its Chromium started with `args`.
async function measure(sshd, args) {
  const { host, browser, page } = await startMainWindow(
    { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-bench-bus" },
    null,
    args,
  );
  try {
    const cred = await call(host, "create_credential", {
      input: { name: "k", credType: "KEY", username: "root", privateKey: readFileSync(sshd.file("user_key"), "utf8") },
    });
    await call(host, "create_connection", {
      input: { name: "bench-box", host: "127.0.0.1", port: sshd.pubkeyPort, username: "root", credentialId: cred.id },
    });
    await call(host, "test_emit", { event: "data-changed" });
    await page.getByRole("list", { name: "Connections" }).getByText("bench-box", { exact: true }).dblclick();
    await page.getByRole("button", { name: "Trust and connect" }).click();
    await page.getByText("Connected to bench-box").waitFor();
    const input = page.locator(".terminal-tab:not([hidden]) .xterm-helper-textarea");
    await input.focus();

    // Polls the last lines up to the cursor every 5 ms until `needle` is there; seconds from `t0`
    // (the page's clock).
    const waitFor = (needle, t0) =>
      page.evaluate(
        async ({ needle, t0 }) => {
          for (const until = performance.now() + 900000; performance.now() < until;) {
            if ((window.__scTest?.terminalText(undefined, 4) ?? "").includes(needle))
              return (performance.now() - t0) / 1000;
            await new Promise((r) => setTimeout(r, 5));
          }
          return -1;
        },
        { needle, t0 },
      );
    const now = () => page.evaluate(() => performance.now());

    const cats = [];
    for (let run = 1; run <= 5; run++) {
      await page.keyboard.type(`clear; cat ${file}; echo MARK${run}-$((40+2))`);
      const t0 = await now();
      await page.keyboard.press("Enter");
      cats.push(await waitFor(`MARK${run}-42`, t0));
    }

    // WebGL draws on a canvas, loaded once its module is; the DOM renderer has none.
    const renderer =
      (await page.locator(".terminal-tab:not([hidden]) .xterm-screen canvas").count()) > 0 ? "webgl" : "dom";

    const interrupts = [];
    for (let run = 1; run <= 5; run++) {
      await page.keyboard.type("clear; seq 1 1000000000");
      await page.keyboard.press("Enter");
      await new Promise((r) => setTimeout(r, 2000));
      const t0 = await now();
      await page.keyboard.press("Control+c");
      await page.keyboard.type(`echo INT${run}-$((40+2))`);
      await page.keyboard.press("Enter");
      interrupts.push(await waitFor(`INT${run}-42`, t0));
    }
    if ([...cats, ...interrupts].some((t) => t < 0)) throw new Error("a marker never came");
    console.log(`terminal renderer: ${renderer}`);
    console.log(
      `  cat of ${MIB} MiB into xterm.js (Enter to the marker in the buffer), median of 5: ${((MIB * 1.048576) / median(cats)).toFixed(1)} MB/s`,
    );
    console.log(
      `  Ctrl+C 2 s into seq, to the next prompt's marker in the buffer, median of 5: ${median(interrupts).toFixed(2)} s (${interrupts.map((t) => t.toFixed(2)).join(" ")})`,
    );
  } finally {
    await browser.stop();
    await host.stop();
  }
}

const sshd = await startSshd();
try {
  await measure(sshd, []);
  await measure(sshd, ["--disable-3d-apis"]);
  console.log(
    `load average: ${loadavg()
      .map((l) => l.toFixed(2))
      .join(" ")}`,
  );
} finally {
  await sshd.stop();
  rmSync(folder, { recursive: true, force: true });
}
