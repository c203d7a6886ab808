// Trust records, the OS choice and the system terminal through the test host.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { call, startHost } from "./support.mjs";

// The refusal text of a call that must fail.
async function refusal(host, cmd, args) {
  try {
    await call(host, cmd, args);
  } catch (e) {
    return e.message.slice(cmd.length + 2);
  }
  assert.fail(`${cmd} succeeded`);
}

describe("ssh trust and the system terminal", () => {
  const home = mkdtempSync(path.join(tmpdir(), "sc-e2e-ssh-"));
  const bin = path.join(home, "bin");
  const argvFile = path.join(home, "argv");
  let host;

  before(async () => {
    mkdirSync(bin);
    // Stub programs on the test host's only PATH: ssh, and a terminal that writes its arguments.
    writeFileSync(path.join(bin, "ssh"), "#!/bin/sh\nexit 0\n");
    writeFileSync(
      path.join(bin, "x-terminal-emulator"),
      `#!/bin/sh\nprintf '%s\\n' "$@" > '${argvFile}.tmp' && /bin/mv '${argvFile}.tmp' '${argvFile}'\n`,
    );
    chmodSync(path.join(bin, "ssh"), 0o755);
    chmodSync(path.join(bin, "x-terminal-emulator"), 0o755);
    host = await startHost({
      home,
      env: { PATH: bin, DBUS_SESSION_BUS_ADDRESS: "", XDG_RUNTIME_DIR: path.join(home, "run") },
    });
    await call(host, "setup_identity", { password: "correct horse" });
  });

  after(async () => {
    await host?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test("a pasted authority line is stored once, listed, refused when malformed, and deleted", async () => {
    const key = path.join(home, "ca");
    assert.equal(spawnSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "ca@corp", "-f", key]).status, 0);
    const line = readFileSync(key + ".pub", "utf8").trim();
    const fingerprint = spawnSync("ssh-keygen", ["-lf", key + ".pub"], { encoding: "utf8" }).stdout.split(" ")[1];

    const added = await call(host, "add_cert_authority", {
      publicKey: `@cert-authority *.corp,db-? ${line}`,
      patterns: "",
    });
    assert.deepEqual(Object.keys(added), [
      "id",
      "teamId",
      "host",
      "port",
      "keyType",
      "fingerprint",
      "isCertAuthority",
      "createdAt",
    ]);
    assert.equal(added.host, "*.corp,db-?");
    assert.equal(added.fingerprint, fingerprint);
    assert.equal(added.keyType, "ssh-ed25519");
    assert.equal(added.isCertAuthority, true);
    const again = await call(host, "add_cert_authority", {
      publicKey: line.replace("ca@corp", "other"),
      patterns: " *.corp , db-? ",
    });
    assert.deepEqual(again, added);
    const lab = await call(host, "add_cert_authority", { publicKey: line, patterns: "*.lab" });
    assert.deepEqual(
      (await call(host, "list_known_hosts", {})).map((k) => k.host),
      ["*.corp,db-?", "*.lab"],
    );

    assert.equal(
      await refusal(host, "add_cert_authority", { publicKey: line, patterns: "a b" }),
      "Enter the hosts this authority signs, e.g. *.example.com (comma-separated, no spaces)",
    );
    assert.equal(
      await refusal(host, "add_cert_authority", { publicKey: "ssh-ed25519 not-base64!", patterns: "*" }),
      "Not a valid SSH public key: malformed base64",
    );

    assert.equal(await call(host, "delete_known_host", { id: lab.id }), null);
    assert.deepEqual(
      (await call(host, "list_known_hosts", { teamId: added.teamId })).map((k) => k.id),
      [added.id],
    );
    assert.equal(await refusal(host, "delete_known_host", { id: "nope" }), "known host not found");
  });

  test("the OS choice, the command line and the terminal", async () => {
    const web = await call(host, "create_connection", { input: { name: "web;1", host: "web1", username: "alice" } });
    assert.equal(await call(host, "set_os_override", { ids: [web.id], os: "ubuntu" }), null);
    assert.equal(await refusal(host, "set_os_override", { ids: [web.id], os: "Ubuntu" }), "Unknown OS Ubuntu");
    const rolledBack = await refusal(host, "set_os_override", { ids: [web.id, "no-such-connection"], os: "none" });
    assert.match(rolledBack, /^database error: /);
    const connection = async () => (await call(host, "list_connections", {})).find((c) => c.id === web.id);
    assert.equal((await connection()).osOverride, "ubuntu");

    assert.equal(await call(host, "system_ssh_command", { connectionId: web.id }), "ssh -l alice web1");
    assert.equal(await call(host, "open_in_system_terminal", { connectionId: web.id }), null);
    for (let i = 0; i < 250 && !existsSync(argvFile); i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(readFileSync(argvFile, "utf8").trim().split("\n"), [
      "-T",
      "web,1",
      "-e",
      path.join(bin, "ssh"),
      "-l",
      "alice",
      "web1",
    ]);
    assert.equal((await connection()).connectCount, 1);
  });
});
