import { memo, useCallback, useEffect, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronRight } from "lucide-react";
import type { Connection } from "../../api";
import type { ListRow, SearchEntry } from "../../lib/query";
import type { Selection } from "../../lib/selection";
import { ColorDot, TagChip } from "../tags/TagChip";
import { OsIcon } from "./OsIcon";
import { activate_keys } from "../../lib/keys";

export const ROW_HEIGHT = 52;
export const COMPACT_ROW_HEIGHT = 34;
export const HEADER_HEIGHT = 34;

export function address(c: Pick<Connection, "username" | "host" | "port">): string {
  return (c.username ? c.username + "@" : "") + c.host + (c.port !== 22 ? `:${c.port}` : "");
}

interface Props {
  rows: ListRow[];
  selection: Selection;
  compact: boolean;
  showWorkspace: boolean;
  onRowClick: (id: string, e: React.MouseEvent) => void;
  onToggle: (id: string) => void;
  onOpen: (c: Connection) => void;
  onFavorite: (c: Connection) => void;
  onHeaderClick: (group: string) => void;
}

export function ConnectionList({
  rows,
  selection,
  compact,
  showWorkspace,
  onRowClick,
  onToggle,
  onOpen,
  onFavorite,
  onHeaderClick,
}: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  // Stable between renders: a new function makes the virtualizer measure every row again.
  const estimateSize = useCallback(
    (i: number) => (rows[i]?.kind === "header" ? HEADER_HEIGHT : compact ? COMPACT_ROW_HEIGHT : ROW_HEIGHT),
    [rows, compact],
  );
  const getItemKey = useCallback((i: number) => rows[i]?.key ?? i, [rows]);
  const getScrollElement = useCallback(() => scroller.current, []);
  const virtualizer = useVirtualizer({ count: rows.length, getScrollElement, estimateSize, getItemKey, overscan: 12 });
  useEffect(() => virtualizer.measure(), [compact, virtualizer]);

  const focusedIndex = rows.findIndex((r) => r.kind === "conn" && r.entry.conn.id === selection.focused);
  useEffect(() => {
    if (focusedIndex >= 0) virtualizer.scrollToIndex(focusedIndex, { align: "auto" });
  }, [focusedIndex, virtualizer]);

  const several = selection.selected.size > 1;
  return (
    <div ref={scroller} className="conn-list" role="list" aria-label="Connections" tabIndex={0} data-connection-list>
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => {
          const row = rows[v.index];
          const style = {
            position: "absolute" as const,
            top: 0,
            left: 0,
            right: 0,
            height: v.size,
            transform: `translateY(${v.start}px)`,
          };
          if (row.kind === "header") {
            return (
              <div
                key={v.key}
                style={style}
                className="group-header"
                role="button"
                tabIndex={0}
                aria-expanded={!row.collapsed}
                onClick={() => onHeaderClick(row.group)}
                onKeyDown={activate_keys(() => onHeaderClick(row.group))}
              >
                <ChevronRight size={12} className={"chevron-icon" + (row.collapsed ? "" : " open")} />
                <ColorDot color={row.color} />
                <span className="group-label">{row.label}</span>
                <span className="entry-count">{row.count}</span>
              </div>
            );
          }
          return (
            <Row
              key={v.key}
              start={v.start}
              size={v.size}
              entry={row.entry}
              compact={compact}
              showWorkspace={showWorkspace}
              selected={selection.selected.has(row.entry.conn.id)}
              focused={selection.focused === row.entry.conn.id}
              several={several}
              onClick={onRowClick}
              onToggle={onToggle}
              onOpen={onOpen}
              onFavorite={onFavorite}
            />
          );
        })}
      </div>
    </div>
  );
}

interface RowProps {
  entry: SearchEntry;
  start: number;
  size: number;
  compact: boolean;
  showWorkspace: boolean;
  selected: boolean;
  focused: boolean;
  several: boolean;
  onClick: Props["onRowClick"];
  onToggle: Props["onToggle"];
  onOpen: Props["onOpen"];
  onFavorite: Props["onFavorite"];
}

// Memoised: while scrolling, rows that stay in view are left alone.
const Row = memo(function Row({
  entry,
  start,
  size,
  compact,
  showWorkspace,
  selected,
  focused,
  several,
  onClick,
  onToggle,
  onOpen,
  onFavorite,
}: RowProps) {
  const c = entry.conn;
  const max = compact ? 3 : 4;
  const style = {
    position: "absolute" as const,
    top: 0,
    left: 0,
    right: 0,
    height: size,
    transform: `translateY(${start}px)`,
  };
  return (
    <div
      style={style}
      role="listitem"
      data-id={c.id}
      aria-selected={selected}
      className={
        "conn-row" +
        (compact ? " compact" : "") +
        (selected ? " selected" : "") +
        (focused ? " focused" : "") +
        (several ? " several" : "")
      }
      onClick={(e) => onClick(c.id, e)}
      onDoubleClick={() => onOpen(c)}
    >
      <button
        type="button"
        className={"row-check" + (selected ? " on" : "")}
        aria-label={selected ? "Deselect" : "Select"}
        onClick={(e) => {
          e.stopPropagation();
          onToggle(c.id);
        }}
      >
        {selected ? "✓" : ""}
      </button>
      <button
        type="button"
        className={"row-star" + (c.isFavorite ? " on" : "")}
        aria-label={c.isFavorite ? "Unfavorite" : "Favorite"}
        onClick={(e) => {
          e.stopPropagation();
          onFavorite(c);
        }}
      >
        {/* Text glyphs: cheaper than an icon per row while scrolling. */}
        {c.isFavorite ? "★" : "☆"}
      </button>
      <OsIcon conn={c} />
      <div className="row-main">
        <span className="row-name">{c.name}</span>
        <span className="row-address mono">{address(c)}</span>
      </div>
      {showWorkspace && <span className="badge">{entry.teamName}</span>}
      <span className="row-tags">
        {entry.tags.slice(0, max).map((t) => (
          <TagChip key={t.id} tag={t} />
        ))}
        {entry.tags.length > max && <span className="more">+{entry.tags.length - max}</span>}
      </span>
    </div>
  );
});
