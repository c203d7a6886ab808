// Every command the page calls: the arguments as the back end reads them, and what it answers.
// A key the back end marks optional reads a missing key and null alike.
import { invoke, type Channel } from "../ipc";
import type {
  ConnectionId,
  CredentialId,
  ForwardId,
  InviteId,
  KnownHostId,
  NodeId,
  SessionId,
  SmartViewId,
  TagId,
  TeamId,
  TransferId,
  UserId,
} from "./ids";
import type {
  ActivityEntry,
  AvailableUpdate,
  Connection,
  ConnectionInput,
  CopyCounts,
  CreatedInvite,
  Credential,
  CredentialInput,
  CredentialSecret,
  DragDrop,
  ExportFormat,
  ExposureReport,
  ImportPreview,
  ImportRequest,
  ImportResult,
  ImportSource,
  Invite,
  KnownHost,
  PortForward,
  Profile,
  Role,
  SecurityStatus,
  SessionEvent,
  Settings,
  SftpListing,
  SmartView,
  SmartViewInput,
  Tag,
  TagInput,
  Team,
  TeamMember,
  TermSize,
  TransferDirection,
  TransferEvent,
  UpdateChannel,
  UpdateProgress,
  UpdateStatus,
} from "./records";
import type { NetSettings, NetStatus, PairingCode, PairResult, PeerInfo, SyncReport } from "./net";

