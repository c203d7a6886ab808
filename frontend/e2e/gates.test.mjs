// The start path in headless Chromium against the test host, one back end per identity state:
// the agreement, the identity gate's three screens, the main window, its dialogs and toasts.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { call, failNext, startBrowser, startHost, startKeyring, turnOnNetworking } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, "../../build/screenshots");
mkdirSync(shots, { recursive: true });

const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };
const PASSWORD = "correct horse battery";

async function open(page, host) {
  await page.goto(`${host.url}?token=${host.token}`);
}

// Accepts the agreement through the gate.
async function acceptAgreement(page) {
  await page.getByText("Please read the End User License Agreement.").waitFor();
  await page.getByLabel("I have read and accept the End User License Agreement").check();
  await page.getByRole("button", { name: "Continue" }).click();
}

// The main window: its sidebar, or "Loading…" while its records load.
const mainWindow = (page) =>
  page.getByRole("navigation", { name: "Sidebar" }).or(page.getByText("Loading…", { exact: true }));
const sidebar = (page) => page.getByRole("navigation", { name: "Sidebar" });

async function withHost({ home, env } = {}, fn) {
  const host = await startHost({ home, env });
  const browser = await startBrowser();
  browser.page.setDefaultTimeout(15000);
  try {
    await fn(host, browser.page);
  } catch (e) {
    const shown = await browser.page.evaluate(() => document.body.innerText).catch(() => "");
    throw new Error(`${e.message}\n--- the page shows:\n${shown.slice(0, 2000)}`);
  } finally {
    await browser.stop();
    await host.stop();
  }
}

describe("no Secret Service: first-time protection", () => {
  let host;
  let browser;
  let page;
  before(async () => {
    host = await startHost({ env: NO_BUS });
    browser = await startBrowser();
    page = browser.page;
    page.setDefaultTimeout(15000);
  });
  after(async () => {
    await browser?.stop();
    await host?.stop();
  });

  test("a fresh data folder shows the agreement; Decline then Back keeps the checkbox", async () => {
    await open(page, host);
    await page.getByText("Spindlecrest license agreement").waitFor();
    await page.screenshot({ path: path.join(shots, "agreement.png") });
    const box = page.getByLabel("I have read and accept the End User License Agreement");
    const proceed = page.getByRole("button", { name: "Continue" });
    assert.equal(await proceed.isDisabled(), true);
    await box.check();
    await page.getByRole("button", { name: "Decline" }).click();
    await page
      .getByText(
        "Spindlecrest can only be used under this agreement. You can close the app now, or go back and accept it.",
      )
      .waitFor();
    assert.equal(await proceed.count(), 0);
    await page.getByRole("button", { name: "Back" }).click();
    assert.equal(await box.isChecked(), true);
    assert.equal(await proceed.isDisabled(), false);
  });

  test("Continue stores the version and reaches the protection screen", async () => {
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByText("Protect your identity").waitFor();
    const doc = readFileSync(path.resolve(here, "../src/features/agreement/eula.txt"), "utf8");
    assert.equal(await call(host, "get_eula_acceptance"), /^Version:[^\S\r\n]*(\S+)/m.exec(doc)[1]);
    await page.reload();
    await page.getByText("Protect your identity").waitFor();
    await page.screenshot({ path: path.join(shots, "protect.png") });
  });

  test("seven characters or two different passwords keep the protection button disabled", async () => {
    const set = page.getByRole("button", { name: "Set master password" });
    await page.getByPlaceholder("Master password (8+ characters)").fill("1234567");
    await page.getByPlaceholder("Confirm").fill("1234567");
    assert.equal(await set.isDisabled(), true);
    await page.getByPlaceholder("Master password (8+ characters)").fill("12345678");
    await page.getByPlaceholder("Confirm").fill("12345670");
    await page.getByText("The passwords don't match.").waitFor();
    assert.equal(await set.isDisabled(), true);
    await page.getByPlaceholder("Confirm").fill("12345678");
    assert.equal(await set.isDisabled(), false);
  });

  test("Continue without a master password opens the main window", async () => {
    await page.getByRole("button", { name: "Continue without a master password" }).click();
    await mainWindow(page).waitFor();
    assert.equal((await call(host, "key_status")).state, "unlocked");
    const personal = sidebar(page).getByTitle("Your private workspace");
    await personal.waitFor();
    assert.match(await personal.innerText(), /^Personal/);
  });

  test("the chosen theme is back after a reload before any back-end call", async () => {
    await sidebar(page).waitFor();
    await page.keyboard.press("Control+,");
    await page.locator('[data-theme-id="solarized-light"]').click();
    await page.getByRole("dialog", { name: "Settings" }).getByText("Solarized Light").waitFor();
    await page.waitForFunction(() => !document.querySelector("[data-theme-id=nord]")?.hasAttribute("disabled"));
    assert.equal((await call(host, "get_settings")).theme, "solarized-light");

    // Hold the first call after the reload and read the colours while it waits.
    let seen = null;
    await page.route("**/invoke/**", async (route) => {
      if (seen === null) {
        seen = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--color-canvas"));
      }
      await route.fallback();
    });
    await page.reload();
    await sidebar(page).waitFor();
    await page.unroute("**/invoke/**");
    assert.equal(seen, "#fdf6e3");
    await page.screenshot({ path: path.join(shots, "main-solarized-light.png") });
  });

  test("a long error toast is shown in full and written to the log as a ui warning", async () => {
    const text = "Could not read the settings: " + "the device is busy, try again later. ".repeat(5).trim();
    assert.ok(text.length >= 200);
    await page.keyboard.press("Escape");
    await page.route("**/invoke/get_settings", (route) =>
      route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify(text) }),
    );
    await page.keyboard.press("Control+,");
    const toast = page.getByRole("alert");
    await toast.waitFor();
    assert.equal(await toast.innerText(), text);
    await page.screenshot({ path: path.join(shots, "error-toast.png") });
    await page.unroute("**/invoke/get_settings");
    let line;
    for (let i = 0; i < 50 && !line; i++) {
      line = readFileSync(host.logFile, "utf8")
        .split("\n")
        .find((l) => l.includes(text));
      if (!line) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(line, "no log line with the toast's text");
    assert.match(line, /WARN/i);
    assert.match(line, /\bui\b/);
  });

  test("a list the host fails at the start shows its text, and Retry opens the window", async () => {
    await failNext(host, "list_tags", "database error: disk I/O error");
    await page.reload();
    const failed = page.getByRole("alert").filter({ hasText: "could not be loaded" });
    await failed.waitFor();
    assert.match(await failed.innerText(), /database error: disk I\/O error/);
    await page.screenshot({ path: path.join(shots, "main-load-failed.png") });
    await failed.getByRole("button", { name: "Retry" }).click();
    await sidebar(page).waitFor();
    assert.equal(await failed.count(), 0);
  });
});

