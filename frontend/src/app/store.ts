// The main window's state: loaded records, and the window's own state (page, dialog, toast, tabs).
import { create } from "zustand";
import { api, error_text, type Connection, type Credential, type SmartView, type Tag, type Team } from "../api";
import type { KeyAction } from "../lib/keys";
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
  | { kind: "network" }
  | { kind: "team"; teamId: string }
  | { kind: "newTeam" }
  | { kind: "joinTeam" }
  | { kind: "saveView"; query: string }
  | { kind: "deleteView"; id: string; name: string };

export type Scope =
  | { kind: "all" }
  | { kind: "favorites" }
  | { kind: "recent" }
  | { kind: "workspace"; teamId: string }
  | { kind: "view"; id: string }
  | { kind: "tag"; key: string; value: string | null };

// The right panel of the connections page.
export type Panel = { mode: "none" } | { mode: "view" } | { mode: "edit"; tagFocus?: boolean } | { mode: "create" };

export interface WorkspaceRecords {
  teams: Team[];
  connections: Connection[];
  tags: Tag[];
  views: SmartView[];
  credentials: Credential[];
}

interface DataSlice extends WorkspaceRecords {
  loading: boolean;
  reload: () => Promise<void>;
}

interface UiSlice {
  page: Page;
  scope: Scope;
  filter: string;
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
  setPalette: (open: boolean) => void;
  openDialog: (dialog: Dialog) => void;
  closeDialog: () => void;
  setToast: (toast: Toast | null) => void;
  openTab: (connectionId: string, name: string) => void;
  closeTab: (id: string) => void;
  activateTab: (id: string | null) => void;
  cycleTab: (step: 1 | -1) => void;
  setTabStatus: (id: string, status: TabStatus) => void;
  setUndo: (undo: (() => void) | null) => void;
}

export type Store = DataSlice & UiSlice;

export const useStore = create<Store>()((set, get) => ({
  teams: [],
  connections: [],
  tags: [],
  views: [],
  credentials: [],
  loading: true,
  async reload() {
    const [teams, connections, tags, views, credentials] = await Promise.all([
      api.list_teams(),
      api.list_connections(),
      api.list_tags(),
      api.list_smart_views(),
      api.list_credentials(),
    ]);
    set({ teams, connections, tags, views, credentials, loading: false });
  },

  page: "connections",
  scope: { kind: "all" },
  filter: "",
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
  setScope: (scope) => set({ scope, page: "connections", activeTab: null }),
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

// Runs a back-end call, then reloads the records; a failure of either becomes an error toast.
export async function run_and_reload<T>(action: () => Promise<T>): Promise<T | undefined> {
  try {
    const result = await action();
    await useStore.getState().reload();
    return result;
  } catch (e) {
    notify(error_text(e), true);
    return undefined;
  }
}
