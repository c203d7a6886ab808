import { useCallback, useEffect, useMemo, useRef } from "react";
import { Bookmark, Plus, Rows3, Rows4, X } from "lucide-react";
import { api, type Connection, type ConnectionInput } from "../../api";
import { is_editable, notify, useStore } from "../../state/store";
import type { KeyAction } from "../../lib/keys";
import { list_rows, parse_query, remove_query_token, scope_query, scope_title, visible_entries } from "../../lib/query";
import { compare_text } from "../../lib/tags";
import { BulkPanel } from "../tags/BulkPanel";
import { useFocusRequest } from "../../ui/focusRequest";
import { delete_connections, open_session, open_system_terminal, set_favorite } from "./actions";
import { ConnectionEditor } from "./ConnectionEditor";
import { ConnectionList } from "./ConnectionList";
import { DetailsPanel } from "./DetailsPanel";

const plural = (n: number) => `${n} ${n === 1 ? "connection" : "connections"}`;

export function ConnectionsPage() {
  const s = useStore();
  const { entries, scope, filter, views, teams, workspaceFilter, selection, panel, groupKey, collapsed, compact } = s;

  const visible = useMemo(() => {
    const start = performance.now();
    const v = visible_entries(entries, scope, filter, views, teams, workspaceFilter);
    // Timed for the benchmark; the entries are kept few.
    if (performance.getEntriesByName("search").length >= 100) performance.clearMeasures("search");
    performance.measure("search", { start });
    return v;
  }, [entries, scope, filter, views, teams, workspaceFilter]);
  const order = useMemo(() => visible.entries.map((e) => e.conn.id), [visible]);
  const rows = useMemo(() => list_rows(visible.entries, groupKey, collapsed), [visible, groupKey, collapsed]);
  const byId = useMemo(() => new Map(entries.map((e) => [e.conn.id, e])), [entries]);
  const focused = selection.focused ? byId.get(selection.focused) : undefined;
  const several = selection.selected.size > 1;
  const editable = useCallback(
    (c: Connection | undefined) => !!c && is_editable(teams.find((t) => t.teamId === c.teamId)),
    [teams],
  );

  useEffect(() => s.dispatchSelection({ kind: "prune" }, order), [order]); // eslint-disable-line react-hooks/exhaustive-deps

  const viewedTeam = scope.kind === "workspace" ? scope.teamId : scope.kind === "all" ? workspaceFilter : "";
  const defaultTeam = useMemo(() => {
    const t = s.editableTeams.find((x) => x.teamId === viewedTeam);
    return t?.teamId ?? teams.find((x) => x.isPersonal)?.teamId ?? "";
  }, [viewedTeam, s.editableTeams, teams]);

  const ordered_selection = () => order.filter((id) => selection.selected.has(id));

  const onKey = (a: KeyAction) => {
    const st = useStore.getState();
    const sel = st.selection;
    const many = sel.selected.size > 1;
    const cur = sel.focused ? byId.get(sel.focused)?.conn : undefined;
    switch (a.kind) {
      case "selectAll":
        return st.dispatchSelection({ kind: "all" }, order);
      case "focusFilter":
        return st.focusFilter();
      case "move":
        st.dispatchSelection({ kind: "move", step: a.step, extend: a.extend }, order);
        if (st.panel.mode !== "create" && st.panel.mode !== "edit") st.setPanel({ mode: "view" });
        return;
      case "toggleSelection":
        return st.dispatchSelection({ kind: "toggleFocused" }, order);
      case "connect":
        if (!cur || many) return;
        return a.system ? void open_system_terminal(cur.id) : open_session(cur);
      case "edit":
        if (!many && editable(cur)) st.setPanel({ mode: "edit" });
        return;
      case "tag":
        if (many) return st.focusBulkTags();
        if (editable(cur)) st.setPanel({ mode: "edit", tagFocus: true });
        return;
      case "favorite": {
        if (many) {
          const ids = ordered_selection();
          const all = ids.every((id) => byId.get(id)?.conn.isFavorite);
          return void set_favorite(ids, !all);
        }
        if (cur) void set_favorite([cur.id], !cur.isFavorite);
        return;
      }
      case "delete":
        if (many) return void delete_connections(ordered_selection());
        if (cur && editable(cur)) void delete_connections([cur.id]);
        return;
      case "escape":
        // A single selection stays; several are cleared. Either way the right panel closes.
        if (many) st.dispatchSelection({ kind: "clear" }, order);
        st.setPanel({ mode: "none" });
        return;
    }
  };
  const keyRef = useRef(onKey);
  keyRef.current = onKey;
  useEffect(() => {
    s.setListKeys((a) => keyRef.current(a));
    return () => s.setListKeys(null);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const onRowClick = (id: string, e: React.MouseEvent) => {
    if (e.ctrlKey || e.metaKey) s.dispatchSelection({ kind: "toggle", id }, order);
    else if (e.shiftKey) s.dispatchSelection({ kind: "range", id }, order);
    else s.dispatchSelection({ kind: "click", id }, order);
    if (panel.mode !== "create") s.setPanel({ mode: "view" });
  };

  const save = async (input: ConnectionInput) => {
    const editing = panel.mode === "edit" ? focused?.conn : undefined;
    const saved = editing ? await api.update_connection(editing.id, input) : await api.create_connection(input);
    await useStore
      .getState()
      .reload()
      .catch(() => {});
    const st = useStore.getState();
    st.dispatchSelection({ kind: "set", ids: [saved.id] }, []);
    st.setPanel({ mode: "view" });
    notify(editing ? "Connection saved" : "Connection created");
    return saved;
  };
  const closeEditor = () => s.setPanel({ mode: focused ? "view" : "none" });

  let side: React.ReactNode = null;
  if (panel.mode === "create") {
    side = (
      <ConnectionEditor
        key={"new:" + defaultTeam}
        conn={null}
        defaultTeam={defaultTeam}
        viewedTeam={viewedTeam}
        tagFocus={false}
        onSave={save}
        onCancel={closeEditor}
      />
    );
  } else if (several) {
    side = <BulkPanel ids={ordered_selection()} />;
  } else if (panel.mode === "edit" && focused && editable(focused.conn)) {
    side = (
      <ConnectionEditor
        key={"edit:" + focused.conn.id}
        conn={focused.conn}
        defaultTeam={focused.conn.teamId}
        tagFocus={!!panel.tagFocus}
        onSave={save}
        onCancel={closeEditor}
      />
    );
  } else if (panel.mode !== "none" && focused) {
    side = (
      <DetailsPanel
        key={focused.conn.id}
        entry={focused}
        onEdit={(tagFocus) => s.setPanel({ mode: "edit", tagFocus })}
        onClose={() => s.setPanel({ mode: "none" })}
      />
    );
  }

  const shownTeams = new Set(visible.entries.map((e) => e.conn.teamId));
  const keys = useMemo(() => {
    const all = new Set(s.tags.filter((t) => t.key !== "").map((t) => t.key.toLowerCase()));
    return [...all].sort(compare_text);
  }, [s.tags]);
  const n = visible.entries.length;

  return (
    <section className="page connections-page" aria-label="Connections">
      <div className="list-column">
        <header className="list-head">
          <div className="list-title">
            <h1>{scope_title(scope, views, teams)}</h1>
            {scope.kind === "smart" && <code className="mono subtitle">{scope_query(scope, views)}</code>}
            <span className="hint" data-testid="list-count">
              {n === visible.total ? plural(n) : `${n} of ${visible.total} connections`}
            </span>
          </div>
          {scope.kind === "all" && teams.length > 1 && (
            <select
              className="field compact"
              title="Show one workspace"
              aria-label="Show one workspace"
              value={teams.some((t) => t.teamId === workspaceFilter) ? workspaceFilter : ""}
              onChange={(e) => s.setWorkspaceFilter(e.target.value)}
            >
              <option value="">All workspaces</option>
              {teams.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
          )}
          <select
            className="field compact"
            aria-label="Group by"
            value={groupKey}
            onChange={(e) => s.setGroupKey(e.target.value)}
          >
            <option value="">No grouping</option>
            {keys.map((k) => (
              <option key={k} value={k}>{`Group by ${k}`}</option>
            ))}
          </select>
          <button
            className="icon-button"
            title={compact ? "Comfortable rows" : "Compact rows"}
            aria-label={compact ? "Comfortable rows" : "Compact rows"}
            onClick={() => s.setCompact(!compact)}
          >
            {compact ? <Rows3 size={15} /> : <Rows4 size={15} />}
          </button>
          <button
            className="button primary"
            title="New connection (Ctrl+N)"
            onClick={() => s.setPanel({ mode: "create" })}
          >
            <Plus size={13} /> New
          </button>
        </header>
        <FilterBox />
        {n === 0 ? (
          filter !== "" ? (
            <div className="empty">
              <h3>No matching connections</h3>
              <p className="hint">Try a broader search, or remove a filter.</p>
              <button className="button" onClick={() => s.setFilter("")}>
                Clear filter
              </button>
            </div>
          ) : (
            <div className="empty">
              <h3>No connections yet</h3>
              <p className="hint">
                Add your first server. Tag it with things like env:prod or role:db to keep large lists organized.
              </p>
              <button className="button primary" onClick={() => s.setPanel({ mode: "create" })}>
                New connection
              </button>
            </div>
          )
        ) : (
          <ConnectionList
            rows={rows}
            selection={selection}
            compact={compact}
            showWorkspace={shownTeams.size > 1}
            onRowClick={onRowClick}
            onToggle={(id) => {
              s.dispatchSelection({ kind: "toggle", id }, order);
              if (panel.mode !== "create") s.setPanel({ mode: "view" });
            }}
            onOpen={open_session}
            onFavorite={(c) => void set_favorite([c.id], !c.isFavorite)}
            onHeaderClick={s.toggleGroup}
          />
        )}
      </div>
      {side}
    </section>
  );
}

function FilterBox() {
  const filter = useStore((s) => s.filter);
  const setFilter = useStore((s) => s.setFilter);
  const focusSignal = useStore((s) => s.filterFocus);
  const input = useRef<HTMLInputElement>(null);
  useFocusRequest(focusSignal, input);
  const chips = useMemo(() => parse_query(filter).filters, [filter]);
  const saveView = () => {
    const st = useStore.getState();
    st.openDialog({ kind: "saveView", query: `${scope_query(st.scope, st.views)} ${st.filter}`.trim() });
  };
  return (
    <div className="filter-box">
      <div className="filter-line">
        <input
          ref={input}
          className="field mono filter-input"
          value={filter}
          aria-label="Filter"
          placeholder="Filter…  try  env:prod  role:db  -tag:legacy  user:root"
          onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.stopPropagation();
              if (filter !== "") setFilter("");
              else input.current?.blur();
            } else if (e.key === "ArrowDown") {
              // Left unhandled: the window's router then moves to the first row.
              input.current?.blur();
            }
          }}
        />
        {filter === "" && <kbd className="filter-kbd">/</kbd>}
        {filter !== "" && (
          <button className="icon-button" title="Save as smart view" aria-label="Save as smart view" onClick={saveView}>
            <Bookmark size={14} />
          </button>
        )}
      </div>
      {chips.length > 0 && (
        <div className="chips">
          {chips.map((f, i) => (
            <span key={i + f.raw} className={"filter-chip" + (f.negate ? " negated" : "")}>
              <span className="mono">{f.raw}</span>
              <button
                className="chip-x"
                aria-label={`Remove filter ${f.raw}`}
                onClick={() => setFilter(remove_query_token(filter, f.raw))}
              >
                <X size={10} />
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}
