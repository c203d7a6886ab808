import type { Toast } from "../lib/toast";

// The toast shown; its action's button hides it first, then runs the action.
export function ToastView({ toast, onHide }: { toast: Toast | null; onHide: () => void }) {
  if (!toast) return null;
  return (
    <div className={"toast" + (toast.error ? " error" : "")} role={toast.error ? "alert" : "status"}>
      <span className="toast-text">{toast.text}</span>
      {toast.action && (
        <button
          className="toast-action"
          onClick={() => {
            onHide();
            toast.action!.run();
          }}
        >
          {toast.action.label} <kbd>Ctrl Z</kbd>
        </button>
      )}
    </div>
  );
}
