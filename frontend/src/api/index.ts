// One method per back-end command, and the small helpers every screen uses.
import { Channel, hasShell, invoke, listen, shellKind, type ShellKind } from "../ipc";
// One forward of a live session, as its "forwards" event lists it.
export type { ForwardEntry, ForwardState } from "../lib/session";
import type { SessionEvent } from "../lib/session";
import type { KnownHost } from "../lib/knownHosts";
import type { SftpListing, TransferDirection, TransferEvent } from "../lib/remoteFiles";

export type SecurityState = "unlocked" | "locked" | "needsSetup" | "error";
export interface SecurityStatus {
  state: SecurityState;
  message?: string | null;
}

export type Storage = "keychain" | "password" | "file";
export interface Profile {
  userId: string;
  deviceId: string;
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

export interface Team {
  teamId: string;
  name: string;
  description?: string;
  isPersonal: boolean;
  role: string | null;
  members: number;
}

export type Role = "ADMIN" | "EDITOR" | "READER";

export interface TeamMember {
  userId: string;
  displayName: string;
  role: Role;
  fingerprint: string;
  isMe: boolean;
  addedByName: string | null;
  createdAt: number;
}

export interface ExposedCredential {
  id: string;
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
  id: string;
  teamId: string;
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
  opId: string;
  teamId: string;
  targetTable: string;
  recordId: string;
  action: "INSERT" | "UPDATE" | "DELETE";
  label: string;
  changes: Record<string, unknown>;
  time: number;
  authorName: string | null;
  authorUserId: string;
  authorDeviceId: string;
  verified: boolean;
}

export interface PortForward {
  kind: "local" | "remote" | "dynamic";
  bindHost: string;
  bindPort: number;
  destHost: string;
  destPort: number;
}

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
  duplicateOf: string | null;
}

export interface ImportPreview {
  source: ImportSource;
  path: string | null;
  candidates: ImportCandidate[];
  warnings: string[];
}

export interface ImportResult {
  created: number;
  credentialsCreated: number;
  warnings: string[];
}

