// Peer networking: the network state and settings, the address book, sync, pairing and joining.
import { call } from "./commands";
import type { DeviceId, NodeId, TeamId, UserId } from "./ids";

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
  deviceId: DeviceId;
  at: number;
}

export interface WorkspaceSync {
  teamId: TeamId;
  name: string;
  lastSyncAt: number | null;
  devices: number;
}

export interface NetStatus {
  state: NetPhase;
  error: string | null;
  warning: string | null;
  nodeId: NodeId | null;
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
  nodeId: NodeId;
  displayName: string | null;
  userId: UserId | null;
  deviceId: DeviceId | null;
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
  net_status: () => call("net_status"),
  net_configure: (settings: NetSettings) => call("net_configure", { settings }),
  sync_now: () => call("sync_now"),
  list_peers: () => call("list_peers"),
  add_peer: (address: string) => call("add_peer", { address }),
  contact_peer: (nodeId: NodeId) => call("contact_peer", { nodeId }),
  remove_peer: (nodeId: NodeId) => call("remove_peer", { nodeId }),
  show_pairing_code: () => call("show_pairing_code"),
  cancel_pairing: () => call("cancel_pairing"),
  pair_device: (nodeId: NodeId, code: string, keepData: boolean, password: string | null) =>
    call("pair_device", { nodeId, code, keepData, password }),
  join_team: (token: string) => call("join_team", { token }),
};
