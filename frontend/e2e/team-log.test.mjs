// Two test hosts with separate data folders fed one team log, signed here, in two orders with
// repeats: they hold the same records, refuse what they must and never fail a batch on a
// reference to a record they do not have.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { memberRow, member, opMaker, teamId } from "./ops.mjs";
import { invoke, startHost } from "./support.mjs";

const call = invoke;
const op = opMaker();

describe("a team log applied on two test hosts", () => {
  const founder = member("UFOUNDER", "DFOUNDER");
  const editor = member("UEDITOR", "DEDITOR");
  const team = teamId(founder);
  const row = (who, role) => memberRow(who, role);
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
    assert.deepEqual(
      a.teams.map((t) => [t.name, t.members, t.role]),
      [["Ops", 1, null]],
    );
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
