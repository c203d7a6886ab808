// The Files and Ports side panel of a session, through the test host to a real sshd on this machine.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import {
  call,
  focusState,
  freePort,
  keyTo,
  pressInOneFrame,
  queueDialogAnswers,
  startMainWindow,
  startSshd,
} from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = path.resolve(here, "../../build/screenshots");
mkdirSync(shots, { recursive: true });
const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };
const canRun = process.getuid?.() === 0;

// Sends `text` to 127.0.0.1:port and resolves with as many bytes as came back. With `socks`, its
// request goes first and its reply (`socks.replyLength` bytes) must pass `socks.check`.
function roundTrip(port, text, socks = null) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    let got = Buffer.alloc(0);
    let open = socks === null;
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`nothing back on ${port}: ${got.toString("hex")}`));
    }, 10000);
    const fail = (e) => {
      clearTimeout(timer);
      socket.destroy();
      reject(e);
    };
    socket.on("connect", () => socket.write(open ? text : socks.request));
    socket.on("data", (d) => {
      got = Buffer.concat([got, d]);
      if (!open && got.length >= socks.replyLength) {
        const head = got.subarray(0, socks.replyLength);
        if (!socks.check(head)) return fail(new Error(`SOCKS refused: ${head.toString("hex")}`));
        got = got.subarray(socks.replyLength);
        open = true;
        socket.write(text);
      }
      if (open && got.length >= Buffer.byteLength(text)) {
        clearTimeout(timer);
        socket.destroy();
        resolve(got.toString());
      }
    });
    socket.on("error", fail);
  });
}

