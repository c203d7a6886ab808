// The back end the page talks to in a plain browser: in memory, forgotten on reload.
import type { ArgsOf, CommandName, ResultOf } from "./commands";
import type {
  ActivityEntry,
  ExposureReport,
  Invite,
  Profile,
  Role,
  SecurityStatus,
  Settings,
  Team,
  TeamMember,
  UpdateChannel,
  UpdateStatus,
} from "./index";

// Handlers for some of the commands, each taking and giving what the back end does.
export type MockHandlers = { [K in CommandName]?: (args: ArgsOf<K>) => ResultOf<K> };

// Teams, members, invites and a log of what was done, enough for the team screens.
function mock_teams(profile: Profile): MockHandlers {
  const personal: Team = {
    teamId: "01JCCCCCCCCCCCCCCCCCCCCCCC",
    name: "Personal",
    description: "Your private vault",
    isPersonal: true,
    role: "ADMIN",
    members: 1,
    removed: false,
  };
  const teams: Team[] = [personal];
  const members = new Map<string, TeamMember[]>();
  const invites: Invite[] = [];
  const log: ActivityEntry[] = [];
  let seq = 0;
  const next = () => String(++seq).padStart(26, "0");
  const record = (
    teamId: string,
    targetTable: string,
    recordId: string,
    action: ActivityEntry["action"],
    label: string,
    changes: Record<string, unknown>,
  ) =>
    log.unshift({
      opId: next(),
      teamId,
      targetTable,
      recordId,
      action,
      label,
      changes,
      time: Date.now(),
      authorName: profile.displayName,
      authorUserId: profile.userId,
      authorDeviceId: profile.deviceId,
      verified: true,
    });
  const team = (a: Record<string, unknown>) => {
    const t = teams.find((x) => x.teamId === a.teamId);
    if (!t) throw "team not found";
    return t;
  };
  const team_name = (name: unknown) => {
    const n = String(name ?? "").trim();
    if (n === "") throw "Give the team a name";
    if ([...n].length > 64) throw "Team names are 64 characters at most";
    return n;
  };
  const admin = (t: Team) => {
    if (t.role !== "ADMIN") throw "Only a team's admins can do that";
  };
  const none: ExposureReport = { removed: [], since: null, credentials: [], dismissed: false };
  const reports = new Map<string, ExposureReport>();
  return {
    list_teams: () => teams.map((t) => ({ ...t, members: t.isPersonal ? 1 : (members.get(t.teamId) ?? []).length })),
    create_team: (a) => {
      const t: Team = {
        teamId: next(),
        name: team_name(a.name),
        description: String(a.description ?? "").trim(),
        isPersonal: false,
        role: "ADMIN",
        members: 1,
        removed: false,
      };
      teams.push(t);
      members.set(t.teamId, [
        {
          userId: profile.userId,
          displayName: profile.displayName,
          role: "ADMIN",
          fingerprint: profile.fingerprint,
          isMe: true,
          addedByName: null,
          createdAt: Date.now(),
        },
      ]);
      record(t.teamId, "teams", t.teamId, "INSERT", t.name, { name: t.name, description: t.description });
      return t;
    },
    update_team: (a) => {
      const t = team(a);
      if (t.isPersonal) return t;
      admin(t);
      t.name = team_name(a.name);
      t.description = String(a.description ?? "").trim();
      record(t.teamId, "teams", t.teamId, "UPDATE", t.name, { name: t.name, description: t.description });
      return t;
    },
    remove_team_from_device: (a) => {
      const t = team(a);
      if (t.role) throw "Leave the team first";
      teams.splice(teams.indexOf(t), 1);
      return null;
    },
    list_team_members: (a) => members.get(team(a).teamId) ?? [],
    set_member_role: (a) => {
      const t = team(a);
      admin(t);
      const m = (members.get(t.teamId) ?? []).find((x) => x.userId === a.userId);
      if (!m) throw "member not found";
      m.role = a.role as Role;
      if (m.isMe) t.role = m.role;
      return null;
    },
    remove_member: (a) => {
      const t = team(a);
      admin(t);
      const list = members.get(t.teamId) ?? [];
      const m = list.find((x) => x.userId === a.userId);
      if (!m) throw "member not found";
      if (m.isMe) throw "To leave the team yourself, use Leave team";
      list.splice(list.indexOf(m), 1);
      const report = {
        removed: [...(reports.get(t.teamId)?.removed ?? []), m.displayName],
        since: Date.now(),
        credentials: [],
        dismissed: false,
      };
      reports.set(t.teamId, report);
      return report;
    },
    leave_team: (a) => {
      const t = team(a);
      members.set(
        t.teamId,
        (members.get(t.teamId) ?? []).filter((x) => !x.isMe),
      );
      t.role = null;
      return null;
    },
    rotate_team_key: (a) => {
      admin(team(a));
      return null;
    },
    create_invite: () => {
      throw "Turn on peer networking first: the invite tells the new member how to reach you";
    },
    list_invites: (a) => invites.filter((i) => i.teamId === team(a).teamId),
    revoke_invite: () => null,
    team_exposure: (a) => reports.get(team(a).teamId) ?? none,
    dismiss_exposure: (a) => {
      const r = reports.get(team(a).teamId);
      if (r) r.dismissed = true;
      return null;
    },
    list_activity: (a) => {
      const limit = Math.min(1000, Math.max(1, Number(a.limit ?? 200)));
      const id = a.recordId as string | undefined;
      return log
        .filter((e) => id === undefined || e.recordId === id || e.recordId.startsWith(id + ":"))
        .slice(0, limit);
    },
  };
}

export function mock_back_end(): MockHandlers {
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
    downloadPage: "https://spindlecrest.example/download",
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
  const too_short = (pw: string) => [...pw].length < 8;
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
      if (pw !== null && too_short(pw)) throw "Use at least 8 characters for the master password";
      password = pw;
      profile.storage = pw === null ? "file" : "password";
      return (status = { state: "unlocked", message: null });
    },
    start_new_identity: () => {
      if (status.state !== "keyKept") return status;
      return (status = { state: "needsSetup", keptAs: status.keepAs });
    },
    set_master_password: (a) => {
      if (profile.storage === "password" && a.current !== password) throw "Wrong master password";
      if (too_short(String(a.password))) throw "Use at least 8 characters for the master password";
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
    ...mock_teams(profile),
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
