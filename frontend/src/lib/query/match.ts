// Whether one entry satisfies one filter (negation is the caller's).
import { os_entry } from "../os";
import type { SearchEntry } from "./entries";
import type { QueryFilter } from "./parse";

export const RECENT_MS = 604_800_000;

const patterns = new Map<string, RegExp>();

// "*" stands for any run; every other character for itself; the whole field must match.
function wildcard(value: string): RegExp {
  let re = patterns.get(value);
  if (!re) {
    const body = value
      .split("*")
      .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
      .join(".*");
    re = new RegExp("^" + body + "$", "su");
    if (patterns.size > 256) patterns.clear();
    patterns.set(value, re);
  }
  return re;
}

function exact_or_wildcard(value: string, field: string | null | undefined): boolean {
  if (field === null || field === undefined) return false;
  const f = field.toLowerCase();
  return value.includes("*") ? wildcard(value).test(f) : f === value;
}

function contains_or_wildcard(value: string, field: string | null | undefined): boolean {
  if (field === null || field === undefined) return false;
  const f = field.toLowerCase();
  return value.includes("*") ? wildcard(value).test(f) : f.includes(value);
}

// The OS id the `os:` filter sees: the override, else the detected id; "none" and unknown ids give none.
function filter_os(e: SearchEntry): string | null {
  const override = e.conn.osOverride ?? null;
  if (override === "none") return null;
  return os_entry(override ?? e.conn.osId)?.id ?? null;
}

export function match_filter(e: SearchEntry, f: QueryFilter, now: number): boolean {
  const v = f.value;
  switch (f.field) {
    case "kv":
      return e.tags.some((t) => t.key.toLowerCase() === f.key && exact_or_wildcard(v, t.value));
    case "tag":
      return e.tags.some((t) =>
        t.key === ""
          ? exact_or_wildcard(v, t.value)
          : exact_or_wildcard(v, `${t.key}:${t.value}`) || exact_or_wildcard(v, t.key),
      );
    case "user":
      return exact_or_wildcard(v, e.conn.username);
    case "host":
      return contains_or_wildcard(v, e.host);
    case "name":
      return contains_or_wildcard(v, e.name);
    case "port":
      return String(e.conn.port) === v;
    case "ws":
      return contains_or_wildcard(v, e.teamName);
    case "os": {
      const tagged = e.tags.filter((t) => t.key.toLowerCase() === "os");
      if (tagged.some((t) => exact_or_wildcard(v, t.value))) return true;
      const id = filter_os(e);
      if (id === null) return false;
      return exact_or_wildcard(v, id) || exact_or_wildcard(v, os_entry(id)!.family);
    }
    case "is":
      switch (v) {
        case "fav":
        case "favorite":
        case "starred":
          return e.conn.isFavorite === true;
        case "untagged":
          return e.tags.length === 0;
        case "recent": {
          const at = e.conn.lastConnectedAt;
          return !!at && now - at < RECENT_MS;
        }
        default:
          return false;
      }
  }
}
