import { useState } from "react";
import { Bot, KeyRound, Plus, ShieldCheck, SquareAsterisk } from "lucide-react";
import { api, type Credential, type CredType } from "../../api";
import { ConfirmDialog } from "../../ui/Modal";
import { activate_keys } from "../../lib/keys";
import { is_editable, notify, run_and_reload, useStore } from "../../state/store";
import { cred_kind_label } from "../../lib/credentials";
import { CredentialEditor } from "./CredentialEditor";
import { useFocusHomeRef } from "../../ui/focusHome";

// A control of the page that goes away (the editor of a deleted credential) leaves the focus on the
// first credential, or on New credential once none is left.
const first_credential = (page: HTMLElement) =>
  page.querySelector<HTMLElement>(".cred-row") ?? page.querySelector<HTMLElement>(".list-head .button.primary");

export function CredIcon({ kind, size = 14 }: { kind: CredType; size?: number }) {
  if (kind === "PASSWORD") return <SquareAsterisk size={size} />;
  if (kind === "KEY") return <KeyRound size={size} />;
  return <Bot size={size} />;
}

type Open = null | { kind: "new" } | { kind: "edit"; id: string };

export function CredentialsPage() {
  const s = useStore();
  const [open, setOpen] = useState<Open>(null);
  const [confirm, setConfirm] = useState<Credential | null>(null);
  const teams = s.teams;
  const home = useFocusHomeRef(first_credential);
  const chosen = s.scope.kind === "workspace" ? s.scope.teamId : s.scope.kind === "all" ? s.workspaceFilter : "";
  const defaultTeam =
    s.editableTeams.find((t) => t.teamId === chosen)?.teamId ?? teams.find((t) => t.isPersonal)?.teamId ?? "";
  const editing = open?.kind === "edit" ? s.credentials.find((c) => c.id === open.id) : undefined;

  const rowClick = (c: Credential) => {
    const team = teams.find((t) => t.teamId === c.teamId);
    if (!is_editable(team)) return notify(`You can't change credentials in ${team?.name ?? "this workspace"}`);
    setOpen({ kind: "edit", id: c.id });
  };
  const remove = async (c: Credential) => {
    setConfirm(null);
    if ((await run_and_reload(() => api.delete_credential(c.id))) === undefined) return;
    setOpen(null);
    notify(`Deleted ${c.name}`);
  };
  const newButton = (
    <button className="button primary" onClick={() => setOpen({ kind: "new" })}>
      <Plus size={13} /> New credential
    </button>
  );

  return (
    <section ref={home} className="page credentials-page" aria-label="Credentials">
      <div className="list-column">
        <header className="list-head">
          <div className="list-title">
            <h1>Credentials</h1>
            <p className="hint">
              <ShieldCheck size={12} /> Reusable passwords and keys, encrypted with their workspace's key. Teammates
              share a team's credentials.
            </p>
          </div>
          {newButton}
        </header>
        {s.credentials.length === 0 ? (
          <div className="empty">
            <h3>No credentials yet</h3>
            <p className="hint">
              Save a password or private key once and reuse it across many connections. Changing it updates them all.
            </p>
            {newButton}
          </div>
        ) : (
          <div className="cred-list" role="list">
            {s.credentials.map((c) => (
              <div
                key={c.id}
                role="listitem"
                tabIndex={0}
                className={"cred-row" + (editing?.id === c.id ? " selected" : "")}
                onClick={() => rowClick(c)}
                onKeyDown={activate_keys(() => rowClick(c))}
              >
                <CredIcon kind={c.credType} />
                <div className="row-main">
                  <span className="row-name">{c.name}</span>
                  <span className="mono faint small">
                    {cred_kind_label(c.credType) +
                      (c.username ? " · " + c.username : "") +
                      (c.fingerprint ? " · " + c.fingerprint : "")}
                  </span>
                </div>
                {teams.length > 1 && (
                  <span className="badge">{teams.find((t) => t.teamId === c.teamId)?.name ?? ""}</span>
                )}
                <span className="hint">
                  {c.usageCount === 0
                    ? "Unused"
                    : `${c.usageCount} ${c.usageCount === 1 ? "connection" : "connections"}`}
                </span>
              </div>
            ))}
          </div>
        )}
      </div>
      {open && (open.kind === "new" || editing) && (
        <CredentialEditor
          key={open.kind === "new" ? "new" : open.id}
          credential={editing ?? null}
          defaultTeam={defaultTeam}
          onClose={() => setOpen(null)}
          onDelete={(c) => setConfirm(c)}
        />
      )}
      {confirm && (
        <ConfirmDialog
          title="Delete credential?"
          confirmLabel="Delete"
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => void remove(confirm)}
          body={
            <p>
              {confirm.name + " will be permanently removed from the vault."}
              {confirm.usageCount > 0 &&
                ` ${confirm.usageCount} connection${confirm.usageCount > 1 ? "s" : ""} will no longer have a credential.`}
            </p>
          }
        />
      )}
    </section>
  );
}
