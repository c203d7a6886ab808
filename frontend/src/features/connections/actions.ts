// What the connection screens do to connections: sessions, favourites, copies, deletion and its undo.
import { api, type Connection } from "../../api";
import { notify, run_and_reload, useStore } from "../../state/store";

const count_text = (n: number, name: string | undefined) => (n === 1 && name !== undefined ? name : `${n} connections`);

export function open_session(c: Pick<Connection, "id" | "name">): void {
  useStore.getState().openTab(c.id, c.name);
}

export async function open_system_terminal(id: string): Promise<void> {
  await run_and_reload(() => api.open_in_system_terminal(id));
}

export async function set_favorite(ids: string[], favorite: boolean): Promise<void> {
  await run_and_reload(() => api.set_favorites(ids, favorite));
}

export async function copy_to(ids: string[], teamId: string): Promise<void> {
  const name = useStore.getState().teams.find((t) => t.teamId === teamId)?.name ?? "";
  const done = await run_and_reload(() => api.copy_connections(ids, teamId));
  if (done !== undefined) notify(`Copied ${ids.length} ${ids.length === 1 ? "connection" : "connections"} to ${name}`);
}

// Deletes without asking; the toast's Undo (or Ctrl+Z while it is pending) restores them.
export async function delete_connections(ids: string[]): Promise<void> {
  const s = useStore.getState();
  const first = s.connections.find((c) => c.id === ids[0])?.name;
  if ((await run_and_reload(() => api.delete_connections(ids))) === undefined) return;
  const st = useStore.getState();
  st.dispatchSelection({ kind: "set", ids: [] }, []);
  st.setPanel({ mode: "none" });
  const undo = async () => {
    useStore.getState().setUndo(null);
    if ((await run_and_reload(() => api.restore_connections(ids))) === undefined) return;
    useStore.getState().dispatchSelection({ kind: "set", ids }, ids);
    useStore.getState().setPanel({ mode: ids.length === 1 ? "view" : "none" });
    notify(`Restored ${count_text(ids.length, first)}`);
  };
  st.setUndo(() => void undo());
  notify(`Deleted ${count_text(ids.length, first)}`, false, { label: "Undo", run: () => void undo() });
}
