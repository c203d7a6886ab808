import { useMemo, useState } from "react";
import { GitMerge, Pencil, Trash2 } from "lucide-react";
import { api, error_text, type Tag } from "../../api";
import { enter_escape_keys, Modal } from "../../ui/Modal";
import { notify, reload_after_change, run_and_reload, useStore } from "../../state/store";
import { compare_text, parse_tag_text, tag_color, tag_label, type TagGroup } from "../../lib/tags";
import { ColorPicker } from "./ColorPicker";
import { ColorDot, TagChip } from "./TagChip";

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;
const key_color = (g: TagGroup) => g.tags[0]?.color || tag_color({ key: g.key, value: "", color: null });

export function TagManagerDialog({ onClose }: { onClose: () => void }) {
  const tags = useStore((s) => s.tags);
  const groups = useStore((s) => s.tagGroups);
  const [filter, setFilter] = useState("");
  const f = filter.trim().toLowerCase();
  const shown = useMemo(
    () =>
      groups
        .map((g) => ({ ...g, tags: g.tags.filter((t) => tag_label(t).toLowerCase().includes(f)) }))
        .filter((g) => g.tags.length > 0),
    [groups, f],
  );
  return (
    <Modal
      title="Manage tags"
      onClose={onClose}
      className="wide tag-manager"
      footer={
        <p className="hint">
          Renaming a tag to an existing name offers to merge them. Renaming a key renames every value under it.
        </p>
      }
    >
      <p className="hint">{plural(tags.length, "tag", "tags")}</p>
      <input
        className="field"
        placeholder="Filter tags…"
        autoFocus
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {shown.length === 0 && <p className="side-empty">No tags</p>}
      {shown.map((g) => (
        <div key={g.key} className="tag-group">
          {g.key ? <TagKeyHeader group={g} /> : <h3 className="group-title">Plain tags</h3>}
          {g.tags.map((t) => (
            <TagRow key={t.id} tag={t} />
          ))}
        </div>
      ))}
    </Modal>
  );
}

function TagKeyHeader({ group }: { group: TagGroup }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(group.key);
  const rename = async () => {
    const next = text.trim();
    if (next === group.key) return setEditing(false);
    // The group's key is folded for showing; the back end matches the keys as stored.
    const all = useStore.getState().tags;
    const stored = [...new Set(all.filter((t) => t.key.toLowerCase() === group.key).map((t) => t.key))];
    try {
      for (const key of stored) await api.rename_tag_key(key, next);
    } catch (e) {
      // Tags renamed before the refusal keep their new key, so the list is read again as well.
      notify(error_text(e), true);
      await useStore.getState().load();
      return;
    }
    // Without fresh records nothing tells whether a tag moved; the reload's error is shown instead.
    if (!(await reload_after_change())) return setEditing(false);
    if (useStore.getState().tags.some((t) => stored.includes(t.key) && t.key !== next)) {
      return notify(`No tag was renamed from ${group.key}:*`, true);
    }
    notify(`Renamed ${group.key}:* to ${next === "" ? "plain tags" : next + ":*"}`);
    setEditing(false);
  };
  const recolor = async (color: string | null) => {
    try {
      for (const t of group.tags) await api.update_tag(t.id, { key: t.key, value: t.value, color });
      await useStore.getState().reload();
    } catch (e) {
      notify(error_text(e), true);
    }
  };
  if (!editing) {
    return (
      <div className="tag-key-header">
        <ColorDot color={key_color(group)} />
        <strong>{group.key}</strong>
        <span className="hint">{plural(group.tags.length, "value", "values")}</span>
        <button
          className="icon-button hover-only"
          title="Rename key or change its color"
          aria-label="Rename key or change its color"
          onClick={() => {
            setText(group.key);
            setEditing(true);
          }}
        >
          <Pencil size={12} />
        </button>
      </div>
    );
  }
  return (
    <div className="tag-key-header editing">
      <div className="inline-form">
        <NameField
          label="Key"
          text={text}
          setText={setText}
          onEnter={() => void rename()}
          onEscape={() => setEditing(false)}
        />
        <span className="mono">:*</span>
        <button className="button" onClick={() => void rename()}>
          Rename key
        </button>
      </div>
      <ColorPicker current={key_color(group)} onPick={(c) => void recolor(c)} />
    </div>
  );
}

interface NameFieldProps {
  label: string;
  text: string;
  setText: (text: string) => void;
  onEnter: () => void;
  onEscape: () => void;
}