export interface Connection {
  id: string;
  teamId: string;
  name: string;
  host: string;
  port: number;
  username: string | null;
  credentialId: string | null;
  jumpHostId: string | null;
  notes: string;
  portForwards: PortForward[];
  tagIds: string[];
  isFavorite: boolean;
  lastConnectedAt: number | null;
  connectCount: number;
  osId: string | null;
  osName: string | null;
  osOverride: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface ConnectionInput {
  teamId: string | null;
  name: string;
  host: string;
  port: number;
  username: string | null;
  credentialId: string | null;
  jumpHostId: string | null;
  notes: string;
  portForwards: PortForward[];
  tagIds: string[];
}

export interface Tag {
  id: string;
  teamId: string;
  key: string;
  value: string;
  color: string | null;
}

export interface SmartView {
  id: string;
  name: string;
  query: string;
  position: number;
}

export type CredType = "PASSWORD" | "KEY" | "AGENT";

export interface Credential {
  id: string;
  teamId: string;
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

export interface CredentialSecret {
  password?: string;
  privateKey?: string;
  passphrase?: string;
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
}

export type UpdateProgress = { kind: "downloading"; downloaded: number; total: number | null } | { kind: "installing" };

export function invoke_command<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(name, args);
}

// A rejection as text: a string unchanged, an error's message, else its string form.
export function error_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

// Subscribes to an app event; gives the function that ends it.
export function listen_event<T = unknown>(name: string, handler: (payload: T) => void): () => void {
  return listen(name, (payload) => handler(payload as T));
}

export function has_shell(): boolean {
  return hasShell();
}

// Which desktop shell hosts the page, or null (plain browser, tests).
export function shell_kind(): ShellKind | null {
  return shellKind();
}

const WEB_ADDRESS = /^https?:\/\//i;

// Opens only http and https addresses, in the system browser.
export function open_url(url: string): void {
  if (!WEB_ADDRESS.test(url)) return;
  if (hasShell()) {
    void invoke("plugin:opener|open_url", { url }).catch(() => {});
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

export { Channel };

export const api = {
  log(level: "error" | "warn" | "info", message: string): void {
    invoke("log_message", { level, message }).catch(() => {});
  },
  get_eula_acceptance: () => invoke<string | null>("get_eula_acceptance"),
  accept_eula: (version: string) => invoke<null>("accept_eula", { version }),
  key_status: () => invoke<SecurityStatus>("key_status"),
  unlock: (password: string) => invoke<SecurityStatus>("unlock", { password }),
  setup_identity: (password: string | null) => invoke<SecurityStatus>("setup_identity", { password }),
  set_master_password: (current: string | null, password: string) =>
    invoke<Profile>("set_master_password", { current, password }),
  remove_master_password: (current: string) => invoke<Profile>("remove_master_password", { current }),
  get_profile: () => invoke<Profile>("get_profile"),
  update_profile: (displayName: string) => invoke<Profile>("update_profile", { displayName }),
  get_settings: () => invoke<Settings>("get_settings"),
  save_settings: (settings: Settings) => invoke<Settings>("save_settings", { settings }),
  open_logs_folder: () => invoke<null>("open_logs_folder"),
  list_teams: () => invoke<Team[]>("list_teams"),
  create_team: (name: string, description: string) => invoke<Team>("create_team", { name, description }),
  update_team: (teamId: string, name: string, description: string) =>
    invoke<Team>("update_team", { teamId, name, description }),
  remove_team_from_device: (teamId: string) => invoke<null>("remove_team_from_device", { teamId }),
  list_team_members: (teamId: string) => invoke<TeamMember[]>("list_team_members", { teamId }),
  set_member_role: (teamId: string, userId: string, role: Role) =>
    invoke<null>("set_member_role", { teamId, userId, role }),
  remove_member: (teamId: string, userId: string) => invoke<ExposureReport>("remove_member", { teamId, userId }),
  leave_team: (teamId: string) => invoke<null>("leave_team", { teamId }),
  rotate_team_key: (teamId: string) => invoke<null>("rotate_team_key", { teamId }),
  create_invite: (teamId: string, role: Role, hours: number) =>
    invoke<CreatedInvite>("create_invite", { teamId, role, hours }),
  list_invites: (teamId: string) => invoke<Invite[]>("list_invites", { teamId }),
  revoke_invite: (id: string) => invoke<null>("revoke_invite", { id }),
  team_exposure: (teamId: string) => invoke<ExposureReport>("team_exposure", { teamId }),
  dismiss_exposure: (teamId: string) => invoke<null>("dismiss_exposure", { teamId }),
  list_activity: (recordId: string | null, limit: number) =>
    invoke<ActivityEntry[]>("list_activity", recordId === null ? { limit } : { recordId, limit }),
  list_connections: () => invoke<Connection[]>("list_connections", { teamId: null }),
  list_tags: () => invoke<Tag[]>("list_tags", { teamId: null }),
  list_smart_views: () => invoke<SmartView[]>("list_smart_views"),
  list_credentials: () => invoke<Credential[]>("list_credentials", { teamId: null }),
  open_in_system_terminal: (connectionId: string) => invoke<null>("open_in_system_terminal", { connectionId }),
  system_ssh_command: (connectionId: string) => invoke<string>("system_ssh_command", { connectionId }),
  set_os_override: (ids: string[], os: string | null) => invoke<null>("set_os_override", { ids, os }),
  create_connection: (input: ConnectionInput) => invoke<Connection>("create_connection", { input }),
  update_connection: (id: string, input: ConnectionInput) => invoke<Connection>("update_connection", { id, input }),
  delete_connections: (ids: string[]) => invoke<null>("delete_connections", { ids }),
  restore_connections: (ids: string[]) => invoke<null>("restore_connections", { ids }),
  set_favorites: (ids: string[], favorite: boolean) => invoke<null>("set_favorites", { ids, favorite }),
  copy_connections: (ids: string[], teamId: string) => invoke<unknown>("copy_connections", { ids, teamId }),
  create_tag: (input: { teamId: string | null; key: string; value: string; color: string | null }) =>
    invoke<Tag>("create_tag", { input }),
  update_tag: (id: string, input: { key: string; value: string; color: string | null }) =>
    invoke<Tag>("update_tag", { id, input }),
  delete_tag: (id: string) => invoke<null>("delete_tag", { id }),
  merge_tags: (sourceIds: string[], targetId: string) => invoke<unknown>("merge_tags", { sourceIds, targetId }),
  rename_tag_key: (oldKey: string, newKey: string) => invoke<unknown>("rename_tag_key", { oldKey, newKey }),
  bulk_tag_connections: (connectionIds: string[], add: string[], remove: string[]) =>
    invoke<unknown>("bulk_tag_connections", { connectionIds, add, remove }),
  create_smart_view: (name: string, query: string) =>
    invoke<SmartView>("create_smart_view", { input: { name, query } }),
  delete_smart_view: (id: string) => invoke<null>("delete_smart_view", { id }),
  create_credential: (input: object) => invoke<Credential>("create_credential", { input }),
  update_credential: (id: string, input: object) => invoke<Credential>("update_credential", { id, input }),
  delete_credential: (id: string) => invoke<null>("delete_credential", { id }),
  reveal_credential: (id: string) => invoke<CredentialSecret>("reveal_credential", { id }),
  load_private_key_file: (path: string) => invoke<string>("load_private_key_file", { path }),
  update_status: () => invoke<UpdateStatus>("update_status"),
  check_for_update: () => invoke<AvailableUpdate | null>("check_for_update"),
  configure_updates: (enabled: boolean, channel: UpdateChannel) =>
    invoke<UpdateStatus>("configure_updates", { enabled, channel }),
  install_update: (channel: Channel<UpdateProgress>) => invoke<null>("install_update", { channel }),
  default_ssh_config_path: () => invoke<string | null>("default_ssh_config_path"),
  preview_import: (source: ImportSource, file: { path?: string; name?: string; content?: string }) =>
    invoke<ImportPreview>("preview_import", { source, ...file }),
  apply_import: (request: { candidates: ImportCandidate[]; extraTags: string[]; importIdentityFiles: boolean }) =>
    invoke<ImportResult>("apply_import", { request }),
  write_export: (format: ExportFormat, path: string, ids: string[] | null) =>
    invoke<number>("write_export", ids === null ? { format, path } : { format, path, ids }),
  render_export: (format: ExportFormat, ids: string[] | null) =>
    invoke<string>("render_export", ids === null ? { format } : { format, ids }),
  list_known_hosts: () => invoke<KnownHost[]>("list_known_hosts"),
  delete_known_host: (id: string) => invoke<null>("delete_known_host", { id }),
  add_cert_authority: (patterns: string, publicKey: string) =>
    invoke<KnownHost>("add_cert_authority", { patterns, publicKey }),
  sftp_list: (sessionId: string, path: string) => invoke<SftpListing>("sftp_list", { sessionId, path }),
  sftp_mkdir: (sessionId: string, path: string) => invoke<null>("sftp_mkdir", { sessionId, path }),
  sftp_rename: (sessionId: string, from: string, to: string) => invoke<null>("sftp_rename", { sessionId, from, to }),
  sftp_remove: (sessionId: string, path: string) => invoke<null>("sftp_remove", { sessionId, path }),
  sftp_transfer: (args: {
    sessionId: string;
    direction: TransferDirection;
    remotePath: string;
    localPath: string;
    overwrite: boolean;
    channel: Channel<TransferEvent>;
  }) => invoke<string>("sftp_transfer", args),
  sftp_cancel: (transferId: string) => invoke<null>("sftp_cancel", { transferId }),
  ssh_open: (connectionId: string, size: { cols: number; rows: number }, channel: Channel<SessionEvent>) =>
    invoke<string>("ssh_open", { connectionId, size, channel }),
  ssh_write: (sessionId: string, data: string) => invoke<null>("ssh_write", { sessionId, data }),
  ssh_resize: (sessionId: string, size: { cols: number; rows: number }) =>
    invoke<null>("ssh_resize", { sessionId, size }),
  ssh_reply: (sessionId: string, value: string | null, save: boolean) =>
    invoke<null>("ssh_reply", { sessionId, value, save }),
  ssh_close: (sessionId: string) => invoke<null>("ssh_close", { sessionId }),
  ssh_forward_add: (sessionId: string, forward: PortForward) =>
    invoke<string>("ssh_forward_add", { sessionId, forward }),
  ssh_forward_start: (sessionId: string, forwardId: string) =>
    invoke<null>("ssh_forward_start", { sessionId, forwardId }),
  ssh_forward_stop: (sessionId: string, forwardId: string) =>
    invoke<null>("ssh_forward_stop", { sessionId, forwardId }),
  ssh_forward_remove: (sessionId: string, forwardId: string) =>
    invoke<null>("ssh_forward_remove", { sessionId, forwardId }),
};
