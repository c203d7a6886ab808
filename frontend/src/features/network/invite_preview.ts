// What a pasted invite link says, read before it is sent.
const PREFIX = "spindlecrest://invite?";

const ROLE_NAMES = new Map([
  ["ADMIN", "Admin"],
  ["EDITOR", "Editor"],
  ["READER", "Reader"],
]);

export interface InviteSummary {
  name: string;
  from: string;
  role: string | null;
  // Unix milliseconds.
  exp: number | null;
}

// The link's fields, or null for a text that is not an invite link.
export function read_invite(text: string): InviteSummary | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith(PREFIX)) return null;
  const query = new URLSearchParams(trimmed.slice(trimmed.indexOf("?") + 1));
  // A key given again replaces the earlier value, as the back end reads it.
  const last = (key: string) => query.getAll(key).at(-1) ?? null;
  const exp = Number(last("exp") ?? "");
  return {
    name: last("name") ?? "a team",
    from: last("from") ?? "someone",
    role: ROLE_NAMES.get(last("role") ?? "") ?? null,
    exp: Number.isFinite(exp) && exp > 0 ? exp : null,
  };
}

export interface InvitePreview {
  text: string;
  expired: boolean;
}

export function invite_preview(text: string, now = Date.now()): InvitePreview | null {
  const invite = read_invite(text);
  if (!invite) return null;
  if (invite.exp !== null && invite.exp <= now) {
    return { text: "This invite has expired. Ask for a new one.", expired: true };
  }
  let line = `${invite.from} invites you to ${invite.name}`;
  if (invite.role) line += ` as ${invite.role}`;
  if (invite.exp !== null) line += `, valid until ${new Date(invite.exp).toLocaleString()}`;
  return { text: line + ".", expired: false };
}
