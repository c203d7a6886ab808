import { X } from "lucide-react";
import { api, error_text } from "../../api";
import { useStore } from "../../state/store";
import { useUpdateStatus } from "./status";
import { UPDATE_CHECK_NOTE } from "./text";

// The card at the bottom right: first the question about automatic checks, later the news of a version.
export function UpdatePrompt() {
  const { status, dismissed, set, dismiss } = useUpdateStatus();
  const openDialog = useStore((s) => s.openDialog);
  if (!status) return null;

  if (status.enabled === null) {
    const decide = async (enabled: boolean) => {
      try {
        set(await api.configure_updates(enabled, status.channel));
      } catch (e) {
        api.log("warn", "update settings: " + error_text(e));
      }
    };
    return (
      <div className="update-prompt" role="status">
        <h3>Check for updates automatically?</h3>
        <p className="hint">{UPDATE_CHECK_NOTE}</p>
        <p className="hint">You can change this any time in Manage → Updates.</p>
        <div className="card-actions">
          <button className="button" onClick={() => void decide(false)}>
            Not now
          </button>
          <button className="button primary" onClick={() => void decide(true)}>
            Turn on
          </button>
        </div>
      </div>
    );
  }

  const available = status.available;
  if (!available || available.version === dismissed) return null;
  return (
    <div className="update-prompt" role="status">
      <header className="update-prompt-head">
        <h3>Spindlecrest {available.version} is available</h3>
        <button className="icon-button" title="Hide" aria-label="Hide" onClick={() => dismiss(available.version)}>
          <X size={14} />
        </button>
      </header>
      <p className="hint">You have {status.currentVersion}.</p>
      <div className="card-actions">
        <button className="button" onClick={() => dismiss(available.version)}>
          Later
        </button>
        <button
          className="button primary"
          onClick={() => {
            dismiss(available.version);
            openDialog({ kind: "updates" });
          }}
        >
          See what's new
        </button>
      </div>
    </div>
  );
}
