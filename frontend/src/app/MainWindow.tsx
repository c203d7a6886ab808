import { lazy, Suspense, useEffect, useRef } from "react";
import { api, listen_event, type PortForward } from "../api";
import type { SessionTab } from "../lib/tabs";
import { keeps_key, route_key } from "../lib/keys";
import { apply_theme } from "../lib/themes";
import { ConnectionsPage } from "../features/connections/ConnectionsPage";
import { CopyDialog } from "../features/connections/CopyDialog";
import { CredentialsPage } from "../features/credentials/CredentialsPage";
import { CommandPalette } from "../features/palette/CommandPalette";
import { TagManagerDialog } from "../features/tags/TagManagerDialog";
import { ImportExportDialog } from "../features/import/ImportExportDialog";
import { ConfirmDialog, PromptDialog } from "../ui/Modal";
import { keep_tab_in_window } from "../ui/dialogLayer";
import { useFocusHomeRef } from "../ui/focusHome";
import { ProfileDialog } from "../features/security/ProfileDialog";
import { SettingsDialog } from "../features/settings/SettingsDialog";
import { UpdatePrompt } from "../features/updates/UpdatePrompt";
import { UpdatesDialog } from "../features/updates/UpdatesDialog";
import { hold_update_status } from "../features/updates/status";
import { KnownHostsDialog } from "../features/knownHosts/KnownHostsDialog";
import { ShortcutsDialog } from "./ShortcutsDialog";
import { ActivityDialog } from "../features/activity/ActivityDialog";
import { NewTeamDialog } from "../features/teams/NewTeamDialog";
import { TeamDialog } from "../features/teams/TeamDialog";
import { NetworkDialog } from "../features/network/NetworkDialog";
import { JoinTeamDialog } from "../features/network/JoinTeamDialog";
import { Sidebar } from "./Sidebar";
import { TabStrip } from "./TabStrip";
import { WindowToast } from "./WindowToast";
import { notify, reload_after_change, run_and_reload, save_forward, useStore } from "../state/store";

const TerminalPane = lazy(() => import("../features/terminal/TerminalPane"));

function TerminalTab({ tab, active }: { tab: SessionTab; active: boolean }) {
  return (
    <div className="terminal-tab" hidden={!active} aria-label={tab.title}>
      <Suspense fallback={null}>
        <TerminalPane
          tab={tab}
          active={active}
          onStatus={(status) => useStore.getState().setTabStatus(tab.id, status)}
          onChanged={() =>
            void useStore
              .getState()
              .reload()
              .catch(() => {})
          }
          onSaveForward={(forward: PortForward) => save_forward(tab.connectionId, forward)}
          notify={notify}
        />
      </Suspense>
    </div>
  );
}

function DialogHost() {
  const dialog = useStore((s) => s.dialog);
  const close = useStore((s) => s.closeDialog);
  switch (dialog?.kind) {
    case "shortcuts":
      return <ShortcutsDialog onClose={close} />;
    case "profile":
      return <ProfileDialog onClose={close} />;
    case "settings":
      return <SettingsDialog onClose={close} />;
    case "tags":
      return <TagManagerDialog onClose={close} />;
    case "importExport":
      return <ImportExportHost tab={dialog.tab} onClose={close} />;
    case "saveView": {
      const query = dialog.query;
      return (
        <PromptDialog
          title="Save smart view"
          initial=""
          confirmLabel="Save"
          onCancel={close}
          body={
            <label className="field-label">
              Name for <code className="mono">{query}</code>
            </label>
          }
          onConfirm={async (name) => {
            close();
            const view = await run_and_reload(() => api.create_smart_view(name, query));
            if (view) useStore.getState().setScope({ kind: "smart", id: view.id });
          }}
        />
      );
    }
    case "deleteView": {
      const { id, name } = dialog;
      return (
        <ConfirmDialog
          title="Delete smart view?"
          confirmLabel="Delete"
          danger
          onCancel={close}
          body={<p>{`“${name}” will be removed. Connections are not affected.`}</p>}
          onConfirm={async () => {
            close();
            if ((await run_and_reload(() => api.delete_smart_view(id))) === undefined) return;
            const scope = useStore.getState().scope;
            if (scope.kind === "smart" && scope.id === id) useStore.getState().setScope({ kind: "all" });
          }}
        />
      );
    }
    case "copyTo":
      return <CopyDialog ids={dialog.ids} teamId={dialog.teamId} onClose={close} />;
    case "updates":
      return <UpdatesDialog onClose={close} />;
    case "knownHosts":
      return <KnownHostsDialog onClose={close} />;
    case "activity":
      return <ActivityDialog onClose={close} notify={notify} />;
    case "team":
      return <TeamHost teamId={dialog.teamId} onClose={close} />;
    case "newTeam":
      return (
        <NewTeamDialog
          onClose={close}
          notify={notify}
          onCreated={async (team) => {
            await reload_after_change();
            const s = useStore.getState();
            s.setScope({ kind: "workspace", teamId: team.teamId });
            s.openDialog({ kind: "team", teamId: team.teamId });
          }}
        />
      );
    case "network":
      return <NetworkDialog onClose={close} notify={notify} pair={dialog.pair} />;
    case "joinTeam":
      return (
        <JoinTeamDialog
          onClose={close}
          notify={notify}
          onJoined={async (team) => {
            await reload_after_change();
            useStore.getState().setScope({ kind: "workspace", teamId: team.teamId });
          }}
        />
      );
    default:
      return null;
  }
}

