import { useState } from "react";
import { ChevronRight, Tag as TagIcon } from "lucide-react";
import { useStore } from "../../state/store";
import { same_scope, type Scope } from "../../lib/query";
import { tag_color } from "../../lib/tags";
import { ColorDot } from "./TagChip";
import { activate_keys } from "../../lib/keys";

// The sidebar's "Tags" section: one row per key (expandable to its values), then the plain tags.
export function SidebarTags({ onPage }: { onPage: boolean }) {
  const groups = useStore((s) => s.tagGroups);
  const counts = useStore((s) => s.tagCounts);
  const scope = useStore((s) => s.scope);
  const setScope = useStore((s) => s.setScope);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const active = (sc: Scope) => onPage && same_scope(sc, scope);
  const toggle = (key: string, open?: boolean) => {
    const next = new Set(expanded);
    if (open ?? !next.has(key)) next.add(key);
    else next.delete(key);
    setExpanded(next);
  };
  const chooseKey = (key: string) => {
    setScope({ kind: "tagKey", key });
    toggle(key, true);
  };

  return (
    <div className="side-section">
      <h4>Tags</h4>
      {groups.length === 0 && <p className="side-empty">No tags yet</p>}
      {groups.map((g) =>
        g.key === "" ? (
          g.tags.map((t) => (
            <div
              key={t.id}
              role="button"
              tabIndex={0}
              className={"entry" + (active({ kind: "tag", key: "", value: t.value }) ? " active" : "")}
              onClick={() => setScope({ kind: "tag", key: "", value: t.value })}
              onKeyDown={activate_keys(() => setScope({ kind: "tag", key: "", value: t.value }))}
            >
              <TagIcon size={12} />
              <span className="entry-label">{t.value}</span>
              <ColorDot color={tag_color(t)} />
              <span className="entry-count">{counts.get(t.value.toLowerCase()) ?? 0}</span>
            </div>
          ))
        ) : (
          <div key={g.key}>
            <div
              role="button"
              tabIndex={0}
              className={"entry" + (active({ kind: "tagKey", key: g.key }) ? " active" : "")}
              onClick={() => chooseKey(g.key)}
              onKeyDown={activate_keys(() => chooseKey(g.key))}
            >
              <button
                type="button"
                className={"chevron" + (expanded.has(g.key) ? " open" : "")}
                aria-label={expanded.has(g.key) ? "Collapse" : "Expand"}
                onClick={(e) => {
                  e.stopPropagation();
                  toggle(g.key);
                }}
              >
                <ChevronRight size={12} />
              </button>
              <span className="entry-label">{g.key}</span>
              <ColorDot color={g.tags[0].color || tag_color({ key: g.key, value: "", color: null })} />
              <span className="entry-count" title="values">
                {g.tags.length}
              </span>
            </div>
            {expanded.has(g.key) &&
              g.tags.map((t) => {
                const sc: Scope = { kind: "tag", key: g.key, value: t.value };
                return (
                  <div
                    key={t.id}
                    role="button"
                    tabIndex={0}
                    className={"entry indent" + (active(sc) ? " active" : "")}
                    onClick={() => setScope(sc)}
                    onKeyDown={activate_keys(() => setScope(sc))}
                  >
                    <span className="entry-label">{t.value}</span>
                    <ColorDot color={tag_color(t)} />
                    <span className="entry-count">{counts.get(`${g.key}:${t.value}`.toLowerCase()) ?? 0}</span>
                  </div>
                );
              })}
          </div>
        ),
      )}
    </div>
  );
}
