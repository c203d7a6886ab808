import { useEffect, useState } from "react";
import { Copy, Lock, Pencil, Star, SquareTerminal, Terminal } from "lucide-react";
import { api, error_text, type Connection } from "../../api";
import { PanelHead } from "../../ui/PanelHead";
import { CredIcon } from "../credentials/CredentialsPage";
import { notify, run_and_reload, useStore } from "../../state/store";
import { detected_option_label, OS_CATALOG } from "../../lib/os";
import type { SearchEntry } from "../../lib/query";
import { relative_time } from "../../lib/time";
import { HistorySection } from "../activity/HistorySection";
import { ForwardItem } from "../forwards/ForwardForm";
import { TagChip } from "../tags/TagChip";
import { copy_to, delete_connections, open_session, open_system_terminal, set_favorite } from "./actions";

// The back end's command line for the connection, or its refusal.
function useSshCommand(id: string, records: unknown): { text: string } | { error: string } | null {
  const [result, setResult] = useState<{ text: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    api.system_ssh_command(id).then(
      (text) => live && setResult({ text }),
      (e) => live && setResult({ error: error_text(e) }),
    );
    return () => {
      live = false;
    };
  }, [id, records]);
  return result;
}

export function DetailsPanel({
  entry,
  onEdit,
  onClose,
}: {
  entry: SearchEntry;
  onEdit: (tagFocus: boolean) => void;
  onClose: () => void;
}) {
  const c = entry.conn;
  const s = useStore();
  const team = s.teams.find((t) => t.teamId === c.teamId);
  const editable = s.editableTeams.some((t) => t.teamId === c.teamId);
  const command = useSshCommand(c.id, s.connections);
  const credential = s.credentials.find((x) => x.id === c.credentialId);
  const jump = c.jumpHostId ? s.connections.find((x) => x.id === c.jumpHostId) : undefined;
  const targets = s.editableTeams.filter((t) => t.teamId !== c.teamId);

  const copyCommand = (text: string) => {
    navigator.clipboard?.writeText(text).then(
      () => notify("Copied SSH command"),
      (e) => notify(error_text(e), true),
    );
  };
  const setOs = (value: string) => void run_and_reload(() => api.set_os_override([c.id], value === "" ? null : value));

  return (
    <aside className="side-panel details" aria-label="Connection details">
      <PanelHead title={c.name} closeLabel="Close (Esc)" onClose={onClose}>
        <button
          className="icon-button"
          title="Toggle favorite (F)"
          aria-label="Toggle favorite (F)"
          onClick={() => void set_favorite([c.id], !c.isFavorite)}
        >
          <Star size={15} fill={c.isFavorite ? "currentColor" : "none"} />
        </button>
        {editable && (
          <button className="icon-button" title="Edit (E)" aria-label="Edit (E)" onClick={() => onEdit(false)}>
            <Pencil size={15} />
          </button>
        )}
      </PanelHead>
      {!editable && (
        <p className="lock-line">
          <Lock size={12} />{" "}
          {team?.removed
            ? `Read-only: you were removed from ${team.name}.`
            : `Read-only: you can connect, but not change ${team?.name ?? "this workspace"}.`}
        </p>
      )}
      <div className="ssh-command">
        {command === null ? (
          <code className="mono faint">…</code>
        ) : "text" in command ? (
          <>
            <code className="mono" data-testid="ssh-command">
              {command.text}
            </code>
            <button
              className="icon-button"
              title="Copy SSH command"
              aria-label="Copy SSH command"
              onClick={() => copyCommand(command.text)}
            >
              <Copy size={13} />
            </button>
          </>
        ) : (
          <span className="danger-text" data-testid="ssh-command-error">
            {command.error}
          </span>
        )}
      </div>
      <div className="row-actions">
        <button className="button primary" onClick={() => open_session(c)}>
          <Terminal size={13} /> Connect <kbd>↵</kbd>
        </button>
        <button
          className="button"
          title="Open in system terminal (Shift+Enter). Uses your own ssh config and agent; vault secrets aren't shared."
          aria-label="Open in system terminal"
          onClick={() => void open_system_terminal(c.id)}
        >
          <SquareTerminal size={13} />
        </button>
      </div>
      <dl className="details-list">
        <dt>Host</dt>
        <dd className="mono">{c.host}</dd>
        <dt>Port</dt>
        <dd className="mono">{c.port}</dd>
        <dt>User</dt>
        <dd className="mono">{c.username || credential?.username || "—"}</dd>
        <dt>Credential</dt>
        <dd>
          {credential ? (
            <>
              <CredIcon kind={credential.credType} size={12} /> {credential.name}
            </>
          ) : (
            "None"
          )}
        </dd>
        {jump && (
          <>
            <dt>Jump host</dt>
            <dd>
              <button
                className="link"
                onClick={() => {
                  s.setScope({ kind: "all" });
                  s.dispatchSelection({ kind: "click", id: jump.id }, []);
                  s.setPanel({ mode: "view" });
                }}
              >
                {jump.name}
              </button>
            </dd>
          </>
        )}
        <dt>OS</dt>
        <dd>
          <OsSelector conn={c} onChange={setOs} />
        </dd>
        <dt>Workspace</dt>
        <dd>{team?.name ?? ""}</dd>
        <dt>Last used</dt>
        <dd>{relative_time(c.lastConnectedAt)}</dd>
      </dl>
      <section className="section">
        <h3>Tags</h3>
        {entry.tags.length > 0 ? (
          <div className="chips">
            {entry.tags.map((t) => (
              <TagChip
                key={t.id}
                tag={t}
                size="sm"
                onClick={() => s.setScope({ kind: "tag", key: t.key.toLowerCase(), value: t.value })}
              />
            ))}
          </div>
        ) : editable ? (
          <button className="link" onClick={() => onEdit(true)}>
            Add tags
          </button>
        ) : (
          <p className="hint">None</p>
        )}
      </section>
      {c.portForwards.length > 0 && (
        <section className="section">
          <h3>Port forwards</h3>
          {c.portForwards.map((f, i) => (
            <ForwardItem key={i} forward={f} />
          ))}
        </section>
      )}
      {c.notes !== "" && (
        <section className="section">
          <h3>Notes</h3>
          <p className="notes">{c.notes}</p>
        </section>
      )}
      <HistorySection connectionId={c.id} updatedAt={c.updatedAt} />
      {(editable || targets.length > 0) && (
        <footer className="panel-foot">
          {targets.length > 0 && (
            <select
              className="field"
              value=""
              title="Copy to another workspace, with its jump hosts, credential and tags"
              aria-label="Copy to…"
              onChange={(e) => e.target.value && void copy_to([c.id], e.target.value)}
            >
              <option value="">Copy to…</option>
              {targets.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
          )}
          {editable && (
            <button className="button danger" onClick={() => void delete_connections([c.id])}>
              Delete connection
            </button>
          )}
        </footer>
      )}
    </aside>
  );
}

function OsSelector({ conn, onChange }: { conn: Connection; onChange: (value: string) => void }) {
  return (
    <select className="field" aria-label="OS" value={conn.osOverride ?? ""} onChange={(e) => onChange(e.target.value)}>
      <option value="">{detected_option_label(conn)}</option>
      {OS_CATALOG.map((o) => (
        <option key={o.id} value={o.id}>
          {o.label}
        </option>
      ))}
      <option value="none">None (don't detect)</option>
    </select>
  );
}
