// The command palette's rows for the typed text.
import fuzzysort from "fuzzysort";
import { frecency, query_words, search_connections, text_score, type SearchEntry } from "./query";

export interface PaletteAction {
  id: string;
  label: string;
  hint?: string;
}

export type PaletteRow<A extends PaletteAction> = { kind: "conn"; entry: SearchEntry } | { kind: "action"; action: A };

export function palette_rows<A extends PaletteAction>(
  text: string,
  entries: readonly SearchEntry[],
  actions: readonly A[],
  now: number = Date.now(),
): PaletteRow<A>[] {
  const t = text.trim();
  const conns: PaletteRow<A>[] = [];
  if (t === "") {
    const known = entries
      .map((e, i) => ({ e, i, fav: e.conn.isFavorite ? 1 : 0, f: frecency(e.conn, now) }))
      .filter((x) => x.fav || x.e.conn.lastConnectedAt)
      .sort((a, b) => b.fav - a.fav || b.f - a.f || a.i - b.i)
      .slice(0, 8);
    for (const x of known) conns.push({ kind: "conn", entry: x.e });
    return [...conns, ...actions.map((action): PaletteRow<A> => ({ kind: "action", action }))];
  }
  for (const entry of search_connections(entries, t, now, 50)) conns.push({ kind: "conn", entry });
  const words = query_words(t);
  const matched = actions
    .map((action, i) => ({ action, i, score: text_score(words, fuzzysort.prepare(action.label)) }))
    .filter((x) => x.score >= 0.4)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, 10)
    .map((x): PaletteRow<A> => ({ kind: "action", action: x.action }));
  return [...conns, ...matched];
}
