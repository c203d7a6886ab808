// Records as the back end sends them, every field set; a test overrides the ones it is about.
// The fields a connection shares with its input are in connection-fields.json, which the browser
// tests (plain Node modules) read as well.
import type { PeerInfo } from "../api/net";
import type { Connection, ConnectionInput, Credential, Team } from "../api/records";
import fields from "./connection-fields.json";

export function connection(over: Partial<Connection> = {}): Connection {
  return {
    id: "c1",
    teamId: "p",
    ...fields,
    isFavorite: false,
    lastConnectedAt: null,
    connectCount: 0,
    osId: null,
    osName: null,
    osOverride: null,
    createdAt: 0,
    updatedAt: 0,
    ...over,
  };
}

// An input for create_connection or update_connection (no workspace: the Personal one).
export function connectionInput(over: Partial<ConnectionInput> = {}): ConnectionInput {
  return { teamId: null, ...fields, ...over };
}

// A workspace as list_teams sends it: the Personal one unless overridden.
export function team(over: Partial<Team> = {}): Team {
  return {
    teamId: "p",
    name: "Personal",
    description: "",
    isPersonal: true,
    role: "ADMIN",
    members: 1,
    removed: false,
    ...over,
  };
}

// A stored password credential of the Personal workspace, used by one connection.
export function credential(over: Partial<Credential> = {}): Credential {
  return {
    id: "k1",
    teamId: "p",
    name: "k1",
    credType: "PASSWORD",
    username: null,
    publicKey: null,
    fingerprint: null,
    hasSecret: true,
    hasPassphrase: false,
    usageCount: 1,
    createdAt: 0,
    updatedAt: 0,
    ...over,
  };
}

// A device as list_peers sends it: a stranger never reached, unless overridden.
export function peerInfo(over: Partial<PeerInfo> = {}): PeerInfo {
  return {
    nodeId: "0".repeat(64),
    displayName: "Device",
    userId: null,
    deviceId: null,
    fingerprint: null,
    trust: null,
    addresses: [],
    isManual: false,
    nearby: false,
    discoveredAt: null,
    lastSeen: null,
    lastError: null,
    lastSyncAt: null,
    syncError: null,
    ...over,
  };
}
