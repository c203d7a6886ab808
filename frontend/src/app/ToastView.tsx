import { useStore, hide_toast } from "./store";

export function ToastView() {
  const toast = useStore((s) => s.toast);
  if (!toast) return null;
  return (
    <div className={"toast" + (toast.error ? " error" : "")} role={toast.error ? "alert" : "status"}>
      <span className="toast-text">{toast.text}</span>
      {toast.action && (
        <button
          className="toast-action"
          onClick={() => {
            hide_toast();
            toast.action!.run();
          }}
        >
          {toast.action.label} <kbd>Ctrl Z</kbd>
        </button>
      )}
    </div>
  );
}