describe("a key file protected by a master password: the lock screen", () => {
  let home;
  before(async () => {
    home = mkdtempSync(path.join(tmpdir(), "sc-e2e-locked-"));
    const first = await startHost({ home, env: NO_BUS });
    try {
      await call(first, "setup_identity", { password: PASSWORD });
      await call(first, "accept_eula", { version: "seeded" });
    } finally {
      await first.stop();
    }
  });
  after(() => rmSync(home, { recursive: true, force: true }));

  test("a wrong password empties the field; the right one opens the main window", async () => {
    await withHost({ home, env: NO_BUS }, async (host, page) => {
      await open(page, host);
      await acceptAgreement(page);
      await page.getByText("Spindlecrest is locked").waitFor();
      const field = page.getByPlaceholder("Master password");
      await field.fill("not the password");
      await page.getByRole("button", { name: "Unlock" }).click();
      await page.getByText("Wrong master password").waitFor();
      assert.equal(await field.inputValue(), "");
      await page.screenshot({ path: path.join(shots, "locked-wrong.png") });
      await field.fill(PASSWORD);
      await field.press("Enter");
      await mainWindow(page).waitFor();
      assert.equal((await call(host, "key_status")).state, "unlocked");
    });
  });
});

describe("the identity in a real Secret Service", () => {
  let home;
  let keyring;
  before(async () => {
    home = mkdtempSync(path.join(tmpdir(), "sc-e2e-keychain-"));
    keyring = await startKeyring();
  });
  after(async () => {
    await keyring?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("unlocks without a prompt, and the profile rename saves on Enter", async () => {
    await withHost({ home, env: keyring.env }, async (host, page) => {
      await open(page, host);
      await acceptAgreement(page);
      await mainWindow(page).waitFor();
      assert.equal((await call(host, "key_status")).state, "unlocked");
      await sidebar(page).waitFor();
      await page.getByText("Profile & security…").click();
      const dialog = page.getByRole("dialog", { name: "Profile & security" });
      await dialog.getByText("OS keychain").waitFor();
      const name = dialog.getByLabel("Display name");
      await name.fill("  Ada Lovelace  ");
      await name.press("Enter");
      await page.getByText("Display name saved").waitFor();
      assert.equal(await name.inputValue(), "Ada Lovelace");
      assert.equal((await call(host, "get_profile")).displayName, "Ada Lovelace");
      await page.screenshot({ path: path.join(shots, "profile.png") });
    });
  });

  test("with the keychain entry gone, the error screen lets the user on without saved secrets", async () => {
    // A new, empty keyring: the identity's entry is missing.
    await keyring.stop();
    keyring = await startKeyring();
    await withHost({ home, env: keyring.env }, async (host, page) => {
      await open(page, host);
      await page.getByText("Your identity keys can't be loaded").waitFor();
      const status = await call(host, "key_status");
      assert.equal(status.state, "error");
      await page.getByText(status.message, { exact: true }).waitFor();
      await page.screenshot({ path: path.join(shots, "identity-error.png") });
      await page.getByRole("button", { name: "Continue without saved secrets" }).click();
      await mainWindow(page).waitFor();
    });
  });
});

describe("an identity key whose library is gone: the gate", () => {
  let home;
  const dataDir = () => path.join(home, "data", "com.spindlecrest.app");
  const removeLibrary = () => {
    for (const f of ["spindlecrest.db", "spindlecrest.db-wal", "spindlecrest.db-shm"])
      rmSync(path.join(dataDir(), f), { force: true });
  };
  before(() => {
    home = mkdtempSync(path.join(tmpdir(), "sc-e2e-kept-gate-"));
  });
  after(() => rmSync(home, { recursive: true, force: true }));

  test("the identity comes back, and the page says who brings the records back", async () => {
    const first = await startHost({ home, env: NO_BUS });
    try {
      await call(first, "setup_identity", { password: null });
    } finally {
      await first.stop();
    }
    removeLibrary();
    await withHost({ home, env: NO_BUS }, async (host, page) => {
      await open(page, host);
      await acceptAgreement(page);
      await page.getByText("Your identity is back").waitFor();
      await page
        .getByText(
          "Your paired devices and your teams will bring the records back when they sync with this device: " +
            "your Personal workspace from your other devices, your team workspaces from your teammates and your devices.",
          { exact: false },
        )
        .waitFor();
      await page.screenshot({ path: path.join(shots, "identity-recovered.png") });
      await page.getByRole("button", { name: "Continue" }).click();
      await mainWindow(page).waitFor();
    });
  });

  test("a key of an earlier build is kept; pairing starts beside it under the name the page gives", async () => {
    rmSync(dataDir(), { recursive: true, force: true });
    mkdirSync(dataDir(), { recursive: true, mode: 0o700 });
    const older = JSON.stringify({ protection: "none", version: 1, secret: randomBytes(64).toString("hex") });
    writeFileSync(path.join(dataDir(), "identity.key"), older, { mode: 0o600 });
    await withHost({ home, env: NO_BUS }, async (host, page) => {
      await open(page, host);
      await acceptAgreement(page);
      await page.getByText("Your identity key is kept").waitFor();
      const { keepAs } = await call(host, "key_status");
      const besideIt = `Your current key stays beside it as ${keepAs} in the data folder.`;
      await page.getByText(besideIt, { exact: false }).first().waitFor();
      await page.screenshot({ path: path.join(shots, "identity-kept.png") });

      // A new identity is asked for, not made, until the user confirms it.
      await page.getByRole("button", { name: "Start with a new identity…" }).click();
      await page.getByText("A new identity starts an empty library with new keys.", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Cancel" }).click();
      assert.equal((await call(host, "key_status")).state, "keyKept");

      await page.getByRole("button", { name: "Pair with another of your devices" }).click();
      await page.getByText(`Your earlier key is kept as ${keepAs} in the data folder.`).waitFor();
      await page.getByRole("button", { name: "Continue without a master password" }).click();
      // The dialog opens where a code is entered, once networking is on.
      await page.getByRole("dialog", { name: "Network & peers", exact: true }).waitFor();
      const network = await turnOnNetworking(page);
      await network.getByText("The device showing the code isn't listed under Peers yet", { exact: false }).waitFor();
      assert.equal(readFileSync(path.join(dataDir(), keepAs), "utf8"), older);
    });
  });
});
