import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";
import type { ImportCandidate } from "../../api";
import { parse_tag_text } from "../../lib/tags";
import {
  candidate_address,
  default_scope,
  initial_selection,
  keep_selection,
  plural,
  shows_key_switch,
  split_extra_tags,
} from "./logic";

const here = path.dirname(fileURLToPath(import.meta.url));

const candidate = (over: Partial<ImportCandidate> = {}): ImportCandidate => ({
  name: "c",
  host: "h",
  port: 22,
  username: null,
  tags: [],
  identityFile: null,
  proxyJump: null,
  notes: "",
  portForwards: [],
  duplicateOf: null,
  ...over,
});

describe("the tag-text rule", () => {
  const vectors = JSON.parse(readFileSync(path.resolve(here, "../../../../tests/vectors/tag_text.json"), "utf8"));
  test.each(vectors.cases as { text: string; tag: { key: string; value: string } | null }[])("%j", ({ text, tag }) => {
    expect(parse_tag_text(text)).toEqual(tag);
  });
});

describe("the import and export rules", () => {
  test.each([
    [0, "0 connections"],
    [1, "1 connection"],
    [2, "2 connections"],
  ])("plural of %i", (n, want) => expect(plural(n, "connection")).toBe(want));

  test("extra tags split at blanks and commas; invalid pieces are reported apart", () => {
    expect(split_extra_tags("  source:mobaxterm,site:home\u3000a:b:c , ok  ")).toEqual({
      valid: ["source:mobaxterm", "site:home", "ok"],
      invalid: ["a:b:c"],
    });
    expect(split_extra_tags(" ,, ")).toEqual({ valid: [], invalid: [] });
  });

  test("duplicates start unselected", () => {
    const list = [candidate(), candidate({ duplicateOf: "X" }), candidate()];
    expect([...initial_selection(list)]).toEqual([0, 2]);
  });

  // After a failed import the user's ticks stay as they were: a duplicate ticked on purpose stays
  // ticked, nothing new is ticked, and only rows the refreshed preview no longer has go.
  test.each([
    ["ticked duplicates stay", [0, 1, 2], [null, "X", "Y"], [0, 1, 2]],
    ["unticked rows stay unticked", [1], [null, null, null], [1]],
    ["rows past the refreshed list go", [0, 3], [null, "X"], [0]],
  ])("a refreshed preview after a failed import: %s", (_name, ticked, duplicates, want) => {
    const refreshed = duplicates.map((d) => candidate({ duplicateOf: d }));
    expect([...keep_selection(new Set(ticked), refreshed)].sort()).toEqual(want);
  });

  test("the key switch follows the selected candidates", () => {
    const list = [candidate(), candidate({ identityFile: "/k" })];
    expect(shows_key_switch(list, new Set([0, 1]))).toBe(true);
    expect(shows_key_switch(list, new Set([0]))).toBe(false);
  });

  test.each([
    [0, "all"],
    [1, "all"],
    [2, "selected"],
  ])("the default scope for %i selected", (n, want) => expect(default_scope(n)).toBe(want));

  test("a candidate's address line", () => {
    expect(candidate_address(candidate({ username: "ann", port: 2222, proxyJump: "bastion" }))).toBe(
      "ann@h:2222 via bastion",
    );
    expect(candidate_address(candidate())).toBe("h");
  });
});
