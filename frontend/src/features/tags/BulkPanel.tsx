import { useMemo, useState } from "react";
import { api, type Tag } from "../../api";
import { PanelHead } from "../../ui/PanelHead";
import { run_and_reload, useStore } from "../../state/store";
import { compare_text, tag_label } from "../../lib/tags";
import { copy_to, delete_connections, set_favorite } from "../connections/actions";
import { add_tags_to_selection, create_tag_from_text } from "./actions";
import { TagChip } from "./TagChip";
import { TagPicker } from "./TagPicker";

// The right-hand panel while several connections are selected. `ids` are in list order.
export function BulkPanel({ ids }: { ids: string[] }) {
  const s = useStore();
  const [target, setTarget] = useState("");
  const conns = useMemo(() => {
    const byId = new Map(s.connections.map((c) => [c.id, c]));
    return ids.map((id) => byId.get(id)).filter((c) => c !== undefined);
  }, [ids, s.connections]);
  const n = conns.length;
  const editable = new Set(s.editableTeams.map((t) => t.teamId));
  const readOnly = conns.some((c) => !editable.has(c.teamId));
  const offered = useMemo(() => s.tagGroups.flatMap((g) => g.tags), [s.tagGroups]);
  const allFav = conns.every((c) => c.isFavorite);
  const inSelection = useMemo(() => {
    const counts = new Map<string, number>();
    for (const c of conns) for (const id of c.tagIds) counts.set(id, (counts.get(id) ?? 0) + 1);
    return [...counts.entries()]
      .map(([id, k]) => ({ tag: s.tagsById.get(id), k }))
      .filter((x): x is { tag: Tag; k: number } => x.tag !== undefined)
      .sort((a, b) => b.k - a.k || compare_text(tag_label(a.tag), tag_label(b.tag)));
  }, [conns, s.tagsById]);
  const targets = s.editableTeams.filter((t) => !conns.every((c) => c.teamId === t.teamId));

  return (
    <aside
      className="side-panel bulk-panel"
      aria-label="Selection"
      onKeyDown={(e) => {
        // Escape from any control here clears the selection, unless the control took it (an open list).
        if (e.key !== "Escape" || e.defaultPrevented) return;
        e.preventDefault();
        s.dispatchSelection({ kind: "clear" }, []);
      }}
    >
      <PanelHead
        title={`${n} selected`}
        closeLabel="Clear selection (Esc)"
        onClose={() => s.dispatchSelection({ kind: "clear" }, [])}
      />
      {readOnly && (
        <p className="warning-box">
          Some of these are in a team where you can't make changes, so tags and delete are off. You can still copy them.
        </p>
      )}
      {!readOnly && (
        <section className="section">
          <h3>
            Add tags <kbd>T</kbd>
          </h3>
          <TagPicker
            chosen={[]}
            offered={offered}
            placeholder={`Tag all ${n}… e.g. env:prod`}
            focusSignal={s.bulkTagFocus}
            onChange={(tags) => void add_tags_to_selection(tags, ids)}
            onCreate={(text) => create_tag_from_text(text, conns[0]?.teamId ?? null)}
          />
        </section>
      )}
      <section className="section">
        <h3>Tags in selection</h3>
        {inSelection.length === 0 && <p className="hint">None of the selected connections are tagged.</p>}
        {inSelection.map(({ tag, k }) => (
          <div key={tag.id} className="tag-row">
            <TagChip tag={tag} size="sm" />
            <span className="hint">{k === n ? "all" : `${k} of ${n}`}</span>
            {!readOnly && (
              <button
                className="button tiny"
                onClick={() => void run_and_reload(() => api.bulk_tag_connections(ids, [], [tag.id]))}
              >
                Remove
              </button>
            )}
          </div>
        ))}
      </section>
      <section className="section">
        <h3>Actions</h3>
        <div className="column-actions">
          <button className="button" onClick={() => void set_favorite(ids, !allFav)}>
            {allFav ? "Remove from favorites" : "Add to favorites"}
          </button>
          <button className="button" onClick={() => s.openDialog({ kind: "importExport", tab: "export" })}>
            Export selected…
          </button>
          {!readOnly && (
            <button className="button danger" onClick={() => void delete_connections(ids)}>
              Delete {n} connections
            </button>
          )}
        </div>
      </section>
      {targets.length > 0 && (
        <section className="section">
          <h3>Copy to workspace</h3>
          <div className="inline-form">
            <select
              className="field"
              value={target}
              aria-label="Copy to workspace"
              onChange={(e) => setTarget(e.target.value)}
            >
              <option value="">Choose a workspace…</option>
              {targets.map((t) => (
                <option key={t.teamId} value={t.teamId}>
                  {t.name}
                </option>
              ))}
            </select>
            <button className="button" disabled={!target} onClick={() => void copy_to(ids, target)}>
              Copy
            </button>
          </div>
          <p className="hint">
            Brings their jump hosts, credentials and tags along. The originals stay where they are.
          </p>
        </section>
      )}
      <p className="footnote">Ctrl or Shift + click, or X, changes the selection; Ctrl A selects everything in view.</p>
    </aside>
  );
}
