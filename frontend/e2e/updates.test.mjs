// Updates through the test host and a local HTTPS feed: the first-start question, "Check now", the
// toast, the announcement, and an install that replaces the AppImage and runs the new file.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildSetting, call, startBrowser, startHost, startMainWindow } from "./support.mjs";

const NO_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/sc-e2e-bus" };

// A certificate for 127.0.0.1, a minisign key, and the feed that offers what `feed.offer` says.
async function startFeed(dir) {
  const key = path.join(dir, "feed.key");
  const cert = path.join(dir, "feed.pem");
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "ec",
      "-pkeyopt",
      "ec_paramgen_curve:prime256v1",
      "-nodes",
      "-days",
      "2",
      "-subj",
      "/CN=127.0.0.1",
      "-addext",
      "subjectAltName=IP:127.0.0.1",
      "-keyout",
      key,
      "-out",
      cert,
    ],
    { stdio: "ignore" },
  );
  const pub = path.join(dir, "sign.pub");
  const sec = path.join(dir, "sign.sec");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", sec], { stdio: "ignore" });
  const sign = (file) => {
    execFileSync("minisign", ["-S", "-s", sec, "-m", file, "-x", file + ".minisig"], { stdio: "ignore" });
    return readFileSync(file + ".minisig").toString("base64");
  };
  const feed = { offer: null, release: Buffer.alloc(0), targets: [] };
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    feed.targets.push(req.url);
    if (req.url === "/release.AppImage") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.end(feed.release);
    } else if (feed.offer) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(feed.offer));
    } else {
      res.writeHead(204);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  return {
    feed,
    sign,
    base,
    env: {
      SPINDLECREST_TEST_UPDATE_ENDPOINT: `${base}/updates/{{target}}/{{arch}}/{{current_version}}`,
      SPINDLECREST_TEST_UPDATE_PUBKEY: readFileSync(pub).toString("base64"),
      SPINDLECREST_TEST_UPDATE_CA: cert,
    },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

describe("updates", () => {
  let dir;
  let feed;
  before(async () => {
    dir = mkdtempSync(path.join(tmpdir(), "sc-e2e-updates-"));
    feed = await startFeed(dir);
  });
  after(async () => {
    await feed?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test("Not now, Check now, the toast, then a signed release replaces the AppImage and runs", async () => {
    const apps = path.join(dir, "apps");
    execFileSync("mkdir", ["-p", apps]);
    const appimage = path.join(apps, "Spindlecrest.AppImage");
    writeFileSync(appimage, "old copy\n");
    chmodSync(appimage, 0o755);
    const marker = path.join(dir, "restarted");
    const release = path.join(dir, "release.AppImage");
    writeFileSync(release, `#!/bin/sh\necho "restarted $*" > '${marker}'\n`);
    feed.feed.release = readFileSync(release);

    const host = await startHost({
      env: { ...NO_BUS, ...feed.env, SPINDLECREST_TEST_BUNDLE: "appimage", APPIMAGE: appimage },
    });
    const browser = await startBrowser();
    const page = browser.page;
    page.setDefaultTimeout(15000);
    try {
      await call(host, "setup_identity", { password: null });
      const fresh = await call(host, "update_status");
      assert.deepEqual(fresh, {
        enabled: null,
        channel: "stable",
        lastCheck: null,
        currentVersion: "1.1.0",
        bundle: "appimage",
        canInstall: true,
        available: null,
        downloadPage: buildSetting("SC_DOWNLOAD_PAGE"),
      });

      await page.goto(`${host.url}?token=${host.token}`);
      await page.getByLabel("I have read and accept the End User License Agreement").check();
      await page.getByRole("button", { name: "Continue" }).click();
      await page.getByText("Check for updates automatically?").waitFor();
      await page.getByRole("button", { name: "Not now" }).click();
      await page.getByText("Check for updates automatically?").waitFor({ state: "detached" });
      assert.equal((await call(host, "update_status")).enabled, false);

      await page.getByText("Updates…").click();
      const dialog = page.getByRole("dialog", { name: "Updates" });
      await dialog.getByRole("button", { name: "Check now" }).click();
      await page.getByText("You're up to date (1.1.0)").waitFor();
      await dialog.getByText("Last checked: Just now · up to date").waitFor();
      assert.ok(feed.feed.targets.includes("/updates/linux/x86_64/1.1.0?channel=stable"), feed.feed.targets.join());

      feed.feed.offer = {
        version: "1.2.0",
        notes: "Faster sync.",
        pub_date: "2024-05-01T12:30:00Z",
        url: `${feed.base}/release.AppImage`,
        signature: feed.sign(release),
      };
      await dialog.getByRole("button", { name: "Check now" }).click();
      await dialog.getByText("Spindlecrest 1.2.0 is available").waitFor();
      await dialog.getByText("Faster sync.").waitFor();
      const badge = page.getByRole("navigation", { name: "Sidebar" }).getByTitle("Spindlecrest 1.2.0 is available");
      assert.equal((await badge.innerText()).includes("1.2.0"), true);

      await dialog.getByRole("button", { name: "Install and restart" }).click();
      for (let i = 0; i < 100 && !existsSync(marker); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(readFileSync(marker, "utf8"), "restarted --port 0\n");
      assert.deepEqual(readFileSync(appimage), feed.feed.release);
      assert.equal(statSync(appimage).mode & 0o777, 0o755);
      assert.deepEqual(readdirSync(apps), ["Spindlecrest.AppImage"]);
    } catch (e) {
      const shown = await page.evaluate(() => document.body.innerText).catch(() => "");
      throw new Error(`${e.message}\n--- the page shows:\n${shown.slice(0, 2000)}`);
    } finally {
      await browser.stop();
      await host.stop();
    }
  });

  test("a .deb copy refuses and sends to the build's download page; a tampered download leaves the AppImage alone", async () => {
    const debEnv = { ...NO_BUS, ...feed.env, SPINDLECREST_TEST_BUNDLE: "deb" };
    const { host: deb, browser, page } = await startMainWindow(debEnv);
    try {
      await assert.rejects(
        call(deb, "install_update", { channel: { __channel: "c1" } }),
        /This copy can't update itself\. Download the new version from spindlecrest\.example/,
      );
      const release = path.join(dir, "deb-release.bin");
      writeFileSync(release, "a release\n");
      feed.feed.offer = { version: "1.2.0", url: `${feed.base}/release.AppImage`, signature: feed.sign(release) };
      assert.equal((await call(deb, "check_for_update")).version, "1.2.0");
      // What the page asks the opener to open, in order.
      const opened = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/invoke/" + encodeURIComponent("plugin:opener|open_url"))) {
          opened.push(JSON.parse(r.postData()).url);
        }
      });
      await page.getByText("Updates…").click();
      const dialog = page.getByRole("dialog", { name: "Updates" });
      await dialog.getByText("This copy was installed with the .deb package", { exact: false }).waitFor();
      await dialog.getByRole("button", { name: "Download page" }).click();
      await dialog.getByRole("link", { name: "download page" }).click();
      for (let i = 0; i < 100 && opened.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
      const address = buildSetting("SC_DOWNLOAD_PAGE");
      assert.deepEqual(opened, [address, address]);
    } finally {
      await browser.stop();
      await deb.stop();
    }

    const apps = mkdtempSync(path.join(dir, "apps-"));
    const appimage = path.join(apps, "Spindlecrest.AppImage");
    writeFileSync(appimage, "old copy\n");
    const host = await startHost({
      env: { ...NO_BUS, ...feed.env, SPINDLECREST_TEST_BUNDLE: "appimage", APPIMAGE: appimage },
    });
    try {
      const genuine = path.join(dir, "genuine.bin");
      writeFileSync(genuine, "genuine release\n");
      feed.feed.release = Buffer.from("tampered release\n");
      feed.feed.offer = { version: "1.2.0", url: `${feed.base}/release.AppImage`, signature: feed.sign(genuine) };
      assert.equal((await call(host, "check_for_update")).version, "1.2.0");
      await assert.rejects(
        call(host, "install_update", { channel: { __channel: "c1" } }),
        /Couldn't download the update: the signature does not match the file/,
      );
      assert.equal(readFileSync(appimage, "utf8"), "old copy\n");
      assert.deepEqual(readdirSync(apps), ["Spindlecrest.AppImage"]);
    } finally {
      await host.stop();
    }
  });
});
