import { useEffect, useRef, useState } from "react";
import { Copy, ExternalLink, Loader } from "lucide-react";
import { api, error_text, open_url, type ForwardEntry, type PortForward } from "../../api";
import { forward_actions, forward_label, kind_info } from "../../lib/forwards";
import { ForwardForm } from "../forwards/ForwardForm";

interface Props {
  sessionId: string;
  forwards: ForwardEntry[];
  onSaveForward: (forward: PortForward) => Promise<void>;
  notify: (text: string, error?: boolean) => void;
}

export function PortsTab({ sessionId, forwards, onSaveForward, notify }: Props) {
  const [adding, setAdding] = useState(false);
  const [save, setSave] = useState(false);
  const run = (p: Promise<unknown>) => p.catch((e) => notify(error_text(e), true));
  // A form closed from the keyboard gives the focus back to its button.
  const addButton = useRef<HTMLButtonElement>(null);
  const formHadFocus = useRef(false);
  useEffect(() => {
    if (!adding && formHadFocus.current) addButton.current?.focus({ focusVisible: true });
    formHadFocus.current = false;
  }, [adding]);

  const add = async (forward: PortForward) => {
    setAdding(false);
    try {
      await api.ssh_forward_add(sessionId, forward);
      if (save) {
        await onSaveForward(forward);
        notify("Forward saved to the connection");
      }
    } catch (e) {
      notify(error_text(e), true);
    }
  };

  return (
    <div className="ports-tab">
      {forwards.length === 0 && !adding && (
        <p className="panel-empty">
          No port forwards in this session. Saved forwards on the connection start automatically when you connect.
        </p>
      )}
      <ul className="forward-list">
        {forwards.map((e) => {
          const info = kind_info(e.forward.kind);
          const a = forward_actions(e);
          return (
            <li key={e.id} className="forward-row">
              <span className="kind-badge" title={info.badgeTitle}>
                {info.badge}
              </span>
              <div className="forward-main">
                <span className="mono">{forward_label(e.forward)}</span>
                <span className={"forward-state " + e.state}>
                  {e.state === "starting" ? (
                    <Loader size={10} className="spin" />
                  ) : (
                    <span className={"status-dot " + e.state} />
                  )}
                  {e.state}
                  {e.saved && <span className="saved-mark">Saved</span>}
                </span>
                {e.error && <span className="danger-text">{e.error}</span>}
              </div>
              <div className="forward-actions">
                {a.copy && (
                  <button
                    className="icon-button"
                    title={`Copy ${a.copy}`}
                    aria-label={`Copy ${a.copy}`}
                    onClick={() => void navigator.clipboard?.writeText(a.copy!).catch(() => {})}
                  >
                    <Copy size={12} />
                  </button>
                )}
                {a.open && (
                  <button
                    className="icon-button"
                    title={`Open ${a.open} in your browser`}
                    aria-label={`Open ${a.open} in your browser`}
                    onClick={() => open_url(a.open!)}
                  >
                    <ExternalLink size={12} />
                  </button>
                )}
                <button
                  className="button small"
                  onClick={() =>
                    void run(
                      a.toggle === "Stop"
                        ? api.ssh_forward_stop(sessionId, e.id)
                        : api.ssh_forward_start(sessionId, e.id),
                    )
                  }
                >
                  {a.toggle}
                </button>
                {a.remove && (
                  <button className="button small" onClick={() => void run(api.ssh_forward_remove(sessionId, e.id))}>
                    Remove from this session
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
      {adding ? (
        <div
          className="forward-add"
          onFocus={() => (formHadFocus.current = true)}
          onBlur={(e) => {
            if (e.relatedTarget && !e.currentTarget.contains(e.relatedTarget)) formHadFocus.current = false;
          }}
        >
          <ForwardForm submitLabel="Start" onSubmit={(f) => void add(f)} onCancel={() => setAdding(false)} />
          <label className="check">
            <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
            Also save to the connection
          </label>
        </div>
      ) : (
        <button
          ref={addButton}
          className="link"
          onClick={() => {
            // Each new form starts unticked: one saved forward does not save the next.
            setSave(false);
            setAdding(true);
          }}
        >
          Add port forward
        </button>
      )}
    </div>
  );
}
