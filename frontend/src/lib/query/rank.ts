// Filtering and ranking: filters select, free text ranks by fuzzy score plus frecency.
import fuzzysort from "fuzzysort";
import type { Connection } from "../../api";
import type { SearchEntry } from "./entries";
import { match_filter } from "./match";
import { parse_query } from "./parse";

const DAY_MS = 86_400_000;

export function frecency(c: Pick<Connection, "lastConnectedAt" | "connectCount">, now: number): number {
  const at = c.lastConnectedAt;
  if (!at || !c.connectCount) return 0;
  const days = Math.max(0, (now - at) / DAY_MS);
  const recency = 1 / (1 + days / 3);
  const frequency = Math.min(1, Math.log10(1 + c.connectCount) / 2);
  return 0.6 * recency + 0.4 * frequency;
}

export function query_words(text: string): string[] {
  return [...new Set(text.trim().split(/\s+/u).filter((w) => w !== ""))];
}

type Prepared = ReturnType<typeof fuzzysort.prepare>;

// A field's score: the sum of its words' scores over the number of words. Marks matched words.
function field_score(words: readonly string[], field: Prepared, matched: boolean[]): number {
  let sum = 0;
  for (let i = 0; i < words.length; i++) {
    const s = fuzzysort.single(words[i], field)?.score;
    if (s !== undefined && s > 0) {
      sum += s;
      matched[i] = true;
    }
  }
  return sum / words.length;
}

// The score of one text (a palette action's label), 0 when some word does not match.
export function text_score(words: readonly string[], text: Prepared): number {
  const matched = words.map(() => false);
  const s = field_score(words, text, matched);
  return matched.every(Boolean) ? s : 0;
}

const WEIGHTS = [1, 0.95, 0.8, 0.75, 0.5];
const MIN_SCORE = 0.3;

// Each entry's fields, prepared once per entry object (entries are rebuilt when the records change).
const preparedFields = new WeakMap<SearchEntry, Prepared[]>();
function prepared(e: SearchEntry): Prepared[] {
  let p = preparedFields.get(e);
  if (!p) {
    p = [e.name, e.host, e.user, e.tagText, e.notes].map((t) => fuzzysort.prepare(t));
    preparedFields.set(e, p);
  }
  return p;
}

function entry_score(words: readonly string[], e: SearchEntry): number {
  const matched = words.map(() => false);
  const fields = prepared(e);
  let best = 0;
  for (let i = 0; i < fields.length; i++) best = Math.max(best, WEIGHTS[i] * field_score(words, fields[i], matched));
  return matched.every(Boolean) ? best : 0;
}

export function search_connections(
  entries: readonly SearchEntry[],
  text: string,
  now: number = Date.now(),
  limit = 0,
): SearchEntry[] {
  const q = parse_query(text);
  const kept =
    q.filters.length === 0
      ? entries
      : entries.filter((e) => q.filters.every((f) => match_filter(e, f, now) !== f.negate));
  if (q.text === "") return limit > 0 ? kept.slice(0, limit) : [...kept];

  const words = query_words(q.text);
  let scored: { e: SearchEntry; score: number; pos: number; final: number }[] = [];
  kept.forEach((e, pos) => {
    const score = entry_score(words, e);
    if (score >= MIN_SCORE) scored.push({ e, score, pos, final: 0 });
  });
  if (limit > 0 && scored.length > limit) {
    scored.sort((a, b) => b.score - a.score || a.pos - b.pos);
    scored = scored.slice(0, limit);
  }
  for (const s of scored) s.final = s.score + 0.15 * frecency(s.e.conn, now);
  scored.sort((a, b) => b.final - a.final || b.score - a.score || a.pos - b.pos);
  return scored.map((s) => s.e);
}
