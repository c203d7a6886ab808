// The connection list: which entries the scope and filter leave, and the flat rows of the list.
import type { SmartView, Tag, Team } from "../../api";
import { compare_text, tag_color } from "../tags";
import type { SearchEntry } from "./entries";
import { parse_query } from "./parse";
import { search_connections } from "./rank";
import { scope_query, type Scope } from "./scope";

export interface VisibleList {
  entries: SearchEntry[];
  // How many connections the rows hold before the query.
  total: number;
}

// `workspace` is the All-connections selector's choice ("" for all workspaces).
export function visible_entries(
  entries: readonly SearchEntry[],
  scope: Scope,
  filter: string,
  views: readonly SmartView[],
  teams: readonly Team[],
  workspace: string,
  now: number = Date.now(),
): VisibleList {
  let teamId: string | null = null;
  if (scope.kind === "workspace") teamId = scope.teamId;
  else if (scope.kind === "all" && teams.length > 1 && teams.some((t) => t.teamId === workspace)) teamId = workspace;
  const rows = teamId === null ? entries : entries.filter((e) => e.conn.teamId === teamId);
  const query = `${scope_query(scope, views)} ${filter}`.trim();
  let found = search_connections(rows, query, now);
  if (scope.kind === "recent" && parse_query(filter).text === "") {
    found = found
      .map((e, i) => ({ e, i, at: e.conn.lastConnectedAt ?? 0 }))
      .sort((a, b) => b.at - a.at || a.i - b.i)
      .map((x) => x.e);
  }
  return { entries: found, total: rows.length };
}

export type ListRow =
  | { kind: "conn"; key: string; entry: SearchEntry }
  | { kind: "header"; key: string; group: string; label: string; color: string; count: number; collapsed: boolean };

// One row per entry, or with a group-by key a header per tag value and the entries under each.
export function list_rows(
  entries: readonly SearchEntry[],
  groupKey: string,
  collapsed: ReadonlySet<string>,
): ListRow[] {
  if (groupKey === "") return entries.map((entry) => ({ kind: "conn", key: entry.conn.id, entry }));
  const groups = new Map<string, { tag: Tag; members: SearchEntry[] }>();
  const rest: SearchEntry[] = [];
  for (const entry of entries) {
    let found = false;
    for (const t of entry.tags) {
      if (t.key.toLowerCase() !== groupKey) continue;
      const value = t.value.toLowerCase();
      let g = groups.get(value);
      if (!g) groups.set(value, (g = { tag: t, members: [] }));
      if (!g.members.includes(entry)) g.members.push(entry);
      found = true;
    }
    if (!found) rest.push(entry);
  }
  const ordered = [...groups.entries()].sort((a, b) => compare_text(a[0], b[0]));
  const rows: ListRow[] = [];
  const push = (group: string, label: string, color: string, members: SearchEntry[]) => {
    const folded = collapsed.has(group);
    rows.push({ kind: "header", key: "h:" + group, group, label, color, count: members.length, collapsed: folded });
    if (!folded) for (const entry of members) rows.push({ kind: "conn", key: group + "|" + entry.conn.id, entry });
  };
  for (const [value, g] of ordered) push(value, g.tag.value, tag_color(g.tag), g.members);
  // The last group's id cannot clash with a tag value: values never hold a colon.
  if (rest.length > 0) push(":none", `No ${groupKey}`, "transparent", rest);
  return rows;
}
