// Tag labels, typed tag text, automatic colours, the sidebar's groups and the picker's suggestions.
import type { Tag } from "../api";

export function tag_label(t: Pick<Tag, "key" | "value">): string {
  return t.key ? `${t.key}:${t.value}` : t.value;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });
export const compare_text = (a: string, b: string): number => collator.compare(a, b);

// White space as the back end counts it: the Unicode White_Space property (with U+0085, without
// U+FEFF, unlike JavaScript's \s).
const WHITE_SPACE = /\p{White_Space}/u;
const OUTER_WHITE_SPACE = /^\p{White_Space}+|\p{White_Space}+$/gu;

export function trim_white_space(text: string): string {
  return text.replace(OUTER_WHITE_SPACE, "");
}

// env:prod gives { key: "env", value: "prod" }, web gives a plain tag; null when refused.
export function parse_tag_text(text: string): { key: string; value: string } | null {
  const t = trim_white_space(text);
  if (t === "" || WHITE_SPACE.test(t) || t.includes(",")) return null;
  const colon = t.indexOf(":");
  if (colon < 0) return { key: "", value: t };
  const key = t.slice(0, colon);
  const value = t.slice(colon + 1);
  if (key === "" || value === "" || value.includes(":")) return null;
  return { key, value };
}

export const TAG_PALETTE = [
  "#818cf8",
  "#22d3ee",
  "#34d399",
  "#fbbf24",
  "#f87171",
  "#f472b6",
  "#a78bfa",
  "#60a5fa",
  "#fb923c",
  "#a3e635",
] as const;

// The tag's own colour, else one picked by a hash of its key (its value for a plain tag).
export function tag_color(t: Pick<Tag, "key" | "value" | "color">): string {
  if (t.color) return t.color;
  const basis = (t.key || t.value).toLowerCase();
  let hash = 0;
  for (let i = 0; i < basis.length; i++) hash = (Math.imul(hash, 31) + basis.charCodeAt(i)) | 0;
  // |-2^31| does not fit in 32 bits; Math.abs on a double does not overflow.
  return TAG_PALETTE[Math.abs(hash) % TAG_PALETTE.length];
}

export interface TagGroup {
  key: string;
  tags: Tag[];
}

// Tags by lower-cased key, one tag per lower-cased value, sorted; the plain group comes last.
export function tag_groups(tags: readonly Tag[]): TagGroup[] {
  const groups = new Map<string, { seen: Set<string>; tags: Tag[] }>();
  for (const t of tags) {
    const key = t.key.toLowerCase();
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { seen: new Set(), tags: [] }));
    const value = t.value.toLowerCase();
    if (g.seen.has(value)) continue;
    g.seen.add(value);
    g.tags.push(t);
  }
  const out = [...groups.entries()].map(([key, g]) => ({
    key,
    tags: g.tags.sort((a, b) => compare_text(a.value, b.value)),
  }));
  return out.sort((a, b) => (a.key === "" ? 1 : b.key === "" ? -1 : compare_text(a.key, b.key)));
}

// For each lower-cased label, how many connections carry a tag with that label.
export function tag_counts(
  connections: readonly { tagIds: string[] }[],
  byId: ReadonlyMap<string, Tag>,
): Map<string, number> {
  const counts = new Map<string, number>();
  for (const c of connections) {
    const labels = new Set<string>();
    for (const id of c.tagIds) {
      const t = byId.get(id);
      if (t) labels.add(tag_label(t).toLowerCase());
    }
    for (const l of labels) counts.set(l, (counts.get(l) ?? 0) + 1);
  }
  return counts;
}

export type PickerEntry = { kind: "tag"; tag: Tag } | { kind: "create"; text: string };

// The picker's list for the typed text: up to 8 matches, prefix matches first, then "Create" when it may.
export function picker_entries(text: string, offered: readonly Tag[], chosen: readonly Tag[]): PickerEntry[] {
  const q = text.trim().toLowerCase();
  const taken = new Set(chosen.map((t) => t.id));
  const matches = offered
    .filter((t) => !taken.has(t.id))
    .map((t) => ({ t, label: tag_label(t).toLowerCase() }))
    .filter((m) => m.label.includes(q))
    .sort((a, b) => {
      const pa = a.label.startsWith(q) ? 0 : 1;
      const pb = b.label.startsWith(q) ? 0 : 1;
      return pa - pb || compare_text(a.label, b.label);
    })
    .slice(0, 8)
    .map((m): PickerEntry => ({ kind: "tag", tag: m.t }));
  const exists = offered.some((t) => tag_label(t).toLowerCase() === q);
  if (q !== "" && !exists && parse_tag_text(q) !== null) matches.push({ kind: "create", text: text.trim() });
  return matches;
}
