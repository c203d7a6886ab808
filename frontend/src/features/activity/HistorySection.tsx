// A connection's own signed changes, collapsed until opened.
import { useEffect, useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { api, error_text, type ActivityEntry } from "../../api";
import { EntryRow } from "./EntryRow";

export function HistorySection({ connectionId, updatedAt }: { connectionId: string; updatedAt: number }) {
  const [open, setOpen] = useState(false);
  const [state, setState] = useState<{ entries: ActivityEntry[] } | { error: string } | null>(null);

  useEffect(() => {
    if (!open) return;
    let live = true;
    api.list_activity(connectionId, 30).then(
      (entries) => live && setState({ entries }),
      (e) => live && setState({ error: error_text(e) }),
    );
    return () => {
      live = false;
    };
  }, [open, connectionId, updatedAt]);

  return (
    <section className="section history">
      <button className="link history-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />} History
      </button>
      {open &&
        (state === null ? null : "error" in state ? (
          <p className="danger-text">{state.error}</p>
        ) : state.entries.length === 0 ? (
          <p className="hint">No changes recorded yet.</p>
        ) : (
          <ul className="activity-list" aria-label="History">
            {state.entries.map((e) => (
              <EntryRow key={e.opId} entry={e} inHistory />
            ))}
          </ul>
        ))}
    </section>
  );
}