describe("session side panel", { skip: canRun ? false : "sshd needs root" }, () => {
  let sshd;
  let env;
  let echo;
  const scratch = mkdtempSync(path.join(tmpdir(), "sc-e2e-panel-"));
  const remote = path.join(scratch, "remote");
  const local = path.join(scratch, "local");

  before(async () => {
    mkdirSync(remote);
    mkdirSync(local);
    sshd = await startSshd(undefined, { heldSftp: true });
    env = await startMainWindow(NO_BUS);
    echo = net.createServer((s) => s.pipe(s));
    await new Promise((r) => echo.listen(0, "127.0.0.1", r));
    const { host, page } = env;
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
    await page.getByRole("list", { name: "Connections" }).getByText("box", { exact: true }).dblclick();
    const ask = page.getByRole("dialog", { name: "Trust this host?" });
    await ask.getByRole("button", { name: "Trust and connect" }).click();
    await page.getByText("Connected to box").waitFor();
  });

  after(async () => {
    echo?.close();
    await env?.browser.stop();
    await env?.host.stop();
    await sshd?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test("files: listing, a missing folder, new folder, rename, delete, uploads with one existing, downloads, a drop", async () => {
    const { host, page } = env;
    writeFileSync(path.join(remote, "a.txt"), "old a");
    writeFileSync(path.join(local, "a.txt"), "new a");
    writeFileSync(path.join(local, "b.txt"), "b".repeat(70000));
    writeFileSync(path.join(local, "dropped.txt"), "from the desktop");

    const tab = page.locator(".terminal-tab:not([hidden])");
    await tab.locator(".terminal-footer").getByRole("button", { name: "Files" }).click();
    const files = tab.locator(".files-tab");
    const list = files.getByRole("list", { name: "Remote files" });
    const row = (name) => list.locator(".file-row", { has: page.getByText(name, { exact: true }) });
    await list.locator("li").first().waitFor();
    await files.getByLabel("Remote path").fill(remote);
    await files.getByLabel("Remote path").press("Enter");
    await row("a.txt").waitFor();
    assert.equal(await files.getByLabel("Remote path").inputValue(), remote);
    await files.getByLabel("Remote path").fill(path.join(remote, "missing"));
    await files.getByLabel("Remote path").press("Enter");
    await files.locator(".danger-box").waitFor();
    assert.equal(await files.getByLabel("Remote path").inputValue(), remote);
    await row("a.txt").waitFor();

    await files.getByRole("button", { name: "New folder" }).click();
    const create = page.getByRole("dialog", { name: "New folder" });
    await create.locator("input").fill("made");
    await create.getByRole("button", { name: "Create" }).click();
    await row("made").waitFor();
    assert.ok(existsSync(path.join(remote, "made")));

    // The keys of a selected row: F2 renames in place, Delete asks first.
    await row("made").click();
    await row("made").press("F2");
    await list.getByLabel("New name").fill("renamed");
    await list.getByLabel("New name").press("Enter");
    await row("renamed").waitFor();
    assert.ok(existsSync(path.join(remote, "renamed")) && !existsSync(path.join(remote, "made")));

    writeFileSync(path.join(remote, "renamed", "inside"), "x");
    await row("renamed").click();
    await row("renamed").press("Delete");
    await page.getByRole("dialog", { name: "Delete renamed?" }).getByRole("button", { name: "Delete" }).click();
    await page.getByText("Deleted renamed").waitFor();
    await row("renamed").waitFor({ state: "detached" });
    assert.ok(!existsSync(path.join(remote, "renamed")));

    // Two uploads, one of them over an existing file: one question, both go.
    await queueDialogAnswers(host, [[path.join(local, "a.txt"), path.join(local, "b.txt")]]);
    await files.getByRole("button", { name: "Upload files" }).click();
    const replace = page.getByRole("dialog", { name: "Replace existing files?" });
    await replace.getByText(`1 of the files already exist in ${remote}.`, { exact: false }).waitFor();
    await replace.getByRole("button", { name: "Replace" }).click();
    const transfers = files.getByRole("region", { name: "Transfers" });
    await transfers.locator(".transfer-row.done", { hasText: "a.txt" }).waitFor();
    await transfers.locator(".transfer-row.done", { hasText: "b.txt" }).getByText("68 KB").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(readFileSync(path.join(remote, "a.txt"), "utf8"), "new a");
    assert.equal(readFileSync(path.join(remote, "b.txt"), "utf8"), "b".repeat(70000));
    await row("b.txt").waitFor();

    // A download through the save dialog.
    const saved = path.join(local, "fetched.txt");
    await queueDialogAnswers(host, [saved]);
    await row("a.txt").hover();
    await row("a.txt").getByRole("button", { name: "Download" }).click();
    await transfers.locator(".transfer-row.done", { hasText: "a.txt" }).nth(1).waitFor();
    assert.equal(readFileSync(saved, "utf8"), "new a");
    // A local folder that does not exist: the row fails with the reason under it.
    await queueDialogAnswers(host, [path.join(local, "no-such-folder", "a.txt")]);
    await row("a.txt").hover();
    await row("a.txt").getByRole("button", { name: "Download" }).click();
    await transfers.locator(".transfer-row.failed", { hasText: "a.txt" }).locator(".danger-text").waitFor();

    await transfers.getByRole("button", { name: "Clear finished" }).click();
    await transfers.waitFor({ state: "detached" });

    // A desktop drop inside the panel uploads into the shown folder; device pixels.
    const [x, y] = await files.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return [(box.left + box.width / 2) * devicePixelRatio, (box.top + box.height / 2) * devicePixelRatio];
    });
    await call(host, "test_emit", {
      event: "plugin:drag-drop",
      payload: { kind: "drop", x, y, paths: [path.join(local, "dropped.txt")] },
    });
    await row("dropped.txt").waitFor();
    assert.equal(readFileSync(path.join(remote, "dropped.txt"), "utf8"), "from the desktop");
  });

  test("files keep their folder and a running upload's row across Ports, closing the panel and coming back", async () => {
    const { host, page } = env;
    const big = path.join(local, "big.bin");
    writeFileSync(big, Buffer.alloc(64 * 1024 * 1024, 7));
    const tab = page.locator(".terminal-tab:not([hidden])");
    const footer = tab.locator(".terminal-footer");
    const files = tab.locator(".files-tab");
    const upload = files.getByRole("region", { name: "Transfers" }).locator(".transfer-row", { hasText: "big.bin" });
    // The panel shows Files, on the folder the first test left.
    assert.equal(await files.getByLabel("Remote path").inputValue(), remote);
    await queueDialogAnswers(host, [[big]]);
    await files.getByRole("button", { name: "Upload files" }).click();
    await upload.getByRole("button", { name: "Cancel" }).waitFor();

    await tab.getByRole("tab", { name: /^Ports/ }).click();
    await tab.locator(".ports-tab").waitFor();
    await tab.getByRole("tab", { name: "Files" }).click();
    await upload.waitFor();
    assert.equal(await files.getByLabel("Remote path").inputValue(), remote);
    await tab.getByRole("button", { name: "Close panel (Ctrl+Shift+E)" }).click();
    await files.waitFor({ state: "detached" });
    await footer.getByRole("button", { name: "Files" }).click();
    assert.equal(await files.getByLabel("Remote path").inputValue(), remote);
    // Still running (with its Cancel) or already done: the row is there either way, and it ends done.
    await upload.waitFor();
    if (await upload.evaluate((el) => el.classList.contains("running"))) {
      assert.equal(await upload.getByRole("button", { name: "Cancel" }).count(), 1);
    }
    await files.locator(".transfer-row.done", { hasText: "big.bin" }).getByText("64 MB").waitFor({ timeout: 60000 });
    assert.equal(readFileSync(path.join(remote, "big.bin")).length, 64 * 1024 * 1024);
    await files.getByRole("button", { name: "Clear finished" }).click();
  });

  test("a slow listing overtaken by a newer one is dropped, never shown over it", async () => {
    const { page } = env;
    const held = path.join(remote, "held");
    const fast = path.join(remote, "fast");
    mkdirSync(held);
    mkdirSync(fast);
    writeFileSync(path.join(held, "from-held.txt"), "");
    writeFileSync(path.join(fast, "from-fast.txt"), "");
    // The server answers the listing of `held` only once this file is gone.
    writeFileSync(held + ".hold", "");
    const tab = page.locator(".terminal-tab:not([hidden])");
    const files = tab.locator(".files-tab");
    const field = files.getByLabel("Remote path");
    const list = files.getByRole("list", { name: "Remote files" });
    const listing = (folder) => (r) =>
      r.url().endsWith("/invoke/sftp_list") && JSON.parse(r.postData() ?? "{}").path === folder;
    const heldAsked = page.waitForRequest(listing(held));
    const heldAnswered = page.waitForResponse((r) => listing(held)(r.request()));
    let heldBack = true;
    void heldAnswered.then(() => (heldBack = false));
    await field.fill(held);
    await field.press("Enter");
    await heldAsked;
    await field.fill(fast);
    await field.press("Enter");
    await list.getByText("from-fast.txt", { exact: true }).waitFor();
    assert.ok(heldBack, "the server answered the held listing before its hold was lifted");

    // Watches for the late answer reaching the page; two frames after it, anything it changed is drawn.
    await page.evaluate(() => {
      window.__lateListing = new Promise((resolve) => {
        const seen = new PerformanceObserver((entries) => {
          if (!entries.getEntries().some((e) => e.name.endsWith("/invoke/sftp_list"))) return;
          seen.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        });
        seen.observe({ type: "resource" });
      });
    });
    rmSync(held + ".hold");
    const answer = await heldAnswered;
    assert.equal(answer.status(), 200);
    assert.equal((await answer.json()).path, held);
    await page.evaluate(() => window.__lateListing);
    assert.equal(await field.inputValue(), fast);
    assert.equal(await list.getByText("from-held.txt", { exact: true }).count(), 0);
    assert.equal(await list.getByText("from-fast.txt", { exact: true }).count(), 1);
    await field.fill(remote);
    await field.press("Enter");
    await list.getByText("fast", { exact: true }).waitFor();
  });

  test("ports: a local forward carries bytes and stops, a SOCKS proxy reaches the same server, a taken port fails", async () => {
    const { page } = env;
    const tab = page.locator(".terminal-tab:not([hidden])");
    await tab
      .locator(".terminal-footer")
      .getByRole("button", { name: /^Ports/ })
      .click();
    const ports = tab.locator(".ports-tab");
    const echoPort = echo.address().port;

    const localPort = await freePort();
    await ports.getByRole("button", { name: "Add port forward" }).click();
    await ports.getByLabel("Local port").fill(`127.0.0.1:${localPort}`);
    await ports.getByLabel("Forward to (from server)").fill(`127.0.0.1:${echoPort}`);
    await ports.locator(".forward-add").getByRole("button", { name: "Start" }).click();
    const forward = ports.locator(".forward-row", { hasText: `127.0.0.1:${localPort} → 127.0.0.1:${echoPort}` });
    await forward.locator(".forward-state.active").waitFor();
    await forward.getByRole("button", { name: `Copy 127.0.0.1:${localPort}` }).waitFor();
    await forward.getByRole("button", { name: `Open http://127.0.0.1:${localPort} in your browser` }).waitFor();
    assert.equal(await roundTrip(localPort, "through the tunnel"), "through the tunnel");
    await tab.locator(".terminal-footer .success-text", { hasText: "1" }).waitFor();

    await forward.getByRole("button", { name: "Stop" }).click();
    await forward.locator(".forward-state.stopped").waitFor();
    assert.equal(await forward.getByRole("button", { name: /^Copy / }).count(), 0);
    await assert.rejects(roundTrip(localPort, "x"), { code: "ECONNREFUSED" });
    await forward.getByRole("button", { name: "Remove from this session" }).click();
    await forward.waitFor({ state: "detached" });

    const socksPort = await freePort();
    await ports.getByRole("button", { name: "Add port forward" }).click();
    await ports.getByRole("radio", { name: "SOCKS" }).click();
    await ports.getByLabel("Local port").fill(`127.0.0.1:${socksPort}`);
    await ports.locator(".forward-add").getByRole("button", { name: "Start" }).click();
    const socks = ports.locator(".forward-row", { hasText: `SOCKS proxy on 127.0.0.1:${socksPort}` });
    await socks.locator(".forward-state.active").waitFor();
    await socks.getByRole("button", { name: `Copy 127.0.0.1:${socksPort}` }).waitFor();
    assert.equal(await socks.getByRole("button", { name: /^Open / }).count(), 0);
    // SOCKS5: no authentication, then CONNECT 127.0.0.1:echoPort.
    const socks5 = {
      request: Buffer.from([5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echoPort >> 8, echoPort & 255]),
      replyLength: 12,
      check: (h) => h[0] === 5 && h[1] === 0 && h[2] === 5 && h[3] === 0,
    };
    assert.equal(await roundTrip(socksPort, "via socks", socks5), "via socks");

    // A port already taken fails on its row and in the footer; the saved copy reaches the connection.
    await ports.getByRole("button", { name: "Add port forward" }).click();
    await ports.getByLabel("Local port").fill(`127.0.0.1:${echoPort}`);
    await ports.getByLabel("Forward to (from server)").fill("127.0.0.1:9");
    await ports.getByLabel("Also save to the connection").check();
    await ports.locator(".forward-add").getByRole("button", { name: "Start" }).click();
    const taken = ports.locator(".forward-row", { hasText: `127.0.0.1:${echoPort} → 127.0.0.1:9` });
    await taken.locator(".forward-state.failed").waitFor();
    await taken.locator(".danger-text").waitFor();
    await tab.locator(".terminal-footer .danger-text", { hasText: "1 failed" }).waitFor();
    await page.getByText("Forward saved to the connection").waitFor();
    const [box] = await call(env.host, "list_connections", {});
    assert.deepEqual(box.portForwards, [
      { kind: "local", bindHost: "127.0.0.1", bindPort: echoPort, destHost: "127.0.0.1", destPort: 9 },
    ]);
  });

  test("by keyboard alone: into the panel and back, and every Files and Ports control", async () => {
    const { host, page } = env;
    const k = page.keyboard;
    const tab = page.locator(".terminal-tab:not([hidden])");
    const panel = tab.locator(".session-panel");
    const files = tab.locator(".files-tab");
    const ports = tab.locator(".ports-tab");
    const row = (name) => files.locator(".file-row", { has: page.getByText(name, { exact: true }) });
    // The focus settles a frame after a control it was on goes away, or after the panel opens or
    // closes: wait up to 5 s for it to reach `where`, then check where it is.
    const at = async (where, name) => {
      await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body);
      let f = await focusState(page);
      for (let i = 0; i < 50 && f.where !== where; i++) {
        await page.waitForTimeout(100);
        f = await focusState(page);
      }
      assert.ok(f.visible, JSON.stringify(f));
      assert.equal(f.where, where, JSON.stringify(f));
      if (name !== undefined) assert.equal(f.name, name);
    };
    writeFileSync(path.join(remote, "keys.txt"), "by keyboard");
    writeFileSync(path.join(local, "up.txt"), "uploaded by keyboard");
    // Files was the panel's last tab, and the panel is closed.
    await tab.locator(".terminal-footer").getByRole("button", { name: "Files" }).click();
    await files.waitFor();
    await tab.getByRole("button", { name: "Close panel (Ctrl+Shift+E)" }).click();
    await panel.waitFor({ state: "detached" });
    await tab.locator(".xterm-helper-textarea").focus();

    // Its key opens the panel with the focus in it; Escape and F6 go back and forth.
    await k.press("Control+Shift+E");
    await files.waitFor();
    await at("panel", "Files");
    await keyTo(page, "Remote path", { where: "panel" });
    await k.press("Control+a");
    await k.type(remote);
    await k.press("Enter");
    await row("keys.txt").waitFor();
    await k.press("Escape");
    await at("terminal");
    await k.press("F6");
    await at("panel", "Remote path");
    await k.press("F6");
    await at("terminal");
    await k.press("F6");
    await page.screenshot({ path: path.join(shots, "keys-panel-files.png") });

    // A row's buttons show while it has the focus and act on their own keys.
    await keyTo(page, "keys.txt", { where: "panel" });
    await keyTo(page, "Rename (F2)", { where: "panel" });
    await k.press("Enter");
    await at("panel", "New name");
    await k.type("keyed.txt");
    await k.press("Enter");
    await row("keyed.txt").waitFor();
    await at("panel", "keyed.txt");
    assert.ok(existsSync(path.join(remote, "keyed.txt")));

    // Enter on a file downloads it through the save dialog.
    const fetched = path.join(local, "keyed-back.txt");
    await queueDialogAnswers(host, [fetched]);
    await k.press("Enter");
    const transfers = files.getByRole("region", { name: "Transfers" });
    await transfers.locator(".transfer-row.done", { hasText: "keyed.txt" }).waitFor();
    assert.equal(readFileSync(fetched, "utf8"), "by keyboard");

    // Delete asks on Cancel; Tab to Delete and Enter removes it, and the focus stays in the list.
    await k.press("Delete");
    const question = page.getByRole("dialog", { name: "Delete keyed.txt?" });
    await question.waitFor();
    await at("dialog", "Cancel");
    await k.press("Tab");
    await at("dialog", "Delete");
    await k.press("Enter");
    await row("keyed.txt").waitFor({ state: "detached" });
    assert.ok(!existsSync(path.join(remote, "keyed.txt")));
    await page.waitForFunction(() => document.activeElement?.matches(".file-row"));
    await at("panel");

    // The toolbar: a new folder, and an upload through the file chooser.
    await keyTo(page, "New folder", { key: "Shift+Tab", where: "panel" });
    await k.press("Enter");
    const create = page.getByRole("dialog", { name: "New folder" });
    await create.waitFor();
    await k.type("by-keys");
    await k.press("Enter");
    await row("by-keys").waitFor();
    assert.ok(existsSync(path.join(remote, "by-keys")));
    await at("panel", "New folder");
    await queueDialogAnswers(host, [[path.join(local, "up.txt")]]);
    await keyTo(page, "Upload files", { where: "panel" });
    await k.press(" ");
    await transfers.locator(".transfer-row.done", { hasText: "up.txt" }).waitFor();
    assert.equal(readFileSync(path.join(remote, "up.txt"), "utf8"), "uploaded by keyboard");
    await keyTo(page, "Clear finished", { where: "panel" });
    await k.press("Enter");
    await transfers.waitFor({ state: "detached" });
    await at("panel");

    // Ports: the tab, the form's kind buttons, Start, Stop, Start and Remove.
    await keyTo(page, /^Ports/, { where: "panel" });
    await k.press("Enter");
    await ports.waitFor();
    await at("panel");
    await keyTo(page, "Add port forward", { where: "panel" });
    await k.press("Enter");
    await at("panel", "Local port");
    await keyTo(page, "SOCKS", { key: "Shift+Tab", where: "panel" });
    await k.press("Enter");
    await ports.getByRole("radio", { name: "SOCKS", checked: true }).waitFor();
    await ports.getByLabel("Forward to (from server)").waitFor({ state: "detached" });
    await keyTo(page, "Local", { key: "Shift+Tab", where: "panel" });
    await k.press(" ");
    await ports.getByRole("radio", { name: "Local", checked: true }).waitFor();
    const localPort = await freePort();
    const echoPort = echo.address().port;
    await keyTo(page, "Local port", { where: "panel" });
    await k.type(`127.0.0.1:${localPort}`);
    await keyTo(page, "Forward to (from server)", { where: "panel" });
    await k.type(`127.0.0.1:${echoPort}`);
    await keyTo(page, "Start", { where: "panel" });
    await k.press("Enter");
    const forward = ports.locator(".forward-row", { hasText: `127.0.0.1:${localPort} → 127.0.0.1:${echoPort}` });
    await forward.locator(".forward-state.active").waitFor();
    await at("panel", "Add port forward");
    assert.equal(await roundTrip(localPort, "keyed tunnel"), "keyed tunnel");
    await page.screenshot({ path: path.join(shots, "keys-panel-ports.png") });
    await keyTo(page, "Stop", { key: "Shift+Tab", where: "panel" });
    await k.press("Enter");
    await forward.locator(".forward-state.stopped").waitFor();
    await at("panel", "Start");
    await k.press(" ");
    await forward.locator(".forward-state.active").waitFor();
    await keyTo(page, "Remove from this session", { where: "panel" });
    await k.press("Enter");
    await forward.waitFor({ state: "detached" });
    await at("panel");

    // The close button, then the same key again and Escape from a button.
    await keyTo(page, "Close panel (Ctrl+Shift+E)", { where: "panel" });
    await k.press("Enter");
    await panel.waitFor({ state: "detached" });
    await at("terminal");
    await k.press("Control+Shift+E");
    await at("panel");
    assert.match((await focusState(page)).name, /^Ports/);
    await k.press("Escape");
    await at("terminal");
    await k.press("Control+Shift+E");
    await panel.waitFor({ state: "detached" });
    await at("terminal");
  });
  // Tab onto a control and Enter on it before the next frame (a loaded machine): the control goes
  // and the focus lands on the panel or dialog around it, never on the page.
  test("a control that goes with the key that reached it leaves the focus around it", async () => {
    const { host, page } = env;
    const tab = page.locator(".terminal-tab:not([hidden])");
    const files = tab.locator(".files-tab");
    const ports = tab.locator(".ports-tab");
    const network = page.getByRole("dialog", { name: "Network & peers", exact: true });
    writeFileSync(path.join(local, "again.txt"), "once more");
    const cases = [
      {
        what: "Clear finished empties the transfers",
        at: { where: "panel", name: "Session panel", visible: true },
        async setup() {
          await tab.locator(".terminal-footer").getByRole("button", { name: "Files" }).click();
          await queueDialogAnswers(host, [[path.join(local, "again.txt")]]);
          await files.getByRole("button", { name: "Upload files" }).click();
          await files.locator(".transfer-row.done", { hasText: "again.txt" }).waitFor();
          // Shift+Tab from Clear finished lands on the last row, whose buttons hide again.
          await files.locator(".file-row").last().focus();
          await keyTo(page, "Delete (Del)", { where: "panel" });
          return { gone: files.getByRole("region", { name: "Transfers" }) };
        },
      },
      {
        what: "Remove takes the forward's row",
        at: { where: "panel", name: "Session panel", visible: true },
        async setup() {
          await tab.getByRole("tab", { name: /^Ports/ }).click();
          await ports.getByRole("button", { name: "Add port forward" }).click();
          const localPort = await freePort();
          await ports.getByLabel("Local port").fill(`127.0.0.1:${localPort}`);
          await ports.getByLabel("Forward to (from server)").fill(`127.0.0.1:${echo.address().port}`);
          await ports.locator(".forward-add").getByRole("button", { name: "Start" }).click();
          const row = ports.locator(".forward-row", { hasText: `127.0.0.1:${localPort} →` });
          await row.locator(".forward-state.active").waitFor();
          await row.getByRole("button", { name: "Stop" }).click();
          await row.locator(".forward-state.stopped").waitFor();
          await keyTo(page, "Remove from this session", { where: "panel" });
          await page.keyboard.press("Shift+Tab");
          return { gone: row };
        },
      },
      {
        what: "Discard takes the dialog's own buttons",
        // A dialog holding the focus itself shows no ring, as when it opens.
        at: { where: "dialog", name: "Network & peers", visible: false },
        async setup() {
          await page.getByRole("navigation", { name: "Sidebar" }).getByText("Network & peers…").click();
          const find = network.getByLabel("Find devices on this network");
          await find.setChecked(!(await find.isChecked()));
          await keyTo(page, "Discard", { where: "dialog" });
          await page.keyboard.press("Shift+Tab");
          return { gone: network.getByRole("button", { name: "Discard" }) };
        },
      },
    ];
    const wrong = [];
    for (const c of cases) {
      // Each leaves the focus on the control one Tab before the one that goes.
      const { gone } = await c.setup();
      await pressInOneFrame(page, ["Tab", "Enter"]);
      await gone.waitFor({ state: "detached" });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const f = await focusState(page);
      if (JSON.stringify(f) !== JSON.stringify(c.at)) wrong.push(`${c.what}: ${JSON.stringify(f)}`);
    }
    assert.deepEqual(wrong, []);
    await page.keyboard.press("Escape");
    await network.waitFor({ state: "detached" });
  });
});
