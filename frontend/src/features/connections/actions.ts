// What the connection screens do to connections: sessions, favourites, copies, deletion and its undo.
import { api, type Connection, type Credential } from "../../api";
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

// The credentials a copy into the workspace takes along, as the back end walks it: each
// connection not already there and its jump hosts, in walk order, each credential once.
export function copy_brings(
  ids: string[],
  teamId: string,
  connections: Connection[],
  credentials: Credential[],
): Credential[] {
  const byId = new Map(connections.map((c) => [c.id, c]));
  const credById = new Map(credentials.map((c) => [c.id, c]));
  const seen = new Set<string>();
  const out: Credential[] = [];
  const stack = [...ids];
  while (stack.length > 0) {
    const id = stack.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    const c = byId.get(id);
    if (!c || c.teamId === teamId) continue;
    if (c.jumpHostId) stack.push(c.jumpHostId);
    const cred = c.credentialId ? credById.get(c.credentialId) : undefined;
    if (cred && !out.includes(cred)) out.push(cred);
  }
  return out;
}

// Copies at once, or first asks when credentials go along.
export async function copy_to(ids: string[], teamId: string): Promise<void> {
  const s = useStore.getState();
  if (copy_brings(ids, teamId, s.connections, s.credentials).length > 0) {
    s.openDialog({ kind: "copyTo", ids, teamId });
    return;
  }
  await run_copy(ids, teamId);
}

export async function run_copy(ids: string[], teamId: string): Promise<void> {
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
