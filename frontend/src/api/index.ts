// One method per back-end command, and the small helpers every screen uses.
import { Channel, hasGpu, hasShell, listen, shellKind, type ShellKind } from "../ipc";
import { call, type ArgsOf, type Events } from "./commands";
import type {
  ConnectionId,
  CredentialId,
  ForwardId,
  InviteId,
  KnownHostId,
  SessionId,
  SmartViewId,
  TagId,
  TeamId,
  TransferId,
  UserId,
} from "./ids";
import type {
  ConnectionInput,
  CredentialInput,
  ExportFormat,
  ImportRequest,
  ImportSource,
  PortForward,
  Role,
  SessionEvent,
  Settings,
  TagInput,
  TermSize,
  UpdateChannel,
  UpdateProgress,
} from "./records";

// The wire contract: ids, records and the command map.
export type * from "./ids";
export type * from "./records";
export type { ArgsOf, CommandName, Commands, Events, ResultOf } from "./commands";
export { call };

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
export function listen_event<K extends keyof Events>(name: K, handler: (payload: Events[K]) => void): () => void {
  return listen(name, (payload) => handler(payload as Events[K]));
}

// Whether a desktop shell (or the test host) serves the page: its dialogs and opener are there.
export const has_shell: () => boolean = hasShell;

// Which desktop shell hosts the page, or null (plain browser, tests).
export const shell_kind: () => ShellKind | null = shellKind;

// False when the desktop shell's GL is drawn in software.
export const has_gpu: () => boolean = hasGpu;

const WEB_ADDRESS = /^https?:\/\//i;

