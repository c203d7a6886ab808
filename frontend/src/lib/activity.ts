// How the activity log and a record's history describe signed operations.
import type { ActivityEntry } from "../api";

export interface EntryDetail {
  label: string;
  value?: string;
}

export interface EntryDescription {
  kind: string;
  verb: string;
  details: EntryDetail[];
}

const KINDS: Record<string, string> = {
  connections: "Connection",
  connection_tags: "Tag",
  tags: "Tag",
  credentials: "Credential",
  known_hosts: "Known host",
  teams: "Workspace",
  team_members: "Member",
  // Its label says what it is ("Workspace key for Ada").
  team_keys: "",
};

const ROLE_NAMES: Record<string, string> = { ADMIN: "Admin", EDITOR: "Editor", READER: "Reader" };

const FIELD_LABELS: Record<string, string> = {
  name: "name",
  host: "host",
  port: "port",
  username: "user",
  credential_id: "credential",
  jump_host_id: "jump host",
  notes: "notes",
  port_forwards: "port forwards",
  key: "key",
  value: "value",
  color: "color",
  cred_type: "type",
  encrypted_secret: "secret",
  public_key: "public key",
  fingerprint: "fingerprint",
  has_passphrase: "passphrase",
  description: "description",
  key_version: "workspace key",
  created_by: "owner",
  key_type: "key type",
  is_cert_authority: "certificate authority",
  role: "role",
  display_name: "name",
};

const SHOWN = new Set([
  "name",
  "host",
  "port",
  "username",
  "key",
  "value",
  "color",
  "cred_type",
  "description",
  "role",
  "display_name",
]);
const NEVER_LISTED = new Set(["created_at", "is_deleted", "is_personal", "connection_id", "tag_id"]);
const MAX_VALUE = 40;

export const entry_kind = (table: string): string => KINDS[table] ?? table;

export const field_label = (field: string): string => FIELD_LABELS[field] ?? field.replaceAll("_", " ");

// A value as short text: "none" when empty or absent, longer than 40 characters cut to 39 and "…".
export function short_value(value: unknown): string {
  if (value === null || value === undefined || value === "") return "none";
  const text = typeof value === "string" ? value : JSON.stringify(value);
  const chars = Array.from(text);
  return chars.length > MAX_VALUE ? chars.slice(0, MAX_VALUE - 1).join("") + "…" : text;
}

type Described = Pick<ActivityEntry, "targetTable" | "action" | "changes"> &
  Partial<Pick<ActivityEntry, "recordId" | "authorUserId">>;

export function describe_entry(e: Described): EntryDescription {
  const kind = entry_kind(e.targetTable);
  const changes = e.changes ?? {};
  if (e.targetTable === "connection_tags") {
    return { kind, verb: changes.is_deleted === 1 ? "Untagged" : "Tagged", details: [] };
  }
  const details: EntryDetail[] = [];
  for (const [field, value] of Object.entries(changes)) {
    if (NEVER_LISTED.has(field)) continue;
    details.push(
      SHOWN.has(field) ? { label: field_label(field), value: short_value(value) } : { label: field_label(field) },
    );
  }
  let verb: string;
  if (e.action === "INSERT") verb = "Created";
  else if (e.action === "DELETE" && e.targetTable === "team_members")
    verb = e.authorUserId !== undefined && e.authorUserId === e.recordId ? "Left" : "Removed";
  else if (e.action === "DELETE") verb = "Deleted";
  else if (changes.is_deleted === 0 && details.length === 0) verb = "Restored";
  else if (e.targetTable === "team_members" && details.length === 1 && details[0].label === "role")
    verb = `Changed role to ${ROLE_NAMES[String(changes.role)] ?? short_value(changes.role)}`;
  else if (details.length > 0) verb = "Changed " + details.map((d) => d.label).join(", ");
  else verb = "Updated";
  return { kind, verb, details };
}

// "{n} not verified" when any entry is unverified, else "{n} signed change(s)"; either followed by
// " · {k} not kept" when some do not count.
export function activity_header(entries: readonly Pick<ActivityEntry, "verified" | "notKept">[]): {
  text: string;
  danger: boolean;
} {
  const unverified = entries.filter((e) => !e.verified).length;
  const notKept = entries.filter((e) => e.notKept).length;
  const n = entries.length;
  const text = unverified > 0 ? `${unverified} not verified` : `${n} signed ${n === 1 ? "change" : "changes"}`;
  return { text: notKept > 0 ? `${text} · ${notKept} not kept` : text, danger: unverified > 0 };
}

// Why an operation does not count, in words; null when it counts.
export function not_kept_text(e: Pick<ActivityEntry, "notKept" | "authorName">): string | null {
  const who = e.authorName ?? "its author";
  switch (e.notKept) {
    case "removed":
      return `Not kept: ${who} was no longer a member`;
    case "reader":
      return `Not kept: ${who} was a Reader, who can't change the team`;
    case "pending":
      return `Not kept yet: ${who} isn't a member this device knows of`;
    case "role":
      return `Not kept: ${who}'s role didn't allow this change`;
    default:
      return null;
  }
}

// Keeps the entries whose verb, kind, label and author, joined by blanks, hold the trimmed filter (any case).
export function filter_activity<
  T extends Pick<ActivityEntry, "targetTable" | "action" | "changes" | "label" | "authorName"> &
    Partial<Pick<ActivityEntry, "notKept" | "recordId" | "authorUserId">>,
>(entries: readonly T[], filter: string): T[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...entries];
  return entries.filter((e) => {
    const d = describe_entry(e);
    return [d.verb, d.kind, e.label, e.authorName ?? "", not_kept_text(e) ?? ""]
      .join(" ")
      .toLowerCase()
      .includes(needle);
  });
}

// The log's first line: "Created · Connection web", "Tagged · web with env:prod", "Deleted ·
// Workspace key for Ada".
export function entry_line(e: Described & Pick<ActivityEntry, "label">): string {
  const d = describe_entry(e);
  if (e.targetTable === "connection_tags") {
    const at = e.label.lastIndexOf(" · ");
    return at < 0 ? `${d.verb} · ${e.label}` : `${d.verb} · ${e.label.slice(0, at)} with ${e.label.slice(at + 3)}`;
  }
  return d.kind === "" ? `${d.verb} · ${e.label}` : `${d.verb} · ${d.kind} ${e.label}`;
}

// The part of a tag link's label after " · " (the tag), else the whole label.
export function tag_of_label(label: string): string {
  const at = label.lastIndexOf(" · ");
  return at < 0 ? label : label.slice(at + 3);
}
