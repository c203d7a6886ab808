// The records the back end sends and the inputs it reads, field for field as on the wire.
import type {
  ConnectionId,
  CredentialId,
  DeviceId,
  ForwardId,
  InviteId,
  KnownHostId,
  OpId,
  SmartViewId,
  TagId,
  TeamId,
  UserId,
} from "./ids";

export type SecurityState = "unlocked" | "locked" | "needsSetup" | "keyKept" | "error";

// `message` only with the "error" state. "unlocked" says `recovered` when the identity was taken up
// again in a new library. "keyKept" (a key found, but not whose it is) names the key file and the
// name it takes beside a new identity, or the keychain entries; `keptAs` is the name it took.
export interface SecurityStatus {
  state: SecurityState;
  message?: string | null;
  recovered?: boolean;
  keyFile?: string;
  keepAs?: string;
  keychainEntries?: string[];
  keptAs?: string;
}

export type Storage = "keychain" | "password" | "file";

export interface Profile {
  userId: UserId;
  deviceId: DeviceId;
  displayName: string;
  fingerprint: string;
  signingKey: string;
  encryptionKey: string;
  storage: Storage;
}

export interface Settings {
  osDetection: boolean;
  theme: string;
}

export type Role = "ADMIN" | "EDITOR" | "READER";

// `role` is null once this device's user has left the team.
export interface Team {
  teamId: TeamId;
  name: string;
  description: string;
  isPersonal: boolean;
  role: Role | null;
  members: number;
  // Another member ended this user's membership; the workspace stays as it was then. Always sent;
  // optional for records a test builds.
  removed?: boolean;
}

export interface TeamMember {
  userId: UserId;
  displayName: string;
  role: Role;
  fingerprint: string;
  isMe: boolean;
  addedByName: string | null;
  createdAt: number;
  // Why this user's changes to the member would not count (an admin senior to this user): shown
  // instead of the controls. Always sent; optional for records a test builds.
  refusal?: string | null;
}

export interface ExposedCredential {
  id: CredentialId;
  name: string;
  credType: CredType;
  rotated: boolean;
}

export interface ExposureReport {
  removed: string[];
  since: number | null;
  credentials: ExposedCredential[];
  dismissed: boolean;
}

export interface Invite {
  id: InviteId;
  teamId: TeamId;
  role: Role;
  createdAt: number;
  expiresAt: number;
  revoked: boolean;
  usedByName: string | null;
  usedAt: number | null;
}

export interface CreatedInvite {
  invite: Invite;
  token: string;
}

export interface ActivityEntry {
  opId: OpId;
  teamId: TeamId;
  targetTable: string;
  // The changed record's id; a link row's is its two ids joined by ":".
  recordId: string;
  action: "INSERT" | "UPDATE" | "DELETE";
  label: string;
  changes: Record<string, unknown>;
  time: number;
  authorName: string | null;
  authorUserId: UserId;
  authorDeviceId: DeviceId;
  verified: boolean;
}

export type ForwardKind = "local" | "remote" | "dynamic";

// A dynamic forward has no destination: its destHost is "" and its destPort 0.
export interface PortForward {
  kind: ForwardKind;
  bindHost: string;
  bindPort: number;
  destHost: string;
  destPort: number;
}

// What a connection is written with, and read back with.
interface ConnectionFields {
  name: string;
  host: string;
  port: number;
  username: string | null;
  credentialId: CredentialId | null;
  jumpHostId: ConnectionId | null;
  notes: string;
  portForwards: PortForward[];
  tagIds: TagId[];
}

export interface Connection extends ConnectionFields {
  id: ConnectionId;
  teamId: TeamId;
  isFavorite: boolean;
  lastConnectedAt: number | null;
  connectCount: number;
  osId: string | null;
  osName: string | null;
  osOverride: string | null;
  createdAt: number;
  updatedAt: number;
}

// A missing or null teamId means the Personal workspace.
export interface ConnectionInput extends ConnectionFields {
  teamId: TeamId | null;
}

// What a copy to another workspace made there.
export interface CopyCounts {
  connections: number;
  credentials: number;
  tags: number;
}

export interface Tag {
  id: TagId;
  teamId: TeamId;
  key: string;
  value: string;
  color: string | null;
}

export interface TagInput {
  teamId?: TeamId | null;
  key: string;
  value: string;
  color: string | null;
}

