// The Activity log: every recent signed change on this device, with its author and verified mark.
import { useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { api, error_text, type ActivityEntry } from "../../api";
import { Modal } from "../../ui/Modal";
import { activity_header, filter_activity } from "../../lib/activity";
import { useStore } from "../../state/store";
import { EntryRow } from "./EntryRow";

export function ActivityDialog({
  onClose,
  notify,
}: {
  onClose: () => void;
  notify: (text: string, error?: boolean) => void;
}) {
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
  const teams = useStore((s) => s.teams);
  const workspaces = useMemo(() => new Map(teams.map((t) => [t.teamId, t.name])), [teams]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 56,
    getItemKey: (i) => shown[i].opId,
    overscan: 10,
  });
  const header = activity_header(entries);
  return (
    <Modal
      title="Activity log"
      className="wide activity"
      onClose={onClose}
      headExtra={
        <span className={header.danger ? "danger-text small" : "hint"} data-testid="activity-count">
          {header.text}
        </span>
      }
      footer={
        <p className="hint">
          Every change to connections, tags, credentials and known hosts is recorded here and signed with its author's
          key. Sync exchanges these changes between your devices and teammates; a change whose signature doesn't verify
          is rejected, and one marked "Not kept" doesn't count.
        </p>
      }
    >
      <input
        className="field"
        placeholder="Filter by name, kind or author"
        aria-label="Filter by name, kind or author"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {entries.length === 0 ? (
        <p className="panel-empty">No changes yet.</p>
      ) : (
        <div ref={scroller} className="activity-scroll">
          <ul
            className="activity-list"
            aria-label="Changes"
            style={{ height: virtualizer.getTotalSize(), position: "relative" }}
          >
            {virtualizer.getVirtualItems().map((v) => (
              <EntryRow
                key={v.key}
                ref={virtualizer.measureElement}
                index={v.index}
                entry={shown[v.index]}
                deviceId={deviceId}
                workspace={workspaces.get(shown[v.index].teamId)}
                style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}
              />
            ))}
          </ul>
        </div>
      )}
    </Modal>
  );
}
