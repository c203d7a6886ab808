// Joining a team from a pasted invite link, with what the link says shown before it is sent.
import { useState } from "react";
import { error_text, type Team } from "../../api";
import { net_api } from "../../api/net";
import { NamedModal } from "../security/NameFirst";
import { invite_preview, read_invite } from "./invite_preview";

interface Props {
  onClose: () => void;
  notify: (text: string, error?: boolean) => void;
  onJoined: (team: Team) => Promise<void>;
}

const device_of = (from: string | undefined) => (from ? `${from}'s device` : "the inviting device");

export function JoinTeamDialog({ onClose, notify, onJoined }: Props) {
  const [text, setText] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const preview = invite_preview(text);

  const join = async () => {
    if (!preview?.usable || running) return;
    setRunning(true);
    setError(null);
    try {
      // Sent as typed: the back end reads the link itself.
      const team = await net_api.join_team(text);
      notify(`You joined ${team.name}`);
      onClose();
      await onJoined(team);
    } catch (e) {
      setError(error_text(e));
      setRunning(false);
    }
  };

  return (
    <NamedModal
      why="Your teammates see you by this name. Choose it before you join."
      notify={notify}
      title="Join a team"
      onClose={onClose}
      footer={
        <>
          <button className="button" onClick={onClose}>
            Cancel
          </button>
          <button className="button primary" disabled={running || !preview?.usable} onClick={() => void join()}>
            {running ? "Joining…" : "Join"}
          </button>
        </>
      }
    >
      <p className="hint">
        Paste the invite link a team admin sent you. Peer networking must be on, and their device reachable.
      </p>
      <textarea
        className="field mono"
        rows={3}
        aria-label="Invite link"
        placeholder="spindlecrest://invite?…"
        spellCheck={false}
        autoFocus
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setError(null);
        }}
      />
      {running ? (
        <p className="hint">{`Contacting ${device_of(read_invite(text)?.from)} and fetching the team…`}</p>
      ) : (
        preview && <p className={preview.usable ? "hint" : "hint danger-text"}>{preview.text}</p>
      )}
      {error && <div className="danger-box">{error}</div>}
    </NamedModal>
  );
}
