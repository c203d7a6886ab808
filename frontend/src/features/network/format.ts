// Texts of the network dialog: peer names, badges, and the toasts its commands give.
import type { NetPhase, PairResult, PeerInfo, SyncReport, Trust } from "../../api/net";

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

export function peer_name(peer: Pick<PeerInfo, "displayName" | "nodeId">): string {
  return peer.displayName ?? peer.nodeId.slice(0, 10) + "…";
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
  if (peer.lastError) return { text: `Saved, but it couldn't be reached: ${peer.lastError}`, error: true };
  return { text: online ? `Connected to ${peer_name(peer)}` : "Peer saved", error: false };
}

export function contact_toast(peer: PeerInfo): ToastText {
  if (peer.lastError) return { text: `${peer_name(peer)}: ${peer.lastError}`, error: true };
  return { text: `${peer_name(peer)} is reachable`, error: false };
}

// "Expires in 9:05 · 4 tries left" for the milliseconds left.
export function expiry_line(msLeft: number, triesLeft: number): string {
  const seconds = Math.max(0, Math.ceil(msLeft / 1000));
  const m = Math.floor(seconds / 60);
  const s = String(seconds % 60).padStart(2, "0");
  return `Expires in ${m}:${s} · ${triesLeft} ${triesLeft === 1 ? "try" : "tries"} left`;
}
