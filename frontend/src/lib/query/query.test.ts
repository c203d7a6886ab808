import { describe, expect, it } from "vitest";
import type { Connection, Tag, Team } from "../../api";
import {
  build_entries,
  frecency,
  match_filter,
  parse_query,
  remove_query_token,
  search_connections,
  tokenize,
} from ".";
import { list_rows, visible_entries } from "./list";
import { connection } from "../../test/records";
import { scope_query } from "./scope";

const NOW = Date.UTC(2026, 0, 10);
const DAY = 86_400_000;

let n = 0;
function conn(over: Partial<Connection> = {}): Connection {
  n++;
  return connection({ id: `c${n}`, name: `conn${n}`, host: `h${n}.example`, ...over });
}
const tag = (id: string, key: string, value: string, teamId = "p"): Tag => ({ id, teamId, key, value, color: null });
const TAGS = [
  tag("t1", "env", "prod"),
  tag("t2", "Env", "Dev"),
  tag("t3", "", "legacy"),
  tag("t4", "os", "linux"),
  tag("t5", "host", "x"),
];
const TEAMS: Team[] = [
  { teamId: "p", name: "Personal", description: "", isPersonal: true, role: "ADMIN", members: 1, removed: false },
  { teamId: "w", name: "Work Team", description: "", isPersonal: false, role: "READER", members: 3, removed: false },
];
const entries = (cs: Connection[]) => build_entries(cs, new Map(TAGS.map((t) => [t.id, t])), TEAMS);
const names = (es: { conn: Connection }[]) => es.map((e) => e.conn.name);

describe("tokens and parsing", () => {
  it.each([
    ['name:"web one" x', ['name:"web one"', "x"]],
    ['name:"open to the end', ['name:"open to the end']],
    ['"a b"c d', ['"a b"', "c", "d"]],
    ["-web  a: :a", ["-web", "a:", ":a"]],
  ])("cuts %j", (text, tokens) => expect(tokenize(text)).toEqual(tokens));

  it("classifies filters and free text", () => {
    const q = parse_query('Web -web a: :a env:prod:x -TAG:Legacy name:"Web One" -');
    expect(q.text).toBe("Web -web a: :a -");
    expect(q.filters).toEqual([
      { field: "kv", key: "env", value: "prod:x", negate: false, raw: "env:prod:x" },
      { field: "tag", value: "legacy", negate: true, raw: "-TAG:Legacy" },
      { field: "name", value: "web one", negate: false, raw: 'name:"Web One"' },
    ]);
  });

  it("removes the first occurrence of a token only", () => {
    expect(remove_query_token("env:prod  web env:prod", "env:prod")).toBe("web env:prod");
    expect(remove_query_token("a b", "c")).toBe("a b");
  });
});

describe("match_filter", () => {
  const f = (text: string) => parse_query(text).filters[0];
  const m = (c: Connection, text: string) => match_filter(entries([c])[0], f(text), NOW);
  it.each([
    [{ username: "root" }, "user:root", true],
    [{ username: "ROOT" }, "user:root", true],
    [{ username: "rooty" }, "user:root", false],
    [{ username: "rooty" }, "user:ro*", true],
    [{ username: null }, "user:*", false],
    [{ host: "db.prod.example" }, "host:prod", true],
    [{ host: "db.prod.example" }, "host:*.prod", false],
    [{ host: "db.PROD" }, "host:*.prod", true],
    [{ host: "a+b(c)" }, "host:a+b(*", true],
    [{ port: 22 }, "port:22", true],
    [{ port: 22 }, "port:022", false],
    [{ port: 22 }, "port:2*", false],
    [{ name: "Web One" }, 'name:"b on"', true],
    [{ teamId: "w" }, "ws:work", true],
    [{ lastConnectedAt: NOW - 7 * DAY + 3_600_000 }, "is:recent", true],
    [{ lastConnectedAt: NOW - 7 * DAY }, "is:recent", false],
    [{ isFavorite: true }, "is:starred", true],
    [{ isFavorite: true }, "is:other", false],
    [{ tagIds: [] }, "is:untagged", true],
    [{ osId: "debian" }, "os:linux", true],
    [{ osId: "debian" }, "os:deb*", true],
    [{ osId: "debian", osOverride: "none" }, "os:linux", false],
    [{ osId: "debian", osOverride: "freebsd" }, "os:bsd", true],
    [{ osId: "plan9" }, "os:plan9", false],
    [{ tagIds: ["t4"] }, "os:linux", true],
    [{ tagIds: ["t1"] }, "tag:env", true],
    [{ tagIds: ["t1"] }, "tag:env:*", true],
    [{ tagIds: ["t1"] }, "tag:prod", false],
    [{ tagIds: ["t3"] }, "tag:legacy", true],
    [{ tagIds: ["t2"] }, "env:dev", true],
    [{ tagIds: ["t2"] }, "ENV:D*", true],
    [{ tagIds: ["t5"] }, "tag:host:x", true],
  ] as [Partial<Connection>, string, boolean][])("%o with %s gives %s", (over, text, want) => {
    expect(m(conn(over), text)).toBe(want);
  });

  it.each([
    ["a ligature", "ﬁnance", "ﬁn"],
    ["a letter the matcher reads as another", "bjørn-db", "bjorn"],
    ["the same letter typed", "bjørn-db", "bjø"],
    ["an accent", "café", "cafe"],
  ])("words with %s find what the matcher finds", (_name, name, word) => {
    const cs = [conn({ name, host: "h" }), conn({ name: "other", host: "x" })];
    expect(names(search_connections(entries(cs), word, NOW))).toEqual([name]);
  });

  it("negation keeps what the plain filter drops, missing fields included", () => {
    const cs = [conn({ username: "root" }), conn({ username: null }), conn({ isFavorite: true })];
    expect(names(search_connections(entries(cs), "-user:root", NOW))).toEqual([cs[1].name, cs[2].name]);
    expect(search_connections(entries(cs), "-is:other", NOW)).toHaveLength(3);
  });

  it("a reserved-word tag key from a scope reads as that field's filter", () => {
    const q = parse_query(scope_query({ kind: "tag", key: "host", value: "x" }, []));
    expect(q.filters[0].field).toBe("host");
  });
});

