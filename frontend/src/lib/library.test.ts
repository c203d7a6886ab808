import { describe, expect, it } from "vitest";
import type { Connection, Tag } from "../api";
import { credential_input, type CredentialForm } from "./credentials";
import { forward_from_fields, forward_label, parse_forward_field } from "./forwards";
import { detected_option_label, os_description, shown_os } from "./os";
import { palette_rows } from "./palette";
import { build_entries } from "./query";
import { connection } from "../test/records";
import { NO_SELECTION, select, type Selection } from "./selection";
import { parse_tag_text, picker_entries, tag_color, tag_groups, TAG_PALETTE } from "./tags";

const tag = (id: string, key: string, value: string, teamId = "p", color: string | null = null): Tag => ({
  id,
  teamId,
  key,
  value,
  color,
});

describe("tags", () => {
  it.each([
    ["env:prod", { key: "env", value: "prod" }],
    ["  Web  ", { key: "", value: "Web" }],
    ["a:b:c", null],
    [":x", null],
    ["x:", null],
    ["a b", null],
    ["a,b", null],
    ["", null],
  ])("parses %j", (text, want) => expect(parse_tag_text(text)).toEqual(want));

  it("colours by key, by value for plain tags, and stays in the palette for any hash", () => {
    expect(tag_color(tag("1", "env", "prod"))).toBe(tag_color(tag("2", "ENV", "dev")));
    expect(tag_color(tag("1", "env", "prod", "p", "#123456"))).toBe("#123456");
    // "polygenelubricants" hashes to exactly -2^31 with Java's string hash.
    expect(TAG_PALETTE).toContain(tag_color(tag("1", "", "polygenelubricants")));
    expect(tag_color(tag("1", "", "polygenelubricants"))).toBe(TAG_PALETTE[8]);
    expect(TAG_PALETTE).toContain(tag_color(tag("1", "Ümläut-日本", "x")));
    expect(tag_color(tag("1", "ü", "x"))).toBe(TAG_PALETTE[252 % 10]);
  });

  it("groups one tag per label, keys sorted, plain tags last", () => {
    const g = tag_groups([
      tag("1", "", "web"),
      tag("2", "env", "prod"),
      tag("3", "ENV", "Prod", "w"),
      tag("4", "env", "dev"),
      tag("5", "app", "x"),
    ]);
    expect(g.map((x) => [x.key, x.tags.map((t) => t.id)])).toEqual([
      ["app", ["5"]],
      ["env", ["4", "2"]],
      ["", ["1"]],
    ]);
  });

  it("offers prefix matches first and Create only for a new valid label", () => {
    const offered = [
      tag("1", "env", "prod"),
      tag("2", "role", "prod-db"),
      tag("3", "env", "dev"),
      tag("4", "", "prodx"),
    ];
    const show = (text: string, chosen: Tag[] = []) =>
      picker_entries(text, offered, chosen).map((e) => (e.kind === "tag" ? e.tag.id : "create:" + e.text));
    expect(show("env:prod")).toEqual(["1"]);
    expect(show("prod")).toEqual(["4", "1", "2", "create:prod"]);
    expect(show("Env:Prod2")).toEqual(["create:Env:Prod2"]);
    expect(show("a:b:c")).toEqual([]);
    expect(show("env", [offered[0]])).toEqual(["3", "create:env"]);
  });
});

describe("selection", () => {
  const order = ["a", "b", "c", "d"];
  const run = (...actions: Parameters<typeof select>[1][]) =>
    actions.reduce((s: Selection, a) => select(s, a, order), NO_SELECTION);
  const ids = (s: Selection) => [...s.selected].sort();
  it("clicks, toggles, ranges and moves", () => {
    expect(ids(run({ kind: "click", id: "b" }, { kind: "range", id: "d" }))).toEqual(["b", "c", "d"]);
    expect(ids(run({ kind: "click", id: "b" }, { kind: "toggle", id: "d" }, { kind: "range", id: "a" }))).toEqual([
      "a",
      "b",
      "c",
      "d",
    ]);
    expect(run({ kind: "move", step: -1, extend: false }).focused).toBe("a");
    expect(run({ kind: "click", id: "d" }, { kind: "move", step: 1, extend: false }).focused).toBe("d");
    const ext = run(
      { kind: "click", id: "b" },
      { kind: "move", step: 1, extend: true },
      { kind: "move", step: 1, extend: true },
    );
    expect([ext.focused, ids(ext)]).toEqual(["d", ["b", "c", "d"]]);
    expect(ids(run({ kind: "click", id: "a" }, { kind: "toggleFocused" }))).toEqual([]);
    expect(ids(run({ kind: "all" }))).toEqual(order);
  });
  it("prunes to the visible ids", () => {
    const s = run({ kind: "click", id: "b" }, { kind: "toggle", id: "c" });
    const p = select(s, { kind: "prune" }, ["a", "b"]);
    expect([p.focused, ids(p), p.anchor]).toEqual([null, ["b"], null]);
    expect(select(p, { kind: "prune" }, ["a", "b"])).toBe(p);
  });
});

