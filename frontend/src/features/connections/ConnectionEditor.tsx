import { useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import { error_text, type Connection, type ConnectionInput, type PortForward, type Tag, type Team } from "../../api";
import { PanelHead } from "../../ui/PanelHead";
import { is_editable, useStore } from "../../state/store";
import { search_connections } from "../../lib/query";
import { split_host_text } from "../../lib/hostText";
import { ForwardForm, ForwardItem } from "../forwards/ForwardForm";
import { create_tag_from_text } from "../tags/actions";
import { TagPicker } from "../tags/TagPicker";

// The port text as a port: decimal digits only, 1 to 65535.
export function parse_port(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

interface Props {
  conn: Connection | null;
  defaultTeam: string;
  // The workspace the user is looking at, when it is not where a new connection can go.
  viewedTeam?: string;
  tagFocus: boolean;
  // Sends the input; resolves to the saved record, or rejects with the back end's refusal.
  onSave: (input: ConnectionInput) => Promise<Connection>;
  onCancel: () => void;
}

// Why a new connection is not saved in the workspace the user is looking at.
function elsewhere_note(viewed: Team | undefined, target: Team | undefined): string | null {
  if (!viewed || !target || viewed.teamId === target.teamId || is_editable(viewed)) return null;
  const why = viewed.removed
    ? `You were removed from ${viewed.name}`
    : viewed.role === "READER"
      ? `You're a Reader in ${viewed.name}`
      : `You're no longer a member of ${viewed.name}`;
  return `${why}, so this connection will be saved in ${target.name}.`;
}

export function ConnectionEditor({ conn, defaultTeam, viewedTeam, tagFocus, onSave, onCancel }: Props) {
  const s = useStore();
  const [teamId, setTeamId] = useState(conn?.teamId ?? defaultTeam);
  const [name, setName] = useState(conn?.name ?? "");
  const [host, setHost] = useState(conn?.host ?? "");
  const [portText, setPortText] = useState(conn ? String(conn.port) : "22");
  const [username, setUsername] = useState(conn?.username ?? "");
  const [notes, setNotes] = useState(conn?.notes ?? "");
  const [tags, setTags] = useState<Tag[]>(() =>
    conn ? conn.tagIds.map((id) => s.tagsById.get(id)).filter((t): t is Tag => !!t) : [],
  );
  // Saving waits for tags still being created from the picker, and takes the tags chosen by then.
  const chosenTags = useRef(tags);
  chosenTags.current = tags;
  const takingTags = useRef(new Set<Promise<void>>());
  const chooseTags = (next: Tag[]) => {
    chosenTags.current = next;
    setTags(next);
  };
  const takingTag = (done: Promise<void>) => {
    const settled = done.catch(() => {});
    takingTags.current.add(settled);
    void settled.then(() => takingTags.current.delete(settled));
  };
  const [credentialId, setCredentialId] = useState<string | null>(conn?.credentialId ?? null);
  const [jumpHostId, setJumpHostId] = useState<string | null>(conn?.jumpHostId ?? null);
  const [forwards, setForwards] = useState<PortForward[]>(conn?.portForwards ?? []);
  const [forwardOpen, setForwardOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const creating = conn === null;
  const teamTags = useMemo(() => s.tags.filter((t) => t.teamId === teamId), [s.tags, teamId]);
  const teamCreds = useMemo(() => s.credentials.filter((c) => c.teamId === teamId), [s.credentials, teamId]);
  const credential = teamCreds.find((c) => c.id === credentialId);
  const target = s.teams.find((t) => t.teamId === teamId);
  const note = creating
    ? elsewhere_note(
        s.teams.find((t) => t.teamId === viewedTeam),
        target,
      )
    : null;

  const changeTeam = (id: string) => {
    setTeamId(id);
    setTags([]);
    setCredentialId(null);
    setJumpHostId(null);
  };

  // A pasted "user@host:port" goes to the three fields it names.
  const splitHost = () => {
    const parts = split_host_text(host);
    const fields = { host: parts.host, username: parts.username ?? username, portText: parts.port ?? portText };
    setHost(fields.host);
    setUsername(fields.username);
    setPortText(fields.portText);
    return fields;
  };

  const save = async () => {
    if (saving) return;
    const fields = splitHost();
    if (fields.host === "") return setError("Host is required");
    const port = parse_port(fields.portText);
    if (port === null) return setError("Port must be 1–65535");
    setSaving(true);
    try {
      await Promise.all(takingTags.current);
      await onSave({
        teamId,
        name,
        host: fields.host,
        port,
        username: fields.username === "" ? null : fields.username,
        credentialId,
        jumpHostId,
        notes,
        portForwards: forwards,
        tagIds: chosenTags.current.map((t) => t.id),
      });
    } catch (e) {
      setError(error_text(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <aside className="side-panel editor" aria-label={creating ? "New connection" : "Edit connection"}>
      <PanelHead title={creating ? "New connection" : "Edit connection"} closeLabel="Cancel (Esc)" onClose={onCancel} />
      <form
        className="editor-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void save();
          } else if (e.key === "Escape" && !forwardOpen) {
            e.stopPropagation();
            onCancel();
          }
        }}
      >
        {creating && s.editableTeams.length > 1 ? (
          <label className="field-label">
            Workspace
            <select className="field" value={teamId} onChange={(e) => changeTeam(e.target.value)}>
              {s.editableTeams.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
          </label>
        ) : (
          target && <p className="hint" data-testid="editor-workspace">{`Workspace: ${target.name}`}</p>
        )}
        {note && (
          <p className="warning-box" role="note">
            {note}
          </p>
        )}
        <label className="field-label">
          Host
          <input
            className="field mono"
            value={host}
            autoFocus={!tagFocus}
            placeholder="192.168.1.10 or db.example.com"
            onChange={(e) => setHost(e.target.value)}
            onBlur={splitHost}
          />
        </label>
        <div className="field-pair">
          <label className="field-label grow">
            Username
            <input
              className="field mono"
              value={username}
              placeholder={credential?.username || "Asked when connecting"}
              onChange={(e) => setUsername(e.target.value)}
            />
          </label>
          <label className="field-label port">
            Port
            <input className="field mono" value={portText} onChange={(e) => setPortText(e.target.value)} />
          </label>
        </div>
        <label className="field-label">
          Display name
          <input
            className="field"
            value={name}
            placeholder={host || "Defaults to host"}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label className="field-label">
          Credential
          <select
            className="field"
            value={credentialId ?? ""}
            onChange={(e) => setCredentialId(e.target.value || null)}
          >
            <option value="">None (prompt or use ssh defaults)</option>
            {credentialId !== null && !credential && <option value={credentialId}>Deleted credential</option>}
            {teamCreds.map((c) => (
              <option key={c.id} value={c.id}>
                {c.username ? `${c.name} (${c.username})` : c.name}
              </option>
            ))}
          </select>
        </label>
        <div className="field-label">
          Jump host
          <JumpHostField teamId={teamId} exclude={conn?.id ?? null} value={jumpHostId} onChange={setJumpHostId} />
        </div>
        <div className="field-label">
          Tags
          <TagPicker
            chosen={tags}
            offered={teamTags}
            onChange={chooseTags}
            autoFocus={tagFocus}
            onCreate={(text) => create_tag_from_text(text, teamId)}
            onTaking={takingTag}
          />
          <p className="hint">Use key:value tags such as env:prod and role:db to group and filter.</p>
        </div>
        <div className="field-label">
          Port forwards
          {forwards.map((f, i) => (
            <ForwardItem key={i} forward={f} onRemove={() => setForwards(forwards.filter((_, j) => j !== i))} />
          ))}
          {forwardOpen ? (
            <ForwardForm
              submitLabel="Add"
              onCancel={() => setForwardOpen(false)}
              onSubmit={(f) => {
                setForwards([...forwards, f]);
                setForwardOpen(false);
              }}
            />
          ) : (
            <button type="button" className="link" onClick={() => setForwardOpen(true)}>
              Add port forward
            </button>
          )}
          <p className="hint">Started with every session to this connection.</p>
        </div>
        <label className="field-label">
          Notes
          <textarea className="field" rows={3} value={notes} onChange={(e) => setNotes(e.target.value)} />
        </label>
        {error && (
          <p className="danger-box" role="alert">
            {error}
          </p>
        )}
        <div className="row-actions end">
          <button type="button" className="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={saving}>
            {creating ? "Create" : "Save"} <kbd>Ctrl ↵</kbd>
          </button>
        </div>
      </form>
    </aside>
  );
}

function JumpHostField({
  teamId,
  exclude,
  value,
  onChange,
}: {
  teamId: string;
  exclude: string | null;
  value: string | null;
  onChange: (id: string | null) => void;
}) {
  const entries = useStore((s) => s.entries);
  const [text, setText] = useState("");
  const [open, setOpen] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const candidates = useMemo(
    () => entries.filter((e) => e.conn.teamId === teamId && e.conn.id !== exclude),
    [entries, teamId, exclude],
  );
  const matches = useMemo(() => search_connections(candidates, text, Date.now(), 8), [candidates, text]);
  const chosen = value ? entries.find((e) => e.conn.id === value)?.conn : undefined;

  // A jump host that no longer exists is shown as such, with the same way to clear it.
  if (value) {
    return (
      <div className="jump-chosen">
        {chosen ? (
          <>
            <span>{chosen.name}</span> <span className="mono faint">{chosen.host}</span>
          </>
        ) : (
          <span className="danger-text">Deleted jump host</span>
        )}
        <button
          type="button"
          className="icon-button"
          title="Clear jump host"
          aria-label="Clear jump host"
          onClick={() => onChange(null)}
        >
          <X size={12} />
        </button>
      </div>
    );
  }
  const pick = (id: string) => {
    onChange(id);
    setText("");
    setOpen(false);
  };
  return (
    <div className="combo">
      <input
        ref={input}
        className="field"
        value={text}
        placeholder="None (direct connection)"
        onChange={(e) => {
          setText(e.target.value);
          setHighlight(0);
          setOpen(true);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => setTimeout(() => setOpen(false), 120)}
        onKeyDown={(e) => {
          if (!open) return;
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const n = matches.length;
            if (n) setHighlight((h) => (e.key === "ArrowDown" ? Math.min(n - 1, h + 1) : Math.max(0, h - 1)));
          } else if (e.key === "Enter") {
            e.preventDefault();
            e.stopPropagation();
            if (matches[highlight]) pick(matches[highlight].conn.id);
          } else if (e.key === "Escape") {
            e.stopPropagation();
            setOpen(false);
          }
        }}
      />
      {open && matches.length > 0 && (
        <ul className="suggestions" role="listbox">
          {matches.map((m, i) => (
            <li
              key={m.conn.id}
              role="option"
              aria-selected={i === highlight}
              className={i === highlight ? "highlight" : ""}
              onMouseEnter={() => setHighlight(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(m.conn.id);
              }}
            >
              {m.conn.name} <span className="mono faint">{m.conn.host}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
