// The identity through the test host, on a machine without a keychain: set-up with a master
// password, a restart that stays locked until unlock, and the profile.
import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  truncateSync,
  writeFileSync,
} from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { invoke, startHost, startKeyring } from "./support.mjs";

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

// The library file lost while the identity key stays: the key is never replaced; where the key
// file says whose it is, the identity comes back in a new library.
describe("an identity key whose library is gone", () => {
  const dataDir = (home) => path.join(home, "data", "com.spindlecrest.app");
  const keyFileOf = (home) => path.join(dataDir(home), "identity.key");
  const losses = {
    removed: (home) => {
      for (const f of ["spindlecrest.db", "spindlecrest.db-wal", "spindlecrest.db-shm"])
        rmSync(path.join(dataDir(home), f), { force: true });
    },
    emptied: (home) => {
      truncateSync(path.join(dataDir(home), "spindlecrest.db"), 0);
      for (const f of ["spindlecrest.db-wal", "spindlecrest.db-shm"])
        rmSync(path.join(dataDir(home), f), { force: true });
    },
  };
  const homes = [];
  const newHome = () => {
    const home = mkdtempSync(path.join(tmpdir(), "sc-e2e-kept-"));
    homes.push(home);
    return home;
  };
  let host;
  after(async () => {
    await host?.stop();
    for (const home of homes) rmSync(home, { recursive: true, force: true });
  });
  const personalOf = async (host) => (await call(host, "list_teams")).body.find((t) => t.isPersonal).teamId;
  const restart = async (home, env = noKeychain(home)) => {
    await host?.stop();
    host = await startHost({ home, env });
  };

  for (const [protection, password] of [
    ["plain", null],
    ["protected", "correct horse"],
  ]) {
    for (const [loss, lose] of Object.entries(losses)) {
      test(`a ${protection} key file with the library ${loss}: the same identity in a new library`, async () => {
        const home = newHome();
        await restart(home);
        assert.deepEqual((await call(host, "setup_identity", { password })).body, { state: "unlocked" });
        const before = (await call(host, "get_profile")).body;
        const personal = await personalOf(host);
        assert.equal(JSON.parse(readFileSync(keyFileOf(home), "utf8")).personal_team_id, personal);
        await host.stop();
        const key = readFileSync(keyFileOf(home));
        lose(home);

        await restart(home);
        if (password) {
          assert.deepEqual((await call(host, "key_status")).body, { state: "locked" });
          assert.deepEqual(await call(host, "unlock", { password: "wrong horse" }), {
            ok: false,
            body: "Wrong master password",
          });
          assert.deepEqual((await call(host, "unlock", { password })).body, { state: "unlocked", recovered: true });
        }
        assert.deepEqual((await call(host, "key_status")).body, { state: "unlocked", recovered: true });
        const after = (await call(host, "get_profile")).body;
        assert.equal(after.userId, before.userId);
        assert.equal(after.signingKey, before.signingKey);
        assert.equal(after.storage, before.storage);
        assert.notEqual(after.deviceId, before.deviceId, "a new library is a new device");
        assert.equal(await personalOf(host), personal, "the Personal workspace the user's devices bring back");
        assert.deepEqual(readFileSync(keyFileOf(home)), key, "the key file is kept as it was");
        // Set-up asks for nothing more and replaces nothing.
        assert.deepEqual((await call(host, "setup_identity", { password: null })).body, {
          state: "unlocked",
          recovered: true,
        });
        assert.deepEqual(readFileSync(keyFileOf(home)), key);

        await restart(home);
        if (password) assert.deepEqual((await call(host, "unlock", { password })).body, { state: "unlocked" });
        assert.deepEqual((await call(host, "key_status")).body, { state: "unlocked" });
        assert.equal((await call(host, "get_profile")).body.userId, before.userId);
      });
    }
  }

  for (const password of [null, "correct horse"]) {
    test(`a key file of an earlier build names its owner once opened${password ? " with its password" : ""}`, async () => {
      const home = newHome();
      await restart(home);
      await call(host, "setup_identity", { password });
      const { userId } = (await call(host, "get_profile")).body;
      const personal = await personalOf(host);
      await host.stop();
      // What an earlier build wrote: the same file without the user id and Personal workspace.
      const doc = JSON.parse(readFileSync(keyFileOf(home), "utf8"));
      delete doc.user_id;
      delete doc.personal_team_id;
      writeFileSync(keyFileOf(home), JSON.stringify(doc, null, 2));

      await restart(home);
      const named = () => {
        const { user_id, personal_team_id } = JSON.parse(readFileSync(keyFileOf(home), "utf8"));
        return { user_id, personal_team_id };
      };
      if (password) {
        assert.deepEqual(named(), { user_id: undefined, personal_team_id: undefined }, "locked, nothing read");
        await call(host, "unlock", { password });
      }
      assert.deepEqual(named(), { user_id: userId, personal_team_id: personal });
      await host.stop();
      losses.removed(home);
      await restart(home);
      if (password)
        assert.deepEqual((await call(host, "unlock", { password })).body, { state: "unlocked", recovered: true });
      assert.deepEqual((await call(host, "key_status")).body, { state: "unlocked", recovered: true });
      assert.equal((await call(host, "get_profile")).body.userId, userId);
      assert.equal(await personalOf(host), personal);
    });
  }

  test("a key file of an earlier build: kept, and a new identity only on request, beside it", async () => {
    const home = newHome();
    await restart(home);
    await host.stop();
    // Earlier builds wrote the secret alone.
    const older = JSON.stringify({ protection: "none", version: 1, secret: randomBytes(64).toString("hex") }, null, 2);
    writeFileSync(keyFileOf(home), older, { mode: 0o600 });
    losses.removed(home);

    await restart(home);
    const kept = (await call(host, "key_status")).body;
    assert.equal(kept.state, "keyKept");
    assert.equal(kept.keyFile, keyFileOf(home));
    assert.match(kept.keepAs, /^identity-\d{4}-\d{2}-\d{2}\.key$/);
    const keepAs = path.join(dataDir(home), kept.keepAs);
    // Neither set-up nor unlock touches it.
    assert.deepEqual((await call(host, "setup_identity", { password: null })).body, kept);
    assert.deepEqual((await call(host, "unlock", { password: "correct horse" })).body, kept);
    assert.equal(readFileSync(keyFileOf(home), "utf8"), older);
    await restart(home);
    assert.deepEqual((await call(host, "key_status")).body, kept, "a restart keeps it too");

    // A name already taken is never written over.
    writeFileSync(keepAs, "someone else's file");
    const taken = await call(host, "start_new_identity");
    assert.equal(taken.ok, false);
    assert.match(taken.body, /already exists/);
    assert.equal(readFileSync(keepAs, "utf8"), "someone else's file");
    assert.equal(readFileSync(keyFileOf(home), "utf8"), older);
    rmSync(keepAs);

    assert.deepEqual((await call(host, "start_new_identity")).body, { state: "needsSetup", keptAs: kept.keepAs });
    assert.equal(existsSync(keyFileOf(home)), false);
    assert.equal(readFileSync(keepAs, "utf8"), older);
    assert.equal(statSync(keepAs).mode & 0o777, 0o600);
    assert.deepEqual((await call(host, "setup_identity", { password: null })).body, { state: "unlocked" });
    assert.equal(readFileSync(keepAs, "utf8"), older);
    await restart(home);
    assert.deepEqual((await call(host, "key_status")).body, { state: "unlocked" });
    assert.equal(readFileSync(keepAs, "utf8"), older);
  });

  test("a keychain entry alone: kept, and a new identity beside it only on request", async () => {
    const keyring = await startKeyring();
    try {
      const home = newHome();
      await restart(home, keyring.env);
      assert.deepEqual((await call(host, "key_status")).body, { state: "unlocked" });
      const first = (await call(host, "get_profile")).body;
      assert.equal(first.storage, "keychain");
      await host.stop();
      losses.removed(home);

      await restart(home, keyring.env);
      const kept = { state: "keyKept", keychainEntries: [`identity:${first.userId}`] };
      assert.deepEqual((await call(host, "key_status")).body, kept);
      assert.deepEqual((await call(host, "setup_identity", { password: null })).body, kept);
      assert.deepEqual((await call(host, "start_new_identity")).body, { state: "unlocked" });
      const second = (await call(host, "get_profile")).body;
      assert.notEqual(second.userId, first.userId);
      await host.stop();
      losses.removed(home);

      // Both entries are still in the keychain.
      await restart(home, keyring.env);
      const entries = (await call(host, "key_status")).body.keychainEntries;
      assert.deepEqual([...entries].sort(), [`identity:${first.userId}`, `identity:${second.userId}`].sort());
    } finally {
      await host?.stop();
      host = undefined;
      await keyring.stop();
    }
  });
});