describe("frecency and ranking", () => {
  it("scores use and age", () => {
    expect(frecency({ lastConnectedAt: NOW, connectCount: 99 }, NOW)).toBeCloseTo(1, 10);
    expect(frecency({ lastConnectedAt: NOW - 3 * DAY, connectCount: 1 }, NOW)).toBeCloseTo(0.36, 2);
    expect(frecency({ lastConnectedAt: null, connectCount: 5 }, NOW)).toBe(0);
    expect(frecency({ lastConnectedAt: NOW + DAY, connectCount: 99 }, NOW)).toBeCloseTo(1, 10);
  });

  it("keeps list order for an empty or blank query, cut to the limit", () => {
    const cs = [conn(), conn(), conn()];
    expect(names(search_connections(entries(cs), "   ", NOW))).toEqual(names(entries(cs)));
    expect(search_connections(entries(cs), "", NOW, 2)).toHaveLength(2);
  });

  it("drops an entry where one word matches no field, and ranks by field weight", () => {
    const cs = [conn({ name: "alpha", notes: "web" }), conn({ name: "web", host: "beta" }), conn({ name: "web-zzz" })];
    expect(names(search_connections(entries(cs), "web beta", NOW))).toEqual(["web"]);
    expect(names(search_connections(entries(cs), "web", NOW))[0]).toBe("web");
  });

  it("drops weak matches despite frecency, and breaks ties by frecency", () => {
    const hot = { lastConnectedAt: NOW, connectCount: 99 };
    const cs = [
      conn({ name: "alpha", notes: "gateway", ...hot }),
      conn({ name: "db-one" }),
      conn({ name: "db-one", ...hot }),
    ];
    // A notes-only match scores about 0.17: under the cut even though 0.15 × frecency would lift it past 0.3.
    expect(search_connections(entries(cs), "gy", NOW)).toEqual([]);
    expect(names(search_connections(entries(cs), "gateway", NOW))).toEqual(["alpha"]);
    expect(search_connections(entries(cs), "db-one", NOW).map((e) => e.conn.id)).toEqual([cs[2].id, cs[1].id]);
  });

  it("applies the limit by fuzzy score before frecency re-ranks", () => {
    const hot = { lastConnectedAt: NOW, connectCount: 99 };
    const cs = [conn({ name: "xweb-longer-name", ...hot }), conn({ name: "web" })];
    expect(names(search_connections(entries(cs), "web", NOW, 1))).toEqual(["web"]);
  });
});

describe("the list", () => {
  it("scopes, counts and groups", () => {
    const cs = [
      conn({ name: "a", tagIds: ["t1", "t2"] }),
      conn({ name: "b", tagIds: ["t1", "t3"], teamId: "w" }),
      conn({ name: "c", tagIds: [] }),
    ];
    const es = entries(cs);
    const v = visible_entries(es, { kind: "all" }, "env:prod -tag:legacy", [], TEAMS, "", NOW);
    expect([names(v.entries), v.total]).toEqual([["a"], 3]);
    expect(visible_entries(es, { kind: "all" }, "", [], TEAMS, "w", NOW).total).toBe(1);
    expect(visible_entries(es, { kind: "all" }, "", [], TEAMS, "gone", NOW).total).toBe(3);
    expect(names(visible_entries(es, { kind: "tagKey", key: "env" }, "", [], TEAMS, "", NOW).entries)).toEqual([
      "a",
      "b",
    ]);

    const rows = list_rows(es, "env", new Set(["prod"]));
    expect(rows.map((r) => (r.kind === "header" ? `[${r.label} ${r.count}]` : r.entry.conn.name))).toEqual([
      "[Dev 1]",
      "a",
      "[prod 2]",
      "[No env 1]",
      "c",
    ]);
  });

  it("sorts the recent scope by last use when there is no free text", () => {
    const cs = [conn({ name: "old", lastConnectedAt: NOW - DAY }), conn({ name: "new", lastConnectedAt: NOW - 1000 })];
    expect(names(visible_entries(entries(cs), { kind: "recent" }, "", [], TEAMS, "", NOW).entries)).toEqual([
      "new",
      "old",
    ]);
  });
});
