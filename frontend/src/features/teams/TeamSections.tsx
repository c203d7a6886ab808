// The parts of the team dialog: the exposure warning, About, Members, Invite someone, Security and
// the changes of this device that were not kept.
import { useState } from "react";
import { Copy, Trash2 } from "lucide-react";
import {
  api,
  error_text,
  type ActivityEntry,
  type CreatedInvite,
  type ExposureReport,
  type Invite,
  type Role,
  type Team,
  type TeamMember,
} from "../../api";
import { EntryRow } from "../activity/EntryRow";
import {
  exposure_sentence,
  invite_open,
  invite_status,
  ROLE_DESCRIPTIONS,
  ROLE_LABELS,
  ROLES,
  VALIDITY_CHOICES,
} from "../../lib/teams";
import { relative_time } from "../../lib/time";
import { CredIcon } from "../credentials/CredentialsPage";

export function ExposureWarning({
  report,
  onOpenCredentials,
  onDismiss,
}: {
  report: ExposureReport;
  onOpenCredentials: () => void;
  onDismiss: () => void;
}) {
  return (
    <section className="section warning-box" aria-label="Rotate exposed credentials">
      <h3>Rotate exposed credentials</h3>
      <p>{exposure_sentence(report.removed)}</p>
      <ul className="warning-list">
        {report.credentials.map((c) => (
          <li key={c.id} className="exposed-row">
            <CredIcon kind={c.credType} />
            <span className={c.rotated ? "struck" : undefined}>{c.name}</span>
            <span className={c.rotated ? "success-text small" : "warn-text small"}>
              {c.rotated ? "Changed" : "Not changed yet"}
            </span>
          </li>
        ))}
      </ul>
      <div className="row-actions">
        <button className="button" onClick={onOpenCredentials}>
          Open credentials
        </button>
        <button className="button" title="Hide this list on this device until someone else leaves" onClick={onDismiss}>
          Mark as handled
        </button>
      </div>
    </section>
  );
}

export function AboutSection({ team, onSave }: { team: Team; onSave: (name: string, description: string) => void }) {
  const saved = { name: team.name, description: team.description ?? "" };
  const [name, setName] = useState(saved.name);
  const [description, setDescription] = useState(saved.description);
  const changed = name.trim() !== saved.name.trim() || description.trim() !== saved.description.trim();
  return (
    <section className="section">
      <h3>About</h3>
      <label className="field-label">
        Name
        <input className="field" maxLength={64} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="field-label">
        Description (optional)
        <input className="field" value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      {changed && (
        <div className="row-actions">
          <button
            className="button"
            onClick={() => {
              setName(saved.name);
              setDescription(saved.description);
            }}
          >
            Cancel
          </button>
          <button className="button primary" disabled={name.trim() === ""} onClick={() => onSave(name, description)}>
            Save
          </button>
        </div>
      )}
    </section>
  );
}

