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
  return [
    ...new Set(
      text
        .trim()
        .split(/\s+/u)
        .filter((w) => w !== ""),
    ),
  ];
}

type Prepared = ReturnType<typeof fuzzysort.prepare>;

// The score of one text (a palette action's label): the sum of its words' scores over the number of
// words, 0 when some word does not match.
export function text_score(words: readonly string[], text: Prepared): number {
  let sum = 0;
  for (const w of words) {
    const s = fuzzysort.single(w, text)?.score ?? 0;
    if (s <= 0) return 0;
    sum += s;
  }
  return sum / words.length;
}

const WEIGHTS = [1, 0.95, 0.8, 0.75, 0.5];
const FIELDS = WEIGHTS.length;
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

// What the last search left, so that typing on reuses it: the entries its filters kept, each word's
// scores per kept entry and field (computed as needed), and the entries every word matched.
interface Memo {
  entries: readonly SearchEntry[];
  filterKey: string;
  kept: readonly SearchEntry[];
  words: string[];
  candidates: number[] | null;
  scores: Map<string, Float32Array>;
}
let memo: Memo | null = null;
const MEMO_WORDS = 32;

function filter_key(filters: ReturnType<typeof parse_query>["filters"], now: number): string {
  // Only `is:recent` moves with time.
  const timed = filters.some((f) => f.field === "is" && f.value === "recent");
  return (
    (timed ? now + "\u0001" : "") +
    filters.map((f) => `${f.negate ? "-" : ""}${f.field}:${f.key ?? ""}:${f.value}`).join("\u0000")
  );
}

function word_scores(m: Memo, word: string): Float32Array {
  let s = m.scores.get(word);
  if (!s) {
    if (m.scores.size >= MEMO_WORDS) m.scores.clear();
    s = new Float32Array(m.kept.length * FIELDS).fill(-1);
    m.scores.set(word, s);
  }
  return s;
}

// The matcher's own lower-cased, accent-free text of a prepared field.
const lowered = (p: Prepared): string | undefined =>
  (p as unknown as { _targetLower?: unknown })._targetLower as string | undefined;
// The word folded as the matcher folds it (ligatures kept, "ø" read as "o", accents dropped).
const fold = (w: string) => lowered(fuzzysort.prepare(w)) ?? w.toLowerCase();

// A quick test the matcher would also fail: the word's characters do not all occur in order.
function cannot_match(folded: string, p: Prepared): boolean {
  const t = lowered(p);
  if (typeof t !== "string") return false;
  let at = 0;
  for (const ch of folded) {
    at = t.indexOf(ch, at) + 1;
    if (at === 0) return true;
  }
  return false;
}

// `parent` is the table of a word this one extends: where that one found nothing, neither does this.
function score_of(
  m: Memo,
  s: Float32Array,
  parent: Float32Array | undefined,
  word: string,
  folded: string,
  index: number,
  field: number,
): number {
  const at = index * FIELDS + field;
  let v = s[at];
  if (v < 0) {
    const p = prepared(m.kept[index])[field];
    v = (parent && parent[at] === 0) || cannot_match(folded, p) ? 0 : (fuzzysort.single(word, p)?.score ?? 0);
    s[at] = v;
  }
  return v;
}

export function search_connections(
  entries: readonly SearchEntry[],
  text: string,
  now: number = Date.now(),
  limit = 0,
): SearchEntry[] {
  const q = parse_query(text);
  const key = filter_key(q.filters, now);
  let m = memo;
  if (!m || m.entries !== entries || m.filterKey !== key) {
    const kept =
      q.filters.length === 0
        ? entries
        : entries.filter((e) => q.filters.every((f) => match_filter(e, f, now) !== f.negate));
    m = memo = { entries, filterKey: key, kept, words: [], candidates: null, scores: new Map() };
  }
  const kept = m.kept;
  if (q.text === "") return limit > 0 ? kept.slice(0, limit) : [...kept];

  const words = query_words(q.text);
  // A word that extends one of the last words matches only where that one did.
  const narrower = m.candidates !== null && m.words.every((w) => words.some((x) => x.startsWith(w)));
  const pool = narrower ? m.candidates! : null;
  const tables = words.map((w) => word_scores(m, w));
  const folded = words.map(fold);
  const parents = words.map((w) => {
    const shorter = m.words.find((o) => o !== w && w.startsWith(o));
    return shorter === undefined ? undefined : m.scores.get(shorter);
  });
  const candidates: number[] = [];
  let scored: { e: SearchEntry; score: number; pos: number; final: number }[] = [];
  const count = pool ? pool.length : kept.length;
  for (let k = 0; k < count; k++) {
    const pos = pool ? pool[k] : k;
    let best = 0;
    let all = true;
    const sums = [0, 0, 0, 0, 0];
    for (let w = 0; w < words.length && all; w++) {
      let any = false;
      for (let f = 0; f < FIELDS; f++) {
        const v = score_of(m, tables[w], parents[w], words[w], folded[w], pos, f);
        if (v > 0) {
          sums[f] += v;
          any = true;
        }
      }
      all = any;
    }
    if (!all) continue;
    candidates.push(pos);
    for (let f = 0; f < FIELDS; f++) best = Math.max(best, (WEIGHTS[f] * sums[f]) / words.length);
    if (best >= MIN_SCORE) scored.push({ e: kept[pos], score: best, pos, final: 0 });
  }
  m.words = words;
  m.candidates = candidates;

  if (limit > 0 && scored.length > limit) {
    scored.sort((a, b) => b.score - a.score || a.pos - b.pos);
    scored = scored.slice(0, limit);
  }
  for (const s of scored) s.final = s.score + 0.15 * frecency(s.e.conn, now);
  scored.sort((a, b) => b.final - a.final || b.score - a.score || a.pos - b.pos);
  return scored.map((s) => s.e);
}
