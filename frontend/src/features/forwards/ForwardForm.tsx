import { useState } from "react";
import { X } from "lucide-react";
import { FORWARD_KINDS, forward_from_fields, forward_label, kind_info } from "../../lib/forwards";
import type { ForwardKind, PortForward } from "../../api";
import { enter_escape_keys } from "../../ui/Modal";

// One saved forward: its kind badge and label, with a remove button when given one.
export function ForwardItem({ forward, onRemove }: { forward: PortForward; onRemove?: () => void }) {
  const info = kind_info(forward.kind);
  const label = forward_label(forward);
  return (
    <div className="forward-item">
      <span className="kind-badge" title={info.badgeTitle}>
        {info.badge}
      </span>
      <span className="mono">{label}</span>
      {onRemove && (
        <button
          type="button"
          className="icon-button"
          aria-label={`Remove forward ${label}`}
          title={`Remove forward ${label}`}
          onClick={onRemove}
        >
          <X size={12} />
        </button>
      )}
    </div>
  );
}

interface FormProps {
  submitLabel: string;
  onSubmit: (forward: PortForward) => void;
  onCancel: () => void;
}

// Kind, listening field and (except SOCKS) destination; Enter adds, Escape cancels.
export function ForwardForm({ submitLabel, onSubmit, onCancel }: FormProps) {
  const [kind, setKind] = useState<ForwardKind>("local");
  const [listen, setListen] = useState("");
  const [dest, setDest] = useState("");
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    const r = forward_from_fields(kind, listen, dest);
    if (typeof r === "string") return setError(r);
    onSubmit(r);
  };
  // A kind button or Cancel takes its own Enter.
  const keys = enter_escape_keys(submit, onCancel);
  return (
    <div className="forward-form" onKeyDown={keys}>
      <div role="radiogroup" aria-label="Forward type" className="segmented">
        {FORWARD_KINDS.map((k) => (
          <button
            key={k.kind}
            type="button"
            role="radio"
            aria-checked={kind === k.kind}
            className={"seg" + (kind === k.kind ? " on" : "")}
            onClick={() => setKind(k.kind)}
          >
            {k.label}
          </button>
        ))}
      </div>
      <p className="hint">{kind_info(kind).hint}</p>
      <label className="field-label">
        {kind === "remote" ? "Server port" : "Local port"}
        <input
          className="field mono"
          autoFocus
          value={listen}
          placeholder={kind === "dynamic" ? "1080" : "8080"}
          onChange={(e) => setListen(e.target.value)}
        />
      </label>
      {kind !== "dynamic" && (
        <label className="field-label">
          {kind === "remote" ? "Forward to (from here)" : "Forward to (from server)"}
          <input
            className="field mono"
            value={dest}
            placeholder="localhost:5432"
            onChange={(e) => setDest(e.target.value)}
          />
        </label>
      )}
      {error && <p className="danger-box">{error}</p>}
      <div className="row-actions">
        <button type="button" className="button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="button primary" onClick={submit}>
          {submitLabel}
        </button>
      </div>
    </div>
  );
}
