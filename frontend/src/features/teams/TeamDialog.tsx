// A team's dialog: details, the exposure warning, members and roles, invites, keys and leaving.
import { useCallback, useEffect, useState } from "react";
import {
  api,
  error_text,
  listen_event,
  type CreatedInvite,
  type ExposureReport,
  type Invite,
  type Role,
  type Team,
  type TeamMember,
} from "../../api";
import { ConfirmDialog, Modal } from "../../ui/Modal";
import { ROLE_DESCRIPTIONS, ROLE_LABELS, with_article } from "../../lib/teams";
import {
  AboutSection,
  ExposureWarning,
  InviteSection,
  MembersSection,
  NotKeptChanges,
  SecuritySection,
} from "./TeamSections";

interface Props {
  team: Team;
  onClose: () => void;
  // Reloads the records; reports its own failure.
  onChanged: () => Promise<unknown>;
  onShowCredentials: () => void;
  notify: (text: string, error?: boolean) => void;
}

type Confirm =
  | { kind: "remove"; member: TeamMember }
  | { kind: "role"; member: TeamMember; role: Role }
  | { kind: "leave" }
  | { kind: "forget" }
  | { kind: "rotate" };

export function TeamDialog({ team, onClose, onChanged, onShowCredentials, notify }: Props) {
  const id = team.teamId;
  const role = team.role as Role | null;
  const isAdmin = role === "ADMIN";
  const [members, setMembers] = useState<TeamMember[]>([]);
  const [exposure, setExposure] = useState<ExposureReport | null>(null);
  const [invites, setInvites] = useState<Invite[]>([]);
  const [created, setCreated] = useState<CreatedInvite | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      const [list, report] = await Promise.all([api.list_team_members(id), api.team_exposure(id)]);
      setMembers(list);
      setExposure(report);
      setInvites(isAdmin ? await api.list_invites(id) : []);
    } catch (e) {
      notify(error_text(e), true);
    }
  }, [id, isAdmin, notify]);

  useEffect(() => {
    void load();
    return listen_event("data-changed", () => void load());
  }, [load]);

  // The command, then its toast, then the records and this dialog. Only a failed command is a failure:
  // a reload that fails after it shows its own error.
  const act = async (run: () => Promise<unknown>, done?: string, reload = true): Promise<boolean> => {
    try {
      await run();
    } catch (e) {
      notify(error_text(e), true);
      return false;
    }
    if (done) notify(done);
    await onChanged();
    if (reload) await load();
    return true;
  };

  const createInvite = async (inviteRole: Role, hours: number) => {
    setBusy(true);
    try {
      const made = await api.create_invite(id, inviteRole, hours);
      setCreated(made);
      setInvites(await api.list_invites(id));
    } catch (e) {
      notify(error_text(e), true);
    } finally {
      setBusy(false);
    }
  };
  const copy = (link: string) => {
    navigator.clipboard?.writeText(link).then(
      () => notify("Invite link copied"),
      (e) => notify(error_text(e), true),
    );
  };
  const revoke = async (invite: Invite) => {
    try {
      await api.revoke_invite(invite.id);
      await load();
    } catch (e) {
      notify(error_text(e), true);
    }
  };

  const runConfirmed = async (c: Confirm) => {
    setConfirm(null);
    switch (c.kind) {
      case "remove":
        await act(() => api.remove_member(id, c.member.userId), `${c.member.displayName} was removed`);
        break;
      case "role":
        await act(
          () => api.set_member_role(id, c.member.userId, c.role),
          `${c.member.displayName} is now ${with_article(ROLE_LABELS[c.role])}`,
        );
        break;
      case "leave":
        await act(() => api.leave_team(id), `You left ${team.name}`);
        break;
      case "forget":
        await act(
          async () => {
            await api.remove_team_from_device(id);
            onClose();
          },
          `${team.name} was removed from this device`,
          false,
        );
        break;
      case "rotate":
        await act(() => api.rotate_team_key(id), "Workspace key rotated");
        break;
    }
  };

  const showExposure =
    exposure && exposure.removed.length > 0 && exposure.credentials.length > 0 && !exposure.dismissed;
  return (
    <Modal
      title={team.name}
      className="wide team-dialog"
      onClose={() => (confirm ? setConfirm(null) : onClose())}
      headExtra={<span className={role ? "badge" : "badge danger-text"}>{role ? ROLE_LABELS[role] : "Removed"}</span>}
    >
      {!role && (
        <section className="section danger-box">
          {team.removed ? (
            <>
              <p>{`You were removed from ${team.name}`}</p>
              <p className="hint">
                {`What you see is ${team.name} as it was when you were removed: nothing changed since reaches this device. Its connections stay here, read-only, and no longer sync.`}
              </p>
            </>
          ) : (
            <>
              <p>You're no longer a member of this team.</p>
              <p className="hint">
                Its connections stay on this device, read-only, and no longer sync. Remove them when you don't need
                them.
              </p>
            </>
          )}
          {(team.notKept ?? 0) > 0 && <NotKeptChanges team={team} notify={notify} />}
          <button className="button danger" onClick={() => setConfirm({ kind: "forget" })}>
            {team.removed ? "Forget on this device" : "Remove from this device"}
          </button>
        </section>
      )}
      {showExposure && (
        <ExposureWarning
          report={exposure}
          onOpenCredentials={() => {
            onShowCredentials();
            onClose();
          }}
          onDismiss={() => void act(() => api.dismiss_exposure(id))}
        />
      )}
      {isAdmin ? (
        <AboutSection
          key={`${team.name}\n${team.description ?? ""}`}
          team={team}
          onSave={(name, description) => void act(() => api.update_team(id, name, description), "Team details saved")}
        />
      ) : (
        team.description && <p className="section">{team.description}</p>
      )}
      <MembersSection
        members={members}
        canManage={isAdmin}
        onRole={(m, r) => r !== m.role && setConfirm({ kind: "role", member: m, role: r })}
        onRemove={(m) => setConfirm({ kind: "remove", member: m })}
      />
      {isAdmin && (
        <InviteSection
          invites={invites}
          created={created}
          busy={busy}
          onCreate={(r, h) => void createInvite(r, h)}
          onCopy={copy}
          onRevoke={(i) => void revoke(i)}
        />
      )}
      {role && (
        <SecuritySection
          isAdmin={isAdmin}
          onRotate={() => setConfirm({ kind: "rotate" })}
          onLeave={() => setConfirm({ kind: "leave" })}
        />
      )}
      {confirm && (
        <Confirmation
          confirm={confirm}
          team={team}
          onConfirm={() => void runConfirmed(confirm)}
          onCancel={() => setConfirm(null)}
        />
      )}
    </Modal>
  );
}

