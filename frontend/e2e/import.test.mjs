// The import and export dialog in headless Chromium against the test host: ~/.ssh/config with an
// Include and a key file is reviewed and imported, then the list is exported through the scripted
// save dialog.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { call, failNext, queueDialogAnswers, startMainWindow } from "./support.mjs";

const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };
const toast = (page) => page.getByRole("status").or(page.getByRole("alert"));

describe("import and export", () => {
  let home;
  let host;
  let browser;
  let page;

  before(async () => {
    home = mkdtempSync(path.join(tmpdir(), "sc-e2e-import-"));
    const ssh = path.join(home, ".ssh");
    mkdirSync(path.join(ssh, "config.d"), { recursive: true });
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", path.join(ssh, "id_web")]);
    writeFileSync(
      path.join(ssh, "config"),
      "Include config.d/*.conf\n\nHost web\n  HostName web.example\n  User deploy\n" +
        "  ProxyJump bastion\n  IdentityFile ~/.ssh/id_web\n",
    );
    writeFileSync(
      path.join(ssh, "config.d", "bastion.conf"),
      "Host bastion\n  HostName bastion.example\n  Port 2200\n",
    );
    ({ host, browser, page } = await startMainWindow({ ...NO_BUS, HOME: home }));
  });

  after(async () => {
    await browser?.stop();
    await host?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test("~/.ssh/config is reviewed and imported with its key and jump host", async () => {
    await page.getByText("Import / Export…").click();
    const dialog = page.getByRole("dialog", { name: "Import / Export" });
    await dialog.getByText(path.join(home, ".ssh", "config")).waitFor();
    await dialog.getByRole("button", { name: "Use this file" }).click();
    await dialog.getByText("2 connections found").waitFor();
    await dialog.getByText("bastion.example:2200").waitFor();
    await dialog.getByText("deploy@web.example via bastion").waitFor();
    const keys = dialog.getByLabel("Import referenced private keys into the encrypted vault");
    assert.equal(await keys.isChecked(), true);
    await dialog.getByPlaceholder("e.g. source:mobaxterm  site:home").fill("source:ssh bad:tag:text");
    assert.equal(
      await dialog.getByPlaceholder("e.g. source:mobaxterm  site:home").getAttribute("aria-invalid"),
      "true",
    );
    await dialog.getByRole("button", { name: "Import 2" }).click();
    await dialog.getByText("Imported 2 connections").waitFor();
    await dialog.getByText("1 private key added to the vault").waitFor();
    await dialog.getByRole("button", { name: "Done" }).click();

    const list = page.getByRole("list", { name: "Connections" });
    await list.getByText("web", { exact: true }).waitFor();
    await list.getByText("bastion", { exact: true }).waitFor();
    const stored = await call(host, "list_connections", {});
    const web = stored.find((c) => c.name === "web");
    const bastion = stored.find((c) => c.name === "bastion");
    assert.equal(web.jumpHostId, bastion.id);
    assert.notEqual(web.credentialId, null);
    const tags = await call(host, "list_tags", {});
    assert.deepEqual(
      tags.map((t) => `${t.key}:${t.value}`),
      ["source:ssh"],
    );

    // A second preview marks both as existing and selects nothing.
    await page.getByText("Import / Export…").click();
    await dialog.getByRole("button", { name: "Use this file" }).click();
    await dialog.getByText("2 already exist").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Import 0" }).isDisabled(), true);

    // A duplicate ticked on purpose stays ticked after a failed import, and nothing else is ticked.
    const candidates = dialog.getByRole("list", { name: "Candidates" });
    await candidates.getByLabel("web", { exact: true }).check();
    await failNext(host, "apply_import", "The vault is locked");
    await dialog.getByRole("button", { name: "Import 1" }).click();
    await toast(page).getByText("The vault is locked").waitFor();
    await dialog.getByRole("button", { name: "Import 1" }).waitFor();
    assert.equal(await candidates.getByLabel("web", { exact: true }).isChecked(), true);
    assert.equal(await candidates.getByLabel("bastion", { exact: true }).isChecked(), false);
    await dialog.getByRole("button", { name: "Cancel" }).click();
  });

  test("the export tab writes the file the save dialog names", async () => {
    const target = path.join(home, "exported.ssh_config");
    await page.getByText("Import / Export…").click();
    const dialog = page.getByRole("dialog", { name: "Import / Export" });
    await dialog.getByRole("tab", { name: "Export" }).click();
    await dialog.getByText("Passwords and private keys are never included in exports.").waitFor();
    await dialog.getByLabel("OpenSSH config").check();
    await queueDialogAnswers(host, [target]);
    await dialog.getByRole("button", { name: "Export 2 connections" }).click();
    await toast(page).getByText("Exported 2 connections").waitFor();
    const text = readFileSync(target, "utf8");
    assert.match(text, /^# Exported from Spindlecrest\. Credentials are not included\.\n/);
    assert.match(
      text,
      /\nHost web\n    HostName web\.example\n    User deploy\n    ProxyJump bastion\n    # tags: source:ssh\n/,
    );
    assert.match(text, /\nHost bastion\n    HostName bastion\.example\n    Port 2200\n/);
  });
});
