// The import and export dialog's rules, kept apart from its components.
import type { ExportFormat, ImportCandidate, ImportSource } from "../../api";
import { parse_tag_text } from "../../lib/tags";

export const plural = (n: number, one: string): string => `${n} ${one}${n === 1 ? "" : "s"}`;

export interface SourceInfo {
  source: ImportSource;
  title: string;
  description: string;
  extensions: string[];
}

export const SOURCES: SourceInfo[] = [
  {
    source: "ssh_config",
    title: "OpenSSH config",
    description: "Hosts from ~/.ssh/config, including Include files and ProxyJump.",
    extensions: [],
  },
  {
    source: "mobaxterm",
    title: "MobaXterm",
    description: "A .mxtsessions export. Folders become tags.",
    extensions: ["mxtsessions"],
  },
  {
    source: "json",
    title: "Spindlecrest JSON",
    description: "A file exported from Spindlecrest.",
    extensions: ["json"],
  },
];

export const EXPORT_FILE_NAMES: Record<ExportFormat, string> = {
  json: "spindlecrest-export.json",
  ssh_config: "spindlecrest.ssh_config",
};

// Positions of the candidates that are not duplicates.
export function initial_selection(candidates: readonly ImportCandidate[]): Set<number> {
  const out = new Set<number>();
  candidates.forEach((c, i) => {
    if (c.duplicateOf === null) out.add(i);
  });
  return out;
}

// After a failed import: the same selection, duplicates the user ticked included, without rows
// the refreshed preview no longer has.
export function keep_selection(selected: ReadonlySet<number>, candidates: readonly ImportCandidate[]): Set<number> {
  return new Set([...selected].filter((i) => i < candidates.length));
}

// The "Add tags to all" field: pieces between runs of white space and commas.
export function split_extra_tags(text: string): { valid: string[]; invalid: string[] } {
  const valid: string[] = [];
  const invalid: string[] = [];
  for (const piece of text.split(/[\p{White_Space},]+/u)) {
    if (piece === "") continue;
    (parse_tag_text(piece) === null ? invalid : valid).push(piece);
  }
  return { valid, invalid };
}

// The key switch is shown while some selected candidate names a key file.
export function shows_key_switch(candidates: readonly ImportCandidate[], selected: ReadonlySet<number>): boolean {
  return [...selected].some((i) => candidates[i]?.identityFile != null);
}

// "Selected" only when more than one connection is selected.
export const default_scope = (selectedCount: number): "all" | "selected" => (selectedCount > 1 ? "selected" : "all");

// The second line of a candidate's row: user@host:port via jump.
export function candidate_address(c: ImportCandidate): string {
  let out = c.username ? `${c.username}@` : "";
  out += c.host;
  if (c.port !== 22) out += `:${c.port}`;
  if (c.proxyJump) out += ` via ${c.proxyJump}`;
  return out;
}