// Opens only http and https addresses, in the system browser.
export function open_url(url: string): void {
  if (!WEB_ADDRESS.test(url)) return;
  if (has_shell()) {
    void call("plugin:opener|open_url", { url }).catch(() => {});
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

export { Channel };

export const api = {
  log(level: "error" | "warn" | "info", message: string): void {
    call("log_message", { level, message }).catch(() => {});
  },
  get_eula_acceptance: () => call("get_eula_acceptance"),
  accept_eula: (version: string) => call("accept_eula", { version }),
  key_status: () => call("key_status"),
  unlock: (password: string) => call("unlock", { password }),
  setup_identity: (password: string | null) => call("setup_identity", { password }),
  start_new_identity: () => call("start_new_identity"),
  set_master_password: (current: string | null, password: string) => call("set_master_password", { current, password }),
  remove_master_password: (current: string) => call("remove_master_password", { current }),
  get_profile: () => call("get_profile"),
  update_profile: (displayName: string) => call("update_profile", { displayName }),
  get_settings: () => call("get_settings"),
  save_settings: (settings: Settings) => call("save_settings", { settings }),
  open_logs_folder: () => call("open_logs_folder"),
  list_teams: () => call("list_teams"),
  create_team: (name: string, description: string) => call("create_team", { name, description }),
  update_team: (teamId: TeamId, name: string, description: string) =>
    call("update_team", { teamId, name, description }),
  remove_team_from_device: (teamId: TeamId) => call("remove_team_from_device", { teamId }),
  list_team_members: (teamId: TeamId) => call("list_team_members", { teamId }),
  set_member_role: (teamId: TeamId, userId: UserId, role: Role) => call("set_member_role", { teamId, userId, role }),
  remove_member: (teamId: TeamId, userId: UserId) => call("remove_member", { teamId, userId }),
  leave_team: (teamId: TeamId) => call("leave_team", { teamId }),
  rotate_team_key: (teamId: TeamId) => call("rotate_team_key", { teamId }),
  create_invite: (teamId: TeamId, role: Role, hours: number) => call("create_invite", { teamId, role, hours }),
  list_invites: (teamId: TeamId) => call("list_invites", { teamId }),
  revoke_invite: (id: InviteId) => call("revoke_invite", { id }),
  team_exposure: (teamId: TeamId) => call("team_exposure", { teamId }),
  dismiss_exposure: (teamId: TeamId) => call("dismiss_exposure", { teamId }),
  list_activity: (recordId: string | null, limit: number) =>
    call("list_activity", recordId === null ? { limit } : { recordId, limit }),
  list_connections: () => call("list_connections", { teamId: null }),
  list_tags: () => call("list_tags", { teamId: null }),
  list_smart_views: () => call("list_smart_views"),
  list_credentials: () => call("list_credentials", { teamId: null }),
  open_in_system_terminal: (connectionId: ConnectionId) => call("open_in_system_terminal", { connectionId }),
  system_ssh_command: (connectionId: ConnectionId) => call("system_ssh_command", { connectionId }),
  set_os_override: (ids: ConnectionId[], os: string | null) => call("set_os_override", { ids, os }),
  create_connection: (input: ConnectionInput) => call("create_connection", { input }),
  update_connection: (id: ConnectionId, input: ConnectionInput) => call("update_connection", { id, input }),
  delete_connections: (ids: ConnectionId[]) => call("delete_connections", { ids }),
  restore_connections: (ids: ConnectionId[]) => call("restore_connections", { ids }),
  set_favorites: (ids: ConnectionId[], favorite: boolean) => call("set_favorites", { ids, favorite }),
  copy_connections: (ids: ConnectionId[], teamId: TeamId) => call("copy_connections", { ids, teamId }),
  create_tag: (input: TagInput) => call("create_tag", { input }),
  update_tag: (id: TagId, input: TagInput) => call("update_tag", { id, input }),
  delete_tag: (id: TagId) => call("delete_tag", { id }),
  merge_tags: (sourceIds: TagId[], targetId: TagId) => call("merge_tags", { sourceIds, targetId }),
  rename_tag_key: (oldKey: string, newKey: string) => call("rename_tag_key", { oldKey, newKey }),
  bulk_tag_connections: (connectionIds: ConnectionId[], add: TagId[], remove: TagId[]) =>
    call("bulk_tag_connections", { connectionIds, add, remove }),
  create_smart_view: (name: string, query: string) => call("create_smart_view", { input: { name, query } }),
  delete_smart_view: (id: SmartViewId) => call("delete_smart_view", { id }),
  create_credential: (input: CredentialInput) => call("create_credential", { input }),
  update_credential: (id: CredentialId, input: CredentialInput) => call("update_credential", { id, input }),
  delete_credential: (id: CredentialId) => call("delete_credential", { id }),
  reveal_credential: (id: CredentialId) => call("reveal_credential", { id }),
  load_private_key_file: (path: string) => call("load_private_key_file", { path }),
  update_status: () => call("update_status"),
  check_for_update: () => call("check_for_update"),
  configure_updates: (enabled: boolean, channel: UpdateChannel) => call("configure_updates", { enabled, channel }),
  install_update: (channel: Channel<UpdateProgress>) => call("install_update", { channel }),
  default_ssh_config_path: () => call("default_ssh_config_path"),
  preview_import: (source: ImportSource, file: { path?: string; content?: string }) =>
    call("preview_import", { source, path: file.path, content: file.content }),
  apply_import: (request: ImportRequest) => call("apply_import", { request }),
  write_export: (format: ExportFormat, path: string, ids: ConnectionId[] | null) =>
    call("write_export", ids === null ? { format, path } : { format, path, ids }),
  render_export: (format: ExportFormat, ids: ConnectionId[] | null) =>
    call("render_export", ids === null ? { format } : { format, ids }),
  list_known_hosts: () => call("list_known_hosts"),
  delete_known_host: (id: KnownHostId) => call("delete_known_host", { id }),
  add_cert_authority: (patterns: string, publicKey: string) => call("add_cert_authority", { patterns, publicKey }),
  ssh_open: (connectionId: ConnectionId, size: TermSize, channel: Channel<SessionEvent>) =>
    call("ssh_open", { connectionId, size, channel }),
  ssh_write: (sessionId: SessionId, data: string) => call("ssh_write", { sessionId, data }),
  ssh_resize: (sessionId: SessionId, size: TermSize) => call("ssh_resize", { sessionId, size }),
  ssh_reply: (sessionId: SessionId, value: string | null, save: boolean) =>
    call("ssh_reply", { sessionId, value, save }),
  ssh_close: (sessionId: SessionId) => call("ssh_close", { sessionId }),
  ssh_forward_add: (sessionId: SessionId, forward: PortForward) => call("ssh_forward_add", { sessionId, forward }),
  ssh_forward_start: (sessionId: SessionId, forwardId: ForwardId) =>
    call("ssh_forward_start", { sessionId, forwardId }),
  ssh_forward_stop: (sessionId: SessionId, forwardId: ForwardId) => call("ssh_forward_stop", { sessionId, forwardId }),
  ssh_forward_remove: (sessionId: SessionId, forwardId: ForwardId) =>
    call("ssh_forward_remove", { sessionId, forwardId }),
  sftp_list: (sessionId: SessionId, path: string) => call("sftp_list", { sessionId, path }),
  sftp_mkdir: (sessionId: SessionId, path: string) => call("sftp_mkdir", { sessionId, path }),
  sftp_rename: (sessionId: SessionId, from: string, to: string) => call("sftp_rename", { sessionId, from, to }),
  sftp_remove: (sessionId: SessionId, path: string) => call("sftp_remove", { sessionId, path }),
  sftp_transfer: (args: ArgsOf<"sftp_transfer">) => call("sftp_transfer", args),
  sftp_cancel: (transferId: TransferId) => call("sftp_cancel", { transferId }),
};
