import { describe, expect, it } from "vitest";
import type { ActivityEntry, Invite } from "../api";
import { activity_header, describe_entry, entry_line, filter_activity, not_kept_text } from "./activity";
import { exposure_sentence, invite_status, relative_future } from "./teams";

const entry = (targetTable: string, action: ActivityEntry["action"], changes: Record<string, unknown>) => ({
  targetTable,
  action,
  changes,
});

describe("describe_entry", () => {
  const long = "x".repeat(60);
  it.each([
    [
      "an insert",
      entry("connections", "INSERT", { name: "web", host: "h", created_at: 1 }),
      "Connection",
      "Created",
      [
        ["name", "web"],
        ["host", "h"],
      ],
    ],
    ["a delete", entry("credentials", "DELETE", { is_deleted: 1 }), "Credential", "Deleted", []],
    ["only is_deleted 0", entry("connections", "UPDATE", { is_deleted: 0 }), "Connection", "Restored", []],
    [
      "is_deleted 0 with a name",
      entry("connections", "UPDATE", { is_deleted: 0, name: "a" }),
      "Connection",
      "Changed name",
      [["name", "a"]],
    ],
    ["only created_at", entry("tags", "UPDATE", { created_at: 5 }), "Tag", "Updated", []],
    [
      "a long name",
      entry("teams", "UPDATE", { name: long }),
      "Workspace",
      "Changed name",
      [["name", "x".repeat(39) + "…"]],
    ],
    [
      "a secret",
      entry("credentials", "UPDATE", { encrypted_secret: "(encrypted)", username: null }),
      "Credential",
      "Changed secret, user",
      [
        ["secret", undefined],
        ["user", "none"],
      ],
    ],
    [
      "values as JSON",
      entry("known_hosts", "UPDATE", { port: 2222, is_cert_authority: 1 }),
      "Known host",
      "Changed port, certificate authority",
      [
        ["port", "2222"],
        ["certificate authority", undefined],
      ],
    ],
    ["a link", entry("connection_tags", "INSERT", { is_deleted: 0, updated_at: 1 }), "Tag", "Tagged", []],
    ["an unlink", entry("connection_tags", "UPDATE", { is_deleted: 1 }), "Tag", "Untagged", []],
    [
      "a role change",
      entry("team_members", "UPDATE", { role: "READER" }),
      "Member",
      "Changed role to Reader",
      [["role", "READER"]],
    ],
    [
      "a member's name and role",
      entry("team_members", "UPDATE", { display_name: "Cy", role: "ADMIN" }),
      "Member",
      "Changed name, role",
      [
        ["name", "Cy"],
        ["role", "ADMIN"],
      ],
    ],
    [
      "unknown table and field",
      entry("peers", "UPDATE", { last_seen_at: 1 }),
      "peers",
      "Changed last seen at",
      [["last seen at", undefined]],
    ],
  ])("%s", (_name, e, kind, verb, details) => {
    const d = describe_entry(e);
    expect([d.kind, d.verb]).toEqual([kind, verb]);
    expect(d.details.map((x) => [x.label, x.value])).toEqual(details);
  });

  it.each([
    ["connections", "INSERT", "web", "Created · Connection web"],
    ["connection_tags", "INSERT", "prod-db · role:db", "Tagged · prod-db with role:db"],
    ["team_keys", "INSERT", "Workspace key for Ada", "Created · Workspace key for Ada"],
    ["team_members", "DELETE", "Carol", "Removed · Member Carol"],
  ] as const)("the log line of %s %s", (table, action, label, line) => {
    expect(entry_line({ ...entry(table, action, action === "DELETE" ? { is_deleted: 1 } : {}), label })).toBe(line);
  });

  it("a member's own ending is leaving, another member's is a removal", () => {
    const end = { ...entry("team_members", "DELETE", { is_deleted: 1 }), recordId: "U2", label: "Carol" };
    expect(entry_line({ ...end, authorUserId: "U2" })).toBe("Left · Member Carol");
    expect(entry_line({ ...end, authorUserId: "U1" })).toBe("Removed · Member Carol");
  });

  it("cuts by characters, not code units", () => {
    const d = describe_entry(entry("connections", "UPDATE", { name: "é".repeat(20) + "😀".repeat(21) }));
    expect(Array.from(d.details[0].value!).length).toBe(40);
    expect(d.details[0].value!.endsWith("😀…")).toBe(true);
  });
});

