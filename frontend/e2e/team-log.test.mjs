// Two test hosts with separate data folders fed one team log, signed here, in two orders with
// repeats: they hold the same records, refuse what they must and never fail a batch on a
// reference to a record they do not have.
import assert from "node:assert/strict";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { invoke, startHost } from "./support.mjs";

const call = invoke;

function member(userId, deviceId) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = publicKey.export({ format: "der", type: "spki" }).subarray(-32);
  return { userId, deviceId, privateKey, ed: raw.toString("hex").toUpperCase(), x: randomBytes(32).toString("hex").toUpperCase() };
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}

let ms = 1_700_000_000_000;
function op(author, teamId, targetTable, recordId, action, payload) {
  const o = {
    opId: "OP" + String(ms).padStart(24, "0"),
    teamId,
    targetTable,
    recordId,
    action,
    payloadJson: JSON.stringify(payload),
    hlc: `${ms.toString(16).padStart(12, "0")}-0000-${author.deviceId}`,
    authorUserId: author.userId,
    authorDeviceId: author.deviceId,
    signature: "",
  };
  ms += 1;
  const parts = [Buffer.from("cidjhgqabpqx/ek/e6"), Buffer.from([0])];
  for (const f of ["opId", "teamId", "targetTable", "recordId", "action", "hlc", "authorUserId", "authorDeviceId", "payloadJson"]) {
    const bytes = Buffer.from(o[f], "utf8");
    parts.push(u32(bytes.length), bytes);
  }
  o.signature = sign(null, Buffer.concat(parts), author.privateKey).toString("hex");
  return o;
}

describe("a team log applied on two test hosts", () => {
  const founder = member("UFOUNDER", "DFOUNDER");
  const editor = member("UEDITOR", "DEDITOR");
  const tag = createHash("sha256")
    .update(Buffer.concat([Buffer.from("spindlecrest/team-founder/v1"), Buffer.from([0]), Buffer.from(founder.ed, "hex")]))
    .digest()
    .subarray(0, 16)
    .toString("hex");
  const team = "01JTEAMTEAMTEAMTEAMTEAMTEA." + tag;
  const row = (who, role) => ({ created_at: 1, display_name: who.userId, ed25519_pubkey: who.ed, is_deleted: 0, role, x25519_pubkey: who.x });
  const conn = (name, extra = {}) => ({ created_at: 1, host: "h", name, ...extra });
  const log = [
    op(founder, team, "team_members", founder.userId, "INSERT", row(founder, "ADMIN")),
    op(founder, team, "teams", team, "INSERT", { created_at: 1, created_by: founder.userId, name: "Ops" }),
    op(founder, team, "team_members", editor.userId, "INSERT", row(editor, "EDITOR")),
    op(editor, team, "connections", "C1", "INSERT", conn("web", { jump_host_id: "C-NOT-HERE" })),
    op(editor, team, "connections", "C2", "INSERT", conn("db")),
    op(editor, team, "connections", "C1", "UPDATE", { name: "web-1" }),
    op(founder, team, "team_members", editor.userId, "UPDATE", { is_deleted: 1 }),
    op(editor, team, "connections", "C2", "UPDATE", { name: "too late" }),
  ];
  const refused = op(editor, team, "tags", "T1", "INSERT", { colour: "red" });
  let one;
  let two;

  before(async () => {
    // No keychain: each host keeps its identity in a plain key file.
    const env = { DBUS_SESSION_BUS_ADDRESS: "", XDG_RUNTIME_DIR: path.join(tmpdir(), "sc-e2e-no-runtime") };
    one = await startHost({ env });
    two = await startHost({ env });
  });
  after(async () => {
    await one?.stop();
    await two?.stop();
  });

  test("same records in either order, refusals named, nothing failed", async () => {
    for (const host of [one, two]) {
      assert.equal((await call(host, "setup_identity", {})).ok, true);
    }
    const first = await call(one, "test_apply_ops", { ops: [...log, refused], sourceNode: "PEER" });
    assert.equal(first.ok, true, JSON.stringify(first.body));
    assert.deepEqual(first.body.rejected, [[refused.opId, "unknown field colour"]]);
    assert.deepEqual(first.body.failed, []);
    assert.equal(first.body.applied + first.body.pending, log.length);
    assert.equal(first.body.keyError, null);

    for (const o of [...log].reverse()) {
      const r = await call(two, "test_apply_ops", { ops: [o, o], sourceNode: "PEER" });
      assert.equal(r.ok, true, JSON.stringify(r.body));
      assert.equal(r.body.duplicates, 1);
    }
    const again = await call(two, "test_apply_ops", { ops: log, sourceNode: "PEER" });
    assert.equal(again.body.duplicates, log.length);

    const rows = async (host) => ({
      teams: (await call(host, "list_teams")).body.filter((t) => t.teamId === team),
      connections: (await call(host, "list_connections", { teamId: team })).body,
    });
    const a = await rows(one);
    const b = await rows(two);
    assert.deepEqual(a, b);
    assert.deepEqual(a.teams.map((t) => [t.name, t.members, t.role]), [["Ops", 1, null]]);
    const names = a.connections.map((c) => c.name).sort();
    assert.deepEqual(names, ["db", "web-1"]);
    assert.equal(a.connections.find((c) => c.name === "web-1").jumpHostId, "C-NOT-HERE");
  });

  test("the Personal workspace's key is never rotated", async () => {
    const personal = (await call(one, "list_teams")).body.find((t) => t.isPersonal);
    const r = await call(one, "rotate_team_key", { teamId: personal.teamId });
    assert.equal(r.ok, false);
    assert.equal(r.body, "The Personal workspace's key can't be rotated");
  });
});