type Command<Args, Result> = { args: Args; result: Result };
type None = Record<string, never>;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface Commands {
  log_message: Command<{ level: "error" | "warn" | "info"; message: string }, null>;
  open_logs_folder: Command<None, null>;
  get_eula_acceptance: Command<None, string | null>;
  accept_eula: Command<{ version: string }, null>;

  key_status: Command<None, SecurityStatus>;
  unlock: Command<{ password: string }, SecurityStatus>;
  setup_identity: Command<{ password?: string | null }, SecurityStatus>;
  start_new_identity: Command<None, SecurityStatus>;
  set_master_password: Command<{ current?: string | null; password: string }, Profile>;
  remove_master_password: Command<{ current: string }, Profile>;
  get_profile: Command<None, Profile>;
  update_profile: Command<{ displayName: string }, Profile>;
  get_settings: Command<None, Settings>;
  save_settings: Command<{ settings: Settings }, Settings>;

  list_teams: Command<None, Team[]>;
  create_team: Command<{ name: string; description: string }, Team>;
  update_team: Command<{ teamId: TeamId; name: string; description: string }, Team>;
  remove_team_from_device: Command<{ teamId: TeamId }, null>;
  list_team_members: Command<{ teamId: TeamId }, TeamMember[]>;
  set_member_role: Command<{ teamId: TeamId; userId: UserId; role: Role }, null>;
  remove_member: Command<{ teamId: TeamId; userId: UserId }, ExposureReport>;
  leave_team: Command<{ teamId: TeamId }, null>;
  rotate_team_key: Command<{ teamId: TeamId }, null>;
  create_invite: Command<{ teamId: TeamId; role: Role; hours: number }, CreatedInvite>;
  list_invites: Command<{ teamId: TeamId }, Invite[]>;
  revoke_invite: Command<{ id: InviteId }, null>;
  team_exposure: Command<{ teamId: TeamId }, ExposureReport>;
  dismiss_exposure: Command<{ teamId: TeamId }, null>;
  list_activity: Command<{ recordId?: string | null; limit?: number | null }, ActivityEntry[]>;

  list_connections: Command<{ teamId?: TeamId | null }, Connection[]>;
  create_connection: Command<{ input: ConnectionInput }, Connection>;
  update_connection: Command<{ id: ConnectionId; input: ConnectionInput }, Connection>;
  delete_connections: Command<{ ids: ConnectionId[] }, null>;
  restore_connections: Command<{ ids: ConnectionId[] }, null>;
  set_favorites: Command<{ ids: ConnectionId[]; favorite: boolean }, null>;
  copy_connections: Command<{ ids: ConnectionId[]; teamId: TeamId }, CopyCounts>;
  set_os_override: Command<{ ids: ConnectionId[]; os?: string | null }, null>;
  system_ssh_command: Command<{ connectionId: ConnectionId }, string>;
  open_in_system_terminal: Command<{ connectionId: ConnectionId }, null>;

  list_tags: Command<{ teamId?: TeamId | null }, Tag[]>;
  create_tag: Command<{ input: TagInput }, Tag>;
  update_tag: Command<{ id: TagId; input: TagInput }, Tag>;
  delete_tag: Command<{ id: TagId }, null>;
  merge_tags: Command<{ sourceIds: TagId[]; targetId: TagId }, null>;
  rename_tag_key: Command<{ teamId?: TeamId | null; oldKey: string; newKey: string }, null>;
  bulk_tag_connections: Command<{ connectionIds: ConnectionId[]; add: TagId[]; remove: TagId[] }, null>;

  list_smart_views: Command<None, SmartView[]>;
  create_smart_view: Command<{ input: SmartViewInput }, SmartView>;
  update_smart_view: Command<{ id: SmartViewId; input: SmartViewInput }, SmartView>;
  delete_smart_view: Command<{ id: SmartViewId }, null>;

  list_credentials: Command<{ teamId?: TeamId | null }, Credential[]>;
  create_credential: Command<{ input: CredentialInput }, Credential>;
  update_credential: Command<{ id: CredentialId; input: CredentialInput }, Credential>;
  delete_credential: Command<{ id: CredentialId }, null>;
  reveal_credential: Command<{ id: CredentialId }, CredentialSecret>;
  load_private_key_file: Command<{ path: string }, string>;

  update_status: Command<None, UpdateStatus>;
  check_for_update: Command<None, AvailableUpdate | null>;
  configure_updates: Command<{ enabled: boolean; channel: UpdateChannel }, UpdateStatus>;
  install_update: Command<{ channel: Channel<UpdateProgress> }, null>;

  default_ssh_config_path: Command<None, string | null>;
  preview_import: Command<{ source: ImportSource; path?: string | null; content?: string | null }, ImportPreview>;
  apply_import: Command<{ request: ImportRequest }, ImportResult>;
  write_export: Command<{ format: ExportFormat; path: string; ids?: ConnectionId[] | null }, number>;
  render_export: Command<{ format: ExportFormat; ids?: ConnectionId[] | null }, string>;

  list_known_hosts: Command<{ teamId?: TeamId | null }, KnownHost[]>;
  delete_known_host: Command<{ id: KnownHostId }, null>;
  add_cert_authority: Command<{ teamId?: TeamId | null; patterns: string; publicKey: string }, KnownHost>;

  ssh_open: Command<{ connectionId: ConnectionId; size: TermSize; channel: Channel<SessionEvent> }, SessionId>;
  ssh_write: Command<{ sessionId: SessionId; data: string }, null>;
  ssh_resize: Command<{ sessionId: SessionId; size: TermSize }, null>;
  ssh_reply: Command<{ sessionId: SessionId; value?: string | null; save?: boolean | null }, null>;
  ssh_close: Command<{ sessionId: SessionId }, null>;
  ssh_forward_add: Command<{ sessionId: SessionId; forward: PortForward }, ForwardId>;
  ssh_forward_start: Command<{ sessionId: SessionId; forwardId: ForwardId }, null>;
  ssh_forward_stop: Command<{ sessionId: SessionId; forwardId: ForwardId }, null>;
  ssh_forward_remove: Command<{ sessionId: SessionId; forwardId: ForwardId }, null>;

  sftp_list: Command<{ sessionId: SessionId; path: string }, SftpListing>;
  sftp_mkdir: Command<{ sessionId: SessionId; path: string }, null>;
  sftp_rename: Command<{ sessionId: SessionId; from: string; to: string }, null>;
  sftp_remove: Command<{ sessionId: SessionId; path: string }, null>;
  sftp_transfer: Command<
    {
      sessionId: SessionId;
      direction: TransferDirection;
      remotePath: string;
      localPath: string;
      overwrite: boolean;
      channel: Channel<TransferEvent>;
    },
    TransferId
  >;
  sftp_cancel: Command<{ transferId: TransferId }, null>;

  net_status: Command<None, NetStatus>;
  net_configure: Command<{ settings: NetSettings }, NetStatus>;
  sync_now: Command<None, SyncReport>;
  list_peers: Command<None, PeerInfo[]>;
  add_peer: Command<{ address: string }, PeerInfo>;
  contact_peer: Command<{ nodeId: NodeId }, PeerInfo>;
  remove_peer: Command<{ nodeId: NodeId }, null>;
  show_pairing_code: Command<None, PairingCode>;
  cancel_pairing: Command<None, null>;
  pair_device: Command<{ nodeId: NodeId; code: string; keepData: boolean; password?: string | null }, PairResult>;
  join_team: Command<{ token: string }, Team>;

  // The shell's own: its file dialogs answer a path, several, or null when cancelled.
  "plugin:dialog|open": Command<
    { title?: string; directory?: boolean; multiple?: boolean; filters?: FileFilter[] },
    string | string[] | null
  >;
  "plugin:dialog|save": Command<{ title?: string; defaultPath?: string; filters?: FileFilter[] }, string | null>;
  "plugin:opener|open_url": Command<{ url: string }, null>;
}

// The app events and what each carries.
export interface Events {
  "data-changed": null;
  "network-changed": null;
  "update-available": AvailableUpdate;
  // The library file was found damaged: the text says what that means and what to do.
  "library-damaged": string;
  "plugin:drag-drop": DragDrop;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type ResultOf<K extends CommandName> = Commands[K]["result"];

// Calls a command by name with exactly its arguments; rejects with the back end's text unchanged.
export function call<K extends CommandName>(
  name: K,
  ...args: None extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
): Promise<ResultOf<K>> {
  return invoke<ResultOf<K>>(name, args[0] ?? {});
}
