// Before a copy that takes credentials along: which ones, with which secrets, and who gets them.
import type { Credential } from "../../api";
import { ConfirmDialog } from "../../ui/Modal";
import { useStore } from "../../state/store";
import { copy_brings, run_copy } from "./actions";

export function secret_text(c: Credential): string {
  if (c.credType === "AGENT") return "the SSH agent, no secret";
  if (c.credType === "KEY") {
    if (!c.hasSecret) return "public key only";
    return c.hasPassphrase ? "private key and its passphrase" : "private key";
  }
  return c.hasSecret ? "password" : "no secret";
}

export function CopyDialog({ ids, teamId, onClose }: { ids: string[]; teamId: string; onClose: () => void }) {
  const s = useStore();
  const team = s.teams.find((t) => t.teamId === teamId);
  const name = team?.name ?? "";
  const brings = copy_brings(ids, teamId, s.connections, s.credentials);
  const who = team?.isPersonal
    ? `They are copied into ${name}.`
    : `Everyone in ${name} can use them and read their secrets, now and on every device they sync to.`;
  return (
    <ConfirmDialog
      title={`Copy to ${name}?`}
      confirmLabel="Copy"
      onCancel={onClose}
      body={
        <>
          <p>{brings.length === 1 ? "This credential goes with the copy:" : "These credentials go with the copy:"}</p>
          <ul className="copy-brings">
            {brings.map((c) => (
              <li key={c.id}>
                <strong>{c.name}</strong>
                {` · ${secret_text(c)}`}
              </li>
            ))}
          </ul>
          <p className="hint">{who}</p>
        </>
      }
      onConfirm={() => {
        onClose();
        void run_copy(ids, teamId);
      }}
    />
  );
}
