// The back end the page talks to in a plain browser: in memory, forgotten on reload.
import type { FakeHandler } from "../ipc";
import type { Profile, SecurityStatus, Settings, UpdateChannel, UpdateStatus } from "./index";

export function mock_back_end(): Record<string, FakeHandler> {
  let eula: string | null = null;
  let status: SecurityStatus = { state: "needsSetup", message: null };
  let password: string | null = null;
  let settings: Settings = { osDetection: true, theme: "midnight" };
  const updates: UpdateStatus = {
    enabled: null,
    channel: "stable",
    lastCheck: null,
    currentVersion: "1.1.0",
    bundle: null,
    canInstall: false,
    available: null,
  };
  const profile: Profile = {
    userId: "01JAAAAAAAAAAAAAAAAAAAAAAA",
    deviceId: "01JBBBBBBBBBBBBBBBBBBBBBBB",
    displayName: "Me",
    fingerprint: "SHA256:0000 0000 0000 0000 0000 0000 0000 0000",
    signingKey: "0".repeat(64),
    encryptionKey: "0".repeat(64),
    storage: "file",
  };
  const tooShort = (pw: string) => [...pw].length < 8;
  return {
    log_message: () => null,
    open_logs_folder: () => null,
    get_eula_acceptance: () => eula,
    accept_eula: (a) => {
      const v = String(a.version ?? "").trim();
      if (v === "" || new TextEncoder().encode(v).length > 32) throw "Unknown license agreement version";
      eula = v;
      return null;
    },
    key_status: () => status,
    unlock: (a) => {
      if (a.password !== password) throw "Wrong master password";
      return (status = { state: "unlocked", message: null });
    },
    setup_identity: (a) => {
      const pw = (a.password as string | null) ?? null;
      if (pw !== null && tooShort(pw)) throw "Use at least 8 characters for the master password";
      password = pw;
      profile.storage = pw === null ? "file" : "password";
      return (status = { state: "unlocked", message: null });
    },
    set_master_password: (a) => {
      if (profile.storage === "password" && a.current !== password) throw "Wrong master password";
      if (tooShort(String(a.password))) throw "Use at least 8 characters for the master password";
      password = String(a.password);
      profile.storage = "password";
      return profile;
    },
    remove_master_password: (a) => {
      if (a.current !== password) throw "Wrong master password";
      password = null;
      profile.storage = "file";
      return profile;
    },
    get_profile: () => profile,
    update_profile: (a) => {
      const name = String(a.displayName ?? "").trim();
      if (name === "") throw "Display name is required";
      if ([...name].length > 64) throw "Display name is too long (64 characters at most)";
      profile.displayName = name;
      return profile;
    },
    get_settings: () => settings,
    save_settings: (a) => (settings = { ...(a.settings as Settings) }),
    list_teams: () => [
      { teamId: "01JCCCCCCCCCCCCCCCCCCCCCCC", name: "Personal", description: "Your private vault", isPersonal: true, role: "ADMIN", members: 1 },
    ],
    list_connections: () => [],
    list_tags: () => [],
    list_smart_views: () => [],
    list_credentials: () => [],
    update_status: () => updates,
    check_for_update: () => {
      updates.lastCheck = Date.now();
      return null;
    },
    configure_updates: (a) => {
      if (a.channel !== updates.channel) updates.lastCheck = null;
      updates.enabled = a.enabled === true;
      updates.channel = a.channel as UpdateChannel;
      return updates;
    },
  };
}
