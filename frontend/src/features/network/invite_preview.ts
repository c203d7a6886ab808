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
  // Every field the back end needs to redeem it: workspace, invite id, secret and device.
  complete: boolean;
}

// The link's fields, or null for a text that is not an invite link.
export function read_invite(text: string): InviteSummary | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith(PREFIX)) return null;
  const query = new URLSearchParams(trimmed.slice(trimmed.indexOf("?") + 1));
  // A key given again replaces the earlier value, as the back end reads it.
  const last = (key: string) => query.getAll(key).at(-1) ?? null;
  const exp = Number(last("exp") ?? "");
  const complete =
    /^[0-9A-Za-z]+\.[0-9a-f]{32}$/.test(last("team") ?? "") &&
    (last("id") ?? "") !== "" &&
    /^[0-9a-fA-F]{32}$/.test(last("secret") ?? "") &&
    (last("peer") ?? "") !== "";
  return {
    name: last("name") ?? "a team",
    from: last("from") ?? "someone",
    role: ROLE_NAMES.get(last("role") ?? "") ?? null,
    exp: Number.isFinite(exp) && exp > 0 ? exp : null,
    complete,
  };
}

export interface InvitePreview {
  text: string;
  // Whether Join may send it: a complete link that has not expired.
  usable: boolean;
}

// Nothing for an empty text; otherwise what the link says, or why it can't be used.
export function invite_preview(text: string, now = Date.now()): InvitePreview | null {
  if (text.trim() === "") return null;
  const invite = read_invite(text);
  if (!invite) {
    return { text: "That isn't a Spindlecrest invite. Paste the whole spindlecrest://invite link.", usable: false };
  }
  if (!invite.complete) {
    return { text: "This is not a complete invite link. Copy the whole link and paste it again.", usable: false };
  }
  if (invite.exp !== null && invite.exp <= now) {
    return { text: "This invite has expired. Ask for a new one.", usable: false };
  }
  let line = `${invite.from} invites you to ${invite.name}`;
  if (invite.role) line += ` as ${invite.role}`;
  if (invite.exp !== null) line += `, valid until ${new Date(invite.exp).toLocaleString()}`;
  return { text: line + ".", usable: true };
}
