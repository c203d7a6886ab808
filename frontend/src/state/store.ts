// The main window's state: loaded records, and the window's own state (page, dialog, toast, tabs).
import { create } from "zustand";
import {
  api,
  error_text,
  type PortForward,
  type Connection,
  type Credential,
  type SmartView,
  type Tag,
  type Team,
  type ConnectionId,
  type SmartViewId,
  type TeamId,
} from "../api";
import type { KeyAction } from "../lib/keys";
import { latest_wins } from "../lib/latest";
import { build_entries, type Scope, type SearchEntry } from "../lib/query";
import { NO_SELECTION, select, type Selection, type SelectionAction } from "../lib/selection";
import { tag_counts, tag_groups, type TagGroup } from "../lib/tags";
import { close_tab, cycle_tab, tab_title, type SessionTab, type TabStatus } from "../lib/tabs";
import { createToaster, type Toast, type ToastAction } from "../lib/toast";

export type Page = "connections" | "credentials";

export type Dialog =
  | { kind: "tags" }
  | { kind: "importExport"; tab: "import" | "export" }
  | { kind: "shortcuts" }
  | { kind: "knownHosts" }
  | { kind: "profile" }
  | { kind: "settings" }
  | { kind: "activity" }
  | { kind: "updates" }
  | { kind: "network"; pair?: "enter" }
  | { kind: "team"; teamId: TeamId }
  | { kind: "newTeam" }
  | { kind: "joinTeam" }
  | { kind: "saveView"; query: string }
  | { kind: "deleteView"; id: SmartViewId; name: string }
  | { kind: "copyTo"; ids: ConnectionId[]; teamId: TeamId };

export type { Scope };

// The right panel of the connections page.
export type Panel = { mode: "none" } | { mode: "view" } | { mode: "edit"; tagFocus?: boolean } | { mode: "create" };

export interface WorkspaceRecords {
  teams: Team[];
  connections: Connection[];
  tags: Tag[];
  views: SmartView[];
  credentials: Credential[];
}

// Values derived from the records, rebuilt on every reload.
export interface WorkspaceData extends WorkspaceRecords {
  entries: SearchEntry[];
  tagsById: Map<string, Tag>;
  editableTeams: Team[];
  tagCounts: Map<string, number>;
  tagGroups: TagGroup[];
}

export const is_editable = (t: Team | undefined): boolean => t?.role === "ADMIN" || t?.role === "EDITOR";

export function derive(r: WorkspaceRecords): WorkspaceData {
  const tagsById = new Map(r.tags.map((t) => [t.id, t]));
  return {
    ...r,
    entries: build_entries(r.connections, tagsById, r.teams),
    tagsById,
    editableTeams: r.teams.filter(is_editable),
    tagCounts: tag_counts(r.connections, tagsById),
    tagGroups: tag_groups(r.tags),
  };
}

const WORKSPACE_KEY = "spindlecrest.allConnections.workspace";
function stored_workspace(): string {
  try {
    return localStorage.getItem(WORKSPACE_KEY) ?? "";
  } catch {
    return "";
  }
}

interface DataSlice extends WorkspaceData {
  // True until the records have loaded once.
  loading: boolean;
  // The back end's text when the records have never loaded; load() tries again.
  loadError: string | null;
  reload: () => Promise<void>;
  // reload, keeping a failure in loadError while nothing has loaded (later ones keep what is shown).
  load: () => Promise<void>;
}

interface UiSlice {
  page: Page;
  scope: Scope;
  filter: string;
  // The All-connections selector's workspace, "" for all.
  workspaceFilter: string;
  selection: Selection;
  groupKey: string;
  collapsed: Set<string>;
  compact: boolean;
  // Bumped to ask the filter box (or the bulk panel's tag input) to take the focus.
  filterFocus: number;
  bulkTagFocus: number;
  paletteOpen: boolean;
  dialog: Dialog | null;
  toast: Toast | null;
  tabs: SessionTab[];
  activeTab: string | null;
  undo: (() => void) | null;
  panel: Panel;
  // The connection list claims the single-key actions while it is shown.
  listKeys: ((action: KeyAction) => void) | null;
  setPanel: (panel: Panel) => void;
  setListKeys: (handler: ((action: KeyAction) => void) | null) => void;
  setPage: (page: Page) => void;
  setScope: (scope: Scope) => void;
  setFilter: (filter: string) => void;
  setWorkspaceFilter: (teamId: TeamId) => void;
  dispatchSelection: (action: SelectionAction, order: readonly string[]) => void;
  setGroupKey: (key: string) => void;
  toggleGroup: (group: string) => void;
  setCompact: (compact: boolean) => void;
  focusFilter: () => void;
  focusBulkTags: () => void;
  setPalette: (open: boolean) => void;
  openDialog: (dialog: Dialog) => void;
  closeDialog: () => void;
  setToast: (toast: Toast | null) => void;
  openTab: (connectionId: ConnectionId, name: string) => void;
  closeTab: (id: string) => void;
  activateTab: (id: string | null) => void;
  cycleTab: (step: 1 | -1) => void;
  setTabStatus: (id: string, status: TabStatus) => void;
  setUndo: (undo: (() => void) | null) => void;
}

export type Store = DataSlice & UiSlice;

const reloads = latest_wins();
let newest: Promise<unknown> = Promise.resolve();

