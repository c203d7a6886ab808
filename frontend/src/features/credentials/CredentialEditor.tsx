import { useState } from "react";
import { Trash2 } from "lucide-react";
import { api, error_text, has_shell, type Credential, type CredType } from "../../api";
import { pick_file } from "../../api/files";
import { PanelHead } from "../../ui/PanelHead";
import { notify, useStore } from "../../state/store";
import { CRED_KINDS, credential_input } from "../../lib/credentials";
import { CredIcon } from "./CredentialsPage";

interface Props {
  credential: Credential | null;
  defaultTeam: string;
  onClose: () => void;
  onDelete: (c: Credential) => void;
}

// Secrets typed or revealed here live only in this component's state.
export function CredentialEditor({ credential, defaultTeam, onClose, onDelete }: Props) {
  const editableTeams = useStore((s) => s.editableTeams);
  const [teamId, setTeamId] = useState(credential?.teamId ?? defaultTeam);
  const [kind, setKindState] = useState<CredType>(credential?.credType ?? "KEY");
  const [name, setName] = useState(credential?.name ?? "");
  const [username, setUsername] = useState(credential?.username ?? "");
  const [password, setPassword] = useState("");
  const [privateKey, setPrivateKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [revealed, setRevealed] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const creating = credential === null;
  const stored = !!credential && credential.hasSecret && credential.credType === kind;
  const keptPassphrase = !!credential && credential.hasPassphrase && credential.credType === kind;

  const setKind = (k: CredType) => {
    setKindState(k);
    setRevealed(null);
  };
  const close = () => {
    setRevealed(null);
    onClose();
  };

  const loadFile = async () => {
    try {
      const picked = await pick_file([], "Private key");
      if (!picked) return;
      const text = picked.path !== undefined ? await api.load_private_key_file(picked.path) : (picked.text ?? "");
      setPrivateKey(text);
      if (name === "") setName(picked.name);
    } catch (e) {
      setError(error_text(e));
    }
  };
  const reveal = async () => {
    if (revealed !== null) return setRevealed(null);
    if (!credential) return;
    try {
      const secret = await api.reveal_credential(credential.id);
      setRevealed(secret.password ?? secret.privateKey ?? null);
    } catch (e) {
      setError(error_text(e));
    }
  };
  const save = async () => {
    setError(null);
    setSaving(true);
    try {
      const input = credential_input({ teamId, kind, name, username, password, privateKey, passphrase }, stored);
      if (credential) await api.update_credential(credential.id, input);
      else await api.create_credential(input);
      await useStore
        .getState()
        .reload()
        .catch(() => {});
      close();
      notify(creating ? "Credential saved" : "Credential updated");
    } catch (e) {
      setError(error_text(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <aside className="side-panel editor" aria-label={creating ? "New credential" : "Edit credential"}>
      <PanelHead title={creating ? "New credential" : "Edit credential"} closeLabel="Close (Esc)" onClose={close} />
      <form
        className="editor-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            close();
          }
        }}
      >
        <div className="segmented" role="radiogroup" aria-label="Kind">
          {CRED_KINDS.map((k) => (
            <button
              key={k.kind}
              type="button"
              role="radio"
              aria-checked={kind === k.kind}
              className={"seg" + (kind === k.kind ? " on" : "")}
              onClick={() => setKind(k.kind)}
            >
              <CredIcon kind={k.kind} size={12} /> {k.label}
            </button>
          ))}
        </div>
        {creating && editableTeams.length > 1 && (
          <label className="field-label">
            Workspace
            <select className="field" value={teamId} onChange={(e) => setTeamId(e.target.value)}>
              {editableTeams.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
            <span className="hint">Everyone in a team can use its credentials.</span>
          </label>
        )}
        <label className="field-label">
          Name
          <input
            className="field"
            autoFocus
            value={name}
            placeholder="e.g. prod-deploy key"
            onChange={(e) => setName(e.target.value)}
          />
        </label>
        <label className="field-label">
          Default username
          <input
            className="field mono"
            value={username}
            placeholder="optional"
            onChange={(e) => setUsername(e.target.value)}
          />
          <span className="hint">Used when a connection doesn't set its own.</span>
        </label>
        {kind === "PASSWORD" && (
          <label className="field-label">
            Password
            <input
              className="field"
              type="password"
              autoComplete="new-password"
              value={password}
              placeholder={stored ? "••••••••" : ""}
              onChange={(e) => setPassword(e.target.value)}
            />
            {stored && <span className="hint">Leave blank to keep the current password.</span>}
          </label>
        )}
        {kind === "KEY" && (
          <>
            <label className="field-label">
              Private key
              <textarea
                className="field mono"
                rows={6}
                spellCheck={false}
                value={privateKey}
                placeholder={stored ? "Stored securely" : "-----BEGIN OPENSSH PRIVATE KEY-----"}
                onChange={(e) => setPrivateKey(e.target.value)}
              />
              <span className="hint">{stored ? "Leave blank to keep the current key." : "OpenSSH or PEM format."}</span>
            </label>
            <div className="row-actions">
              <button type="button" className="button" onClick={() => void loadFile()}>
                Load from file…
              </button>
              {!has_shell() && <span className="hint">(browser preview)</span>}
            </div>
            <label className="field-label">
              Passphrase
              <input
                className="field"
                type="password"
                autoComplete="new-password"
                value={passphrase}
                onChange={(e) => setPassphrase(e.target.value)}
              />
              <span className="hint">
                {keptPassphrase ? "Leave blank to keep the current passphrase." : "Only if the key is encrypted."}
              </span>
            </label>
            {credential?.fingerprint && <p className="mono small faint">{credential.fingerprint}</p>}
          </>
        )}
        {kind === "AGENT" && (
          <p className="hint">
            Authenticates with keys loaded in your running SSH agent (ssh-agent, Pageant, 1Password, …). Nothing secret
            is stored.
          </p>
        )}
        {stored && (
          <>
            <button type="button" className="button" onClick={() => void reveal()}>
              {revealed !== null ? "Hide secret" : "Reveal stored secret"}
            </button>
            {revealed !== null && (
              <pre className="secret-box" data-testid="revealed-secret">
                {revealed}
              </pre>
            )}
          </>
        )}
        {error && (
          <p className="danger-box" role="alert">
            {error}
          </p>
        )}
        <div className="row-actions spread">
          {credential && (
            <button type="button" className="button danger" onClick={() => onDelete(credential)}>
              <Trash2 size={12} /> Delete
            </button>
          )}
          <span className="spacer" />
          <button type="button" className="button" onClick={close}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={saving}>
            {creating ? "Create" : "Save"}
          </button>
        </div>
      </form>
    </aside>
  );
}
