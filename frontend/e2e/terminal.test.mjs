// The terminal tab and the Known hosts dialog, through the test host to a real sshd.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { appendFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { call, startBrowser, startMainWindow, startSshd } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, "../../build/screenshots");
mkdirSync(shots, { recursive: true });
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };
const canRun = process.getuid?.() === 0;

const fingerprint = (pub) => spawnSync("ssh-keygen", ["-lf", pub], { encoding: "utf8" }).stdout.split(" ")[1];

// A second page on the same host, its agreement already accepted.
async function openPage(host, flags) {
  const browser = await startBrowser(flags);
  const page = browser.page;
  page.setDefaultTimeout(15000);
  await page.goto(`${host.url}?token=${host.token}`);
  await page.getByRole("navigation", { name: "Sidebar" }).waitFor();
  return { browser, page };
}

// The visible terminal's text, once it matches.
async function termText(page, re, what) {
  let text = "";
  for (let i = 0; i < 200; i++) {
    text = await page.evaluate(() => window.__scTest?.terminalText() ?? "");
    if (re.test(text)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}: terminal shows\n${text}`);
}

async function connect(page, name) {
  await page.getByRole("list", { name: "Connections" }).getByText(name, { exact: true }).dblclick();
}

async function typeLine(page, text) {
  await page.locator(".terminal-tab:not([hidden]) .xterm-helper-textarea").focus();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

describe("terminal tab", { skip: canRun ? false : "sshd needs root" }, () => {
  let sshd;
  let host;
  let env;

  before(async () => {
    sshd = await startSshd();
    env = await startMainWindow(NO_BUS);
    host = env.host;
    const cred = await call(host, "create_credential", {
      input: {
        name: "root key",
        credType: "KEY",
        username: "root",
        privateKey: readFileSync(sshd.file("user_key"), "utf8"),
      },
    });
    await call(host, "create_connection", {
      input: { name: "box", host: "127.0.0.1", port: sshd.pubkeyPort, username: "root", credentialId: cred.id },
    });
    await call(host, "test_emit", { event: "data-changed" });
  });

  after(async () => {
    await env?.browser.stop();
    await host?.stop();
    await sshd?.stop();
  });

  test("trust, echo, size, exit and reconnect; a changed key; forgetting it", async () => {
    const { page } = env;
    await connect(page, "box");
    const ask = page.getByRole("dialog", { name: "Trust this host?" });
    await ask.waitFor();
    await ask.getByText(fingerprint(sshd.file("host_ed25519.pub")), { exact: true }).waitFor();
    await ask.getByText("ED25519 key", { exact: true }).waitFor();
    await ask.getByRole("button", { name: "Trust and connect" }).click();
    await page.getByText("Connected to box").waitFor();

    await typeLine(page, "echo hel''lo-$((6*7))");
    await termText(page, /^hello-42$/m, "echo");

    const before = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
    await page.setViewportSize({ width: 900, height: 500 });
    await typeLine(page, "stty size");
    const sized = await termText(page, /^\d+ \d+$/m, "stty size");
    const [rows, cols] = sized
      .match(/^(\d+) (\d+)$/m)
      .slice(1)
      .map(Number);
    await page.setViewportSize({ width: 1300, height: 800 });
    await typeLine(page, "clear; stty size");
    const grown = await termText(page, new RegExp(`^(?!${rows} ${cols}$)\\d+ \\d+$`, "m"), "stty size after a resize");
    const [rows2, cols2] = grown
      .match(/^(\d+) (\d+)$/m)
      .slice(1)
      .map(Number);
    assert.ok(rows2 > rows && cols2 > cols, `${rows}x${cols} then ${rows2}x${cols2}`);
    await page.setViewportSize({ width: before[0], height: before[1] });
    await page.screenshot({ path: path.join(shots, "terminal.png") });

    await typeLine(page, "exit");
    await termText(page, /Connection closed\.\n.*Press Enter to reconnect\./, "closing lines");
    await page.getByText("Not connected").waitFor();
    await page.keyboard.type("x");
    await page.keyboard.press("Enter");
    await page.getByText("Connected to box").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);
    await typeLine(page, "echo second-$((1+1))");
    await termText(page, /^second-2$/m, "echo after reconnecting");

    // New host keys on the same ports.
    const ports = { port: sshd.port, pubkeyPort: sshd.pubkeyPort };
    await typeLine(page, "exit");
    await page.getByText("Not connected").waitFor();
    const userPub = readFileSync(sshd.file("user_key.pub"), "utf8");
    const trusted = fingerprint(sshd.file("host_ed25519.pub"));
    await sshd.stop();
    sshd = await startSshd(ports);
    appendFileSync(sshd.file("authorized_keys"), userPub);
    await page.keyboard.press("Enter");
    const changed = page.getByRole("dialog", { name: "Host key changed" });
    await changed.waitFor();
    await changed.getByText(fingerprint(sshd.file("host_ed25519.pub")), { exact: true }).waitFor();
    await changed.getByText("Previously trusted").waitFor();
    await changed.getByRole("button", { name: "Disconnect" }).click();
    await page.getByText("Not connected").waitFor();
    // The warning stays in the tab with both fingerprints once the question is gone.
    const record = await termText(
      page,
      /connection cancelled\n.*Press Enter to reconnect\.\s*$/,
      "the lines after Disconnect",
    );
    const warning = record.slice(record.lastIndexOf("Host key changed"));
    assert.ok(warning.includes(`New ED25519 key: ${fingerprint(sshd.file("host_ed25519.pub"))}`), record);
    assert.ok(warning.includes(`Previously trusted: ${trusted}`), record);

    // The dialog lists the trusted key; forgetting it makes the next connect ask again.
    await page.getByText("Known hosts…").click();
    const dialog = page.getByRole("dialog", { name: "Known hosts" });
    await dialog.getByText("1 trusted").waitFor();
    await dialog.getByText(`127.0.0.1:${ports.pubkeyPort}`).waitFor();
    await dialog.getByRole("button", { name: "Forget this key" }).click();
    await page.getByText("Forgot the key for 127.0.0.1", { exact: true }).waitFor();
    await dialog.getByText("No trusted host keys yet.", { exact: false }).waitFor();
    await dialog.getByRole("button", { name: "Close (Esc)" }).click();
    await page.locator(".tab", { hasText: "box" }).click();
    await page.locator(".terminal-tab:not([hidden]) .xterm-helper-textarea").focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Trust this host?" }).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
  });

  test("without WebGL the DOM renderer shows the same text", async () => {
    const other = await openPage(host, ["--disable-3d-apis"]);
    try {
      const { page } = other;
      await connect(page, "box");
      const ask = page.getByRole("dialog", { name: "Trust this host?" });
      await ask.waitFor();
      await ask.getByRole("button", { name: "Trust and connect" }).click();
      await termText(page, /[#$]\s*$/, "the prompt");
      await page.getByText("Connected to box").waitFor();
      await typeLine(page, "echo dom-$((2*21))");
      await termText(page, /^dom-42$/m, "echo on the DOM renderer");
      assert.equal(await page.locator(".terminal-tab:not([hidden]) .xterm-rows").count(), 1);
      assert.equal(await page.locator(".terminal-tab:not([hidden]) .xterm-screen canvas").count(), 0);
    } finally {
      await other.browser.stop();
    }
  });

  test("lines written at once move the scroll bar once, and it follows the view", { timeout: 120000 }, async () => {
    const other = await openPage(host, ["--disable-3d-apis"]);
    const gate = sshd.file("scroll-gate");
    try {
      const { page } = other;
      await connect(page, "box");
      // The key is trusted already when the tests before this one ran.
      const trust = page
        .getByRole("dialog", { name: "Trust this host?" })
        .getByRole("button", { name: "Trust and connect" });
      await trust.or(page.getByText("Connected to box")).waitFor();
      if (await trust.isVisible()) await trust.click();
      await page.getByText("Connected to box").waitFor();
      await termText(page, /[#$]\s*$/, "the prompt");
      const tab = ".terminal-tab:not([hidden])";
      // The slider's style changes, taken once per task: the most one task made, and in all.
      await page.evaluate((tab) => {
        const slider = document.querySelector(`${tab} .xterm-scrollable-element > .scrollbar.vertical > .slider`);
        window.__scroll = { most: 0, moves: 0 };
        new MutationObserver((records) => {
          window.__scroll.moves += records.length;
          window.__scroll.most = Math.max(window.__scroll.most, records.length);
        }).observe(slider, { attributes: true, attributeFilter: ["style"] });
      }, tab);
      // The bar, the slider and the rows on screen, once drawn.
      const view = () =>
        page.evaluate(async (tab) => {
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const bar = document.querySelector(`${tab} .xterm-scrollable-element > .scrollbar.vertical`);
          const slider = bar.querySelector(".slider");
          const rows = [...document.querySelectorAll(`${tab} .xterm-rows > div`)].map((r) => r.textContent.trim());
          return {
            bar: bar.clientHeight,
            top: slider.offsetTop,
            height: slider.offsetHeight,
            rows,
            ...window.__scroll,
          };
        }, tab);

      await typeLine(page, "seq 1 3000; echo seq-$((6*7))");
      await termText(page, /^seq-42$/m, "the end of seq");
      const flood = await view();
      // One update of its place and size per frame (a few style changes), none per line.
      assert.ok(flood.moves > 0 && flood.most <= 4, `${flood.most} slider changes in one task, ${flood.moves} in all`);
      assert.ok(Math.abs(flood.top + flood.height - flood.bar) <= 1, JSON.stringify({ ...flood, rows: undefined }));
      assert.ok(flood.rows.includes("seq-42"), flood.rows.join("|"));
      assert.ok(flood.height < flood.bar / 10, `slider ${flood.height} of ${flood.bar}`);

      // Scrolled up, output that arrives meanwhile leaves the view where it is.
      await typeLine(
        page,
        `for i in $(seq 600); do [ -e ${gate} ] && break; sleep 0.05; done; seq 5001 5400; echo more-$((6*7))`,
      );
      await page.locator(`${tab} .xterm-screen`).hover();
      let up = await view();
      for (let i = 0; i < 100 && up.top + up.height > up.bar - 20; i++) {
        await page.mouse.wheel(0, -1000);
        up = await view();
      }
      assert.ok(!up.rows.includes("seq-42") && up.top + up.height <= up.bar - 20, JSON.stringify(up));
      writeFileSync(gate, "");
      await termText(page, /^more-42$/m, "the output while scrolled up");
      const kept = await view();
      assert.deepEqual(kept.rows, up.rows);
      assert.ok(kept.top + kept.height <= kept.bar - 20, JSON.stringify({ ...kept, rows: undefined }));
    } finally {
      rmSync(gate, { force: true });
      await other.browser.stop();
    }
  });

  test("cancelling a first contact is no error, and a password prompt shows the server's text once", async () => {
    const { page } = env;
    await call(host, "create_connection", {
      input: { name: "by password", host: "127.0.0.1", port: sshd.port, username: "root" },
    });
    await call(host, "test_emit", { event: "data-changed" });
    await page.getByRole("tab", { name: "Connections" }).click();
    await connect(page, "by password");
    const tab = page.locator(".tab", { hasText: "by password" });
    const ask = page.getByRole("dialog", { name: "Trust this host?" });
    await ask.waitFor();
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "detached" });
    await termText(page, /Host key not trusted; connection cancelled\n.*Press Enter to reconnect\./, "the cancel");
    await tab.locator(".status-dot.closed").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__scTest.redText()), []);

    await page.keyboard.press("Enter");
    await page
      .getByRole("dialog", { name: "Trust this host?" })
      .getByRole("button", { name: "Trust and connect" })
      .click();
    const prompt = page.getByRole("dialog").filter({ has: page.getByRole("button", { name: "Continue" }) });
    await prompt.waitFor();
    const text = await prompt.innerText();
    assert.equal(text.split("password:").length - 1, 1, text);
    await page.keyboard.type(readFileSync(sshd.file("password"), "utf8"));
    await page.keyboard.press("Enter");
    await page.getByText("Connected to by password").waitFor();
    await tab.getByRole("button", { name: "Close tab (Ctrl+Shift+W)" }).click();
  });
});
