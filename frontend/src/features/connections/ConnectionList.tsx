import { useEffect, useRef } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Check, ChevronRight, Star } from "lucide-react";
import type { Connection } from "../../api";
import type { ListRow, SearchEntry } from "../../lib/query";
import type { Selection } from "../../lib/selection";
import { ColorDot, TagChip } from "../tags/TagChip";
import { OsIcon } from "./OsIcon";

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

export function ConnectionList({ rows, selection, compact, showWorkspace, onRowClick, onToggle, onOpen, onFavorite, onHeaderClick }: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (rows[i]?.kind === "header" ? HEADER_HEIGHT : compact ? COMPACT_ROW_HEIGHT : ROW_HEIGHT),
    getItemKey: (i) => rows[i]?.key ?? i,
    overscan: 12,
  });
  useEffect(() => virtualizer.measure(), [compact, virtualizer]);

  const focusedIndex = rows.findIndex((r) => r.kind === "conn" && r.entry.conn.id === selection.focused);
  useEffect(() => {
    if (focusedIndex >= 0) virtualizer.scrollToIndex(focusedIndex, { align: "auto" });
  }, [focusedIndex, virtualizer]);

  const several = selection.selected.size > 1;
  return (
    <div ref={scroller} className="conn-list" role="list" aria-label="Connections">
      <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
        {virtualizer.getVirtualItems().map((v) => {
          const row = rows[v.index];
          const style = { position: "absolute" as const, top: 0, left: 0, right: 0, height: v.size, transform: `translateY(${v.start}px)` };
          if (row.kind === "header") {
            return (
              <div key={v.key} style={style} className="group-header" role="button" onClick={() => onHeaderClick(row.group)}>
                <ChevronRight size={12} className={"chevron-icon" + (row.collapsed ? "" : " open")} />
                <ColorDot color={row.color} />
                <span className="group-label">{row.label}</span>
                <span className="entry-count">{row.count}</span>
              </div>
            );
          }
          return (
            <Row key={v.key} style={style} entry={row.entry} compact={compact} showWorkspace={showWorkspace}
              selected={selection.selected.has(row.entry.conn.id)} focused={selection.focused === row.entry.conn.id}
              several={several} onClick={onRowClick} onToggle={onToggle} onOpen={onOpen} onFavorite={onFavorite} />
          );
        })}
      </div>
    </div>
  );
}

interface RowProps {
  entry: SearchEntry;
  style: React.CSSProperties;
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

function Row({ entry, style, compact, showWorkspace, selected, focused, several, onClick, onToggle, onOpen, onFavorite }: RowProps) {
  const c = entry.conn;
  const max = compact ? 3 : 4;
  return (
    <div style={style} role="listitem" data-id={c.id} aria-selected={selected}
      className={"conn-row" + (compact ? " compact" : "") + (selected ? " selected" : "") + (focused ? " focused" : "") + (several ? " several" : "")}
      onClick={(e) => onClick(c.id, e)} onDoubleClick={() => onOpen(c)}>
      <button type="button" className={"row-check" + (selected ? " on" : "")} aria-label={selected ? "Deselect" : "Select"}
        onClick={(e) => {
          e.stopPropagation();
          onToggle(c.id);
        }}>
        {selected && <Check size={10} />}
      </button>
      <button type="button" className={"row-star" + (c.isFavorite ? " on" : "")} aria-label={c.isFavorite ? "Unfavorite" : "Favorite"}
        onClick={(e) => {
          e.stopPropagation();
          onFavorite(c);
        }}>
        <Star size={13} fill={c.isFavorite ? "currentColor" : "none"} />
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
}
