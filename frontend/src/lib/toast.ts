// One toast at a time; it hides itself after a while, and a new one restarts the time.

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  text: string;
  error: boolean;
  action?: ToastAction;
}

export const TOAST_MS = 3500;
export const TOAST_ACTION_MS = 7000;

export function createToaster(onChange: (toast: Toast | null) => void) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    show(toast: Toast) {
      clear();
      onChange(toast);
      timer = setTimeout(
        () => {
          timer = null;
          onChange(null);
        },
        toast.action ? TOAST_ACTION_MS : TOAST_MS,
      );
    },
    hide() {
      clear();
      onChange(null);
    },
  };
}