function Confirmation({
  confirm,
  team,
  onConfirm,
  onCancel,
}: {
  confirm: Confirm;
  team: Team;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const texts = {
    remove: {
      title: confirm.kind === "remove" ? `Remove ${confirm.member.displayName}?` : "",
      button: "Remove",
      danger: true,
      text: "Their devices stop receiving this team's changes: the workspace key is rotated now. Anything they already saw, including saved passwords and keys, can't be taken back, so you'll get a list of secrets to change.",
    },
    role: {
      title:
        confirm.kind === "role" ? `Make ${confirm.member.displayName} ${with_article(ROLE_LABELS[confirm.role])}?` : "",
      button: "Change role",
      danger: false,
      text:
        confirm.kind === "role"
          ? `${ROLE_LABELS[confirm.member.role]} now. As ${with_article(ROLE_LABELS[confirm.role])}: ${ROLE_DESCRIPTIONS[confirm.role].toLowerCase()}. Their devices pick it up at their next sync.`
          : "",
    },
    leave: {
      title: `Leave ${team.name}?`,
      button: "Leave",
      danger: true,
      text: "You'll stop receiving its changes once an admin's device hears you left. Its connections stay here, read-only, until you remove them. To come back you'll need a new invite.",
    },
    // Someone removed forgets what they saw; someone who left removes the team from this device.
    forget: {
      title: team.removed ? `Forget ${team.name} on this device?` : `Remove ${team.name} from this device?`,
      button: team.removed ? "Forget" : "Remove",
      danger: true,
      text: "Its connections, credentials, tags and history are deleted from this device. Your other devices keep their copy until you remove it there too.",
    },
    rotate: {
      title: "Rotate the workspace key?",
      button: "Rotate",
      danger: false,
      text: "A new key, given to the current members only, seals secrets from now on. Secrets saved before stay readable for the members who have them. Removing someone already does this.",
    },
  }[confirm.kind];
  return (
    <ConfirmDialog
      title={texts.title}
      confirmLabel={texts.button}
      danger={texts.danger}
      body={<p>{texts.text}</p>}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