// The team dialog over the loaded record of its team; closed when the team is gone.
function TeamHost({ teamId, onClose }: { teamId: string; onClose: () => void }) {
  const team = useStore((s) => s.teams.find((t) => t.teamId === teamId));
  if (!team) return null;
  return (
    <TeamDialog
      team={team}
      onClose={onClose}
      notify={notify}
      onChanged={reload_after_change}
      onShowCredentials={() => useStore.getState().setPage("credentials")}
    />
  );
}

// The dialog with the list's selection and the number of connections loaded.
function ImportExportHost({ tab, onClose }: { tab: "import" | "export"; onClose: () => void }) {
  const selected = useStore((s) => s.selection.selected);
  const total = useStore((s) => s.connections.length);
  return <ImportExportDialog tab={tab} selectedIds={[...selected]} total={total} onClose={onClose} />;
}

function Page() {
  const page = useStore((s) => s.page);
  return page === "connections" ? <ConnectionsPage /> : <CredentialsPage />;
}

function Palette() {
  const open = useStore((s) => s.paletteOpen);
  const setPalette = useStore((s) => s.setPalette);
  return open ? <CommandPalette onClose={() => setPalette(false)} /> : null;
}

// A control of the window that goes away (a tab's close button, the last tab's terminal) leaves the focus
// on the connection list, unless a terminal is on screen and takes it itself.
const list_unless_terminal = (root: HTMLElement) =>
  root.querySelector(".terminal-tab:not([hidden])") ? null : root.querySelector<HTMLElement>("[data-connection-list]");

// The first load failed: the back end's text and a way to try again.
function LoadFailed({ text }: { text: string }) {
  return (
    <div className="gate">
      <div className="card" role="alert">
        <h1 className="card-title">Your connections could not be loaded</h1>
        <div className="danger-box">{text}</div>
        <button className="button primary full" type="button" onClick={() => void useStore.getState().load()}>
          Retry
        </button>
      </div>
    </div>
  );
}

export function MainWindow() {
  const loading = useStore((s) => s.loading);
  const home = useFocusHomeRef(list_unless_terminal);
  const loadError = useStore((s) => s.loadError);
  const tabs = useStore((s) => s.tabs);
  const activeTab = useStore((s) => s.activeTab);
  const started = useRef(false);

  useEffect(() => {
    const stopLoads = listen_event("data-changed", () => void useStore.getState().load());
    const stopDamage = listen_event("library-damaged", (text) => notify(text, true));
    const stop = () => {
      stopLoads();
      stopDamage();
    };
    if (!started.current) {
      started.current = true;
      api.get_settings().then(
        (s) => apply_theme(s.theme),
        () => {},
      );
      void useStore.getState().load();
    }
    return stop;
  }, []);

  useEffect(() => hold_update_status(), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      keep_tab_in_window(e);
      const s = useStore.getState();
      const focus = document.activeElement;
      const action = route_key(e, {
        inTerminal: !!focus?.closest("[data-terminal]"),
        controlKeepsKey: keeps_key(focus, e),
        handled: e.defaultPrevented,
        listFocused: !focus || focus === document.body || focus.matches("[data-connection-list]"),
        paletteOpen: s.paletteOpen,
        dialogOpen: s.dialog !== null,
        tabCount: s.tabs.length,
        terminalActive: s.activeTab !== null,
        undoPending: s.undo !== null,
        connectionsPageShown: s.page === "connections",
      });
      if (!action) return;
      switch (action.kind) {
        case "togglePalette":
          s.setPalette(!s.paletteOpen);
          break;
        case "cycleTab":
          s.cycleTab(action.step);
          break;
        case "closeActiveTab":
          if (s.activeTab) s.closeTab(s.activeTab);
          break;
        case "openSettings":
          s.openDialog({ kind: "settings" });
          break;
        case "newConnection":
          s.setPage("connections");
          s.setPanel({ mode: "create" });
          break;
        case "undo": {
          const undo = s.undo;
          s.setUndo(null);
          undo?.();
          break;
        }
        case "openShortcuts":
          s.openDialog({ kind: "shortcuts" });
          break;
        default:
          if (!s.listKeys) return;
          s.listKeys(action);
          break;
      }
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  if (loading) return loadError === null ? <div className="loading">Loading…</div> : <LoadFailed text={loadError} />;
  return (
    <div className="main-window" ref={home}>
      <Sidebar />
      <div className="main-column">
        <TabStrip />
        <div className="main-body">
          <Page />
          {tabs.map((t) => (
            <TerminalTab key={t.id} tab={t} active={t.id === activeTab} />
          ))}
        </div>
      </div>
      <DialogHost />
      <Palette />
      <UpdatePrompt />
      <WindowToast />
    </div>
  );
}
