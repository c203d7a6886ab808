// The main window's copy of the update status, with a reload, and the version dismissed this run.
import { create } from "zustand";
import { api, error_text, listen_event, type UpdateStatus } from "../../api";

interface UpdateStatusHolder {
  status: UpdateStatus | null;
  dismissed: string | null;
  set: (status: UpdateStatus) => void;
  reload: () => Promise<void>;
  dismiss: (version: string) => void;
}

export const useUpdateStatus = create<UpdateStatusHolder>()((set) => ({
  status: null,
  dismissed: null,
  set: (status) => set({ status }),
  async reload() {
    try {
      set({ status: await api.update_status() });
    } catch (e) {
      api.log("warn", "update status: " + error_text(e));
    }
  },
  dismiss: (version) => set({ dismissed: version }),
}));

// Loads the status now and again on every "update-available"; gives the function that stops it.
export function hold_update_status(): () => void {
  const holder = useUpdateStatus.getState();
  void holder.reload();
  return listen_event("update-available", () => void useUpdateStatus.getState().reload());
}