export interface SmartView {
  id: SmartViewId;
  name: string;
  query: string;
  position: number;
}

export interface SmartViewInput {
  name: string;
  query: string;
}

export type CredType = "PASSWORD" | "KEY" | "AGENT";

export interface Credential {
  id: CredentialId;
  teamId: TeamId;
  name: string;
  credType: CredType;
  username: string | null;
  publicKey: string | null;
  fingerprint: string | null;
  hasSecret: boolean;
  hasPassphrase: boolean;
  usageCount: number;
  createdAt: number;
  updatedAt: number;
}

// Secrets left out keep the stored ones.
export interface CredentialInput {
  teamId: TeamId | null;
  name: string;
  credType: CredType;
  username: string | null;
  password?: string;
  privateKey?: string;
  passphrase?: string;
}

export interface CredentialSecret {
  password?: string;
  privateKey?: string;
  passphrase?: string;
}

export interface KnownHost {
  id: KnownHostId;
  teamId: TeamId;
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  isCertAuthority: boolean;
  createdAt: number;
}

export type UpdateChannel = "stable" | "beta";

export interface AvailableUpdate {
  version: string;
  notes: string | null;
  date: number | null;
}

export interface UpdateStatus {
  enabled: boolean | null;
  channel: UpdateChannel;
  lastCheck: number | null;
  currentVersion: string;
  bundle: string | null;
  canInstall: boolean;
  available: AvailableUpdate | null;
  // The product's download page, a build setting.
  downloadPage: string;
}

export type UpdateProgress = { kind: "downloading"; downloaded: number; total: number | null } | { kind: "installing" };

export type ImportSource = "ssh_config" | "mobaxterm" | "json";
export type ExportFormat = "json" | "ssh_config";

export interface ImportCandidate {
  name: string;
  host: string;
  port: number;
  username: string | null;
  tags: string[];
  identityFile: string | null;
  proxyJump: string | null;
  notes: string;
  portForwards: PortForward[];
  duplicateOf: ConnectionId | null;
}

export interface ImportPreview {
  source: ImportSource;
  path: string | null;
  candidates: ImportCandidate[];
  warnings: string[];
}

export interface ImportRequest {
  teamId?: TeamId | null;
  candidates: ImportCandidate[];
  extraTags: string[];
  importIdentityFiles: boolean;
}

export interface ImportResult {
  created: number;
  credentialsCreated: number;
  warnings: string[];
}

export interface TermSize {
  cols: number;
  rows: number;
}

export type ForwardState = "starting" | "active" | "stopped" | "failed";

// One forward of a live session, as its "forwards" event lists it.
export interface ForwardEntry {
  id: ForwardId;
  forward: PortForward;
  saved: boolean;
  state: ForwardState;
  error: string | null;
}

export interface HostKeyQuestion {
  type: "hostKey";
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  knownFingerprints: string[];
}

export interface PromptQuestion {
  type: "prompt";
  message: string;
  echo: boolean;
  saveLabel: string | null;
}

export type Question = HostKeyQuestion | PromptQuestion;

// The messages on a session's channel; the terminal's bytes come beside them.
export type SessionEvent =
  | { type: "status"; message: string }
  | { type: "banner"; message: string }
  | HostKeyQuestion
  | PromptQuestion
  | { type: "connected" }
  | { type: "forwards"; forwards: ForwardEntry[] }
  | { type: "osDetected"; osId: string | null }
  | { type: "closed"; error: string | null; exitStatus: number | null };

export type SftpEntryKind = "file" | "dir" | "symlink" | "other";

// `modified` in Unix seconds.
export interface SftpEntry {
  name: string;
  path: string;
  kind: SftpEntryKind;
  size: number;
  modified: number | null;
  permissions: number | null;
}

export interface SftpListing {
  path: string;
  entries: SftpEntry[];
}

// A drag over the window: its place in device pixels and, on a drop, the files' paths.
export interface DragDrop {
  kind: "enter" | "over" | "drop" | "leave";
  x: number;
  y: number;
  paths: string[];
}

export type TransferDirection = "upload" | "download";

// The messages on a transfer's channel.
export type TransferEvent =
  | { type: "progress"; transferred: number; total: number }
  | { type: "done"; transferred: number }
  | { type: "cancelled" }
  | { type: "failed"; message: string };
