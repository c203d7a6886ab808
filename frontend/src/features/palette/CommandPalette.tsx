import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  Activity,
  CornerDownLeft,
  Download,
  FileText,
  Filter,
  History,
  Import,
  Keyboard,
  KeyRound,
  List,
  Network,
  Plus,
  RefreshCw,
  Server,
  Settings,
  ShieldCheck,
  SquareTerminal,
  Star,
  Tags,
  UserPlus,
  Users,
} from "lucide-react";
import { api, error_text } from "../../api";
import { notify, useStore } from "../../state/store";
import { palette_rows, type PaletteAction } from "../../lib/palette";
import type { SearchEntry } from "../../lib/query";
import { TagChip } from "../tags/TagChip";
import { open_session, open_system_terminal } from "../connections/actions";
import { useDialogLayer } from "../../ui/dialogLayer";

interface Action extends PaletteAction {
  icon: ReactNode;
  run: () => void;
}

// The action list, in its fixed order; `external` only while one connection is focused.
function useActions(): Action[] {
  const s = useStore();
  const focused = s.selection.focused ? s.connections.find((c) => c.id === s.selection.focused) : undefined;
  const i = (Icon: typeof Plus) => <Icon size={14} />;
  const actions: (Action | null)[] = [
    {
      id: "new",
      label: "New connection",
      hint: "Ctrl N",
      icon: i(Plus),
      run: () => {
        s.setPage("connections");
        s.setPanel({ mode: "create" });
      },
    },
    { id: "all", label: "Show all connections", icon: i(List), run: () => s.setScope({ kind: "all" }) },
    { id: "fav", label: "Show favorites", icon: i(Star), run: () => s.setScope({ kind: "favorites" }) },
    { id: "recent", label: "Show recent", icon: i(History), run: () => s.setScope({ kind: "recent" }) },
    { id: "filter", label: "Focus filter", hint: "/", icon: i(Filter), run: () => s.focusFilter() },
    focused && s.selection.selected.size <= 1
      ? {
          id: "external",
          label: `Open ${focused.name} in system terminal`,
          hint: "Shift ↵",
          icon: i(SquareTerminal),
          run: () => void open_system_terminal(focused.id),
        }
      : null,
    { id: "creds", label: "Manage credentials", icon: i(KeyRound), run: () => s.setPage("credentials") },
    { id: "knownHosts", label: "Known hosts", icon: i(ShieldCheck), run: () => s.openDialog({ kind: "knownHosts" }) },
    { id: "tags", label: "Manage tags", icon: i(Tags), run: () => s.openDialog({ kind: "tags" }) },
    { id: "activity", label: "Activity log", icon: i(Activity), run: () => s.openDialog({ kind: "activity" }) },
    { id: "network", label: "Network & peers", icon: i(Network), run: () => s.openDialog({ kind: "network" }) },
    { id: "updates", label: "Check for updates", icon: i(RefreshCw), run: () => s.openDialog({ kind: "updates" }) },
    { id: "newTeam", label: "New team", icon: i(Users), run: () => s.openDialog({ kind: "newTeam" }) },
    {
      id: "joinTeam",
      label: "Join a team (paste invite)",
      icon: i(UserPlus),
      run: () => s.openDialog({ kind: "joinTeam" }),
    },
    ...s.teams
      .filter((t) => !t.isPersonal)
      .map((t) => ({
        id: "team-" + t.teamId,
        label: `Team settings: ${t.name}`,
        icon: i(Users),
        run: () => s.openDialog({ kind: "team", teamId: t.teamId }),
      })),
    {
      id: "logs",
      label: "Open logs folder",
      icon: i(FileText),
      run: () => void api.open_logs_folder().catch((e) => notify(error_text(e), true)),
    },
    {
      id: "profile",
      label: "Profile & security (master password)",
      icon: i(ShieldCheck),
      run: () => s.openDialog({ kind: "profile" }),
    },
    {
      id: "settings",
      label: "Settings",
      hint: "Ctrl ,",
      icon: i(Settings),
      run: () => s.openDialog({ kind: "settings" }),
    },
    {
      id: "import",
      label: "Import connections",
      icon: i(Import),
      run: () => s.openDialog({ kind: "importExport", tab: "import" }),
    },
    {
      id: "export",
      label: "Export connections",
      icon: i(Download),
      run: () => s.openDialog({ kind: "importExport", tab: "export" }),
    },
    {
      id: "keys",
      label: "Keyboard shortcuts",
      hint: "?",
      icon: i(Keyboard),
      run: () => s.openDialog({ kind: "shortcuts" }),
    },
  ];
  return actions.filter((a): a is Action => a !== null);
}

