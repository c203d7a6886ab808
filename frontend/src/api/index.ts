// One method per back-end command, and the small helpers every screen uses.
import { Channel, hasShell, invoke, listen } from "../ipc";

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

export interface Connection {
  id: string;
  teamId: string;
  name: string;
  host: string;
  isFavorite?: boolean;
  [key: string]: unknown;
}

export interface Tag {
  id: string;
  teamId: string;
  key: string;
  value: string;
  color?: string | null;
  [key: string]: unknown;
}

export interface SmartView {
  id: string;
  name: string;
  query: string;
  [key: string]: unknown;
}

export interface Credential {
  id: string;
  teamId: string;
  name: string;
  [key: string]: unknown;
}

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

// Subscribes to an app event; the handler gets no payload. Gives the function that ends it.
export function listen_event(name: string, handler: () => void): () => void {
  return listen(name, () => handler());
}

export function has_shell(): boolean {
  return hasShell();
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
  list_connections: () => invoke<Connection[]>("list_connections", { teamId: null }),
  list_tags: () => invoke<Tag[]>("list_tags", { teamId: null }),
  list_smart_views: () => invoke<SmartView[]>("list_smart_views"),
  list_credentials: () => invoke<Credential[]>("list_credentials", { teamId: null }),
  open_in_system_terminal: (connectionId: string) => invoke<null>("open_in_system_terminal", { connectionId }),
};
