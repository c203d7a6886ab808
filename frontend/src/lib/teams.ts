// Roles, invite validity and status, and the exposure warning's sentence of the team dialog.
import type { Invite, Role } from "../api";
import { relative_time } from "./time";

export const ROLES: readonly Role[] = ["ADMIN", "EDITOR", "READER"];

export const ROLE_LABELS: Record<Role, string> = { ADMIN: "Admin", EDITOR: "Editor", READER: "Reader" };

// "an Admin", "an Editor", "a Reader".
export const with_article = (label: string) => (/^[AEIOU]/.test(label) ? "an " : "a ") + label;

export const ROLE_DESCRIPTIONS: Record<Role, string> = {
  ADMIN: "Everything, plus members, invites and keys",
  EDITOR: "Connect, and add or change connections, credentials and tags",
  READER: "Connect only; changes nothing",
};

export const VALIDITY_CHOICES: readonly { hours: number; label: string }[] = [
  { hours: 1, label: "1 hour" },
  { hours: 24, label: "1 day" },
  { hours: 168, label: "7 days" },
];

// "now" under a minute, then "in {m}m", "in {h}h", "in {d}d", rounded like relative_time.
export function relative_future(ms: number, now = Date.now()): string {
  const ahead = ms - now;
  if (ahead < 60000) return "now";
  const m = Math.round(ahead / 60000);
  if (m < 60) return `in ${m}m`;
  const h = Math.round(m / 60);
  if (h < 24) return `in ${h}h`;
  return `in ${Math.round(h / 24)}d`;
}

export type InviteStatus = { text: string; tone: "success" | "muted" };

export function invite_status(invite: Invite, now = Date.now()): InviteStatus {
  if (invite.usedAt !== null) {
    return {
      text: `Joined: ${invite.usedByName ?? "someone"}, ${relative_time(invite.usedAt, "", now)}`,
      tone: "success",
    };
  }
  if (invite.revoked) return { text: "Revoked", tone: "muted" };
  if (invite.expiresAt <= now) return { text: "Expired", tone: "muted" };
  return { text: `Waiting · expires ${relative_future(invite.expiresAt, now)}`, tone: "muted" };
}

export const invite_open = (invite: Invite, now = Date.now()): boolean =>
  invite.usedAt === null && !invite.revoked && invite.expiresAt > now;

export function exposure_sentence(removed: readonly string[]): string {
  return (
    removed.join(", ") +
    (removed.length > 1 ? " are" : " is") +
    " no longer in the team. New changes are sealed with a fresh key, but they could already decrypt these secrets." +
    " Change each one on its server, then update it here."
  );
}