export function CommandPalette({ onClose }: { onClose: () => void }) {
  const entries = useStore((s) => s.entries);
  const actions = useActions();
  const [text, setText] = useState("");
  const [highlight, setHighlight] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  useDialogLayer(panel, onClose);
  const rows = useMemo(() => palette_rows(text, entries, actions), [text, entries, actions]);

  useEffect(() => {
    list.current?.children[highlight]?.scrollIntoView?.({ block: "nearest" });
  }, [highlight]);

  const choose = (index: number, connect: boolean) => {
    const row = rows[index];
    if (!row) return;
    onClose();
    if (row.kind === "action") return row.action.run();
    if (connect) return open_session(row.entry.conn);
    show(row.entry);
  };
  const show = (e: SearchEntry) => {
    const st = useStore.getState();
    st.setScope({ kind: "all" });
    st.dispatchSelection({ kind: "click", id: e.conn.id }, []);
    st.setPanel({ mode: "view" });
  };

  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={panel} className="palette" role="dialog" aria-label="Command palette">
        <div className="palette-input">
          <input
            autoFocus
            className="field"
            value={text}
            placeholder="Search connections, tags, or actions…"
            onChange={(e) => {
              setText(e.target.value);
              setHighlight(0);
            }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                setHighlight((h) => Math.max(0, Math.min(rows.length - 1, h + (e.key === "ArrowDown" ? 1 : -1))));
              } else if (e.key === "Enter") {
                e.preventDefault();
                choose(highlight, e.ctrlKey || e.metaKey);
              }
            }}
          />
          <kbd>Esc</kbd>
        </div>
        {rows.length === 0 && <p className="palette-empty">No results</p>}
        <ul ref={list} className="palette-rows" role="listbox">
          {rows.map((r, i) => (
            <li
              key={r.kind === "conn" ? "c:" + r.entry.conn.id : "a:" + r.action.id}
              role="option"
              aria-selected={i === highlight}
              className={"palette-row" + (i === highlight ? " highlight" : "")}
              onMouseMove={() => i !== highlight && setHighlight(i)}
              onClick={() => choose(i, false)}
            >
              {r.kind === "conn" ? (
                <>
                  {r.entry.conn.isFavorite ? (
                    <Star size={14} className="warn-text" fill="currentColor" />
                  ) : (
                    <Server size={14} />
                  )}
                  <span className="palette-label">{r.entry.conn.name}</span>
                  <span className="mono faint">
                    {(r.entry.conn.username ? r.entry.conn.username + "@" : "") + r.entry.conn.host}
                  </span>
                  <span className="row-tags">
                    {r.entry.tags.slice(0, 3).map((t) => (
                      <TagChip key={t.id} tag={t} />
                    ))}
                  </span>
                  {i === highlight && <CornerDownLeft size={12} />}
                </>
              ) : (
                <>
                  {(r.action as Action).icon}
                  <span className="palette-label">{r.action.label}</span>
                  {r.action.hint && <kbd>{r.action.hint}</kbd>}
                </>
              )}
            </li>
          ))}
        </ul>
        <footer className="palette-foot">
          <span>
            <kbd>↑↓</kbd> navigate
          </span>
          <span>
            <kbd>↵</kbd> open
          </span>
          <span>
            <kbd>Ctrl ↵</kbd> connect
          </span>
          <span className="mono faint sample">env:prod user:root -tag:legacy is:fav</span>
        </footer>
      </div>
    </div>
  );
}
