// "New team": a name and an optional description; the new team's dialog opens after.
import { useState } from "react";
import { api, error_text, type Team } from "../../api";
import { NamedModal } from "../security/NameFirst";

interface Props {
  onClose: () => void;
  onCreated: (team: Team) => Promise<void>;
  notify: (text: string, error?: boolean) => void;
}

export function NewTeamDialog({ onClose, onCreated, notify }: Props) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [busy, setBusy] = useState(false);

  const create = async () => {
    if (busy || name.trim() === "") return;
    setBusy(true);
    let team: Team;
    try {
      team = await api.create_team(name, description);
    } catch (e) {
      notify(error_text(e), true);
      setBusy(false);
      return;
    }
    // Created: the button stays disarmed whatever happens next, so a retry cannot make a second team.
    notify(`Created ${team.name}. Invite people to share it.`);
    try {
      await onCreated(team);
    } catch (e) {
      notify(error_text(e), true);
    }
  };

  return (
    <NamedModal
      why="The people you invite see you by this name. Choose it before you make a team."
      notify={notify}
      title="New team"
      className="small"
      onClose={onClose}
      footer={
        <>
          <button className="button" onClick={onClose}>
            Cancel
          </button>
          <button className="button primary" onClick={() => void create()}>
            {busy ? "Creating…" : "Create team"}
          </button>
        </>
      }
    >
      <p className="hint">
        A team shares connections, credentials, tags and known hosts with the people you invite. Its data syncs directly
        between members' devices, end-to-end encrypted.
      </p>
      <label className="field-label">
        Team name
        <input
          className="field"
          autoFocus
          maxLength={64}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void create();
          }}
        />
      </label>
      <label className="field-label">
        Description (optional)
        <input
          className="field"
          value={description}
          onChange={(e) => setDescription(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void create();
          }}
        />
      </label>
    </NamedModal>
  );
}
