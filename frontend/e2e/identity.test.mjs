// The identity through the test host, on a machine without a keychain: set-up with a master
// password, a restart that stays locked until unlock, and the profile.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { invoke, startHost } from "./support.mjs";

// No session bus: the keychain cannot keep a key.
const noKeychain = (home) => ({ DBUS_SESSION_BUS_ADDRESS: "", XDG_RUNTIME_DIR: path.join(home, "run") });

const call = invoke;

describe("identity through the test host", () => {
  const home = mkdtempSync(path.join(tmpdir(), "sc-e2e-identity-"));
  let host;
  after(async () => {
    await host?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("set-up, restart, unlock and profile", async () => {
    host = await startHost({ home, env: noKeychain(home) });
    assert.deepEqual((await call(host, "key_status")).body, { state: "needsSetup" });
    const short = await call(host, "setup_identity", { password: "1234567" });
    assert.equal(short.ok, false);
    assert.equal(short.body, "Use at least 8 characters for the master password");
    assert.deepEqual((await call(host, "setup_identity", { password: "correct horse" })).body, { state: "unlocked" });
    const keyFile = path.join(home, "data", "com.spindlecrest.app", "identity.key");
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    await host.stop();

    host = await startHost({ home, env: noKeychain(home) });
    assert.deepEqual((await call(host, "key_status")).body, { state: "locked" });
    const wrong = await call(host, "unlock", { password: "wrong horse" });
    assert.equal(wrong.ok, false);
    assert.equal(wrong.body, "Wrong master password");
    assert.deepEqual((await call(host, "key_status")).body, { state: "locked" });
    assert.deepEqual((await call(host, "unlock", { password: "correct horse" })).body, { state: "unlocked" });
    const profile = await call(host, "get_profile");
    assert.equal(profile.ok, true);
    assert.match(profile.body.fingerprint, /^SHA256:[0-9a-f]{4}( [0-9a-f]{4}){7}$/);
    assert.equal(profile.body.storage, "password");
    assert.deepEqual(Object.keys(profile.body), [
      "userId",
      "deviceId",
      "displayName",
      "fingerprint",
      "signingKey",
      "encryptionKey",
      "storage",
    ]);
  });

  test("a damaged key file: unlock names the file and what to do", async () => {
    const damaged = mkdtempSync(path.join(tmpdir(), "sc-e2e-keyfile-"));
    let h = await startHost({ home: damaged, env: noKeychain(damaged) });
    try {
      assert.deepEqual((await call(h, "setup_identity", { password: "correct horse" })).body, { state: "unlocked" });
      await h.stop();
      h = await startHost({ home: damaged, env: noKeychain(damaged) });
      assert.deepEqual((await call(h, "key_status")).body, { state: "locked" });
      const keyFile = path.join(damaged, "data", "com.spindlecrest.app", "identity.key");
      const restore = " Put the file back from a backup, then try again.";
      const cases = [
        [
          "random bytes",
          () => writeFileSync(keyFile, Buffer.from([0xff, 0xfe, 0x00, 0x81])),
          `io error: could not read the identity key file ${keyFile}: it is not a key file (not UTF-8 text).${restore}`,
        ],
        ["empty", () => writeFileSync(keyFile, ""), `crypto error: the key file is corrupt: ${keyFile}.${restore}`],
        [
          "a folder",
          () => mkdirSync(keyFile),
          `io error: could not read the identity key file ${keyFile}: not a regular file. Put the key file back in its place, then try again.`,
        ],
        [
          "removed",
          () => {},
          `io error: could not read the identity key file ${keyFile}: No such file or directory.${restore}`,
        ],
      ];
      for (const [what, damage, text] of cases) {
        rmSync(keyFile, { recursive: true, force: true });
        damage();
        const answer = await call(h, "unlock", { password: "correct horse" });
        assert.deepEqual(answer, { ok: false, body: text }, what);
        assert.deepEqual((await call(h, "key_status")).body, { state: "locked" }, what);
      }
    } finally {
      await h.stop();
      rmSync(damaged, { recursive: true, force: true });
    }
  });
});
