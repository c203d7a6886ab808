import { ToastView } from "../ui/ToastView";
import { hide_toast, useStore } from "../state/store";

// The window's toast, from the store.
export function WindowToast() {
  const toast = useStore((s) => s.toast);
  return <ToastView toast={toast} onHide={hide_toast} />;
}
