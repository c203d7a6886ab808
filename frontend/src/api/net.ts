// Peer networking: the network state and settings, the address book, sync, pairing and joining.
import { invoke } from "../ipc";
import type { Team } from "./index";

export type RelayMode = "off" | "public" | "custom";

export interface NetSettings {
  enabled: boolean;
  discovery: boolean;
  relay: RelayMode;
  relayUrl: string;
  port: number;
}

export type NetPhase = "off" | "starting" | "online" | "error";

// A pairing code being shown; `expiresAt` in Unix milliseconds.
export interface PairingCode {
  code: string;
  expiresAt: number;
  triesLeft: number;
}

export interface LastPaired {
  displayName: string;
  deviceId: string;
  at: number;
}

export interface WorkspaceSync {
  teamId: string;
  name: string;
  lastSyncAt: number | null;
  devices: number;
}

export interface NetStatus {
  state: NetPhase;
  error: string | null;
  warning: string | null;
  nodeId: string | null;
  port: number | null;
  addresses: string[];
  shareAddress: string | null;
  relayUrl: string | null;
  relayConnected: boolean;
  settings: NetSettings;
  pairing: PairingCode | null;
  lastPaired: LastPaired | null;
  syncing: boolean;
  workspaces: WorkspaceSync[];
}

export type Trust = "sameUser" | "knownUser" | "unknown" | "keyMismatch";

export interface PeerInfo {
  nodeId: string;
  displayName: string | null;
  userId: string | null;
  deviceId: string | null;
  fingerprint: string | null;
  trust: Trust | null;
  addresses: string[];
  isManual: boolean;
  nearby: boolean;
  discoveredAt: number | null;
  lastSeen: number | null;
  lastError: string | null;
  lastSyncAt: number | null;
  syncError: string | null;
}

export interface SyncReport {
  peers: number;
  synced: number;
  pulled: number;
  pushed: number;
  errors: string[];
}

export interface PairResult {
  displayName: string;
  connections: number;
  credentials: number;
  secretsLost: number;
}

export const net_api = {
  net_status: () => invoke<NetStatus>("net_status"),
  net_configure: (settings: NetSettings) => invoke<NetStatus>("net_configure", { settings }),
  sync_now: () => invoke<SyncReport>("sync_now"),
  list_peers: () => invoke<PeerInfo[]>("list_peers"),
  add_peer: (address: string) => invoke<PeerInfo>("add_peer", { address }),
  contact_peer: (nodeId: string) => invoke<PeerInfo>("contact_peer", { nodeId }),
  remove_peer: (nodeId: string) => invoke<null>("remove_peer", { nodeId }),
  show_pairing_code: () => invoke<PairingCode>("show_pairing_code"),
  cancel_pairing: () => invoke<null>("cancel_pairing"),
  pair_device: (nodeId: string, code: string, keepData: boolean, password: string | null) =>
    invoke<PairResult>("pair_device", { nodeId, code, keepData, password }),
  join_team: (token: string) => invoke<Team>("join_team", { token }),
};
