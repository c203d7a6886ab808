import { useMemo, type ReactNode } from "react";
import { SidebarTags } from "../features/tags/SidebarTags";
import { KeyRound, Search, Trash2, Users } from "lucide-react";
import type { Team } from "../api";
import { useUpdateStatus } from "../features/updates/status";
import { useStore, type Dialog } from "../state/store";
import { activate_keys } from "../lib/keys";

function Entry({
  label,
  count,
  active,
  onActivate,
  title,
  suffix,
  children,
}: {
  label: string;
  count?: number;
  active?: boolean;
  onActivate: () => void;
  title?: string;
  suffix?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <div
      className={"entry" + (active ? " active" : "")}
      role="button"
      tabIndex={0}
      title={title}
      onClick={onActivate}
      onKeyDown={activate_keys(onActivate)}
    >
      <span className="entry-label">{label}</span>
      {suffix}
      {count !== undefined && <span className="entry-count">{count}</span>}
      {children}
    </div>
  );
}

function workspaceTitle(t: Team): string {
  if (t.isPersonal) return "Your private workspace";
  if (t.removed) return `You were removed from ${t.name}`;
  if (!t.role) return "You're no longer a member";
  const n = t.members;
  return `${n} ${n === 1 ? "member" : "members"} · you're ${t.role.toLowerCase()}`;
}

export function Sidebar() {
  const s = useStore();
  const open = (d: Dialog) => s.openDialog(d);
  const update = useUpdateStatus((u) => u.status?.available ?? null);

  const favorites = useMemo(() => s.connections.filter((c) => c.isFavorite).length, [s.connections]);
  const perTeam = useMemo(() => {
    const m = new Map<string, number>();
    for (const c of s.connections) m.set(c.teamId, (m.get(c.teamId) ?? 0) + 1);
    return m;
  }, [s.connections]);

  const onPage = s.page === "connections" && s.activeTab === null;
  const scopeIs = (kind: string, teamId?: string) =>
    onPage &&
    s.scope.kind === kind &&
    (teamId === undefined || (s.scope.kind === "workspace" && s.scope.teamId === teamId));

  return (
    <nav className="sidebar" aria-label="Sidebar">
      <div className="brand">
        <img src="./logo.svg" alt="" width={22} height={22} />
        <span>Spindlecrest</span>
      </div>
      <button className="search-button" onClick={() => s.setPalette(true)}>
        <Search size={14} /> Search… <kbd>Ctrl K</kbd>
      </button>

      <div className="side-section">
        <Entry
          label="All connections"
          count={s.connections.length}
          active={scopeIs("all")}
          onActivate={() => s.setScope({ kind: "all" })}
        />
        <Entry
          label="Favorites"
          count={favorites}
          active={scopeIs("favorites")}
          onActivate={() => s.setScope({ kind: "favorites" })}
        />
        <Entry label="Recent" active={scopeIs("recent")} onActivate={() => s.setScope({ kind: "recent" })} />
      </div>

      {s.views.length > 0 && (
        <div className="side-section">
          <h4>Smart views</h4>
          {s.views.map((v) => (
            <Entry
              key={v.id}
              label={v.name}
              title={v.query}
              active={onPage && s.scope.kind === "smart" && s.scope.id === v.id}
              onActivate={() => s.setScope({ kind: "smart", id: v.id })}
            >
              <button
                className="icon-button hover-only"
                aria-label={`Delete smart view ${v.name}`}
                title={`Delete smart view ${v.name}`}
                onClick={(e) => {
                  e.stopPropagation();
                  open({ kind: "deleteView", id: v.id, name: v.name });
                }}
              >
                <Trash2 size={12} />
              </button>
            </Entry>
          ))}
        </div>
      )}

      <SidebarTags onPage={onPage} />

      <div className="side-section">
        <h4>Manage</h4>
        <Entry
          label="Credentials"
          count={s.credentials.length}
          active={s.page === "credentials" && s.activeTab === null}
          onActivate={() => s.setPage("credentials")}
          suffix={<KeyRound size={12} />}
        />
        <Entry label="Tags…" onActivate={() => open({ kind: "tags" })} />
        <Entry label="Known hosts…" onActivate={() => open({ kind: "knownHosts" })} />
        <Entry label="Import / Export…" onActivate={() => open({ kind: "importExport", tab: "import" })} />
        <Entry label="Activity log…" onActivate={() => open({ kind: "activity" })} />
        <Entry label="Network & peers…" onActivate={() => open({ kind: "network" })} />
        <Entry label="Profile & security…" onActivate={() => open({ kind: "profile" })} />
        <Entry label="Settings…" onActivate={() => open({ kind: "settings" })} />
        <Entry
          label="Updates…"
          onActivate={() => open({ kind: "updates" })}
          title={update ? `Spindlecrest ${update.version} is available` : undefined}
          suffix={update ? <span className="accent-text small">{update.version}</span> : null}
        />
      </div>

      <div className="side-section">
        <h4>Workspaces</h4>
        {s.teams.map((t) => (
          <Entry
            key={t.teamId}
            label={t.name}
            count={perTeam.get(t.teamId) ?? 0}
            title={workspaceTitle(t)}
            active={scopeIs("workspace", t.teamId)}
            onActivate={() => s.setScope({ kind: "workspace", teamId: t.teamId })}
            suffix={
              !t.role ? (
                <span className="danger-text small">Removed</span>
              ) : t.role === "READER" ? (
                <span className="warn-text small">Reader</span>
              ) : null
            }
          >
            {!t.isPersonal && (
              <button
                className="icon-button"
                title="Members, invites and keys"
                aria-label="Members, invites and keys"
                onClick={(e) => {
                  e.stopPropagation();
                  open({ kind: "team", teamId: t.teamId });
                }}
              >
                <Users size={12} />
              </button>
            )}
          </Entry>
        ))}
        <Entry label="New team…" onActivate={() => open({ kind: "newTeam" })} />
        <Entry label="Join a team…" onActivate={() => open({ kind: "joinTeam" })} />
      </div>

      <div className="side-foot">
        <button className="foot-button" onClick={() => open({ kind: "shortcuts" })}>
          Keyboard shortcuts <kbd>?</kbd>
        </button>
      </div>
    </nav>
  );
}