describe("forwards", () => {
  it.each([
    ["8080", { host: "", port: 8080 }],
    [" 0.0.0.0:8080 ", { host: "0.0.0.0", port: 8080 }],
    ["[::1]:8080", { host: "::1", port: 8080 }],
    ["70000", null],
    ["abc", null],
    ["::1", null],
    ["host:", null],
    ["0x50", null],
  ])("parses %j", (text, want) => expect(parse_forward_field(text)).toEqual(want));

  it("builds forwards and labels them", () => {
    expect(forward_from_fields("local", "x", "")).toBe("Enter a listening port, e.g. 8080 or 0.0.0.0:8080");
    expect(forward_from_fields("local", "8080", "5432")).toBe("Enter a destination host and port, e.g. localhost:5432");
    const l = forward_from_fields("local", "8080", "db:5432");
    expect(l).toEqual({ kind: "local", bindHost: "", bindPort: 8080, destHost: "db", destPort: 5432 });
    expect(forward_from_fields("dynamic", "::1", "ignored")).toBe("Enter a listening port, e.g. 8080 or 0.0.0.0:8080");
    expect(forward_from_fields("dynamic", "[::1]:1080", "ignored")).toEqual({
      kind: "dynamic",
      bindHost: "::1",
      bindPort: 1080,
      destHost: "",
      destPort: 0,
    });
    expect(forward_label(l as never)).toBe("localhost:8080 → db:5432");
    expect(forward_label({ kind: "remote", bindHost: "::", bindPort: 9, destHost: "fe80::1", destPort: 22 })).toBe(
      "server [::]:9 → [fe80::1]:22",
    );
    expect(forward_label({ kind: "dynamic", bindHost: "", bindPort: 1080, destHost: "", destPort: 0 })).toBe(
      "SOCKS proxy on localhost:1080",
    );
  });
});

describe("os", () => {
  it.each([
    [{ osId: "ubuntu", osName: "Ubuntu 24.04", osOverride: null }, "Ubuntu 24.04 (detected)", "Detected: Ubuntu 24.04"],
    [{ osId: "ubuntu", osName: "Ubuntu 24.04", osOverride: "ubuntu" }, "Ubuntu 24.04", "Detected: Ubuntu 24.04"],
    [{ osId: "ubuntu", osName: "Ubuntu 24.04", osOverride: "debian" }, "Debian", "Detected: Ubuntu 24.04"],
    [{ osId: "ubuntu", osName: null, osOverride: "none" }, null, "Detected: Ubuntu"],
    [{ osId: "plan9", osName: "Plan 9", osOverride: null }, null, "Plan 9"],
    [{ osId: null, osName: null, osOverride: null }, null, "Not detected yet"],
  ])("%o", (c, description, option) => {
    const os = shown_os(c);
    expect(os ? os_description(os) : null).toBe(description);
    expect(detected_option_label(c)).toBe(option);
  });
});

describe("palette rows", () => {
  const c = (id: string, over: Partial<Connection>): Connection => connection({ id, name: id, host: "h", ...over });
  const NOW = 1_000_000_000_000;
  const entries = build_entries(
    [
      c("never", {}),
      c("used", { lastConnectedAt: NOW - 1000, connectCount: 3 }),
      c("fav", { isFavorite: true }),
      c("root1", { username: "root" }),
    ],
    new Map(),
    [],
  );
  const actions = [
    { id: "new", label: "New connection" },
    { id: "tags", label: "Manage tags" },
    { id: "keys", label: "Keyboard shortcuts" },
  ];
  const show = (text: string, es = entries) =>
    palette_rows(text, es, actions, NOW).map((r) => (r.kind === "conn" ? r.entry.conn.id : "@" + r.action.id));
  it("lists favourites and used connections, then every action, for empty text", () => {
    expect(show("  ")).toEqual(["fav", "used", "@new", "@tags", "@keys"]);
    expect(show("", [entries[0]])).toEqual(["@new", "@tags", "@keys"]);
  });
  it("searches connections, then actions scoring at least 0.4", () => {
    expect(show("user:root")).toEqual(["root1"]);
    expect(show("tags")).toEqual(["@tags"]);
    expect(show("manage tag")).toEqual(["@tags"]);
  });
});

describe("credential input", () => {
  const form = (over: Partial<CredentialForm>): CredentialForm => ({
    teamId: "p",
    kind: "KEY",
    name: "k",
    username: "",
    password: "",
    privateKey: "",
    passphrase: "",
    ...over,
  });
  it.each([
    [
      "new key, blank passphrase",
      form({ privateKey: "K" }),
      false,
      { teamId: "p", name: "k", credType: "KEY", username: null, privateKey: "K", passphrase: "" },
    ],
    ["edited key, nothing typed", form({}), true, { teamId: "p", name: "k", credType: "KEY", username: null }],
    [
      "edited key, new passphrase",
      form({ passphrase: "pp" }),
      true,
      { teamId: "p", name: "k", credType: "KEY", username: null, passphrase: "pp" },
    ],
    [
      "password kept",
      form({ kind: "PASSWORD", privateKey: "K", username: "u" }),
      true,
      { teamId: "p", name: "k", credType: "PASSWORD", username: "u" },
    ],
    [
      "password typed",
      form({ kind: "PASSWORD", password: "pw", passphrase: "x" }),
      true,
      { teamId: "p", name: "k", credType: "PASSWORD", username: null, password: "pw" },
    ],
    [
      "agent sends no secret",
      form({ kind: "AGENT", password: "pw", privateKey: "K", passphrase: "x" }),
      false,
      { teamId: "p", name: "k", credType: "AGENT", username: null },
    ],
  ])("%s", (_, f, stored, want) => expect(credential_input(f, stored)).toEqual(want));
});