export const useStore = create<Store>()((set, get) => ({
  ...derive({ teams: [], connections: [], tags: [], views: [], credentials: [] }),
  loading: true,
  loadError: null,
  async reload() {
    const current = reloads();
    const fetched = Promise.all([
      api.list_teams(),
      api.list_connections(),
      api.list_tags(),
      api.list_smart_views(),
      api.list_credentials(),
    ]);
    newest = fetched;
    const [teams, connections, tags, views, credentials] = await fetched;
    // Overtaken by a newer reload: its lists are fresher, so wait for them instead of showing these.
    if (!current()) {
      await newest;
      return;
    }
    const scope = get().scope;
    const gone = scope.kind === "workspace" && !teams.some((t) => t.teamId === scope.teamId);
    set({
      ...derive({ teams, connections, tags, views, credentials }),
      loading: false,
      loadError: null,
      ...(gone ? { scope: { kind: "all" } } : {}),
    });
  },
  async load() {
    set({ loadError: null });
    try {
      await get().reload();
    } catch (e) {
      // Once shown, the window keeps what it shows; the failure goes to the log.
      if (get().loading) set({ loadError: error_text(e) });
      else api.log("error", `reload failed: ${error_text(e)}`);
    }
  },

  page: "connections",
  scope: { kind: "all" },
  filter: "",
  workspaceFilter: stored_workspace(),
  selection: NO_SELECTION,
  groupKey: "",
  collapsed: new Set(),
  compact: false,
  filterFocus: 0,
  bulkTagFocus: 0,
  paletteOpen: false,
  dialog: null,
  toast: null,
  tabs: [],
  activeTab: null,
  undo: null,
  panel: { mode: "none" },
  listKeys: null,
  setPanel: (panel) => set({ panel }),
  setListKeys: (listKeys) => set({ listKeys }),
  setPage: (page) => set({ page, activeTab: null }),
  setScope: (scope) =>
    set({
      scope,
      filter: "",
      page: "connections",
      activeTab: null,
      ...(scope.kind === "tagKey" ? { groupKey: scope.key } : {}),
    }),
  setFilter: (filter) => set({ filter }),
  setWorkspaceFilter(workspaceFilter) {
    try {
      localStorage.setItem(WORKSPACE_KEY, workspaceFilter);
    } catch {
      // Without storage the choice lasts until the window closes.
    }
    set({ workspaceFilter });
  },
  dispatchSelection: (action, order) => {
    const next = select(get().selection, action, order);
    if (next !== get().selection) set({ selection: next });
  },
  setGroupKey: (groupKey) => set({ groupKey, collapsed: new Set() }),
  toggleGroup(group) {
    const collapsed = new Set(get().collapsed);
    if (collapsed.has(group)) collapsed.delete(group);
    else collapsed.add(group);
    set({ collapsed });
  },
  setCompact: (compact) => set({ compact }),
  focusFilter: () => set({ filterFocus: get().filterFocus + 1, page: "connections", activeTab: null }),
  focusBulkTags: () => set({ bulkTagFocus: get().bulkTagFocus + 1 }),
  setPalette: (paletteOpen) => set({ paletteOpen }),
  openDialog: (dialog) => set({ dialog }),
  closeDialog: () => set({ dialog: null }),
  setToast: (toast) => set({ toast }),
  openTab(connectionId, name) {
    const tabs = get().tabs;
    const tab: SessionTab = {
      id: crypto.randomUUID(),
      connectionId,
      title: tab_title(tabs, connectionId, name),
      status: "connecting",
    };
    set({ tabs: [...tabs, tab], activeTab: tab.id });
  },
  closeTab(id) {
    const r = close_tab(get().tabs, get().activeTab, id);
    set({ tabs: r.tabs, activeTab: r.active });
  },
  activateTab: (activeTab) => set({ activeTab }),
  cycleTab: (step) => set({ activeTab: cycle_tab(get().tabs, get().activeTab, step) }),
  setTabStatus: (id, status) => set({ tabs: get().tabs.map((t) => (t.id === id ? { ...t, status } : t)) }),
  setUndo: (undo) => set({ undo }),
}));

const toaster = createToaster((toast) => useStore.getState().setToast(toast));

// Shows a toast; an error toast is also written to the log as a warning.
export function notify(text: string, error = false, action?: ToastAction): void {
  toaster.show({ text, error, action });
  if (error) api.log("warn", text);
}

export function hide_toast(): void {
  toaster.hide();
}

// Runs a back-end call, then reloads the records. A failed call is an error toast and gives nothing;
// a failed reload after it is its own error toast, and the call's result is still given.
export async function run_and_reload<T>(action: () => Promise<T>): Promise<T | undefined> {
  let result: T;
  try {
    result = await action();
  } catch (e) {
    notify(error_text(e), true);
    return undefined;
  }
  await reload_after_change();
  return result;
}

// The records again after a change that went through. A failure is shown as its own error and never
// makes the change look failed (so no one is invited to make it twice). True when they are fresh.
export async function reload_after_change(): Promise<boolean> {
  try {
    await useStore.getState().reload();
    return true;
  } catch (e) {
    notify(error_text(e), true);
    return false;
  }
}

// Appends a forward to a connection, built from freshly loaded records so that changes that
// arrived since the last reload are kept.
export async function save_forward(connectionId: ConnectionId, forward: PortForward): Promise<void> {
  await useStore.getState().reload();
  const c = useStore.getState().connections.find((x) => x.id === connectionId);
  if (!c) throw "The connection no longer exists";
  await api.update_connection(c.id, {
    teamId: c.teamId,
    name: c.name,
    host: c.host,
    port: c.port,
    username: c.username,
    credentialId: c.credentialId,
    jumpHostId: c.jumpHostId,
    notes: c.notes,
    portForwards: [...c.portForwards, forward],
    tagIds: c.tagIds,
  });
  await useStore.getState().reload();
}
