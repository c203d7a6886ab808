import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { X } from "lucide-react";
import { answers_enter } from "../lib/keys";
import { useDialogLayer } from "./dialogLayer";

// Enter confirms, unless it lands on a control that acts on Enter itself (a focused Cancel cancels).
export function enter_confirms(onConfirm: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key !== "Enter") return;
    e.stopPropagation();
    if (answers_enter(e.target as Element)) return;
    e.preventDefault();
    onConfirm();
  };
}

// Enter confirms and Escape cancels, neither going further.
export function enter_escape_keys(onConfirm: () => void, onCancel: () => void) {
  const enter = enter_confirms(onConfirm);
  return (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    } else enter(e);
  };
}

interface ModalProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  footer?: ReactNode;
  // The close button is disabled (the caller's onClose decides about Escape and the backdrop).
  closeDisabled?: boolean;
  // A question that only its buttons or Escape answer: no close button, no backdrop press.
  question?: boolean;
  danger?: boolean;
  // Shown beside the title (a badge or a count).
  headExtra?: ReactNode;
}

// A modal panel: Escape (wherever the focus is) or a press on the backdrop closes it.
export function Modal({
  title,
  onClose,
  children,
  className,
  footer,
  closeDisabled,
  question,
  danger,
  headExtra,
}: ModalProps) {
  const panel = useRef<HTMLDivElement>(null);
  useDialogLayer(panel, onClose);
  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !question) onClose();
      }}
    >
      <div
        ref={panel}
        className={"modal " + (className ?? "")}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <header className="modal-head">
          <h2 className={danger ? "danger-text" : undefined}>{title}</h2>
          {headExtra && <span className="head-extra">{headExtra}</span>}
          {!question && (
            <button
              className="icon-button"
              title="Close (Esc)"
              aria-label="Close (Esc)"
              disabled={closeDisabled}
              onClick={onClose}
            >
              <X size={16} />
            </button>
          )}
        </header>
        <div className="modal-body">{children}</div>
        {footer && <footer className="modal-foot">{footer}</footer>}
      </div>
    </div>
  );
}

interface ConfirmProps {
  title: string;
  body: ReactNode;
  confirmLabel: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

// Enter confirms; Escape or a press on the backdrop cancels. A dangerous question opens with the
// focus on Cancel, so Enter answers it safely.
export function ConfirmDialog({ title, body, confirmLabel, danger, onConfirm, onCancel }: ConfirmProps) {
  return (
    <SmallDialog
      title={title}
      onConfirm={onConfirm}
      onCancel={onCancel}
      focusPanel
      focusCancel={danger}
      confirmButton={
        <button className={"button " + (danger ? "danger" : "primary")} onClick={onConfirm}>
          {confirmLabel}
        </button>
      }
    >
      {body}
    </SmallDialog>
  );
}

interface PromptProps {
  title: string;
  body?: ReactNode;
  initial: string;
  confirmLabel: string;
  placeholder?: string;
  onConfirm: (text: string) => void;
  onCancel: () => void;
}

// Confirming passes the trimmed text, and does nothing while it is empty.
export function PromptDialog({ title, body, initial, confirmLabel, placeholder, onConfirm, onCancel }: PromptProps) {
  const field = useRef<HTMLInputElement>(null);
  const confirm = () => {
    const text = (field.current?.value ?? "").trim();
    if (text !== "") onConfirm(text);
  };
  return (
    <SmallDialog
      title={title}
      onConfirm={confirm}
      onCancel={onCancel}
      confirmButton={
        <button className="button primary" onClick={confirm}>
          {confirmLabel}
        </button>
      }
    >
      {body}
      <input ref={field} className="field" defaultValue={initial} placeholder={placeholder} autoFocus />
    </SmallDialog>
  );
}

interface SmallDialogProps {
  title: string;
  onConfirm: () => void;
  onCancel: () => void;
  confirmButton: ReactNode;
  // The panel takes the focus unless something inside already has it.
  focusPanel?: boolean;
  // Cancel takes the focus.
  focusCancel?: boolean;
  children: ReactNode;
}

// The frame of a small question: Enter confirms; Escape, Cancel or a press on the backdrop cancels.
function SmallDialog({
  title,
  onConfirm,
  onCancel,
  confirmButton,
  focusPanel,
  focusCancel,
  children,
}: SmallDialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  useDialogLayer(panel, onCancel, !!focusPanel);
  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onCancel();
      }}
    >
      <div
        className="modal small"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        ref={panel}
        onKeyDown={enter_confirms(onConfirm)}
      >
        <header className="modal-head">
          <h2>{title}</h2>
        </header>
        <div className="modal-body">{children}</div>
        <footer className="modal-foot">
          <button className="button" autoFocus={focusCancel} onClick={onCancel}>
            Cancel
          </button>
          {confirmButton}
        </footer>
      </div>
    </div>
  );
}
