// Texts of the network dialog: peer names, badges, and the toasts its commands give.
import type { NetPhase, PairResult, PeerInfo, SyncReport, Trust } from "../../api/net";
import { is_unchosen_name } from "../security/NameFirst";

export type Tone = "muted" | "amber" | "green" | "red" | "accent";

export interface Badge {
  label: string;
  tone: Tone;
  title?: string;
}

export interface ToastText {
  text: string;
  error: boolean;
}

export const STATE_BADGES: Record<NetPhase, Badge> = {
  off: { label: "Off", tone: "muted" },
  starting: { label: "Starting…", tone: "amber" },
  online: { label: "On", tone: "green" },
  error: { label: "Error", tone: "red" },
};

export const TRUST_BADGES: Record<Trust, Badge> = {
  sameUser: { label: "Your device", title: "Signed with your own identity", tone: "green" },
  knownUser: { label: "Known user", title: "A user this device already knows", tone: "accent" },
  unknown: {
    label: "Not paired",
    title: "Someone else's device, or one of yours that isn't paired yet. It can't see any of your data.",
    tone: "muted",
  },
  keyMismatch: {
    label: "Key mismatch",
    title: "It claims to be a user this device knows, but with a different key. It was refused.",
    tone: "red",
  },
};

// A peer's name; one never chosen ("Me") is shown like none, by the start of its node id.
export function peer_name(peer: Pick<PeerInfo, "displayName" | "nodeId">): string {
  const name = peer.displayName;
  return name !== null && !is_unchosen_name(name) ? name : peer.nodeId.slice(0, 10) + "…";
}

// "Paired with Ada"; a device whose user never chose a name is "the new device".
export const paired_with = (displayName: string) =>
  is_unchosen_name(displayName) ? "Paired with the new device" : `Paired with ${displayName}`;

// The peers without the rows of identities a device no longer has: a device paired since (same
// device id, a new node id) leaves its old row behind. Only a row of a device not paired with
// anyone this device knows gives way, and only to a row of that device seen later.
export function current_peers(peers: PeerInfo[]): PeerInfo[] {
  const seen = (p: PeerInfo) => Math.max(p.lastSeen ?? 0, p.discoveredAt ?? 0);
  const latest = new Map<string, number>();
  for (const p of peers) {
    if (p.deviceId) latest.set(p.deviceId, Math.max(latest.get(p.deviceId) ?? 0, seen(p)));
  }
  const known = (p: PeerInfo) => p.trust === "sameUser" || p.trust === "knownUser" || p.trust === "keyMismatch";
  return peers.filter((p) => !p.deviceId || known(p) || p.isManual || seen(p) >= (latest.get(p.deviceId) ?? 0));
}

// What a failed contact means for the user, with what to do; the raw text stays in the log.
export function reach_text(raw: string): string {
  if (/the device is node [0-9a-f]+/.test(raw))
    return "Another device answered at that address. Check the share address shown on the device you meant.";
  if (/timed out|didn't answer/i.test(raw))
    return "The device didn't answer. Check that it's on, has peer networking turned on, and that the address is right.";
  return "Couldn't reach the device just now. It may be off or restarting; it's tried again by itself.";
}

export function synced_with(devices: number): string {
  return `Synced with ${devices} ${devices === 1 ? "device" : "devices"}`;
}

export function sync_report_toast(r: SyncReport): ToastText {
  if (r.peers === 0) return { text: "No devices to sync with yet. Pair one below.", error: false };
  if (r.errors.length > 0) return { text: `Synced ${r.synced} of ${r.peers} devices: ${r.errors[0]}`, error: true };
  const changes = r.pulled + r.pushed;
  return { text: synced_with(r.synced) + (changes !== 0 ? ` · ${changes} changes` : ""), error: false };
}

export function pair_toast(r: PairResult, keepData: boolean): ToastText {
  // "Me" is the name a user has until they choose one.
  let text =
    r.displayName === "Me"
      ? "Paired: this device now shares your identity."
      : `Paired: this device is now ${r.displayName}'s.`;
  if (keepData && r.connections > 0) text += ` ${r.connections} connections from this device were added.`;
  if (r.secretsLost > 0) text += ` ${r.secretsLost} saved secrets couldn't be moved.`;
  return { text, error: r.secretsLost > 0 };
}

export function add_peer_toast(peer: PeerInfo, online: boolean): ToastText {
  if (peer.lastError) return { text: `Saved, but it couldn't be reached. ${reach_text(peer.lastError)}`, error: true };
  return { text: online ? `Connected to ${peer_name(peer)}` : "Peer saved", error: false };
}

export function contact_toast(peer: PeerInfo): ToastText {
  if (peer.lastError) return { text: `${peer_name(peer)}: ${reach_text(peer.lastError)}`, error: true };
  return { text: `${peer_name(peer)} is reachable`, error: false };
}

// "Expires in 9:05 · 4 tries left" for the milliseconds left.
export function expiry_line(msLeft: number, triesLeft: number): string {
  const seconds = Math.max(0, Math.ceil(msLeft / 1000));
  const m = Math.floor(seconds / 60);
  const s = String(seconds % 60).padStart(2, "0");
  return `Expires in ${m}:${s} · ${triesLeft} ${triesLeft === 1 ? "try" : "tries"} left`;
}