export function MembersSection({
  members,
  canManage,
  onRole,
  onRemove,
}: {
  members: TeamMember[];
  canManage: boolean;
  onRole: (m: TeamMember, role: Role) => void;
  onRemove: (m: TeamMember) => void;
}) {
  return (
    <section className="section">
      <h3>{`Members (${members.length})`}</h3>
      <ul className="member-list" aria-label="Members">
        {members.map((m) => (
          <li key={m.userId} className="member-row">
            <span className="avatar" aria-hidden="true">
              {Array.from(m.displayName)[0]?.toUpperCase() ?? "?"}
            </span>
            <div className="member-main">
              <div>
                {m.displayName}
                {m.isMe && <span className="faint"> (you)</span>}
              </div>
              <div className="hint">
                <span className="mono" title="Compare with them to be sure it's really their key">
                  {m.fingerprint}
                </span>
                {m.addedByName && ` · added by ${m.addedByName}`}
              </div>
            </div>
            {canManage && m.refusal ? (
              <>
                <span className="badge">{ROLE_LABELS[m.role]}</span>
                <span className="hint member-refusal">{m.refusal}</span>
              </>
            ) : canManage ? (
              <select
                className="field compact"
                aria-label={`Role of ${m.displayName}`}
                value={m.role}
                onChange={(e) => onRole(m, e.target.value as Role)}
              >
                {ROLES.map((r) => (
                  <option key={r} value={r}>
                    {ROLE_LABELS[r]}
                  </option>
                ))}
              </select>
            ) : (
              <span className="badge">{ROLE_LABELS[m.role]}</span>
            )}
            {canManage && !m.isMe && !m.refusal && (
              <button
                className="icon-button"
                title={`Remove ${m.displayName}`}
                aria-label={`Remove ${m.displayName}`}
                onClick={() => onRemove(m)}
              >
                <Trash2 size={14} />
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function InviteSection({
  invites,
  created,
  busy,
  onCreate,
  onCopy,
  onRevoke,
}: {
  invites: Invite[];
  created: CreatedInvite | null;
  busy: boolean;
  onCreate: (role: Role, hours: number) => void;
  onCopy: (link: string) => void;
  onRevoke: (invite: Invite) => void;
}) {
  const [role, setRole] = useState<Role>("EDITOR");
  const [hours, setHours] = useState(24);
  const now = Date.now();
  return (
    <section className="section">
      <h3>Invite someone</h3>
      <div className="row-actions">
        <select
          className="field compact"
          aria-label="Invite role"
          value={role}
          onChange={(e) => setRole(e.target.value as Role)}
        >
          {ROLES.map((r) => (
            <option key={r} value={r}>{`as ${ROLE_LABELS[r]}`}</option>
          ))}
        </select>
        <select
          className="field compact"
          aria-label="Invite validity"
          value={hours}
          onChange={(e) => setHours(Number(e.target.value))}
        >
          {VALIDITY_CHOICES.map((v) => (
            <option key={v.hours} value={v.hours}>{`valid for ${v.label}`}</option>
          ))}
        </select>
        <button className="button primary" disabled={busy} onClick={() => onCreate(role, hours)}>
          Create invite link
        </button>
      </div>
      <p className="hint">{ROLE_DESCRIPTIONS[role] + "."}</p>
      {created && (
        <div className="invite-link">
          <div className="key-row">
            <code className="mono key-value" data-testid="invite-link">
              {created.token}
            </code>
            <button className="button" onClick={() => onCopy(created.token)}>
              <Copy size={13} /> Copy
            </button>
          </div>
          <p className="hint">
            Send it to one person over a channel you trust; they paste it in{" "}
            <strong className="accent-text">Join a team</strong>
            {`. It works once, until ${new Date(created.invite.expiresAt).toLocaleString()}, and only while this device is on with peer networking turned on. This is the only time the link is shown.`}
          </p>
        </div>
      )}
      {invites.length > 0 && (
        <ul className="invite-list" aria-label="Invites">
          {invites.map((i) => {
            const status = invite_status(i, now);
            return (
              <li key={i.id} className="invite-row">
                <span className="badge">{ROLE_LABELS[i.role]}</span>
                <span className={status.tone === "success" ? "success-text" : "hint"}>{status.text}</span>
                <span className="hint">{relative_time(i.createdAt, "", now)}</span>
                {invite_open(i, now) && (
                  <button className="link" onClick={() => onRevoke(i)}>
                    Revoke
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function SecuritySection({
  isAdmin,
  onRotate,
  onLeave,
}: {
  isAdmin: boolean;
  onRotate: () => void;
  onLeave: () => void;
}) {
  return (
    <section className="section">
      <h3>Security</h3>
      <div className="row-actions">
        {isAdmin && (
          <button className="button" title="Seal new changes with a fresh workspace key" onClick={onRotate}>
            Rotate workspace key
          </button>
        )}
        <button className="button danger" onClick={onLeave}>
          Leave team
        </button>
      </div>
      <p className="hint">
        Removing a member rotates the key automatically. Each change in this team is signed by its author and checked
        against their role on every device.
      </p>
    </section>
  );
}

// How many of this device's changes in the team do not count, and the list of them on request.
export function NotKeptChanges({ team, notify }: { team: Team; notify: (text: string, error?: boolean) => void }) {
  const [entries, setEntries] = useState<ActivityEntry[] | null>(null);
  const n = team.notKept ?? 0;
  const one = n === 1;
  const toggle = () => {
    if (entries) return setEntries(null);
    api.list_not_kept(team.teamId, 1000).then(setEntries, (e) => notify(error_text(e), true));
  };
  return (
    <div className="not-kept-changes">
      <p>
        {`${n} ${one ? "change" : "changes"} made on this device ${one ? "wasn't" : "weren't"} kept. No one else received ${one ? "it" : "them"}, and ${team.name} here shows ${one ? "it" : "them"} undone.`}
      </p>
      <button className="button" aria-expanded={entries !== null} onClick={toggle}>
        {entries ? "Hide them" : "Show them"}
      </button>
      {entries && (
        <ul className="activity-list" aria-label="Changes not kept">
          {entries.map((e) => (
            <EntryRow key={e.opId} entry={e} deviceId={e.authorDeviceId} />
          ))}
        </ul>
      )}
    </div>
  );
}
