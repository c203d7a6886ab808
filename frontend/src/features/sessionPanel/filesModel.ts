// The Files tab's state, held by its terminal tab: the folder, the listing, the selection and the
// transfer rows outlive the Files tab itself (Ports shown, the panel closed, a reconnect), and a
// running transfer keeps reporting into its row meanwhile.
import { createStore, type StoreApi } from "zustand/vanilla";
import { api, Channel, error_text, type SftpListing, type TransferDirection, type TransferEvent } from "../../api";
import { latest_wins } from "../../lib/latest";
import {
  last_segment,
  parent_remote,
  transfers_reducer,
  type TransferAction,
  type TransferRow,
} from "../../lib/remoteFiles";

export interface FilesState {
  // The session the listing was read from.
  sessionId: string | null;
  listing: SftpListing | null;
  pathText: string;
  loading: boolean;
  error: string | null;
  dotfiles: boolean;
  selected: string | null;
  transfers: TransferRow[];
}

export interface FilesModel {
  store: StoreApi<FilesState>;
  set: (patch: Partial<FilesState>) => void;
  // Lists `path` ("" for the home folder) of the session; an answer overtaken by a newer listing is dropped.
  load: (sessionId: string, path: string) => Promise<void>;
  reload: () => Promise<void>;
  // The Files tab is shown for `sessionId`: list the last folder when the session changed or nothing was listed.
  shown: (sessionId: string) => void;
  transfer: (direction: TransferDirection, remotePath: string, localPath: string, overwrite: boolean) => void;
  dispatch: (a: TransferAction) => void;
}

export function files_model(): FilesModel {
  const store = createStore<FilesState>()(() => ({
    sessionId: null,
    listing: null,
    pathText: "",
    loading: false,
    error: null,
    dotfiles: false,
    selected: null,
    transfers: [],
  }));
  const set = (patch: Partial<FilesState>) => store.setState(patch);
  const dispatch = (a: TransferAction) => store.setState((s) => ({ transfers: transfers_reducer(s.transfers, a) }));
  const listings = latest_wins();

  const load = async (sessionId: string, path: string) => {
    const current = listings();
    set({ loading: true });
    try {
      const listing = await api.sftp_list(sessionId, path);
      if (!current()) return;
      set({ listing, pathText: listing.path, error: null, loading: false });
    } catch (e) {
      if (!current()) return;
      set({ error: error_text(e), pathText: store.getState().listing?.path ?? "", loading: false });
    }
  };
  const reload = async () => {
    const { sessionId, listing } = store.getState();
    if (sessionId !== null) await load(sessionId, listing?.path ?? "");
  };

  const shown = (sessionId: string) => {
    const s = store.getState();
    const changed = s.sessionId !== sessionId;
    if (!changed && s.listing !== null) return;
    set({ sessionId });
    void load(sessionId, changed ? (s.listing?.path ?? "") : "");
  };

  const transfer = (direction: TransferDirection, remotePath: string, localPath: string, overwrite: boolean) => {
    const sessionId = store.getState().sessionId;
    if (sessionId === null) return;
    const key = "pending-" + crypto.randomUUID();
    const name = direction === "upload" ? last_segment(localPath) : last_segment(remotePath);
    dispatch({
      kind: "start",
      row: { key, id: key, name, direction, remotePath, transferred: 0, total: 0, state: "running", message: null },
    });
    const channel = new Channel<TransferEvent>((event) => {
      dispatch({ kind: "event", key, event });
      if (event.type === "progress") return;
      channel.close();
      const shownPath = store.getState().listing?.path;
      if (event.type === "done" && direction === "upload" && parent_remote(remotePath) === shownPath) void reload();
    });
    api.sftp_transfer({ sessionId, direction, remotePath, localPath, overwrite, channel }).then(
      (id) => dispatch({ kind: "started", key, id }),
      (e) => {
        channel.close();
        dispatch({ kind: "startFailed", key, message: error_text(e) });
      },
    );
  };

  return { store, set, load, reload, shown, transfer, dispatch };
}
