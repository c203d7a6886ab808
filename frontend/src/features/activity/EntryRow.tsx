// One signed change as the activity log and a connection's history show it.
import { forwardRef, type CSSProperties } from "react";
import { ShieldAlert, ShieldCheck } from "lucide-react";
import type { ActivityEntry } from "../../api";
import { describe_entry, entry_line, not_kept_text, tag_of_label } from "../../lib/activity";
import { relative_time } from "../../lib/time";

interface Props {
  entry: ActivityEntry;
  deviceId?: string;
  inHistory?: boolean;
  // The workspace's name, shown in the log (a record's history is in one workspace).
  workspace?: string;
  // Placement in a virtual list.
  style?: CSSProperties;
  index?: number;
}

export const EntryRow = forwardRef<HTMLLIElement, Props>(function EntryRow(
  { entry, deviceId, inHistory, workspace, style, index },
  ref,
) {
  const d = describe_entry(entry);
  const valued = d.details.filter((x) => x.value !== undefined);
  let first = d.verb;
  if (!inHistory) first = entry_line(entry);
  else if (entry.targetTable === "connection_tags") first += " " + tag_of_label(entry.label);
  let author = entry.authorName ?? "Unknown author";
  if (!inHistory) author += entry.authorDeviceId === deviceId ? " on this device" : " on another device";
  if (!inHistory && workspace) author += ` · in ${workspace}`;
  const notKept = not_kept_text(entry);
  return (
    <li
      ref={ref}
      style={style}
      data-index={index}
      className={notKept ? "activity-row not-kept" : "activity-row"}
      data-testid="activity-entry"
    >
      {entry.verified ? (
        <span className="success-text activity-mark" title="Signature verified against the author's public key">
          <ShieldCheck size={14} />
        </span>
      ) : (
        <span className="danger-text activity-mark" title="Signature doesn't match the author's public key">
          <ShieldAlert size={14} />
        </span>
      )}
      <div className="activity-main">
        <div className="activity-what">{first}</div>
        {notKept && (
          <div className="warn-text small" data-testid="not-kept">
            {notKept}
          </div>
        )}
        {valued.length > 0 && (
          <div className="activity-details mono">{valued.map((x) => `${x.label}: ${x.value}`).join("  ")}</div>
        )}
        <div className="hint">
          {author}
          {!entry.verified && <span className="danger-text"> · not verified</span>}
        </div>
      </div>
      <span className="hint activity-time" title={entry.time ? new Date(entry.time).toLocaleString() : undefined}>
        {relative_time(entry.time, "")}
      </span>
    </li>
  );
});