// The name being edited in place: Enter saves, Escape leaves the edit.
function NameField({ label, text, setText, onEnter, onEscape }: NameFieldProps) {
  return (
    <input
      className="field mono"
      value={text}
      autoFocus
      aria-label={label}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={enter_escape_keys(onEnter, onEscape)}
    />
  );
}

type RowMode = "view" | "edit" | "merge" | "delete";

function TagRow({ tag }: { tag: Tag }) {
  const tags = useStore((s) => s.tags);
  const counts = useStore((s) => s.tagCounts);
  const [mode, setMode] = useState<RowMode>("view");
  const [text, setText] = useState(tag_label(tag));
  const [color, setColor] = useState<string | null>(tag.color);
  const [target, setTarget] = useState("");
  const label = tag_label(tag);
  const count = counts.get(label.toLowerCase()) ?? 0;
  const others = useMemo(
    () =>
      tags
        .filter((t) => t.teamId === tag.teamId && t.id !== tag.id)
        .sort((a, b) => compare_text(tag_label(a), tag_label(b))),
    [tags, tag],
  );
  const namesake = others.find((t) => tag_label(t).toLowerCase() === text.trim().toLowerCase());

  const merge = async (into: Tag) => {
    if ((await run_and_reload(() => api.merge_tags([tag.id], into.id))) === undefined) return;
    notify(`Merged ${label} into ${tag_label(into)}`);
    setMode("view");
  };
  const save = async () => {
    if (namesake) return merge(namesake);
    const parsed = parse_tag_text(text);
    if (!parsed) return notify("Tags cannot contain spaces, commas, or extra colons", true);
    if ((await run_and_reload(() => api.update_tag(tag.id, { ...parsed, color }))) !== undefined) setMode("view");
  };
  const remove = async () => {
    if ((await run_and_reload(() => api.delete_tag(tag.id))) === undefined) return;
    notify(`Deleted ${label}`);
  };

  if (mode === "edit") {
    return (
      <div className="tag-row editing">
        <div className="inline-form">
          <NameField
            label="Tag name"
            text={text}
            setText={setText}
            onEnter={() => void save()}
            onEscape={() => setMode("view")}
          />
          <button className="button primary" onClick={() => void save()}>
            {namesake ? "Merge into existing" : "Save"}
          </button>
          <button className="button" onClick={() => setMode("view")}>
            Cancel
          </button>
        </div>
        {!namesake && <ColorPicker current={color ? color : tag_color({ ...tag, color: null })} onPick={setColor} />}
      </div>
    );
  }
  if (mode === "merge") {
    const into = others.find((t) => t.id === target);
    return (
      <div className="tag-row editing inline-form">
        <TagChip tag={tag} />
        <select className="field" aria-label="Merge into…" value={target} onChange={(e) => setTarget(e.target.value)}>
          <option value="">Merge into…</option>
          {others.map((t) => (
            <option key={t.id} value={t.id}>
              {tag_label(t)}
            </option>
          ))}
        </select>
        <button className="button primary" disabled={!into} onClick={() => into && void merge(into)}>
          Merge
        </button>
        <button className="button" onClick={() => setMode("view")}>
          Cancel
        </button>
      </div>
    );
  }
  if (mode === "delete") {
    return (
      <div className="tag-row editing inline-form">
        <TagChip tag={tag} />
        <span className="danger-text">{`Remove from ${plural(count, "connection", "connections")}?`}</span>
        <button className="button danger" onClick={() => void remove()}>
          Delete
        </button>
        <button className="button" onClick={() => setMode("view")}>
          Cancel
        </button>
      </div>
    );
  }
  return (
    <div className="tag-row">
      <TagChip tag={tag} size="sm" />
      <span className="hint">{plural(count, "connection", "connections")}</span>
      <span className="row-buttons">
        <button
          className="icon-button"
          title="Rename / recolor"
          aria-label="Rename / recolor"
          onClick={() => {
            setText(label);
            setColor(tag.color);
            setMode("edit");
          }}
        >
          <Pencil size={12} />
        </button>
        <button
          className="icon-button"
          title="Merge into another tag"
          aria-label="Merge into another tag"
          onClick={() => setMode("merge")}
        >
          <GitMerge size={12} />
        </button>
        <button className="icon-button" title="Delete tag" aria-label="Delete tag" onClick={() => setMode("delete")}>
          <Trash2 size={12} />
        </button>
      </span>
    </div>
  );
}