describe("activity header and filter", () => {
  const v = (verified: boolean) => ({ verified });
  it.each([
    [[v(true)], "1 signed change", false],
    [[v(true), v(true), v(true)], "3 signed changes", false],
    [[v(true), v(false), v(false)], "2 not verified", true],
    [[], "0 signed changes", false],
    [[v(true), { verified: true, notKept: "removed" as const }], "2 signed changes · 1 not kept", false],
    [[v(false), { verified: true, notKept: "reader" as const }], "1 not verified · 1 not kept", true],
  ])("%j", (entries, text, danger) => {
    expect(activity_header(entries)).toEqual({ text, danger });
  });

  it.each([
    ["removed", "Bob", "Not kept: Bob was no longer a member"],
    ["reader", "Bob", "Not kept: Bob was a Reader, who can't change the team"],
    ["pending", null, "Not kept yet: its author isn't a member this device knows of"],
    ["role", "Bob", "Not kept: Bob's role didn't allow this change"],
    [null, "Bob", null],
  ] as const)("not kept: %s", (notKept, authorName, text) => {
    expect(not_kept_text({ notKept, authorName })).toBe(text);
  });

  it("matches verb, kind, label and author without regard to case", () => {
    const rows = [
      { ...entry("connections", "INSERT", { name: "web" }), label: "web", authorName: "Rita" },
      { ...entry("tags", "DELETE", {}), label: "env:prod", authorName: null },
      { ...entry("connections", "UPDATE", { name: "x" }), label: "db", authorName: "Bob", notKept: "removed" as const },
    ];
    const labels = (f: string) => filter_activity(rows, f).map((r) => r.label);
    expect(labels("  rita ")).toEqual(["web"]);
    expect(labels("DELETED tag")).toEqual(["env:prod"]);
    expect(labels("connection web")).toEqual(["web"]);
    expect(labels("")).toEqual(["web", "env:prod", "db"]);
    expect(labels("not kept")).toEqual(["db"]);
    expect(labels("nobody")).toEqual([]);
  });
});

describe("invites and exposure", () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const min = 60000;
  const invite = (over: Partial<Invite>): Invite => ({
    id: "I",
    teamId: "T",
    role: "EDITOR",
    createdAt: now - 60 * min,
    expiresAt: now + 60 * min,
    revoked: false,
    usedByName: null,
    usedAt: null,
    ...over,
  });
  it.each([
    ["used with a name", invite({ usedAt: now - 5 * min, usedByName: "Una" }), "Joined: Una, 5m ago", "success"],
    ["used without a name", invite({ usedAt: now - 5 * min, revoked: true }), "Joined: someone, 5m ago", "success"],
    ["revoked", invite({ revoked: true, expiresAt: now - min }), "Revoked", "muted"],
    ["expiring exactly now", invite({ expiresAt: now }), "Expired", "muted"],
    ["waiting", invite({ expiresAt: now + 3 * 60 * min }), "Waiting · expires in 3h", "muted"],
  ])("%s", (_name, i, text, tone) => {
    expect(invite_status(i, now)).toEqual({ text, tone });
  });

  it.each([
    [30 * 1000, "now"],
    [5 * min, "in 5m"],
    [3 * 60 * min, "in 3h"],
    [2 * 24 * 60 * min, "in 2d"],
  ])("%d ms ahead reads %s", (ahead, text) => {
    expect(relative_future(now + ahead, now)).toBe(text);
  });

  it("says is for one name and are for several", () => {
    expect(exposure_sentence(["Bob"])).toBe(
      "Bob is no longer in the team. New changes are sealed with a fresh key, but they could already decrypt these secrets. Change each one on its server, then update it here.",
    );
    expect(exposure_sentence(["Bob", "Cy"]).startsWith("Bob, Cy are no longer in the team.")).toBe(true);
  });
});
