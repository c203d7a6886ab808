// The Activity log: every recent signed change on this device, with its author and verified mark.
import { useEffect, useMemo, useState } from "react";
import { api, error_text, type ActivityEntry } from "../../api";
import { Modal } from "../../app/Modal";
import { activity_header, filter_activity } from "../../lib/activity";
import { EntryRow } from "./EntryRow";

export function ActivityDialog({ onClose, notify }: { onClose: () => void; notify: (text: string, error?: boolean) => void }) {
  const [entries, setEntries] = useState<ActivityEntry[]>([]);
  const [deviceId, setDeviceId] = useState<string | undefined>(undefined);
  const [filter, setFilter] = useState("");

  useEffect(() => {
    let live = true;
    Promise.all([api.list_activity(null, 500), api.get_profile()]).then(
      ([list, profile]) => {
        if (!live) return;
        setEntries(list);
        setDeviceId(profile.deviceId);
      },
      (e) => live && notify(error_text(e), true),
    );
    return () => {
      live = false;
    };
  }, [notify]);

  const shown = useMemo(() => filter_activity(entries, filter), [entries, filter]);
  const header = activity_header(entries);
  return (
    <Modal
      title="Activity log"
      className="wide activity"
      onClose={onClose}
      headExtra={<span className={header.danger ? "danger-text small" : "hint"} data-testid="activity-count">{header.text}</span>}
      footer={
        <p className="hint">
          Every change to connections, tags, credentials and known hosts is recorded here and signed with its author's
          key. This log is what sync will exchange between your devices and teammates, and a change whose signature
          doesn't verify is rejected.
        </p>
      }
    >
      <input className="field" placeholder="Filter by name, kind or author" aria-label="Filter by name, kind or author"
        value={filter} onChange={(e) => setFilter(e.target.value)} />
      {entries.length === 0 ? (
        <p className="panel-empty">No changes yet.</p>
      ) : (
        <ul className="activity-list" aria-label="Changes">
          {shown.map((e) => (
            <EntryRow key={e.opId} entry={e} deviceId={deviceId} />
          ))}
        </ul>
      )}
    </Modal>
  );
}
